// The fake CoreGraphics: the window-server session dictionary.
#include "fakes/fake_exports.h"

extern "C" {
FAKE_CG_FUNCTIONS(FAKE_FORWARD)
}

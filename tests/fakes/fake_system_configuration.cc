// The fake SystemConfiguration: the console-user query.
#include "fakes/fake_exports.h"

extern "C" {
FAKE_SC_FUNCTIONS(FAKE_FORWARD)
}

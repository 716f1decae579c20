// The fake IOKit. Built twice: complete, and without the HID functions (FAKE_NO_HID) to
// play a framework in which those names are missing.
#include "fakes/fake_exports.h"

extern "C" {
FAKE_IOKIT_REGISTRY_FUNCTIONS(FAKE_FORWARD)
#ifndef FAKE_NO_HID
FAKE_IOKIT_HID_FUNCTIONS(FAKE_FORWARD)
#endif
}

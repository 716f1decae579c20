// The fake CoreFoundation. Built twice: with the two data symbols, and without them
// (FAKE_NO_DATA_SYMBOLS) to play a framework that lacks them.
#include "fakes/fake_exports.h"

extern "C" {
FAKE_CF_FUNCTIONS(FAKE_FORWARD)

#ifndef FAKE_NO_DATA_SYMBOLS
// Variables holding the objects, as CoreFoundation exports its constants. The
// allocator is a real object here (CoreFoundation's is null) so tests can see that the
// value stored at the symbol is what gets passed, not the symbol's address.
__attribute__((visibility("default"))) const void* kCFAllocatorDefault = fake_kCFAllocatorDefault();
__attribute__((visibility("default"))) const void* kCFRunLoopDefaultMode =
    fake_kCFRunLoopDefaultMode();
__attribute__((visibility("default"))) const void* kCFBooleanTrue = fake_kCFBooleanTrue();
__attribute__((visibility("default"))) const void* kCFBooleanFalse = fake_kCFBooleanFalse();
#endif
}

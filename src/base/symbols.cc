/*
 * Wraps dlsym; a null handle finds nothing, where glibc would otherwise search the whole program.
 */
#include "base/symbols.h"

#include <dlfcn.h>

namespace base {

void* LibrarySymbol(void* handle, const char* name) {
  return handle != nullptr ? ::dlsym(handle, name) : nullptr;
}

}  // namespace base

/*
 * Sets the calling thread's name through a zero-filled 16-byte buffer, which keeps even a cut name
 * null-terminated.
 */
#include "base/thread_name.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace base {

void SetThreadName(std::string_view name) {
  std::array<char, 16> buf{};
  const size_t n = std::min(name.size(), buf.size() - 1);
  std::memcpy(buf.data(), name.data(), n);
#ifdef __APPLE__
  (void)::pthread_setname_np(buf.data());
#else
  (void)::pthread_setname_np(::pthread_self(), buf.data());
#endif
}

}  // namespace base

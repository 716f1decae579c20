// Names the calling thread, so that `top -H` and /proc/PID/task/*/comm tell which part
// of the daemon a thread belongs to and what it costs.
#pragma once

#include <string_view>

namespace base {

// At most 15 characters are kept (the kernel's limit); a longer name is cut. Best
// effort: a host that refuses the name leaves the thread as it was.
void SetThreadName(std::string_view name);

}  // namespace base

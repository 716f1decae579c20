// Which operating system this build targets. The one place outside platform/ code that
// asks the preprocessor; everything else branches on the constant, so that both sides
// of such a branch compile on every host.
#pragma once

namespace base {

#ifdef __APPLE__
inline constexpr bool kBuiltForMacOS = true;
#else
inline constexpr bool kBuiltForMacOS = false;
#endif

}  // namespace base

#include "cli/app.h"

namespace cli {
int Main(int, char**) { return 0; }
}  // namespace cli

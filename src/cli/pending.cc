// Commands whose machinery has not landed yet. Each fails clearly instead of pretending.
#include "cli/commands.h"

namespace cli {

base::Status RunCalibrate(int64_t, bool) { return NotAvailable("calibrate"); }

}  // namespace cli

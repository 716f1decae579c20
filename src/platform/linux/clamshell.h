// The linux answer to "is the lid closed", from the ACPI lid button in procfs.
#pragma once

namespace platform {

// The first $SYSROOT/proc/acpi/button/lid/*/state in name order: a line containing
// "closed" is 1, "open" is 0; no such file, "unsupported" or anything else is -1.
int LinuxClamshellState();

}  // namespace platform

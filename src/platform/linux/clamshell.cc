/*
 * Finds the lid's state by walking the ACPI lid directories in name order and searching the text
 * of the first state file that can be read.
 */
#include "platform/linux/clamshell.h"

#include <string>

#include "platform/linux/sysfs_files.h"
#include "platform/sysroot.h"

namespace platform {

int LinuxClamshellState() {
  const std::string dir = SysPath("/proc/acpi/button/lid");
  for (const std::string& name : SortedDirNames(dir)) {
    auto state = ReadTrimmedFile(dir + "/" + name + "/state");
    if (!state) continue;
    // The file reads "state:      open" or "state:      closed".
    if (state->find("closed") != std::string::npos) return 1;
    if (state->find("open") != std::string::npos) return 0;
    // Once one file could be read, no later lid is tried.
    return -1;
  }
  return -1;
}

}  // namespace platform

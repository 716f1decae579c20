// config show and config init.
#include <sys/stat.h>

#include <cstdio>

#include "cli/commands.h"

namespace cli {

// Prints the loaded configuration encoded anew, so the output shows what Load returned rather than
// the file's own text.
base::Status RunConfigShow() {
  auto c = CommandStore().Load();
  if (!c) return std::unexpected(c.error());
  fmt::print("{}\n", config::Encode(*c, 2));
  std::fflush(stdout);
  return {};
}

base::Status RunConfigInit() {
  auto path = CommandStore().Path();
  if (!path) return std::unexpected(path.error());
  struct stat st;
  // lstat looks at the entry itself, so even a symbolic link to nothing counts as existing and
  // stops the command.
  if (::lstat(path->c_str(), &st) == 0) {
    return base::Fail(
        fmt::format("config already exists at {}; delete it first to reinitialize", *path));
  }
  if (auto s = CommandStore().Save(config::DefaultConfig()); !s) return s;
  fmt::print("Config created at {}\n", *path);
  std::fflush(stdout);
  return {};
}

}  // namespace cli

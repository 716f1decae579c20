#include "service/service.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "base/dirs.h"
#include "base/fd.h"
#include "base/regular_file.h"
#include "service/files.h"

namespace service {

namespace {

// Puts the running program at the installed path through a new file and a rename: a
// daemon still running the old program keeps its file until it is unloaded.
base::Status copyProgram(const std::string& from, const std::string& to) {
  auto bytes = readWholeFile(from);
  if (!bytes) return base::Wrapped("reading binary", bytes.error());
  if (auto w = replaceFile(to, *bytes, 0755); !w) {
    return base::Wrapped(fmt::format("writing binary to {}", to), w.error());
  }
  return {};
}

// The daemon's output names USB devices, login processes and when the machine moved:
// its files are root's alone. The service manager would create them with its own
// umask (world-readable), so they are made first, 0600, and an earlier install's
// are made so, their content kept.
base::Status createOutputFiles(const std::string& dir) {
  base::UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir_fd.valid()) return base::Errno("open", dir);
  for (const char* name : {"korvalen.log", "korvalen.err"}) {
    const std::string path = dir + "/" + name;
    auto fd = base::OpenRegularAt(dir_fd.get(), name, O_WRONLY | O_APPEND | O_CREAT, path);
    if (!fd) return std::unexpected(fd.error());
    if (::fchmod(fd->get(), 0600) != 0) return base::Errno("chmod", path);
  }
  return {};
}

}  // namespace

bool IsRunning(const Settings& s) {
  return s.backend == Backend::kLaunchd ? launchdIsRunning(s) : systemdIsRunning(s);
}

base::Status Install(const Settings& s, std::ostream& out) {
  if (!s.is_root()) return base::Fail("install-service must be run as root (use sudo)");

  auto exe = s.executable_path();
  if (!exe) return base::Wrapped("detecting binary path", exe.error());

  if (auto made = base::MakeDirs(s.daemon_dir, 0755); !made) {
    return base::Wrapped("creating daemon directory", made.error());
  }

  const std::string installed = InstalledProgram(s);
  if (*exe != installed) {
    if (auto copied = copyProgram(*exe, installed); !copied) return copied;
    out << "Binary installed: " << installed << "\n";
  }

  if (auto made = createOutputFiles(s.daemon_dir); !made) {
    return base::Wrapped("creating service output files", made.error());
  }

  auto loaded = s.backend == Backend::kLaunchd ? launchdLoad(s, out) : systemdLoad(s, out);
  if (!loaded) return loaded;
  out << "Service installed and loaded: " << ServiceFilePath(s) << "\n";
  out.flush();
  return {};
}

base::Status Uninstall(const Settings& s, std::ostream& out) {
  if (!s.is_root()) return base::Fail("uninstall-service must be run as root (use sudo)");

  auto unloaded = s.backend == Backend::kLaunchd ? launchdUnload(s, out) : systemdUnload(s, out);
  if (!unloaded) return unloaded;
  // A daemon that died keeping the Mac awake left "SleepDisabled" set, and its marker in
  // the daemon directory is all that says so: undone before the directory goes, or the
  // Mac would never sleep again, not even on an empty battery or when too hot.
  if (s.host->ClearLeftoverAwakeHold(s.daemon_dir)) {
    out << "Sleep setting left by an earlier run cleared.\n";
  }
  if (auto r = removeAll(s.daemon_dir); !r)
    return base::Wrapped("removing daemon directory", r.error());
  out << "Service uninstalled.\n";
  out.flush();
  return {};
}

base::Status RunInstall(std::ostream& out) { return Install(HostSettings(), out); }
base::Status RunUninstall(std::ostream& out) { return Uninstall(HostSettings(), out); }

}  // namespace service

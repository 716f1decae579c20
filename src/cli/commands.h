// The handlers behind the command tree. Each returns the command's error, which the
// entry point prints as "Error: <text>" and turns into exit status 1.
#pragma once

#include <cstdint>
#include <ostream>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "sensor/calibrate.h"
#include "sensor/sensor_host.h"

namespace cli {

struct WatchOptions {
  config::Overrides overrides;  // only the flags that were given
  bool verbose = false;
  bool stdio = false;
};

base::Status RunWatch(const WatchOptions& opts);
base::Status RunSensor();
base::Status RunStatus();
base::Status RunTestAlert();
base::Status RunCalibrate(int64_t duration_s, bool apply);
base::Status RunInstallService();
base::Status RunUninstallService();
base::Status RunConfigShow();
base::Status RunConfigInit();
base::Status RunConfigSounds();
base::Status RunControl(const std::vector<std::string>& args, const std::string& data);
// With follow, after the reply every broadcast line is printed until SIGINT or SIGTERM.
base::Status RunControl(const std::vector<std::string>& args, const std::string& data, bool follow);

struct NotifyOptions {
  bool test = false;
  bool install_agent = false;
  bool uninstall_agent = false;
};
base::Status RunNotify(const NotifyOptions& opts);
// The hidden command notify starts to send for it (notify/sender.h).
inline constexpr std::string_view kNotifySendCommand = "__notify-send";
base::Status RunNotifySend();

// The configuration a command reads and writes: the user's own, in $HOME; for a command
// run with sudo (no $HOME, or root's), the guard owner's.
config::Store CommandStore();

// The same commands with what they work on handed in, for tests.

// test-alert: fires the actions built from cfg once, one after another, with a test
// motion event (amplitude 0.5, severity "moderate"), printing
//   Firing 1 action(s)...
//     sound... OK            (or "FAILED: <error>")
// or, with no actions, "No actions configured. Run 'korvalen config init' to create a
// config file.". A failing action does not fail the command. Nothing is logged to the
// event log and nothing reaches a running daemon. `stop` kills a playing sound; the
// command line passes a token that is never raised.
base::Status RunTestAlert(std::stop_token stop, const config::Config& cfg, std::ostream& out);

// The same after CommandStore().Load(), whose error it returns.
base::Status RunTestAlert(std::stop_token stop, std::ostream& out);

// config sounds: lists the embedded sounds and where their names are used. Cannot fail.
void ListSounds(std::ostream& out);

// calibrate, under the caller's stop signal (SIGINT or SIGTERM): refuses to run unless
// root ("calibrate requires root; run with: sudo korvalen calibrate"), sweeps stale
// rings, prints "Calibrating for <duration_s>s, ..." and samples for duration_s seconds
// (10 when 0), then prints the statistics to `out`. With `apply` it writes the suggested
// threshold into the configuration as Sensitivity, unless nothing was collected: then it
// fails ("no samples collected, threshold not written") and leaves the file alone.
// Errors: "calibration: %w", "loading config: %w", "saving config: %w". The caller makes
// the stop signal and stops listening for it afterwards. While sampling, a one-line
// progress bar is drawn on `progress`, or when that is null on standard error if that
// is a terminal.
base::Status RunCalibrate(std::stop_token st, int64_t duration_s, bool apply, std::ostream& out,
                          sensor::CalibrateDeps deps, std::ostream* progress = nullptr);

// sensor, under its stop signal (SIGINT or SIGTERM, made by the caller): fails with
// "sensor requires root, this command is started automatically by the app" unless
// deps.Host says root, and otherwise runs sensor::SystemSensorHost.
base::Status RunSensor(std::stop_token stop, sensor::SensorHostDeps deps);

// `status`: "Service: running" or "Service: not running" as `running` says, then the
// loaded configuration as indented JSON. A configuration that does not load is the
// error, after the first line.
base::Status PrintStatus(bool running, std::ostream& out);

}  // namespace cli

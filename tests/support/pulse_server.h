// A real PulseAudio server for tests of the alarm's volume control: run as kNobody, as a
// desktop user's sound server runs, with its own runtime directory and home in a
// temporary directory, one null sink ("korvalen_test", the default) and the native
// protocol on $XDG_RUNTIME_DIR/pulse/native. Needs root (to become kNobody) and Debian's
// pulseaudio and pulseaudio-utils (tools/install-deps installs them).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/subprocess.h"
#include "support/test_util.h"

namespace testutil {

class PulseServer {
 public:
  PulseServer() = default;
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  // Why the server cannot run here (not root, a program missing), or nullopt.
  static std::optional<std::string> Unavailable();

  // Starts the server and waits until it answers; false (with a gtest failure) when it
  // does not.
  bool Start();

  // How to run a client of this server: as kNobody with the environment the alarm
  // player gets for kNobody, except XDG_RUNTIME_DIR, which names this server's.
  base::SpawnOptions ClientSpawn() const;
  // Runs pactl as a client; its standard output, or a gtest failure and "".
  std::string Pactl(const std::vector<std::string>& args) const;

  // Records the sink's monitor (mono, 16-bit, 44.1 kHz) until StopRecording, which
  // returns the largest absolute sample seen.
  void StartRecording();
  int StopRecording();

  static constexpr const char* kSink = "korvalen_test";

 private:
  TempDir dir_;
  std::optional<base::Subprocess> server_;
  std::optional<base::Subprocess> recorder_;
};

}  // namespace testutil

/*
 * Runs a private PulseAudio server with a null sink as an unprivileged user and measures how loud
 * the sound played into it was. Start prepares the directories, starts the server and waits until
 * pactl gets an answer; ClientSpawn gives the settings with which clients reach it. StartRecording
 * captures the sink's monitor into a file, and StopRecording ends that and returns the peak.
 */
#include "support/pulse_server.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "platform/linux/sound_player.h"

namespace testutil {
namespace {

const platform::ConsoleUserInfo kUser{"nobody", kNobody, kNobody};

// Starts argv as kNobody with env as its whole environment, into `into`.
void spawnAsNobody(std::optional<base::Subprocess>& into, const std::vector<std::string>& argv,
                   const std::vector<std::string>& env) {
  base::SpawnOptions o;
  o.credentials = base::Credentials{kNobody, kNobody, {}};
  o.env = env;
  std::vector<std::string> args(argv.begin() + 1, argv.end());
  auto p = base::Subprocess::Start(argv.front(), args, o);
  if (!p) {
    // Fails the test and leaves `into` empty, which Start checks.
    ADD_FAILURE() << argv.front() << ": " << p.error().text();
    return;
  }
  into.emplace(std::move(*p));
}

void stop(std::optional<base::Subprocess>& p) {
  // An empty slot is fine, so the destructor can run after StopRecording or a failed Start.
  if (!p) return;
  p->Kill(SIGTERM);
  (void)p->Wait();
  p.reset();
}

}  // namespace

std::optional<std::string> PulseServer::Unavailable() {
  if (::geteuid() != 0) return "needs root to run the sound server as nobody";
  for (const char* p : {"pulseaudio", "pactl", "parec", "paplay"}) {
    if (!base::LookPath(p)) {
      return std::string(p) + " is not installed (Debian: pulseaudio pulseaudio-utils)";
    }
  }
  return std::nullopt;
}

PulseServer::~PulseServer() {
  stop(recorder_);
  stop(server_);
}

bool PulseServer::Start() {
  ::chmod(dir_.path().c_str(), 0755);
  for (const char* d : {"run", "home", "rec"}) {
    MakeDirs(dir_.Join(d));
    if (::chown(dir_.Join(d).c_str(), kNobody, kNobody) != 0) ADD_FAILURE() << "chown " << d;
  }
  ::chmod(dir_.Join("run").c_str(), 0700);
  spawnAsNobody(
      server_,
      {"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n", "--log-target=stderr",
       "--log-level=error", "-L", std::string("module-null-sink sink_name=") + kSink, "-L",
       "module-native-protocol-unix auth-anonymous=1"},
      {"PATH=/usr/bin:/bin", "HOME=" + dir_.Join("home"), "XDG_RUNTIME_DIR=" + dir_.Join("run")});
  if (!server_) return false;
  auto spawn = ClientSpawn();
  bool up = WaitFor([&] { return base::Run("pactl", {"info"}, spawn, {}).has_value(); },
                    std::chrono::seconds(30));
  if (!up) {
    ADD_FAILURE() << "the PulseAudio server did not answer";
    return false;
  }
  Pactl({"set-default-sink", kSink});
  return true;
}

base::SpawnOptions PulseServer::ClientSpawn() const {
  // Starts from the settings the player code builds for this user and changes just the runtime
  // directory, where clients look for the server's socket.
  base::SpawnOptions o = platform::LinuxSoundPlayback(true, kUser).spawn;
  for (auto& e : *o.env) {
    if (e.starts_with("XDG_RUNTIME_DIR=")) e = "XDG_RUNTIME_DIR=" + dir_.Join("run");
  }
  return o;
}

std::string PulseServer::Pactl(const std::vector<std::string>& args) const {
  base::SpawnOptions o = ClientSpawn();
  o.out = base::Stdio::kPipe;
  auto p = base::Subprocess::Start("pactl", args, o);
  if (!p) {
    ADD_FAILURE() << "pactl: " << p.error().text();
    return "";
  }
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(p->stdout_fd(), buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  // Waited for only after its output has ended: a child blocked on a full pipe would never exit.
  if (auto st = p->Wait(); !st)
    ADD_FAILURE() << "pactl " << args.front() << ": " << st.error().text();
  return out;
}

void PulseServer::StartRecording() {
  auto spawn = ClientSpawn();
  // exec puts parec in the shell's place, so the signal from stop() reaches it; the file path
  // arrives as $0 and needs no escaping inside the script.
  spawnAsNobody(
      recorder_,
      {"sh", "-c",
       std::string("exec parec -d ") + kSink +
           ".monitor --raw --format=s16le --channels=1 --rate=44100 --latency-msec=20 > \"$0\"",
       dir_.Join("rec/monitor.raw")},
      *spawn.env);
  // Recording has begun once the stream exists on the server.
  if (!WaitFor(
          [&] {
            // Rows of the short list separate their fields with tabs, so a tab means at least one
            // stream is there.
            return Pactl({"list", "short", "source-outputs"}).find('\t') != std::string::npos;
          },
          std::chrono::seconds(30))) {
    ADD_FAILURE() << "parec did not start recording";
  }
}

int PulseServer::StopRecording() {
  stop(recorder_);
  std::string raw = ReadFile(dir_.Join("rec/monitor.raw"));
  int peak = 0;
  for (size_t i = 0; i + 1 < raw.size(); i += 2) {
    int16_t s;
    std::memcpy(&s, raw.data() + i, 2);
    // Widened to int first, because -32768 has no positive counterpart in 16 bits; the peak runs
    // from 0 to 32768.
    peak = std::max(peak, std::abs(static_cast<int>(s)));
  }
  return peak;
}

}  // namespace testutil

/*
 * Reads and sets the default sink's volume and mute by running pactl and parsing its text.
 * LinuxVolumeSpawn decides which identity and environment pactl gets, and its result is passed to
 * the get and set functions. Both go through one helper that forces untranslated output and a time
 * limit. Volumes travel as fractions of the 100 % raw value, so what was read can be handed back
 * to be restored.
 */
#include "platform/linux/output_volume.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "platform/linux/sound_player.h"
#include "platform/tool_output.h"

extern char** environ;

namespace platform {
namespace {

constexpr double kNormVolume = 65536.0;      // PA_VOLUME_NORM, 100 %
constexpr double kMaxVolume = 2147483647.0;  // PA_VOLUME_MAX
// Given to each pactl run separately; a full read or restore makes two runs.
constexpr auto kPactlLimit = std::chrono::seconds(3);
constexpr const char* kSink = "@DEFAULT_SINK@";

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// pactl's answers are parsed, so they must not come in the user's language ("Mute: nein").
std::vector<std::string> untranslated(const base::SpawnOptions& as) {
  // Builds a complete environment, not just an addition: the caller's list when it has one, else a
  // copy of this process's own.
  std::vector<std::string> env;
  if (as.env) {
    env = *as.env;
  } else {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  }
  // LC_ALL overrides LANG and the other LC_ variables, so those can stay. Old LC_ALL entries go
  // first, leaving exactly one.
  std::erase_if(env, [](const std::string& e) { return e.starts_with("LC_ALL="); });
  env.emplace_back("LC_ALL=C");
  return env;
}

base::Result<std::string> pactl(const base::SpawnOptions& as, std::vector<std::string> args) {
  // `args` must start with the subcommand: front() on an empty vector is undefined.
  std::string what = "pactl " + args.front();
  base::SpawnOptions opts = as;
  // Only the environment is replaced; the other options in `as`, such as credentials, are kept.
  opts.env = untranslated(as);
  return ToolOutput(what, "pactl", args, std::move(opts), kPactlLimit);
}

}  // namespace

base::Result<base::SpawnOptions> LinuxVolumeSpawn(bool is_root,
                                                  const std::optional<ConsoleUserInfo>& user) {
  if (!base::LookPath("pactl")) {
    return std::unexpected(base::Error::WrapText(
        "no output volume control: pactl not found on PATH", kNoVolumeControl));
  }
  // Default options carry no environment, so untranslated() falls back to this process's own.
  if (!is_root) return base::SpawnOptions{};
  if (!user) return base::Fail("no owner whose sound server to reach");
  // The same identity and environment as the player, so both reach the same server.
  return LinuxSoundPlayback(true, user).spawn;
}

base::Result<std::vector<double>> ParsePactlVolume(std::string_view text) {
  // Only the first line is parsed; without a newline, find gives npos and the whole text is taken.
  std::string_view first = text.substr(0, text.find('\n'));
  std::vector<double> channels;
  // Each channel reads "<name>: <raw> / <percent>% / <dB> dB", separated by commas.
  while (!first.empty()) {
    size_t comma = first.find(',');
    std::string_view part = first.substr(0, comma);
    first = comma == std::string_view::npos ? std::string_view{} : first.substr(comma + 1);
    size_t slash = part.find('/');
    if (slash == std::string_view::npos) continue;
    std::string_view head = part.substr(0, slash);
    // The last colon is used because the first part has two: "Volume: front-left: 6553 " must
    // yield 6553.
    size_t colon = head.rfind(':');
    if (colon == std::string_view::npos) continue;
    std::string_view raw = trim(head.substr(colon + 1));
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), value);
    // A part that is not wholly a number is skipped; the call fails only when no channel is left.
    if (ec != std::errc() || end != raw.data() + raw.size()) continue;
    channels.push_back(static_cast<double>(value) / kNormVolume);
  }
  if (channels.empty()) {
    return base::Fail(fmt::format("no channel volumes in \"{}\"", std::string(trim(text))));
  }
  return channels;
}

// The match is exact after trimming, so any other wording becomes an error instead of a guessed
// state.
base::Result<bool> ParsePactlMute(std::string_view text) {
  std::string_view t = trim(text);
  if (t == "Mute: yes") return true;
  if (t == "Mute: no") return false;
  return base::Fail(fmt::format("unexpected mute state \"{}\"", std::string(t)));
}

base::Result<OutputVolume> LinuxGetOutputVolume(const base::SpawnOptions& as) {
  auto vol_text = pactl(as, {"get-sink-volume", kSink});
  if (!vol_text) return std::unexpected(vol_text.error());
  auto channels = ParsePactlVolume(*vol_text);
  if (!channels) return base::Wrapped("pactl get-sink-volume", channels.error());
  auto mute_text = pactl(as, {"get-sink-mute", kSink});
  if (!mute_text) return std::unexpected(mute_text.error());
  auto muted = ParsePactlMute(*mute_text);
  if (!muted) return base::Wrapped("pactl get-sink-mute", muted.error());
  return OutputVolume{std::move(*channels), *muted};
}

base::Status LinuxSetOutputVolume(const base::SpawnOptions& as, const OutputVolume& volume) {
  // Starts as a success, so an empty channel list, which skips the volume call, is not reported as
  // a failure.
  base::Result<std::string> set_volume = std::string();
  if (!volume.channels.empty()) {
    std::vector<std::string> args = {"set-sink-volume", kSink};
    for (double f : volume.channels) {
      // 0.5 becomes 32768. Division by 65536 is exact in a double, so a raw 6553 comes back as
      // 6553. Clamping precedes the cast because converting a negative or too large double to an
      // unsigned integer is undefined.
      double raw = std::clamp(std::round(f * kNormVolume), 0.0, kMaxVolume);
      args.push_back(fmt::format("{}", static_cast<uint64_t>(raw)));
    }
    set_volume = pactl(as, args);
  }
  // The mute state goes back even when the volume could not (a sink with another number
  // of channels since): a user's mute is never left undone.
  auto set_mute = pactl(as, {"set-sink-mute", kSink, volume.muted ? "1" : "0"});
  // When both calls failed, only the volume error is returned.
  if (!set_volume) return std::unexpected(set_volume.error());
  if (!set_mute) return std::unexpected(set_mute.error());
  return {};
}

}  // namespace platform

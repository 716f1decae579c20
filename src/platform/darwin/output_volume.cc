/*
 * Reads and sets the macOS output volume by running short AppleScript texts through osascript.
 * Both public calls go through runScript, which has DarwinVolumeCommand choose the command line
 * and ToolOutput run it under a time limit. The reader parses the printed answer into a level and
 * a mute flag, and the setter builds its script from the same two values. No state is kept between
 * calls.
 */
#include "platform/darwin/output_volume.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "platform/tool_output.h"

namespace platform {
namespace {

constexpr auto kScriptLimit = std::chrono::seconds(5);

// `output volume` is "missing value" for a device without a volume control.
constexpr const char* kReadScript =
    "set s to get volume settings\n"
    "return ((output volume of s) as text) & \" \" & ((output muted of s) as text)";

base::Result<std::string> runScript(bool is_root, const std::optional<ConsoleUserInfo>& user,
                                    const std::string& what, const std::string& script) {
  auto cmd = DarwinVolumeCommand(is_root, user, script);
  if (!cmd) return std::unexpected(cmd.error());
  return ToolOutput(what, cmd->program, cmd->args, {}, kScriptLimit);
}

}  // namespace

base::Result<DarwinScriptCommand> DarwinVolumeCommand(bool is_root,
                                                      const std::optional<ConsoleUserInfo>& user,
                                                      const std::string& script) {
  if (!is_root) return DarwinScriptCommand{"osascript", {"-e", script}};
  if (!user) return base::Fail("no owner whose output to reach");
  return DarwinScriptCommand{
      "launchctl",
      {"asuser", std::to_string(user->uid), "sudo", "-u", user->name, "osascript", "-e", script}};
}

base::Result<OutputVolume> DarwinGetOutputVolume(bool is_root,
                                                 const std::optional<ConsoleUserInfo>& user) {
  auto out = runScript(is_root, user, "osascript get volume settings", kReadScript);
  if (!out) return std::unexpected(out.error());
  std::string_view t = *out;
  while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.remove_suffix(1);
  // The last space parts level from mute: "50 false" gives 50 and "false". In "missing value true"
  // the text before it is "missing value", which does not parse and leaves percent at -1.
  size_t space = t.rfind(' ');
  int percent = -1;
  if (space != std::string_view::npos) {
    auto [end, ec] = std::from_chars(t.data(), t.data() + space, percent);
    // The number must fill the whole part before the space: "50x false" parses as 50 but stops
    // early, so it is turned back into -1.
    if (ec != std::errc() || end != t.data() + space) percent = -1;
  }
  // Tested before the general check below, which would otherwise report a device without a volume
  // control as an unexpected answer.
  if (t.starts_with("missing value")) {
    return std::unexpected(base::Error::WrapText(
        "no output volume control: the output device has no volume", kNoVolumeControl));
  }
  std::string_view muted = space == std::string_view::npos ? "" : t.substr(space + 1);
  if (percent < 0 || (muted != "true" && muted != "false")) {
    return base::Fail(
        fmt::format("osascript get volume settings: unexpected answer \"{}\"", std::string(t)));
  }
  return OutputVolume{{percent / 100.0}, muted == "true"};
}

base::Status DarwinSetOutputVolume(bool is_root, const std::optional<ConsoleUserInfo>& user,
                                   const OutputVolume& volume) {
  std::string script;
  // With no channels the level is left alone and only the mute state is written. A first channel
  // of 0.456 becomes 46, and 1.2 is held at 100.
  if (!volume.channels.empty()) {
    long percent = std::clamp(std::lround(volume.channels.front() * 100), 0L, 100L);
    script = fmt::format("set volume output volume {}\n", percent);
  }
  script += volume.muted ? "set volume output muted true" : "set volume output muted false";
  auto out = runScript(is_root, user, "osascript set volume", script);
  if (!out) return std::unexpected(out.error());
  return {};
}

}  // namespace platform

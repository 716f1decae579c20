// test-alert and config sounds; their flags are in app.cc.
#include <chrono>
#include <iostream>

#include <fmt/format.h>

#include "actions/dispatch.h"
#include "cli/commands.h"
#include "sounds/sounds.h"

namespace cli {

base::Status RunTestAlert(std::stop_token stop, const config::Config& cfg, std::ostream& out) {
  const actions::ActionList acts = actions::buildActions(cfg);
  if (acts.empty()) {
    out << "No actions configured. Run 'korvalen config init' to create a config file.\n";
    return {};
  }
  core::Event event;
  event.Timestamp = std::chrono::system_clock::now();
  event.Type = "motion";
  event.Amplitude = 0.5;
  event.Severity = "moderate";

  out << fmt::format("Firing {} action(s)...\n", acts.size());
  for (const auto& action : acts) {
    // Flushed so the line is on screen while the sound plays.
    out << fmt::format("  {}... ", action->Name()) << std::flush;
    if (auto r = action->Fire(stop, event); r) {
      out << "OK\n";
    } else {
      out << fmt::format("FAILED: {}\n", r.error().text());
    }
  }
  out << std::flush;
  return {};
}

base::Status RunTestAlert(std::stop_token stop, std::ostream& out) {
  auto cfg = CommandStore().Load();
  if (!cfg) return base::Fail(cfg.error());
  return RunTestAlert(stop, *cfg, out);
}

void ListSounds(std::ostream& out) {
  out << "Available embedded alarm sounds:\n";
  for (auto name : sounds::Names()) out << "  " << name << "\n";
  out << "\n"
      << "Use these names in config.json under actions.sound.file,\n"
      << "or pass as --sound-file flag to the watch command.\n";
}

base::Status RunTestAlert() {
  // The alarm plays to its end: nothing here stops it early.
  std::stop_source never;
  return RunTestAlert(never.get_token(), std::cout);
}

base::Status RunConfigSounds() {
  ListSounds(std::cout);
  return {};
}

}  // namespace cli

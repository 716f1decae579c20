/*
 * Turns the polled lid state into events on change: the answer taken before the loop is the
 * baseline, and a later poll emits only when its answer differs from the last one kept in
 * `closed`.
 */
#include "core/trigger_lid.h"

#include <fmt/format.h>

#include "base/log.h"
#include "platform/host_texts.h"

namespace core {

LidTrigger::LidTrigger(platform::Host& host, base::Clock& clock) : host_(host), clock_(clock) {}

base::Status LidTrigger::Start(std::stop_token st, EmitFunc emit) {
  const int first = host_.ClamshellState();
  if (first == -1) {
    base::log::Warn(fmt::format("clamshell state unavailable ({}?), lid trigger disabled",
                                platform::TextsFor(host_).desktop_machine));
    base::WaitForStop(st);
    return {};
  }
  bool closed = first == 1;
  base::log::Info("lid trigger started", {{"closed", closed}});
  while (clock_.Sleep(kHardwarePollInterval, st)) {
    const TimePoint now = clock_.Now();
    const int answer = host_.ClamshellState();
    // An unknown answer leaves `closed` untouched, so closed, -1, open still gives one lid_open,
    // while closed, -1, closed gives nothing.
    if (answer == -1) continue;
    const bool now_closed = answer == 1;
    if (now_closed == closed) continue;
    base::log::Info(now_closed ? "lid closed" : "lid opened");
    if (emit) {
      emit(Event{.Timestamp = now,
                 .Type = now_closed ? "lid_close" : "lid_open",
                 .Amplitude = 0,
                 .Severity = "moderate",
                 .Details = std::nullopt});
    }
    closed = now_closed;
  }
  return {};
}

}  // namespace core

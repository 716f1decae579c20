// A presenter for daemon tests: shows events by running a test's hook (none: nothing),
// and ignores everything else.
#pragma once

#include <functional>
#include <string>

#include "daemon/event_route.h"

namespace testutil {

class HookPresenter : public guard::Presenter {
 public:
  std::function<void(const core::Event&)> on_event;
  void Event(const core::Event& e, const std::string&) override {
    if (on_event) on_event(e);
  }
  void IncidentOpened(const core::Incident&, const std::string&) override {}
  void IncidentClosed(const core::Incident&, const std::string&) override {}
  void Status(const core::StatusChange&, const std::string&) override {}
  void Burst(const core::MotionBurst&) override {}
  void Reading(const core::RawReading&) override {}
  bool ShowsReadings() const override { return false; }
  bool RequestsCapture() const override { return false; }
};

}  // namespace testutil

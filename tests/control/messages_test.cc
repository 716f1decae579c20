/*
 * Compares the JSON text of each control message builder with an exact string, so a change in key
 * order, omitted keys, number format or escaping fails a test. Times derive from one fixed
 * instant, which keeps the results independent of the clock. The expected strings have no trailing
 * line feed.
 */
#include "control/messages.h"

#include <gtest/gtest.h>

#include "version.h"

namespace {

using namespace std::chrono;
const core::TimePoint kT = core::TimePoint(seconds(1772372096));  // 2026-03-01T13:34:56Z

TEST(Messages, EventForms) {
  core::Event motion{kT, "", 0.0523, "low", std::nullopt};
  EXPECT_EQ(
      control::buildEventMsg(motion),
      R"({"type":"event","timestamp":"2026-03-01T13:34:56Z","amplitude":0.0523,"severity":"low"})");
  // An explicit "motion" type gives the same "event" form as the empty type above, with no trigger
  // key.
  motion.Type = "motion";
  // A zero amplitude drops the key instead of printing 0.
  motion.Amplitude = 0;
  EXPECT_EQ(control::buildEventMsg(motion),
            R"({"type":"event","timestamp":"2026-03-01T13:34:56Z","severity":"low"})");

  // A details map that is present but empty is left out, just like nullopt.
  core::Event lid{kT, "lid_open", 0, "moderate", std::map<std::string, std::string>{}};
  EXPECT_EQ(
      control::buildEventMsg(lid),
      R"({"type":"trigger_event","timestamp":"2026-03-01T13:34:56Z","trigger":"lid_open","severity":"moderate"})");
  // std::map iterates in key order, so device_name is expected before vendor_id although it is
  // listed second.
  core::Event usb{
      kT, "usb_connect", 0, "moderate",
      std::map<std::string, std::string>{{"vendor_id", "0x05ac"}, {"device_name", "K<b>"}}};
  EXPECT_EQ(
      control::buildEventMsg(usb),
      R"({"type":"trigger_event","timestamp":"2026-03-01T13:34:56Z","trigger":"usb_connect",)"
      R"("severity":"moderate","details":{"device_name":"K\u003cb\u003e","vendor_id":"0x05ac"}})");
}

TEST(Messages, IncidentsAndStatus) {
  core::Incident inc;
  inc.ID = "inc-1772372096000000000";
  inc.Start = kT;
  inc.Triggers = {"power_disconnect", "usb_connect"};
  // Only the number of events reaches the message, so three default ones suffice.
  inc.Events.resize(3);
  inc.WindowMs = 5000;
  inc.Severity = "high";
  EXPECT_EQ(
      control::buildIncidentStartMsg(inc),
      R"({"type":"incident_start","incident_id":"inc-1772372096000000000","timestamp":"2026-03-01T13:34:56Z",)"
      R"("triggers":["power_disconnect","usb_connect"],"event_count":3,"window_ms":5000,"severity":"high"})");
  // The end is 13:35:57.5: the timestamp drops the half second, while duration_ms keeps all 61500.
  inc.End = kT + milliseconds(61500);
  inc.CloseReason = "timeout";
  EXPECT_EQ(
      control::buildIncidentEndMsg(inc),
      R"({"type":"incident_end","incident_id":"inc-1772372096000000000","timestamp":"2026-03-01T13:35:57Z",)"
      R"("triggers":["power_disconnect","usb_connect"],"event_count":3,"duration_ms":61500,"severity":"high","reason":"timeout"})");
  EXPECT_EQ(control::buildStatusMsg(kT, true, false),
            R"({"type":"status","timestamp":"2026-03-01T13:34:56Z","enabled":true,"armed":false})");
}

TEST(Messages, StdioOnlyMessages) {
  config::Config c;
  c.CooldownMs = 500;
  // Sensitivity and only_when_locked are not set here, so this also pins their defaults in Config.
  EXPECT_EQ(control::buildStartedMsg(kT, c),
            R"({"type":"started","timestamp":"2026-03-01T13:34:56Z","version":")" KORVALEN_VERSION
            R"(","sensitivity":0.05,"cooldown_ms":500,"only_when_locked":true})");
  // Whole values print without a decimal point, so 1 stays 1.
  EXPECT_EQ(control::buildReadingMsg({0.01, -0.02, 1, 1.0002}),
            R"({"type":"reading","x":0.01,"y":-0.02,"z":1,"amplitude":1.0002})");
  EXPECT_EQ(control::buildShutdownMsg(kT),
            R"({"type":"shutdown","timestamp":"2026-03-01T13:34:56Z"})");
  EXPECT_EQ(control::buildCaptureRequestMsg(), R"({"type":"capture_request"})");
}

}  // namespace

/*
 * Checks the rows of Triggers() together with what looks things up by them: FindTrigger by name,
 * SwitchedOn against a config, and BuildTestEvent by event type. The first two tests walk every
 * row, so a trigger added to the table is checked too and needs its event types and its switch
 * entered here. Rows are told apart by address, not by value.
 */
#include "core/trigger_table.h"

#include <set>

#include <gtest/gtest.h>

namespace core {
namespace {

// The status reply writes the table in order, so its keys must be ascending; each name
// is a source's name, and each test event type belongs to one trigger.
TEST(TriggerTableTest, NamesAscendEveryTypeIsAnsweredOnceAndOnlyMotionHasNoSource) {
  std::set<std::string_view> types;
  std::string_view previous;
  for (const TriggerInfo& t : Triggers()) {
    // The empty starting value makes an empty first name fail, and the strict comparison rejects a
    // repeated name as well as a misplaced one.
    EXPECT_LT(previous, t.Name);
    previous = t.Name;
    EXPECT_EQ(FindTrigger(t.Name), &t);
    EXPECT_EQ(t.MakeSource == nullptr, t.Name == "motion") << t.Name;
    for (const TestEventTemplate& e : t.TestEvents) EXPECT_TRUE(types.insert(e.Type).second);
  }
  EXPECT_EQ(FindTrigger("earthquake"), nullptr);
  EXPECT_EQ(types,
            (std::set<std::string_view>{"lid_close", "lid_open", "login_failed", "motion",
                                        "power_disconnect", "usb_connect", "usb_disconnect"}));
}

// Each switch reads its own key: turning one trigger off turns off that one only.
TEST(TriggerTableTest, EachSwitchReadsItsOwnKey) {
  for (const TriggerInfo& off : Triggers()) {
    config::Config c;
    c.Triggers.Motion.Enabled = c.Triggers.Power.Enabled = c.Triggers.Lid.Enabled =
        c.Triggers.USB.Enabled = c.Triggers.LoginAudit.Enabled = true;
    if (off.Name == "motion") c.Triggers.Motion.Enabled = false;
    if (off.Name == "power") c.Triggers.Power.Enabled = false;
    if (off.Name == "lid") c.Triggers.Lid.Enabled = false;
    if (off.Name == "usb") c.Triggers.USB.Enabled = false;
    if (off.Name == "login_audit") c.Triggers.LoginAudit.Enabled = false;
    for (const TriggerInfo& t : Triggers()) {
      // With "usb" off, the usb row must read false and the others true. A row with no matching
      // line above leaves all five switches on, yet is still expected to read false.
      EXPECT_EQ(t.SwitchedOn(c), &t != &off) << off.Name << " off, " << t.Name;
    }
  }
}

TEST(TriggerTableTest, TestEventsCarryTheirTemplate) {
  const TimePoint now{std::chrono::seconds(1'700'000'000)};
  auto usb = BuildTestEvent("usb_connect", now);
  ASSERT_TRUE(usb);
  EXPECT_TRUE(usb->Timestamp == now);
  EXPECT_EQ(usb->Severity, "moderate");
  // The whole map is compared, so an extra detail fails as surely as a lost one.
  EXPECT_EQ(*usb->Details, (std::map<std::string, std::string>{{"device_name", "Test USB Device"},
                                                               {"product_id", "0x0000"},
                                                               {"test", "true"},
                                                               {"vendor_id", "0x0000"}}));
  auto motion = BuildTestEvent("motion", now);
  ASSERT_TRUE(motion);
  EXPECT_EQ(motion->Amplitude, 0.42);
  EXPECT_EQ(*motion->Details, (std::map<std::string, std::string>{{"test", "true"}}));
  EXPECT_FALSE(BuildTestEvent("lid", now)) << "a trigger's name is no event type";
}

}  // namespace
}  // namespace core

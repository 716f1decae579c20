// Motion end to end: an unprivileged daemon reads the shared ring that a root writer
// (standing in for the sensor host) fills with a shake.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/fake_accel_reader.h"
#include "platform/shm/ring_buffer.h"
#include "support/daemon_harness.h"
#include "support/test_util.h"

namespace {

using nlohmann::json;

TEST(WatchMotion, ShakingGivesOneEventPerCooldownThenABurst) {
  SKIP_ON_MACOS("the daemon on a fake sysfs tree and systemd seat");
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to play the sensor host";
  // Made as the sensor host makes it for the console user, here nobody.
  auto ring = shm::CreateRing("vib_detect_shm", shm::Owner{65534, 65534});
  ASSERT_TRUE(ring) << ring.error().text();

  // 100 samples a second: rest, 2 s of shaking, rest again.
  std::atomic<bool> shaking{false};
  std::jthread writer([&](std::stop_token st) {
    for (int i = 0; !st.stop_requested(); ++i) {
      double z = 1.0 + (shaking ? 0.4 * std::sin(i * 2.1) : 0.0);
      ring->WriteSample(0, 0, static_cast<int32_t>(z * 65536));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });

  testutil::TempDir home;
  ::chmod(home.path().c_str(), 0777);
  testutil::Daemon d(
      {"watch", "--stdio", "--verbose", "--cooldown", "500"},
      {"HOME=" + home.path(), "KORVALEN_SYSROOT=" + home.Join("sysroot"), "PATH=/nonexistent"},
      std::pair<uid_t, gid_t>{65534, 65534});
  ASSERT_TRUE(d.NextLine()) << d.Stderr();
  // Readings are shown once the source has attached to the ring and analyses it.
  ASSERT_TRUE(d.NextMatching([](const json& v) { return v["type"] == "reading"; })) << d.Stderr();
  shaking = true;
  auto start = std::chrono::steady_clock::now();
  int motion_events = 0;
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(2)) {
    auto line = d.NextLine(std::chrono::milliseconds(200));
    if (!line) continue;
    auto v = json::parse(*line);
    if (v["type"] == "event") {
      ++motion_events;
      EXPECT_GT(v["amplitude"].get<double>(), 0.05);
    }
  }
  shaking = false;
  // The burst closes after a quiet cooldown and goes to the event log only.
  const std::string events = home.Join(".korvalen/events.jsonl");
  EXPECT_TRUE(fakes::Eventually([&] {
    return testutil::ReadFile(events).find("\"type\":\"motion_burst\"") != std::string::npos;
  }));
  EXPECT_EQ(d.Terminate(), 0);
  writer.request_stop();
  writer.join();
  (void)ring->Close();
  (void)ring->Unlink();

  // 2 s of shaking with a 500 ms cooldown: about four alerts, not one per sample.
  EXPECT_GE(motion_events, 2) << d.Stderr();
  EXPECT_LE(motion_events, 6);
  std::string log = testutil::ReadFile(events);
  EXPECT_NE(log.find("\"type\":\"event\""), std::string::npos);
  EXPECT_NE(log.find("\"type\":\"motion_burst\""), std::string::npos) << log;
}

}  // namespace

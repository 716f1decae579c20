/*
 * Checks a holder that keeps a live settings record and replaces it when a reload succeeds, either
 * by a direct Reload call or on SIGHUP. LoadSettings plays the loader for tests that use a real
 * file, and Loads collects what the on-load callback receives. The signal tests raise real signals
 * in the test process and wait for log lines or counters, since the reload happens on another
 * task. A listener must exist before SIGHUP is raised, because the signal's default action ends
 * the process.
 */
#include "core/reloadable_config.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/task_group.h"
#include "support/test_util.h"

namespace core {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The member defaults double as the values for a missing file and for keys a file leaves out.
struct Settings {
  int64_t cooldown_ms = 2000;
  double sensitivity = 0.05;
  bool operator==(const Settings&) const = default;
};

// Reads Settings from a small JSON file the way the configuration loader does: a
// missing file gives the defaults, anything that does not decode is an error.
base::Result<Settings> LoadSettings(const std::string& path) {
  std::ifstream in(path);
  if (!in) return Settings{};
  std::stringstream ss;
  ss << in.rdbuf();
  auto v = base::json::Parse(ss.str());
  if (!v) return base::Wrapped("parsing config", v.error());
  Settings s;
  // Reads into a record that already holds the defaults, so {"cooldown_ms": 4000} yields 4000 with
  // sensitivity 0.05. A value of the wrong type shows up in status(), checked once after both
  // reads.
  base::json::ObjectReader r(*v, "Settings");
  r.Read("cooldown_ms", s.cooldown_ms).Read("sensitivity", s.sensitivity);
  if (auto st = r.status(); !st) return base::Wrapped("parsing config", st.error());
  return s;
}

// Everything the on-load callback saw, with a way to wait for it.
struct Loads {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Settings> seen;

  void Add(const Settings& s) {
    std::lock_guard lock(mu);
    seen.push_back(s);
    cv.notify_all();
  }
  // Returns a copy made under the lock, so the caller can compare it while further loads arrive.
  std::vector<Settings> Seen() {
    std::lock_guard lock(mu);
    return seen;
  }
};

// The loader and the callback belong to reloads only; creating the holder must run neither.
TEST(ReloadableConfigTest, StartsWithTheInitialRecordAndCallsNothing) {
  int loads = 0, callbacks = 0;
  auto holder = NewReloadableConfig<Settings>(
      Settings{.cooldown_ms = 9000, .sensitivity = 0.3},
      [&]() -> base::Result<Settings> {
        ++loads;
        return Settings{};
      },
      [&](const Settings&) { ++callbacks; });
  EXPECT_EQ(holder->Get(), (Settings{.cooldown_ms = 9000, .sensitivity = 0.3}));
  EXPECT_EQ(loads, 0);
  EXPECT_EQ(callbacks, 0);
}

TEST(ReloadableConfigTest, ReloadStoresOnlyWhatLoads) {
  testutil::TempDir tmp;
  const std::string path = tmp.Join("config.json");
  // Declared ahead of its creation because the callback below reads the holder through this
  // variable.
  std::shared_ptr<ReloadableConfig<Settings>> holder;
  std::vector<Settings> seen_by_get;  // what Get answers from inside the callback
  Loads loads;
  holder = NewReloadableConfig<Settings>(
      Settings{.cooldown_ms = 1000, .sensitivity = 0.9}, [&] { return LoadSettings(path); },
      [&](const Settings& s) {
        // Shows that the new record is already live when the callback runs, and that the callback
        // may call Get.
        seen_by_get.push_back(holder->Get());
        loads.Add(s);
      });

  testutil::WriteFile(path, R"({"cooldown_ms": 4000})");
  auto r = holder->Reload();
  ASSERT_TRUE(r) << r.error().text();
  // Sensitivity is 0.05, not the 0.9 held before: a reload replaces the whole record and does not
  // merge into the live one.
  const Settings loaded{.cooldown_ms = 4000, .sensitivity = 0.05};
  EXPECT_EQ(*r, loaded);
  EXPECT_EQ(holder->Get(), loaded);
  EXPECT_EQ(loads.Seen(), std::vector<Settings>{loaded});
  EXPECT_EQ(seen_by_get, std::vector<Settings>{loaded});

  // One text is not JSON at all, the other is valid JSON with a string where a number belongs.
  // Both must leave the live record alone.
  for (const char* bad : {"{not json", R"({"cooldown_ms": "soon"})"}) {
    testutil::WriteFile(path, bad);
    r = holder->Reload();
    ASSERT_FALSE(r) << bad;
    EXPECT_THAT(r.error().text(), HasSubstr("parsing config: ")) << bad;
    EXPECT_EQ(holder->Get(), loaded) << bad;
  }
  // Still one entry, from the good load: failed reloads do not reach the callback.
  EXPECT_EQ(loads.Seen().size(), 1u);

  // A missing file is no failure: the defaults become live.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  r = holder->Reload();
  ASSERT_TRUE(r);
  EXPECT_EQ(holder->Get(), Settings{});
}

TEST(ReloadableConfigTest, SighupReloadsTheChangedFileOnce) {
  testutil::TempDir tmp;
  const std::string path = tmp.Join("config.json");
  testutil::WriteFile(path, R"({"cooldown_ms": 2000, "sensitivity": 0.2})");
  Loads loads;
  // The live sensitivity is 0.5 while the file says 0.2, so the reload also shows that such an
  // override is lost.
  auto holder = NewReloadableConfig<Settings>(
      Settings{.cooldown_ms = 2000, .sensitivity = 0.5},  // as if a flag had overridden it
      [&] { return LoadSettings(path); }, [&](const Settings& s) { loads.Add(s); });
  testutil::LogCapture cap;
  auto listener = ListenSIGHUP(holder);
  ASSERT_TRUE(listener) << listener.error().text();

  testutil::WriteFile(path, R"({"cooldown_ms": 4000, "sensitivity": 0.2})");
  ASSERT_EQ(::raise(SIGHUP), 0);
  // This message comes after the record is stored and the callback has run, so both can be checked
  // without another wait.
  ASSERT_TRUE(testutil::WaitFor([&] { return cap.Has({"config reloaded successfully"}); }))
      << cap.Text();

  const Settings want{.cooldown_ms = 4000, .sensitivity = 0.2};
  EXPECT_EQ(holder->Get(), want);
  EXPECT_EQ(loads.Seen(), std::vector<Settings>{want});
  auto lines = cap.Lines();
  // Exactly two lines, one for the signal and one for the result, prove that a single signal
  // caused a single reload.
  ASSERT_EQ(lines.size(), 2u) << cap.Text();
  EXPECT_THAT(lines[0], HasSubstr("INFO SIGHUP received, reloading config"));
  EXPECT_THAT(lines[1], HasSubstr("INFO config reloaded successfully"));
}

// Without a task for it the reload still runs, on the signal dispatcher, with a warning.
TEST(ReloadableConfigTest, WithoutAThreadTheReloadRunsAnyway) {
  // Atomic because the loader runs on the signal dispatcher while the test reads the count.
  std::atomic<int> loads{0};
  auto holder = NewReloadableConfig<Settings>(
      Settings{},
      [&]() -> base::Result<Settings> {
        loads.fetch_add(1);
        return Settings{.cooldown_ms = 7};
      },
      [](const Settings&) {});
  testutil::LogCapture cap;
  // Has to stay in scope past the raise, since the reload thread is first asked for when the
  // signal arrives. Only that kind is refused, so the listener itself can start.
  base::ScopedThreadStartFault fault([](std::string_view kind) { return kind == "reload"; });
  auto listener = ListenSIGHUP(holder);
  ASSERT_TRUE(listener);
  ASSERT_EQ(::raise(SIGHUP), 0);
  ASSERT_TRUE(testutil::WaitFor([&] { return cap.Has({"INFO config reloaded successfully"}); }))
      << cap.Text();
  EXPECT_TRUE(cap.Has({"WARN reloading on the signal task", "starting reload thread:"}))
      << cap.Text();
  EXPECT_EQ(loads.load(), 1);
  EXPECT_EQ(holder->Get().cooldown_ms, 7);
}

TEST(ReloadableConfigTest, SighupWithABrokenFileKeepsTheLiveRecord) {
  testutil::TempDir tmp;
  const std::string path = tmp.Join("config.json");
  // The object is cut off after its first member, so parsing fails before any setting is read.
  testutil::WriteFile(path, "{\"cooldown_ms\": 4000,");
  Loads loads;
  const Settings initial{.cooldown_ms = 3000, .sensitivity = 0.1};
  auto holder = NewReloadableConfig<Settings>(
      initial, [&] { return LoadSettings(path); }, [&](const Settings& s) { loads.Add(s); });
  testutil::LogCapture cap;
  auto listener = ListenSIGHUP(holder);
  ASSERT_TRUE(listener) << listener.error().text();

  ASSERT_EQ(::raise(SIGHUP), 0);
  ASSERT_TRUE(testutil::WaitFor([&] { return cap.Has({"config reload failed"}); })) << cap.Text();

  EXPECT_EQ(holder->Get(), initial);
  EXPECT_TRUE(loads.Seen().empty());
  EXPECT_TRUE(cap.Has({"ERROR config reload failed", "error=\"parsing config: "})) << cap.Text();
  EXPECT_FALSE(cap.Has({"config reloaded successfully"}));
}

// Call 1 blocks in the loader while five more SIGHUPs arrive. These collapse into one pending
// reload, so call 2 runs after the release and the count ends at 2, not 6.
TEST(ReloadableConfigTest, ABurstOfSignalsDuringASlowReloadCausesOneMore) {
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0, completed = 0, barriers = 0;
  bool release = false;
  // The predicates run with mu held, as every counter they read is guarded by it. A wait gives up
  // after ten seconds and returns false.
  auto wait = [&](auto pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, pred);
  };

  auto holder = NewReloadableConfig<Settings>(
      Settings{},
      [&]() -> base::Result<Settings> {
        std::unique_lock lock(mu);
        int call = ++calls;
        cv.notify_all();
        // Waiting gives up mu, which lets the test and the barrier callback go on. The flag stays
        // true, so the second call passes straight through.
        cv.wait(lock, [&] { return release; });  // the first reload is slow
        // The call number becomes the setting, so Get tells which reload is live.
        return Settings{.cooldown_ms = call};
      },
      [&](const Settings&) {
        std::lock_guard lock(mu);
        ++completed;
        cv.notify_all();
      });
  testutil::LogCapture cap;
  auto listener = ListenSIGHUP(holder);
  ASSERT_TRUE(listener) << listener.error().text();
  // Signals reach their listeners in the order they were raised, so once this one has
  // been seen, every SIGHUP raised before it has been offered to the reload queue.
  base::SignalListener barrier({SIGUSR1}, [&](int) {
    std::lock_guard lock(mu);
    ++barriers;
    cv.notify_all();
  });

  ASSERT_EQ(::raise(SIGHUP), 0);
  // The first reload must be under way before the burst; signals raised earlier could merge with
  // it and leave only one call in total.
  ASSERT_TRUE(wait([&] { return calls == 1; }));
  for (int i = 0; i < 5; ++i) ASSERT_EQ(::raise(SIGHUP), 0);
  ASSERT_EQ(::raise(SIGUSR1), 0);
  // Releasing the loader before this point could let the first reload finish between two signals
  // of the burst and cause a third.
  ASSERT_TRUE(wait([&] { return barriers == 1; }));
  {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  ASSERT_TRUE(wait([&] { return completed >= 2; })) << cap.Text();

  // Stopping waits for a reload in progress, so the count below is final.
  listener->reset();
  std::lock_guard lock(mu);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(holder->Get().cooldown_ms, 2);
}

}  // namespace
}  // namespace core

#include "base/subprocess.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "base/signals.h"
#include "base/task_group.h"
#include "support/test_util.h"

namespace {

TEST(Subprocess, ReportsExitStatusAndOutput) {
  EXPECT_EQ(base::Output("sh", {"-c", "echo hello"}).value(), "hello\n");
  auto fail = base::Run("sh", {"-c", "exit 3"});
  ASSERT_FALSE(fail);
  EXPECT_EQ(fail.error().text(), "exit status 3");
  auto missing = base::Run("korvalen-no-such-program", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "exec: \"korvalen-no-such-program\": executable file not found in $PATH");
}

// A root daemon runs tools by name; whoever controls its current directory must not be
// able to supply one.
TEST(Subprocess, LookPathNeverSearchesTheCurrentDirectory) {
  testutil::TempDir cwd, bin;
  testutil::WriteScript(cwd.Join("korvalen-planted"), "exit 0\n");
  testutil::WriteScript(bin.Join("korvalen-planted"), "exit 0\n");
  std::string old_cwd = std::filesystem::current_path();
  ASSERT_EQ(::chdir(cwd.path().c_str()), 0);
  struct Case {
    std::optional<std::string> path;
    bool found_in_bin;
  };
  const Case cases[] = {
      {":/nonexistent", false},    {"/nonexistent:", false},
      {"/nonexistent::/x", false}, {".", false},
      {"sub/..:.", false},         {"", false},
      {std::nullopt, false},       {":" + bin.path(), true},
      {".:" + bin.path(), true},
  };
  for (const auto& c : cases) {
    testutil::ScopedEnv path("PATH", c.path);
    auto found = base::LookPath("korvalen-planted");
    if (c.found_in_bin) {
      EXPECT_EQ(found.value_or(""), bin.Join("korvalen-planted")) << c.path.value_or("(unset)");
    } else {
      EXPECT_FALSE(found) << c.path.value_or("(unset)") << " found " << found.value_or("");
    }
  }
  {
    // With no PATH at all, the usual system directories.
    testutil::ScopedEnv path("PATH", std::nullopt);
    auto sh = base::LookPath("sh");
    ASSERT_TRUE(sh);
    EXPECT_TRUE(*sh == "/usr/bin/sh" || *sh == "/bin/sh") << *sh;
  }
  ASSERT_EQ(::chdir(old_cwd.c_str()), 0);
}

TEST(Subprocess, StopKillsTheChild) {
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop.request_stop();
  });
  auto st = base::Run("sleep", {"30"}, stop.get_token());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "signal: killed");
}

TEST(Subprocess, ChildGetsDefaultSignalHandling) {
  base::IgnoreSigpipe();
  // With SIGPIPE ignored in the parent, `yes` would spin forever on EPIPE if the child
  // inherited that; with the default restored it dies of the signal.
  auto st = base::Run("sh", {"-c", "yes | head -c 1 >/dev/null"});
  EXPECT_TRUE(st) << st.error().text();
}

TEST(StopSignal, SigtermRequestsStop) {
  base::StopSignal sig;
  EXPECT_FALSE(sig.token().stop_requested());
  ::kill(::getpid(), SIGTERM);
  for (int i = 0; i < 500 && !sig.token().stop_requested(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(sig.token().stop_requested());
  ::kill(::getpid(), SIGINT);  // absorbed while still listening
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  sig.StopListening();
}

TEST(SignalListener, DeliversToEveryListener) {
  std::atomic<int> a{0}, b{0};
  base::SignalListener la({SIGHUP}, [&](int) { ++a; });
  {
    base::SignalListener lb({SIGHUP}, [&](int) { ++b; });
    ::kill(::getpid(), SIGHUP);
    for (int i = 0; i < 500 && (a == 0 || b == 0); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 1);
}

// Refused its dispatcher thread, a listener leaves the signal at its default action: a
// SIGTERM then still ends the daemon instead of being caught for nobody. A death test
// in its own process, where no earlier listener has started the dispatcher.
TEST(SignalListenerDeathTest, WithoutADispatcherSignalsKeepTheirDefaultAction) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        base::ScopedThreadStartFault fault([](std::string_view kind) { return kind == "signal"; });
        base::SignalListener listener({SIGTERM}, [](int) {});
        ::raise(SIGTERM);
        std::this_thread::sleep_for(std::chrono::seconds(5));
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGTERM), "signals keep their default action");
}

}  // namespace

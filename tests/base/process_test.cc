/*
 * Exercises child processes and signal listeners with real programs and real signals sent to the
 * test's own process. A listener therefore has to exist before its signal is sent, since the
 * default action of SIGTERM or SIGHUP would end the test run. The waits poll for about a second at
 * most instead of expecting delivery at once.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "base/signals.h"
#include "base/subprocess.h"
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

TEST(Subprocess, StopKillsTheChild) {
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop.request_stop();
  });
  // The child would sleep for 30 seconds; the stop request after 50 milliseconds makes Run kill
  // it, and the killing signal becomes the error text.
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
  // The counters are declared before the listeners, so they outlive the callbacks that refer to
  // them. One SIGHUP must count once in each.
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

}  // namespace

/*
 * Tests starting threads, waiting for a group of tasks and naming a thread. Start failures are
 * injected by thread kind, and counters show which functions ran. The group tests call Wait on a
 * second thread, so the test can time it. The naming test keeps its thread alive with a condition
 * variable until the name has been read.
 */
#include "base/task_group.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(StartThreadTest, AFaultOfOneKindFailsOnlyThatKindAndRunsNothing) {
  std::atomic<int> ran{0};
  ScopedThreadStartFault fault([](std::string_view kind) { return kind == "doomed"; });
  auto refused = StartThread("doomed", [&] { ++ran; });
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("starting doomed thread: "))
      << refused.error().text();
  auto started = StartThread("other", [&] { ++ran; });
  ASSERT_TRUE(started) << started.error().text();
  started->join();
  EXPECT_EQ(ran.load(), 1);
}

TEST(TaskGroupTest, WaitReturnsOnceEveryTaskHasReturned) {
  TaskGroup g;
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> done{0};
  for (int i = 0; i < 5; ++i) {
    // Each task copies the shared future, so all five can wait on the one promise; the counter is
    // shared by reference.
    ASSERT_TRUE(g.Go([gate, &done] {
      gate.wait();
      ++done;
    }));
  }
  auto waiter = std::async(std::launch::async, [&] { g.Wait(); });
  // No task can pass the gate yet, so Wait must still be blocked here.
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout) << "Wait did not wait";
  release.set_value();
  ASSERT_EQ(waiter.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(done.load(), 5);
}

// A task whose thread cannot start must not stay counted, or Wait (the daemon's
// shutdown) would block for ever.
TEST(TaskGroupTest, ATaskThatCannotStartIsReportedAndNotWaitedFor) {
  TaskGroup g;
  std::atomic<int> ran{0};
  {
    // The fault is confined to this block: the next Go starts a thread of the same kind and must
    // succeed.
    ScopedThreadStartFault fault([](std::string_view kind) { return kind == "task"; });
    auto st = g.Go([&] { ++ran; });
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().text().starts_with("starting task thread: ")) << st.error().text();
  }
  ASSERT_TRUE(g.Go([&] { ++ran; }));
  auto waiter = std::async(std::launch::async, [&] { g.Wait(); });
  ASSERT_EQ(waiter.wait_for(20s), std::future_status::ready) << "Wait hangs";
  // Only the second task ran; the refused one would have made it 2.
  EXPECT_EQ(ran.load(), 1);
}

std::string NameOf(std::thread& t) {
  // Zeroed, so a failed read gives an empty name.
  char buf[64] = {};
  EXPECT_EQ(::pthread_getname_np(t.native_handle(), buf, sizeof buf), 0);
  return buf;
}

// The kernel keeps 15 characters and refuses a longer name outright, so a long name is
// cut rather than lost.
TEST(ThreadName, NamesTheCallingThreadCuttingLongNames) {
  // The second name has 16 characters, one over the limit, and loses just its final x.
  for (const auto& [given, kept] : {std::pair<std::string, std::string>{"kv-reader", "kv-reader"},
                                    {"kv-login_audit-x", "kv-login_audit-"},
                                    {"kv-a-very-long-thread-name", "kv-a-very-long-"}}) {
    std::mutex mu;
    std::condition_variable cv;
    bool named = false, done = false;
    std::thread t([&] {
      SetThreadName(given);
      std::unique_lock lock(mu);
      named = true;
      cv.notify_all();
      // Holds the thread here, since its name can only be read while it lives.
      cv.wait(lock, [&] { return done; });
    });
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return named; });
    }
    EXPECT_EQ(NameOf(t), kept) << given;
    {
      std::lock_guard lock(mu);
      done = true;
    }
    cv.notify_all();
    t.join();
  }
}

}  // namespace
}  // namespace base

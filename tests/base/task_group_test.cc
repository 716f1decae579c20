#include "base/task_group.h"

#include <atomic>
#include <future>
#include <string>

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
    ASSERT_TRUE(g.Go([gate, &done] {
      gate.wait();
      ++done;
    }));
  }
  auto waiter = std::async(std::launch::async, [&] { g.Wait(); });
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
    ScopedThreadStartFault fault([](std::string_view kind) { return kind == "task"; });
    auto st = g.Go([&] { ++ran; });
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().text().starts_with("starting task thread: ")) << st.error().text();
  }
  ASSERT_TRUE(g.Go([&] { ++ran; }));
  auto waiter = std::async(std::launch::async, [&] { g.Wait(); });
  ASSERT_EQ(waiter.wait_for(20s), std::future_status::ready) << "Wait hangs";
  EXPECT_EQ(ran.load(), 1);
}

}  // namespace
}  // namespace base

// The polyfill is tested under its own names in every build; a build with
// -DKORVALEN_JTHREAD_POLYFILL=ON also runs the whole suite on it as std::jthread.
#include "base/jthread_polyfill.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace pf = base::polyfill;

TEST(JthreadPolyfill, TokensAndSourcesShareOneStop) {
  pf::stop_token none;
  EXPECT_FALSE(none.stop_possible());
  EXPECT_FALSE(none.stop_requested());
  EXPECT_FALSE(pf::stop_source(pf::nostopstate).request_stop());

  std::optional<pf::stop_source> src(std::in_place);
  pf::stop_token tok = src->get_token();
  EXPECT_TRUE(tok.stop_possible());
  EXPECT_EQ(tok, src->get_token());
  EXPECT_NE(tok, pf::stop_source().get_token());

  pf::stop_source copy = *src;
  EXPECT_TRUE(copy.request_stop());
  EXPECT_FALSE(src->request_stop());  // one stop per state
  EXPECT_TRUE(tok.stop_requested());
  EXPECT_TRUE(src->stop_requested());

  // Without a source, a stop is possible only once it was made.
  pf::stop_source unstopped;
  pf::stop_token orphan = unstopped.get_token();
  src.reset();
  copy = std::move(unstopped);
  copy = pf::stop_source(pf::nostopstate);
  EXPECT_FALSE(orphan.stop_possible());
  EXPECT_TRUE(tok.stop_possible());
}

// Every callback runs exactly once: registered before the stop, on the stopping thread;
// after it, at once in its constructor; destroyed before it, never.
TEST(JthreadPolyfill, CallbacksRunOnceWhereverTheyWereRegistered) {
  pf::stop_source src;
  std::atomic<int> before = 0, after = 0, removed = 0;
  std::thread::id ran_on;
  pf::stop_callback a(src.get_token(), [&] {
    ++before;
    ran_on = std::this_thread::get_id();
  });
  std::optional<pf::stop_callback<std::function<void()>>> gone;
  gone.emplace(src.get_token(), [&] { ++removed; });
  gone.reset();

  std::thread stopper([&] { src.request_stop(); });
  const std::thread::id stopper_id = stopper.get_id();
  stopper.join();
  EXPECT_EQ(before, 1);
  EXPECT_EQ(ran_on, stopper_id);
  EXPECT_EQ(removed, 0);

  pf::stop_callback late(src.get_token(), [&] { ++after; });
  EXPECT_EQ(after, 1);
  src.request_stop();
  EXPECT_EQ(before, 1);
  EXPECT_EQ(after, 1);
}

// Destroying a callback while it runs on the stopping thread waits until it is done, so
// whatever it uses is still there; a callback may also destroy itself from within.
TEST(JthreadPolyfill, DestroyingARunningCallbackWaitsForIt) {
  pf::stop_source src;
  std::latch entered(1);
  std::atomic<bool> finished = false;
  auto cb = std::make_unique<pf::stop_callback<std::function<void()>>>(src.get_token(), [&] {
    entered.count_down();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // widens the window only
    finished = true;
  });
  std::thread stopper([&] { src.request_stop(); });
  entered.wait();
  cb.reset();
  EXPECT_TRUE(finished);
  stopper.join();

  pf::stop_source own;
  std::unique_ptr<pf::stop_callback<std::function<void()>>> self;
  self = std::make_unique<pf::stop_callback<std::function<void()>>>(own.get_token(),
                                                                    [&] { self.reset(); });
  own.request_stop();
  EXPECT_EQ(self, nullptr);
}

TEST(JthreadPolyfill, ManyThreadsRegisterAndStopAtOnce) {
  pf::stop_source src;
  std::atomic<int> runs = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 200; ++j) {
        pf::stop_callback cb(src.get_token(), [&] { ++runs; });
        if (j == 100 && runs == 0) src.request_stop();
      }
    });
  }
  for (auto& t : threads) t.join();
  // Each callback alive at the stop ran once, each made later ran in its constructor:
  // every thread made at least its last 99 after the stop.
  EXPECT_GE(runs, 8 * 99);
  EXPECT_TRUE(src.stop_requested());
}

TEST(JthreadPolyfill, JthreadPassesItsTokenAndStopsAndJoinsOnDestruction) {
  std::atomic<bool> saw_stop = false;
  int sum = 0;
  {
    pf::jthread t(
        [&](pf::stop_token st, int a, int b) {
          sum = a + b;
          while (!st.stop_requested()) std::this_thread::yield();
          saw_stop = true;
        },
        2, 3);
    EXPECT_TRUE(t.joinable());
    EXPECT_TRUE(t.get_stop_token().stop_possible());
  }
  EXPECT_TRUE(saw_stop);
  EXPECT_EQ(sum, 5);

  // A function that takes no token gets none; moving a thread moves its stop with it.
  int ran = 0;
  pf::jthread plain([&](int n) { ran = n; }, 7);
  pf::jthread moved = std::move(plain);
  EXPECT_FALSE(plain.joinable());
  EXPECT_FALSE(plain.get_stop_token().stop_possible());
  moved.join();
  EXPECT_EQ(ran, 7);

  pf::jthread waiting([](pf::stop_token st) {
    while (!st.stop_requested()) std::this_thread::yield();
  });
  pf::stop_token tok = waiting.get_stop_token();
  waiting = pf::jthread();  // the old thread is stopped and joined first
  EXPECT_TRUE(tok.stop_requested());
  EXPECT_FALSE(waiting.joinable());
}

}  // namespace

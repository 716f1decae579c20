#include "base/queue.h"

#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/fake_clock.h"
#include "support/test_util.h"

namespace {

TEST(Queue, DropsWhatDoesNotFit) {
  base::Queue<int> q(2);
  EXPECT_TRUE(q.TrySend(1));
  EXPECT_TRUE(q.TrySend(2));
  EXPECT_FALSE(q.TrySend(3));
  EXPECT_EQ(q.TryReceive(), 1);
  EXPECT_EQ(q.TryReceive(), 2);
  EXPECT_EQ(q.TryReceive(), std::nullopt);

  // The slots are reused in turn; the order holds across their wrap.
  EXPECT_TRUE(q.TrySend(10));
  for (int i = 11; i < 16; ++i) {
    EXPECT_TRUE(q.TrySend(i));
    EXPECT_EQ(q.TryReceive(), i - 1);
  }
  EXPECT_EQ(q.size(), 1u);
  EXPECT_EQ(q.TryReceive(), 15);
}

TEST(Select, TakesFromWhicheverQueueHasAnItem) {
  base::Queue<int> a(4);
  base::Queue<std::string> b(4);
  std::stop_source stop;
  std::jthread producer([&] {
    for (int i = 0; i < 100; ++i) {
      while (!a.TrySend(i)) std::this_thread::yield();
      while (!b.TrySend(std::to_string(i))) std::this_thread::yield();
    }
  });
  int ints = 0, strings = 0;
  while (ints + strings < 200) {
    ASSERT_TRUE(
        base::Select(stop.get_token(), base::On(a, [&](int v) { EXPECT_EQ(v, ints++); }),
                     base::On(b, [&](std::string s) { EXPECT_EQ(s, std::to_string(strings++)); })));
  }
}

TEST(Select, ReturnsFalseOnStopEvenWhenWaiting) {
  base::Queue<int> q(1);
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop.request_stop();
  });
  EXPECT_FALSE(base::Select(stop.get_token(), base::On(q, [](int) { FAIL(); })));
  q.TrySend(1);
  EXPECT_FALSE(base::Select(stop.get_token(), base::On(q, [](int) { FAIL(); })));  // stop wins
  EXPECT_EQ(q.size(), 1u);
}

TEST(Ticker, DeliversTicksAndDropsWhenFull) {
  base::FakeClock clock;
  base::Ticker t(clock, std::chrono::seconds(1));
  clock.Advance(std::chrono::seconds(3));
  EXPECT_EQ(t.C.size(), 1u);  // capacity one: later ticks were dropped
  auto first = t.C.TryReceive();
  ASSERT_TRUE(first);
  clock.Advance(std::chrono::seconds(1));
  auto next = t.C.TryReceive();
  ASSERT_TRUE(next);
  EXPECT_GT(testutil::SinceEpoch(*next), testutil::SinceEpoch(*first));
  t.Stop();
  clock.Advance(std::chrono::seconds(5));
  EXPECT_EQ(t.C.size(), 0u);
}

// Plays an owner: the timer's function runs under the owner's mutex and counts firings.
struct OneShotOwner {
  explicit OneShotOwner(base::Clock& clock)
      : timer(std::make_unique<base::OneShot>(
            clock, mu, [this](std::unique_lock<std::mutex>& held) { onFire(held); })) {}

  int Fired() {
    std::lock_guard lock(mu);
    return fired;
  }

  std::mutex mu;
  int fired = 0;
  std::function<void(std::unique_lock<std::mutex>&)> during;
  std::unique_ptr<base::OneShot> timer;

 private:
  void onFire(std::unique_lock<std::mutex>& held) {
    ++fired;
    if (during) during(held);
  }
};

TEST(OneShot, ReArmingCancelsTheEarlierArming) {
  base::FakeClock clock;
  OneShotOwner o(clock);
  {
    std::lock_guard lock(o.mu);
    o.timer->Reset(std::chrono::seconds(1));
  }
  clock.Advance(std::chrono::milliseconds(500));
  {
    std::lock_guard lock(o.mu);
    o.timer->Reset(std::chrono::seconds(1));
  }
  clock.Advance(std::chrono::milliseconds(600));  // past the first arming only
  EXPECT_EQ(o.Fired(), 0);
  clock.Advance(std::chrono::milliseconds(500));
  EXPECT_EQ(o.Fired(), 1);
  std::lock_guard lock(o.mu);
  EXPECT_FALSE(o.timer->Armed());
}

// The expiry is already taken off the clock and waits for the owner's mutex while the
// owner re-arms or stops: once it gets the mutex it must not act for the old arming.
TEST(OneShot, AnExpiryThatLostTheRaceDoesNothing) {
  for (bool rearm : {false, true}) {
    SCOPED_TRACE(rearm ? "re-armed" : "stopped");
    base::FakeClock clock;
    OneShotOwner o(clock);
    std::thread expiry;
    {
      std::lock_guard lock(o.mu);
      o.timer->Reset(std::chrono::seconds(1));
      expiry = std::thread([&] { clock.Advance(std::chrono::seconds(1)); });
      while (clock.PendingTimers() != 0) std::this_thread::yield();
      if (rearm) {
        o.timer->Reset(std::chrono::seconds(1));
      } else {
        o.timer->Stop();
      }
    }
    expiry.join();
    EXPECT_EQ(o.Fired(), 0);
    clock.Advance(std::chrono::seconds(1));
    EXPECT_EQ(o.Fired(), rearm ? 1 : 0);
  }
}

TEST(OneShot, StopAndResetWorkFromInsideTheFunction) {
  base::FakeClock clock;
  OneShotOwner o(clock);
  int rounds = 0;
  o.during = [&](std::unique_lock<std::mutex>&) {
    o.timer->Stop();  // must not wait for itself
    if (++rounds < 3) o.timer->Reset(std::chrono::seconds(1));
  };
  {
    std::lock_guard lock(o.mu);
    o.timer->Reset(std::chrono::seconds(1));
  }
  clock.Advance(std::chrono::seconds(10));
  EXPECT_EQ(o.Fired(), 3);
}

// The owner destroys the timer, then its mutex: the destructor must wait for an expiry
// that is running, and must not wait for itself when the function destroys the timer.
TEST(OneShot, DestructionWaitsForARunningExpiry) {
  base::FakeClock clock;
  OneShotOwner o(clock);
  std::promise<void> entered, release;
  std::vector<std::string> order;
  std::mutex orderMu;
  auto note = [&](const char* what) {
    std::lock_guard lock(orderMu);
    order.push_back(what);
  };
  o.during = [&](std::unique_lock<std::mutex>& held) {
    held.unlock();  // calling out, as an owner publishing its result does
    entered.set_value();
    release.get_future().wait();
    note("expiry done");
  };
  {
    std::lock_guard lock(o.mu);
    o.timer->Reset(std::chrono::seconds(1));
  }
  std::thread expiry([&] { clock.Advance(std::chrono::seconds(1)); });
  entered.get_future().wait();
  std::thread destroy([&] {
    o.timer.reset();
    note("destroyed");
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let a wrong destructor finish
  release.set_value();
  destroy.join();
  expiry.join();
  EXPECT_EQ(order, (std::vector<std::string>{"expiry done", "destroyed"}));

  OneShotOwner self(clock);
  self.during = [&](std::unique_lock<std::mutex>&) { self.timer.reset(); };
  {
    std::lock_guard lock(self.mu);
    self.timer->Reset(std::chrono::seconds(1));
  }
  clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(self.timer, nullptr);
  EXPECT_EQ(self.fired, 1);
}

TEST(RealClock, AfterFuncRunsAndStopPrevents) {
  auto& clock = base::Clock::Real();
  base::Queue<int> done(2);
  auto t1 = clock.AfterFunc(std::chrono::milliseconds(5), [&] { done.TrySend(1); });
  auto t2 = clock.AfterFunc(std::chrono::hours(1), [&] { done.TrySend(2); });
  EXPECT_TRUE(t2->Stop());
  std::stop_source never;
  EXPECT_EQ(done.Receive(never.get_token()), 1);
  EXPECT_FALSE(t1->Stop());  // already ran
}

TEST(RealClock, SleepEndsOnStop) {
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(base::Clock::Real().Sleep(std::chrono::hours(1), stop.get_token()));
  EXPECT_FALSE(base::Clock::Real().Sleep(std::chrono::milliseconds(1), stop.get_token()));
  std::stop_source running;
  EXPECT_TRUE(base::Clock::Real().Sleep(std::chrono::milliseconds(1), running.get_token()));
}

// A poll loop ends once stop is requested, whether its sleeps watch for stop or are short
// enough to be plain ones.
TEST(RealClock, APollLoopEndsOnStop) {
  for (base::Duration period :
       {base::Duration(std::chrono::milliseconds(10)), base::Duration(std::chrono::seconds(30))}) {
    std::stop_source stop;
    std::promise<void> ended;
    std::jthread loop([&] {
      while (base::Clock::Real().Sleep(period, stop.get_token())) {
      }
      ended.set_value();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    stop.request_stop();
    EXPECT_EQ(ended.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }
}

// SelectUntil on each clock: an item before the deadline is taken, the deadline ends an
// idle wait, an item and a passed deadline together give the item, and stop wins.
TEST(SelectUntil, ItemsDeadlinesAndStop) {
  using namespace std::chrono_literals;
  base::FakeClock fake;
  for (base::Clock* clock : {static_cast<base::Clock*>(&fake), &base::Clock::Real()}) {
    base::Queue<int> q(2);
    std::stop_source stop;
    int got = 0;
    auto take = base::On(q, [&](int v) { got = v; });

    // A deadline that has passed, nothing queued: at once.
    EXPECT_EQ(base::SelectUntil(stop.get_token(), *clock, clock->Now() - 1s, take),
              base::Selected::kDeadline);
    // A passed deadline does not hide an item.
    q.TrySend(1);
    EXPECT_EQ(base::SelectUntil(stop.get_token(), *clock, clock->Now() - 1s, take),
              base::Selected::kItem);
    EXPECT_EQ(got, 1);

    // An item sent while it waits wakes it long before the deadline.
    std::jthread producer([&] {
      std::this_thread::sleep_for(10ms);
      q.TrySend(2);
    });
    EXPECT_EQ(base::SelectUntil(stop.get_token(), *clock, clock->Now() + 1h, take),
              base::Selected::kItem);
    EXPECT_EQ(got, 2);
    producer.join();

    // The deadline ends an idle wait: the fake clock's when it is advanced to it.
    std::jthread advancer([&] {
      if (clock != &fake) return;
      while (fake.PendingTimers() == 0) std::this_thread::yield();
      fake.Advance(5ms);
    });
    EXPECT_EQ(base::SelectUntil(stop.get_token(), *clock, clock->Now() + 5ms, take),
              base::Selected::kDeadline);
    advancer.join();
    EXPECT_EQ(fake.PendingTimers(), 0u);  // the deadline leaves no timer behind

    std::jthread stopper([&] {
      std::this_thread::sleep_for(10ms);
      stop.request_stop();
    });
    EXPECT_EQ(base::SelectUntil(stop.get_token(), *clock, clock->Now() + 1h, take),
              base::Selected::kStopped);
    EXPECT_EQ(fake.PendingTimers(), 0u);
  }
}

// A periodic deadline keeps its cadence, skips what was missed, and never lies more than
// a period ahead, whatever the wall clock did.
TEST(NextDeadline, KeepsTheCadenceAndNeverFallsBehindOrFarAhead) {
  using namespace std::chrono_literals;
  const base::TimePoint t0(std::chrono::seconds(1'700'000'000));
  struct Case {
    const char* name;
    base::Duration nowAfterDue;  // where the clock stands, from the due deadline
    base::Duration wantAfterDue;
  } cases[] = {
      {"on time", 0ms, 10ms},
      {"late within the period", 7ms, 10ms},
      {"a period late: from now", 10ms, 20ms},
      {"several periods missed", 35ms, 45ms},
      {"clock set back an hour", -1h, -1h + 10ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // In the clock's own unit, which is coarser than nanoseconds on macOS.
    auto at = [&](base::Duration d) {
      return t0 + std::chrono::duration_cast<base::TimePoint::duration>(d);
    };
    EXPECT_EQ(testutil::SinceEpoch(base::NextDeadline(t0, 10ms, at(c.nowAfterDue))),
              testutil::SinceEpoch(at(c.wantAfterDue)));
  }
}

}  // namespace

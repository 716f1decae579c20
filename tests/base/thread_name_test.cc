/*
 * Checks that a thread's name, set from inside the thread, can be read back from outside, cut to
 * length if need be. Two flags under one mutex order the steps: name set, name read, thread
 * released.
 */
#include "base/thread_name.h"

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

namespace {

std::string NameOf(std::thread& t) {
  // Larger than the 15 characters and terminator, so this read cannot do the cutting itself.
  char buf[64] = {};
  EXPECT_EQ(::pthread_getname_np(t.native_handle(), buf, sizeof buf), 0);
  return buf;
}

// The kernel keeps 15 characters and refuses a longer name outright, so a long name is
// cut rather than lost.
TEST(ThreadName, NamesTheCallingThreadCuttingLongNames) {
  for (const auto& [given, kept] : {std::pair<std::string, std::string>{"kv-reader", "kv-reader"},
                                    {"kv-login_audit-x", "kv-login_audit-"},
                                    {"kv-a-very-long-thread-name", "kv-a-very-long-"}}) {
    std::mutex mu;
    std::condition_variable cv;
    bool named = false, done = false;
    std::thread t([&] {
      base::SetThreadName(given);
      std::unique_lock lock(mu);
      named = true;
      cv.notify_all();
      cv.wait(lock, [&] { return done; });
    });
    {
      std::unique_lock lock(mu);
      // Testing the flag covers a notification sent before this wait began.
      cv.wait(lock, [&] { return named; });
    }
    EXPECT_EQ(NameOf(t), kept) << given;
    {
      std::lock_guard lock(mu);
      done = true;
    }
    cv.notify_all();
    // The thread uses this iteration's locals by reference, so it must end before they do.
    t.join();
  }
}

}  // namespace

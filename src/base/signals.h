// Signals delivered on a normal thread. The handler itself only writes the signal's
// number into a pipe; a dispatcher thread reads it and calls the listeners.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <stop_token>
#include <vector>

#include "base/error.h"

namespace base {

// The cause a stopped operation returns.
inline const Error kCanceled = Error::Sentinel("context canceled");

class SignalListener {
 public:
  // Calls fn(signal) on the dispatcher thread for each of `signals` that arrives, until
  // Stop or destruction. fn must be quick and must not call Stop on its own listener.
  SignalListener(std::initializer_list<int> signals, std::function<void(int)> fn);
  ~SignalListener();
  SignalListener(const SignalListener&) = delete;
  SignalListener& operator=(const SignalListener&) = delete;

  // Stops listening: fn is not running and will not run again. A signal with no
  // listener left gets its default action back.
  void Stop();

  struct Entry;

 private:
  std::shared_ptr<Entry> entry_;
};

// The stop signal of one command run: SIGINT or SIGTERM requests stop on its source.
// Later SIGINT/SIGTERM are absorbed until StopListening.
class StopSignal {
 public:
  StopSignal();
  std::stop_token token() const { return source_.get_token(); }
  std::stop_source source() const { return source_; }
  void StopListening() { listener_.Stop(); }

 private:
  std::stop_source source_;
  SignalListener listener_;
};

// Ignores SIGPIPE for the whole process, so writes to a vanished reader fail with EPIPE.
void IgnoreSigpipe();

}  // namespace base

// std::jthread and the stop-token family, for standard libraries that lack them: libc++
// before 20 has them only in its experimental library, which an Apple toolchain may not
// ship. The build includes this header ahead of every C++ source when its configure check
// finds neither a native nor an experimental jthread (or when KORVALEN_JTHREAD_POLYFILL
// forces it, so that CI builds and tests it on Linux), and the names are put into namespace
// std, so the code names them as it would the library's own.
//
// Only what Korvalen uses: stop_token, stop_source, stop_callback (with its deduction
// guide), nostopstate and jthread, with the standard's semantics: a callback registered
// after the stop runs at once in its constructor, the callbacks of a stop run on the
// requesting thread, and destroying a callback while it runs on another thread waits for
// it (a callback may destroy itself). It cannot add condition_variable_any's stop_token
// overloads, which are members: code waits with a stop_callback that notifies instead.
#pragma once

#ifdef KORVALEN_HIDE_NATIVE_JTHREAD
// The forced build on libstdc++: its <stop_token> is skipped by defining its include guard
// first, and the feature macro that <version> sets is withdrawn, so <thread> and
// <condition_variable> declare nothing that would need the library's own stop_token.
#define _GLIBCXX_STOP_TOKEN 1
#include <version>
#undef __cpp_lib_jthread
#endif

#include <atomic>
#include <concepts>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

namespace base::polyfill {

struct nostopstate_t {
  explicit nostopstate_t() = default;
};
inline constexpr nostopstate_t nostopstate{};

namespace detail {

// A registered callback, linked into its state's list while it waits for a stop.
struct CallbackNode {
  CallbackNode* prev = nullptr;
  CallbackNode* next = nullptr;
  bool listed = false;
  void (*run)(CallbackNode*) = nullptr;
  // While it runs: set by its destructor when that runs on the stopping thread itself.
  bool* destroyed = nullptr;
};

class StopState {
 public:
  bool Requested() const noexcept { return requested_.load(std::memory_order_acquire); }
  bool HasSources() const noexcept { return sources_.load(std::memory_order_acquire) > 0; }
  void AddSource() noexcept { sources_.fetch_add(1, std::memory_order_relaxed); }
  void DropSource() noexcept { sources_.fetch_sub(1, std::memory_order_acq_rel); }

  // Sets the stop and runs every registered callback on this thread, each outside the
  // lock so that it may register or destroy others. False when a stop was already made.
  bool Request() noexcept {
    std::unique_lock lock(mu_);
    if (Requested()) return false;
    requested_.store(true, std::memory_order_release);
    stopper_ = std::this_thread::get_id();
    while (head_ != nullptr) {
      CallbackNode* n = head_;
      Unlink(n);
      bool destroyed = false;
      n->destroyed = &destroyed;
      running_ = n;
      lock.unlock();
      n->run(n);  // may destroy n
      lock.lock();
      if (!destroyed) n->destroyed = nullptr;
      running_ = nullptr;
      done_.notify_all();
    }
    return true;
  }

  // Registers n; false when the stop was already requested (the caller then runs it).
  bool Add(CallbackNode* n) {
    std::lock_guard lock(mu_);
    if (Requested()) return false;
    n->next = head_;
    if (head_ != nullptr) head_->prev = n;
    head_ = n;
    n->listed = true;
    return true;
  }

  // Unregisters n, waiting while it runs on another thread.
  void Remove(CallbackNode* n) {
    std::unique_lock lock(mu_);
    if (n->listed) {
      Unlink(n);
      return;
    }
    if (running_ != n) return;
    if (stopper_ == std::this_thread::get_id()) {
      *n->destroyed = true;  // destroyed from within its own run
      return;
    }
    done_.wait(lock, [&] { return running_ != n; });
  }

 private:
  void Unlink(CallbackNode* n) {
    if (n->prev != nullptr) n->prev->next = n->next;
    if (n->next != nullptr) n->next->prev = n->prev;
    if (head_ == n) head_ = n->next;
    n->prev = n->next = nullptr;
    n->listed = false;
  }

  std::atomic<bool> requested_{false};
  std::atomic<std::size_t> sources_{0};
  std::mutex mu_;
  std::condition_variable done_;
  CallbackNode* head_ = nullptr;
  CallbackNode* running_ = nullptr;
  std::thread::id stopper_;
};

}  // namespace detail

template <class Callback>
class stop_callback;

class stop_token {
 public:
  stop_token() noexcept = default;

  bool stop_requested() const noexcept { return state_ && state_->Requested(); }
  bool stop_possible() const noexcept {
    return state_ && (state_->Requested() || state_->HasSources());
  }
  void swap(stop_token& other) noexcept { state_.swap(other.state_); }
  friend void swap(stop_token& a, stop_token& b) noexcept { a.swap(b); }
  friend bool operator==(const stop_token& a, const stop_token& b) noexcept {
    return a.state_ == b.state_;
  }

 private:
  friend class stop_source;
  template <class>
  friend class stop_callback;
  explicit stop_token(std::shared_ptr<detail::StopState> s) noexcept : state_(std::move(s)) {}

  std::shared_ptr<detail::StopState> state_;
};

class stop_source {
 public:
  stop_source() : state_(std::make_shared<detail::StopState>()) { state_->AddSource(); }
  explicit stop_source(nostopstate_t) noexcept {}
  stop_source(const stop_source& other) noexcept : state_(other.state_) {
    if (state_) state_->AddSource();
  }
  stop_source(stop_source&& other) noexcept = default;
  stop_source& operator=(const stop_source& other) noexcept {
    stop_source(other).swap(*this);
    return *this;
  }
  stop_source& operator=(stop_source&& other) noexcept {
    stop_source(std::move(other)).swap(*this);
    return *this;
  }
  ~stop_source() {
    if (state_) state_->DropSource();
  }

  bool request_stop() noexcept { return state_ && state_->Request(); }
  stop_token get_token() const noexcept { return stop_token(state_); }
  bool stop_requested() const noexcept { return state_ && state_->Requested(); }
  bool stop_possible() const noexcept { return state_ != nullptr; }
  void swap(stop_source& other) noexcept { state_.swap(other.state_); }
  friend void swap(stop_source& a, stop_source& b) noexcept { a.swap(b); }
  friend bool operator==(const stop_source& a, const stop_source& b) noexcept {
    return a.state_ == b.state_;
  }

 private:
  std::shared_ptr<detail::StopState> state_;
};

template <class Callback>
class stop_callback : private detail::CallbackNode {
 public:
  using callback_type = Callback;

  template <class C>
    requires std::constructible_from<Callback, C>
  explicit stop_callback(const stop_token& st,
                         C&& cb) noexcept(std::is_nothrow_constructible_v<Callback, C>)
      : callback_(std::forward<C>(cb)) {
    Attach(st.state_);
  }
  template <class C>
    requires std::constructible_from<Callback, C>
  explicit stop_callback(stop_token&& st,
                         C&& cb) noexcept(std::is_nothrow_constructible_v<Callback, C>)
      : callback_(std::forward<C>(cb)) {
    Attach(std::move(st.state_));
  }
  ~stop_callback() {
    if (state_) state_->Remove(this);
  }
  stop_callback(const stop_callback&) = delete;
  stop_callback& operator=(const stop_callback&) = delete;

 private:
  void Attach(std::shared_ptr<detail::StopState> s) {
    if (!s) return;
    run = [](detail::CallbackNode* n) {
      std::forward<Callback>(static_cast<stop_callback*>(n)->callback_)();
    };
    if (s->Add(this)) {
      state_ = std::move(s);
    } else {
      std::forward<Callback>(callback_)();  // the stop came first
    }
  }

  Callback callback_;
  std::shared_ptr<detail::StopState> state_;
};

template <class Callback>
stop_callback(stop_token, Callback) -> stop_callback<Callback>;

class jthread {
 public:
  using id = std::thread::id;
  using native_handle_type = std::thread::native_handle_type;

  jthread() noexcept : source_(nostopstate) {}
  // The function gets the thread's stop_token first when it can take one.
  template <class F, class... Args>
    requires(!std::same_as<std::remove_cvref_t<F>, jthread>)
  explicit jthread(F&& f, Args&&... args) {
    if constexpr (std::is_invocable_v<std::decay_t<F>, stop_token, std::decay_t<Args>...>) {
      thread_ = std::thread(std::forward<F>(f), source_.get_token(), std::forward<Args>(args)...);
    } else {
      thread_ = std::thread(std::forward<F>(f), std::forward<Args>(args)...);
    }
  }
  ~jthread() { StopAndJoin(); }
  jthread(const jthread&) = delete;
  jthread& operator=(const jthread&) = delete;
  jthread(jthread&&) noexcept = default;
  jthread& operator=(jthread&& other) noexcept {
    if (this != &other) {
      StopAndJoin();
      source_ = std::move(other.source_);
      thread_ = std::move(other.thread_);
    }
    return *this;
  }

  bool joinable() const noexcept { return thread_.joinable(); }
  void join() { thread_.join(); }
  void detach() { thread_.detach(); }
  id get_id() const noexcept { return thread_.get_id(); }
  native_handle_type native_handle() { return thread_.native_handle(); }
  stop_source get_stop_source() noexcept { return source_; }
  stop_token get_stop_token() const noexcept { return source_.get_token(); }
  bool request_stop() noexcept { return source_.request_stop(); }
  void swap(jthread& other) noexcept {
    std::swap(source_, other.source_);
    std::swap(thread_, other.thread_);
  }
  friend void swap(jthread& a, jthread& b) noexcept { a.swap(b); }
  static unsigned int hardware_concurrency() noexcept {
    return std::thread::hardware_concurrency();
  }

 private:
  void StopAndJoin() {
    if (thread_.joinable()) {
      source_.request_stop();
      thread_.join();
    }
  }

  stop_source source_;
  std::thread thread_;
};

}  // namespace base::polyfill

#ifdef KORVALEN_JTHREAD_POLYFILL_IN_STD
namespace std {
using ::base::polyfill::jthread;
using ::base::polyfill::nostopstate;
using ::base::polyfill::nostopstate_t;
using ::base::polyfill::stop_callback;
using ::base::polyfill::stop_source;
using ::base::polyfill::stop_token;
}  // namespace std
#endif

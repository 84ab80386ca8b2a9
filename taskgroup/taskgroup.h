// A cancellable context and a group of concurrent tasks whose first error in time wins.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/mutex.h"

namespace taskgroup {

// A handle on a cancellation signal shared by copies and inherited by children.
// The background context is never cancelled.
class Context {
 public:
  static Context Background();

  // True once this context or one of its ancestors has been cancelled.
  bool Done() const;

  // Blocks until Done(); never returns for a context that is never cancelled.
  void Wait() const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}

  friend std::pair<Context, std::function<void()>> WithCancel(const Context& parent);

  std::shared_ptr<State> state_;
};

// Returns a child of parent and the function that cancels it (and its own children).
// Calling the function more than once is harmless; the child is cancelled with its parent.
std::pair<Context, std::function<void()>> WithCancel(const Context& parent);

// Runs functions on threads of their own and collects the error that happened first in time.
// The group's context is cancelled at the first error and again once Wait has returned.
// Reports that a task's thread could not be started and aborts.
[[noreturn]] void ThreadStartFailed(const char* reason);

template <class E>
class Group {
 public:
  explicit Group(const Context& parent) {
    auto [ctx, cancel] = WithCancel(parent);
    ctx_ = std::move(ctx);
    cancel_ = std::move(cancel);
  }

  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  // Joins any function still running.
  ~Group() { Join(); }

  // Starts fn on a new thread; an error it returns is recorded unless an earlier one was.
  // A thread that cannot be started ends the process with a message.
  void Go(std::function<std::optional<E>()> fn) {
    korvane::MutexLock lock(mu_);
    try {
      threads_.emplace_back([this, fn = std::move(fn)] {
        std::optional<E> err = fn();
        if (!err) return;
        korvane::MutexLock err_lock(err_mu_);
        if (!err_) {
          err_ = std::move(err);
          cancel_();
        }
      });
    } catch (const std::system_error& e) {
      ThreadStartFailed(e.what());
    }
  }

  // Waits for every function started so far and returns the first error in time, if any.
  std::optional<E> Wait() {
    Join();
    cancel_();
    korvane::MutexLock lock(err_mu_);
    return err_;
  }

  // The group's context, a cancellable child of the parent given at construction.
  Context context() const { return ctx_; }

 private:
  void Join() {
    for (;;) {
      std::vector<std::thread> running;
      {
        korvane::MutexLock lock(mu_);
        running.swap(threads_);
      }
      if (running.empty()) return;
      for (std::thread& t : running) t.join();
    }
  }

  Context ctx_ = Context::Background();
  std::function<void()> cancel_;
  korvane::Mutex mu_;
  std::vector<std::thread> threads_ KORVANE_GUARDED_BY(mu_);
  korvane::Mutex err_mu_;
  std::optional<E> err_ KORVANE_GUARDED_BY(err_mu_);
};

}  // namespace taskgroup

/*
 * Passes cancellation down a tree of shared states, each with its own mutex, done flag and
 * condition variable. WithCancel hangs a child under a parent that is still live; cancelling a
 * state marks it done, wakes its waiters and then cancels the children that still exist. A parent
 * holds its children weakly, so contexts and cancel functions are what keep a state alive.
 */
#include "taskgroup/taskgroup.h"

#include <cstdio>
#include <cstdlib>

namespace taskgroup {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::vector<std::weak_ptr<State>> children;

  void Cancel() {
    std::vector<std::weak_ptr<State>> to_cancel;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (done) return;
      done = true;
      // Taking the list under the lock and walking it after release means no parent's lock is held
      // while a child's is taken.
      to_cancel.swap(children);
    }
    cv.notify_all();
    for (auto& weak : to_cancel) {
      if (auto child = weak.lock()) child->Cancel();
    }
  }
};

Context Context::Background() {
  static const std::shared_ptr<State> background = std::make_shared<State>();
  return Context(background);
}

bool Context::Done() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->done;
}

void Context::Wait() const {
  std::unique_lock<std::mutex> lock(state_->mu);
  state_->cv.wait(lock, [this] { return state_->done; });
}

std::pair<Context, std::function<void()>> WithCancel(const Context& parent) {
  auto child = std::make_shared<Context::State>();
  bool parent_done = false;
  {
    std::lock_guard<std::mutex> lock(parent.state_->mu);
    parent_done = parent.state_->done;
    if (!parent_done) {
      auto& siblings = parent.state_->children;
      // Drop children that are gone so a long-lived parent does not grow without bound.
      std::erase_if(siblings, [](const std::weak_ptr<Context::State>& w) { return w.expired(); });
      siblings.push_back(child);
    }
  }
  // A child of a done parent was not listed there, so no other thread can reach it and its flag
  // needs no lock.
  if (parent_done) child->done = true;
  std::function<void()> cancel = [child] { child->Cancel(); };
  return {Context(child), std::move(cancel)};
}

void ThreadStartFailed(const char* reason) {
  std::fprintf(stderr, "taskgroup: cannot start a thread for a task: %s\n", reason);
  std::abort();
}

}  // namespace taskgroup

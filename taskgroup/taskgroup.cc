/*
 * Cancellation is a tree of shared states: cancelling one marks it done, wakes its waiters and
 * then walks down to its children. Parents hold their children weakly, so a child lives only while
 * a handle, a cancel function or a running call keeps it. Each state has its own mutex, and no two
 * are held at once.
 */
#include "taskgroup/taskgroup.h"

#include <cstdio>
#include <cstdlib>

namespace taskgroup {

struct Context::State {
  korvane::Mutex mu;
  korvane::CondVar cv;
  bool done KORVANE_GUARDED_BY(mu) = false;
  std::vector<std::weak_ptr<State>> children KORVANE_GUARDED_BY(mu);

  void Cancel() {
    std::vector<std::weak_ptr<State>> to_cancel;
    {
      korvane::MutexLock lock(mu);
      if (done) return;
      done = true;
      // Taking the list out lets the children be cancelled after the lock is released.
      to_cancel.swap(children);
    }
    cv.NotifyAll();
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
  korvane::MutexLock lock(state_->mu);
  return state_->done;
}

void Context::Wait() const {
  korvane::MutexLock lock(state_->mu);
  while (!state_->done) state_->cv.Wait(state_->mu);
}

std::pair<Context, std::function<void()>> WithCancel(const Context& parent) {
  auto child = std::make_shared<Context::State>();
  bool parent_done = false;
  {
    korvane::MutexLock lock(parent.state_->mu);
    parent_done = parent.state_->done;
    if (!parent_done) {
      auto& siblings = parent.state_->children;
      // Drop children that are gone so a long-lived parent does not grow without bound.
      std::erase_if(siblings, [](const std::weak_ptr<Context::State>& w) { return w.expired(); });
      siblings.push_back(child);
    }
  }
  // A finished parent has already given up its list and would not reach a new child, so the child
  // starts out done. Nobody can be waiting on it yet, so no notify is needed.
  if (parent_done) {
    korvane::MutexLock lock(child->mu);
    child->done = true;
  }
  std::function<void()> cancel = [child] { child->Cancel(); };
  return {Context(child), std::move(cancel)};
}

void ThreadStartFailed(const char* reason) {
  std::fprintf(stderr, "taskgroup: cannot start a thread for a task: %s\n", reason);
  std::abort();
}

}  // namespace taskgroup

// One run per key at a time, with the result shared by everyone who asked meanwhile.
#include <future>
#include <map>
#include <vector>

#include "base/base.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace korvane {

namespace {

// The token of a run shared by several callers: cancelled once all of theirs are (a caller
// without a token never goes away).
class Waiters : public Cancellation {
 public:
  void Add(CancelToken token) {
    MutexLock lock(mu_);
    if (!token) {
      forever_ = true;
      return;
    }
    tokens_.push_back(std::move(token));
  }
  bool cancelled() const override {
    MutexLock lock(mu_);
    if (forever_ || tokens_.empty()) return false;
    for (const auto& token : tokens_) {
      if (!token->cancelled()) return false;
    }
    return true;
  }

 private:
  mutable Mutex mu_;
  bool forever_ KORVANE_GUARDED_BY(mu_) = false;
  std::vector<CancelToken> tokens_ KORVANE_GUARDED_BY(mu_);
};

struct Flight {
  std::shared_future<Result<void>> result;
  std::shared_ptr<Waiters> waiters;
};

}  // namespace

struct SingleFlight::Impl {
  Mutex mu;
  std::map<std::string, Flight> running KORVANE_GUARDED_BY(mu);
};

SingleFlight::SingleFlight() : impl_(std::make_unique<Impl>()) {}
SingleFlight::~SingleFlight() = default;

Result<void> SingleFlight::Do(const std::string& key, const std::function<Result<void>()>& work) {
  return Do(key, nullptr, [&](const CancelToken&) { return work(); });
}

Result<void> SingleFlight::Do(const std::string& key, const CancelToken& cancel,
                              const std::function<Result<void>(const CancelToken& run)>& work) {
  std::promise<Result<void>> promise;
  Flight running;
  std::shared_ptr<Waiters> waiters;
  {
    MutexLock lock(impl_->mu);
    auto it = impl_->running.find(key);
    if (it != impl_->running.end()) {
      running = it->second;
    } else {
      waiters = std::make_shared<Waiters>();
      impl_->running.emplace(key, Flight{promise.get_future().share(), waiters});
    }
    (running.waiters ? running.waiters : waiters)->Add(cancel);
  }
  if (running.result.valid()) {
    if (!cancel) return running.result.get();
    while (running.result.wait_for(kCancelPoll) != std::future_status::ready) {
      if (cancel->cancelled()) return Fail(ErrorKind::kCancelled, "cancelled while waiting for \"" + key + "\"");
    }
    Result<void> shared = running.result.get();
    // A run given up by everyone else before this caller joined is run again for it.
    if (!shared && shared.error().kind == ErrorKind::kCancelled && !cancel->cancelled()) return Do(key, cancel, work);
    return shared;
  }
  // The key is free before the waiters wake, so that one of them retrying runs the work again.
  auto finish = [&](Result<void> result) {
    {
      MutexLock lock(impl_->mu);
      impl_->running.erase(key);
    }
    promise.set_value(std::move(result));
  };
  Result<void> result;
  try {
    result = work(waiters);
  } catch (...) {
    finish(Fail("the work for \"" + key + "\" failed unexpectedly"));
    throw;
  }
  finish(result);
  return result;
}

}  // namespace korvane

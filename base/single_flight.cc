// One run per key at a time, with the result shared by everyone who asked meanwhile.
#include <future>
#include <map>

#include "base/base.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace korvane {

struct SingleFlight::Impl {
  Mutex mu;
  std::map<std::string, std::shared_future<Result<void>>> running KORVANE_GUARDED_BY(mu);
};

SingleFlight::SingleFlight() : impl_(std::make_unique<Impl>()) {}
SingleFlight::~SingleFlight() = default;

Result<void> SingleFlight::Do(const std::string& key, const std::function<Result<void>()>& work) {
  std::promise<Result<void>> promise;
  std::shared_future<Result<void>> running;
  {
    MutexLock lock(impl_->mu);
    auto it = impl_->running.find(key);
    if (it != impl_->running.end()) {
      running = it->second;
    } else {
      impl_->running.emplace(key, promise.get_future().share());
    }
  }
  if (running.valid()) return running.get();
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
    result = work();
  } catch (...) {
    finish(Fail("the work for \"" + key + "\" failed unexpectedly"));
    throw;
  }
  finish(result);
  return result;
}

}  // namespace korvane

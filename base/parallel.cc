/*
 * Hands out indices from one atomic counter to helper threads and the caller, then joins the
 * helpers and returns the stored error, if there is one.
 */
#include "base/parallel.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace korvane {

Result<void> ForEachParallel(size_t n, unsigned threads, const std::function<Result<void>(size_t)>& fn) {
  if (n == 0) return {};
  // At least one thread and no more than indices: with n = 3, 8 becomes 3 and 0 becomes 1.
  threads = static_cast<unsigned>(std::clamp<size_t>(threads, 1, n));
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  Mutex mu;
  Result<void> first;  // guarded by mu
  auto worker = [&] {
    while (!failed.load(std::memory_order_relaxed)) {
      size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= n) return;
      auto r = fn(i);
      if (!r) {
        MutexLock lock(mu);
        // Still a success until the first failure is stored; later ones are dropped.
        if (first) first = std::move(r);
        failed = true;
      }
    }
  };
  std::vector<std::thread> pool;
  pool.reserve(threads - 1);
  for (unsigned t = 1; t < threads; ++t) {
    try {
      pool.emplace_back(worker);
    } catch (const std::system_error&) {
      break;  // out of threads: the ones started share the work
    }
  }
  worker();
  // Workers use this frame's locals by reference, so they must end before it does.
  for (auto& t : pool) t.join();
  return first;
}

}  // namespace korvane

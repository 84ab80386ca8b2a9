// Whether work should stop: the one who asked for it went away, or it ran past its deadline.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

namespace korvane {

class Cancellation {
 public:
  Cancellation() = default;
  explicit Cancellation(std::chrono::steady_clock::time_point deadline) : deadline_(deadline) {}
  virtual ~Cancellation() = default;
  Cancellation(const Cancellation&) = delete;
  Cancellation& operator=(const Cancellation&) = delete;

  void Cancel() { set_.store(true, std::memory_order_relaxed); }
  // Cancelled, or past the deadline.
  virtual bool cancelled() const {
    return set_.load(std::memory_order_relaxed) || (deadline_ && std::chrono::steady_clock::now() >= *deadline_);
  }

 private:
  std::atomic<bool> set_{false};
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

// What work is given to see whether it should stop; null never stops it.
using CancelToken = std::shared_ptr<const Cancellation>;

inline bool Cancelled(const CancelToken& token) { return token && token->cancelled(); }

// How often work that waits on something else looks at its token.
inline constexpr std::chrono::milliseconds kCancelPoll{100};

// Sleeps for duration, or until token is cancelled (looked at every kCancelPoll); true when the
// whole pause went by uncancelled.
inline bool SleepUnlessCancelled(std::chrono::milliseconds duration, const CancelToken& token) {
  const auto until = std::chrono::steady_clock::now() + duration;
  for (;;) {
    if (Cancelled(token)) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return true;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, kCancelPoll));
  }
}

}  // namespace korvane

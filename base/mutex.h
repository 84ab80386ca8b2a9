// Mutexes, scoped locks and a condition variable that clang's -Wthread-safety understands, so that
// every member marked KORVANE_GUARDED_BY is checked to be touched only with its mutex held.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "base/thread_annotations.h"

namespace korvane {

class KORVANE_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() KORVANE_ACQUIRE() { mu_.lock(); }
  void Unlock() KORVANE_RELEASE() { mu_.unlock(); }
  bool TryLock() KORVANE_TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // Tells the analysis the caller holds this mutex where it cannot see it taken.
  void AssertHeld() const KORVANE_ASSERT_HELD(this) {}

 private:
  friend class CondVar;
  std::mutex mu_;
};

// A mutex taken exclusively by writers and shared by readers.
class KORVANE_CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void Lock() KORVANE_ACQUIRE() { mu_.lock(); }
  void Unlock() KORVANE_RELEASE() { mu_.unlock(); }
  void LockShared() KORVANE_ACQUIRE_SHARED() { mu_.lock_shared(); }
  void UnlockShared() KORVANE_RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a mutex for its scope; Unlock and Lock let it go and take it again inside the scope.
class KORVANE_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) KORVANE_ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() KORVANE_RELEASE() {
    if (held_) mu_.Unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() KORVANE_RELEASE() {
    mu_.Unlock();
    held_ = false;
  }
  void Lock() KORVANE_ACQUIRE() {
    mu_.Lock();
    held_ = true;
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

// Holds a shared mutex on the writer side for its scope.
class KORVANE_SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) KORVANE_ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~WriterLock() KORVANE_RELEASE() { mu_.Unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds a shared mutex on the reader side for its scope.
class KORVANE_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) KORVANE_ACQUIRE_SHARED(mu) : mu_(mu) { mu_.LockShared(); }
  ~ReaderLock() KORVANE_RELEASE() { mu_.UnlockShared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

// A condition variable over a Mutex the caller holds. Waits release the mutex while blocked and
// hold it again on return; a caller loops on its condition, as wake-ups can be spurious.
class CondVar {
 public:
  void Wait(Mutex& mu) KORVANE_REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }
  // False once the deadline has passed.
  template <class Clock, class Duration>
  bool WaitUntil(Mutex& mu, const std::chrono::time_point<Clock, Duration>& deadline) KORVANE_REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    bool woken = cv_.wait_until(lock, deadline) == std::cv_status::no_timeout;
    lock.release();
    return woken;
  }
  // False once the time has passed.
  template <class Rep, class Period>
  bool WaitFor(Mutex& mu, const std::chrono::duration<Rep, Period>& time) KORVANE_REQUIRES(mu) {
    return WaitUntil(mu, std::chrono::steady_clock::now() + time);
  }
  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace korvane

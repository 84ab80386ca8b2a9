/*
 * Hands pieces of a byte stream from a writing thread to a reading one through a queue limited by
 * bytes. One mutex guards the queue, and two condition variables wake the reader for data and the
 * writer for room. Closing lets queued pieces drain first, while abandoning drops them.
 */
#include <deque>

#include "base/mutex.h"
#include "engine/snapshot/snapshot.h"

namespace korvane::snapshot {

namespace {
constexpr size_t kMaxBytes = 8 << 20;  // buffered between writer and reader
}  // namespace

struct BlobPipe::State {
  Mutex mu;
  CondVar ready, room;
  std::deque<std::string> pieces KORVANE_GUARDED_BY(mu);
  size_t bytes KORVANE_GUARDED_BY(mu) = 0;
  std::string current;  // the piece the reader holds
  bool closed KORVANE_GUARDED_BY(mu) = false;
  bool abandoned KORVANE_GUARDED_BY(mu) = false;
  Result<void> outcome KORVANE_GUARDED_BY(mu);
};

BlobPipe::BlobPipe() : state_(std::make_unique<State>()) {}
BlobPipe::~BlobPipe() = default;

bool BlobPipe::Write(std::string_view data) {
  State& s = *state_;
  MutexLock lock(s.mu);
  while (!s.abandoned && s.bytes >= kMaxBytes) s.room.Wait(s.mu);
  if (s.abandoned) return false;
  // The limit is tested before adding, so a piece may overshoot it: 7 MiB queued plus 3 MiB gives
  // 10.
  s.pieces.emplace_back(data);
  s.bytes += data.size();
  s.ready.NotifyOne();
  return true;
}

void BlobPipe::Close(Result<void> outcome) {
  State& s = *state_;
  MutexLock lock(s.mu);
  s.closed = true;
  s.outcome = std::move(outcome);
  s.ready.NotifyOne();
}

void BlobPipe::Abandon() {
  State& s = *state_;
  MutexLock lock(s.mu);
  s.abandoned = true;
  s.pieces.clear();
  s.bytes = 0;
  s.room.NotifyAll();
}

Result<std::string_view> BlobPipe::Read() {
  State& s = *state_;
  MutexLock lock(s.mu);
  while (!s.closed && s.pieces.empty()) s.ready.Wait(s.mu);
  // The outcome is looked at only once the queue is empty, so pieces written before an error still
  // arrive.
  if (s.pieces.empty()) {
    if (!s.outcome) return std::unexpected(s.outcome.error());
    return std::string_view();
  }
  s.current = std::move(s.pieces.front());
  s.pieces.pop_front();
  s.bytes -= s.current.size();
  s.room.NotifyOne();
  return std::string_view(s.current);
}

}  // namespace korvane::snapshot

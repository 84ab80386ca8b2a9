/*
 * Hands byte pieces from a writer thread to a reader thread through one queue under one mutex.
 * Write copies a piece in and blocks while the queue is full; Read moves the oldest piece out and
 * blocks while it is empty. Close ends the reader's wait, Abandon the writer's.
 */
#include <condition_variable>
#include <deque>
#include <mutex>

#include "engine/snapshot/snapshot.h"

namespace korvane::snapshot {

namespace {
constexpr size_t kMaxBytes = 8 << 20;  // buffered between writer and reader
}  // namespace

struct BlobPipe::State {
  std::mutex mu;
  std::condition_variable ready, room;
  std::deque<std::string> pieces;
  size_t bytes = 0;
  std::string current;  // the piece the reader holds
  bool closed = false, abandoned = false;
  Result<void> outcome;
};

BlobPipe::BlobPipe() : state_(std::make_unique<State>()) {}
BlobPipe::~BlobPipe() = default;

bool BlobPipe::Write(std::string_view data) {
  State& s = *state_;
  std::unique_lock lock(s.mu);
  // The limit is tested before the piece is added, so one piece may overshoot it: with 8388607
  // bytes queued, another 65536 still go in.
  s.room.wait(lock, [&] { return s.abandoned || s.bytes < kMaxBytes; });
  if (s.abandoned) return false;
  s.pieces.emplace_back(data);
  s.bytes += data.size();
  s.ready.notify_one();
  return true;
}

void BlobPipe::Close(Result<void> outcome) {
  State& s = *state_;
  std::lock_guard lock(s.mu);
  s.closed = true;
  s.outcome = std::move(outcome);
  s.ready.notify_one();
}

void BlobPipe::Abandon() {
  State& s = *state_;
  std::lock_guard lock(s.mu);
  s.abandoned = true;
  s.pieces.clear();
  s.bytes = 0;
  s.room.notify_all();
}

Result<std::string_view> BlobPipe::Read() {
  State& s = *state_;
  std::unique_lock lock(s.mu);
  s.ready.wait(lock, [&] { return s.closed || !s.pieces.empty(); });
  // Queued pieces come out before the outcome, so an error given to Close arrives after the data
  // written ahead of it.
  if (s.pieces.empty()) {
    if (!s.outcome) return std::unexpected(s.outcome.error());
    return std::string_view();
  }
  s.current = std::move(s.pieces.front());
  s.pieces.pop_front();
  s.bytes -= s.current.size();
  s.room.notify_one();
  return std::string_view(s.current);
}

}  // namespace korvane::snapshot

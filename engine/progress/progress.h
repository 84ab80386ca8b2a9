// The engine's progress display: BuildKit's plain format, written by one thread so lines never tear.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace korvane::progress {

class Writer;

// One step of work as the display shows it ("#N name"). Cheap to copy; all copies are the same vertex.
// Methods may be called from any thread; a vertex ends with exactly one of Done, Cached or Fail
// (later calls are ignored) and must not be used after its Writer is destroyed.
class Vertex {
 public:
  Vertex() = default;
  // "#N 0.123 line" for each line of text (seconds since the vertex started); a partial last line
  // is kept until the next call or the end of the vertex.
  void Log(std::string_view text) const;
  void Done() const;                        // "#N DONE 1.2s" and a blank line
  void Cached() const;                      // "#N CACHED" and a blank line
  void Fail(std::string_view error) const;  // "#N ERROR: text" and a blank line
  // "#N text": a status line without Log's time stamp, as a transfer's byte counts are shown.
  void Status(std::string_view text) const;
  int number() const;

 private:
  friend class Writer;
  struct State;
  std::shared_ptr<State> state_;
};

// Numbers vertices in start order and writes their lines to a file descriptor on a thread of its own.
// A descriptor of -1 discards everything; once the descriptor's reader has gone (EPIPE) the rest is
// discarded too, and the process lives on.
class Writer {
 public:
  explicit Writer(int fd);
  ~Writer();  // flushes
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  Vertex Start(std::string_view name);  // "#N name"
  // Blocks until every line queued so far has been written.
  void Flush();

 private:
  friend class Vertex;
  void Enqueue(std::string text);
  void Run();

  int fd_;
  Mutex mu_;
  CondVar wake_;
  CondVar drained_;
  std::deque<std::string> queue_ KORVANE_GUARDED_BY(mu_);
  uint64_t queued_ KORVANE_GUARDED_BY(mu_) = 0;
  uint64_t written_ KORVANE_GUARDED_BY(mu_) = 0;
  int next_number_ KORVANE_GUARDED_BY(mu_) = 1;
  bool stopping_ KORVANE_GUARDED_BY(mu_) = false;
  bool closed_ = false;  // the reader went away; written only by the writer thread
  std::thread thread_;
};

// "12.6MB": a byte count in powers of 1000 (B, kB, MB, GB, TB), as BuildKit shows them.
std::string FormatBytes(int64_t bytes);

// The byte counts of one transfer on its vertex, as BuildKit shows them: nothing in the first
// second, then "#N sha256:… 12.6MB / 102.3MB 1.0s" about once a second, and when a transfer that
// showed counts completes, "#N sha256:… 102.3MB / 102.3MB 2.1s done". Safe from any thread.
class TransferStatus {
 public:
  TransferStatus(Vertex vertex, std::string id, int64_t total);
  void Add(int64_t bytes);    // bytes moved since the last call
  void Set(int64_t moved);    // bytes moved so far (a transfer may start again)
  void Done();                // all of it moved

 private:
  using Clock = std::chrono::steady_clock;
  void ShowLocked(Clock::time_point now, bool done) KORVANE_REQUIRES(mu_);

  const Vertex vertex_;
  const std::string id_;
  const int64_t total_;
  const Clock::time_point start_ = Clock::now();
  Mutex mu_;
  int64_t moved_ KORVANE_GUARDED_BY(mu_) = 0;
  Clock::time_point shown_ KORVANE_GUARDED_BY(mu_);  // when counts were last shown
  bool showing_ KORVANE_GUARDED_BY(mu_) = false;     // counts were shown
  bool done_ KORVANE_GUARDED_BY(mu_) = false;
};

}  // namespace korvane::progress

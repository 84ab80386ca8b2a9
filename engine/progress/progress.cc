#include "engine/progress/progress.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>

#include <fmt/format.h>

#include "base/base.h"

namespace korvane::progress {

struct Vertex::State {
  Writer* writer;
  int number;
  std::chrono::steady_clock::time_point start;
  Mutex mu;  // orders this vertex's lines and guards what follows
  std::string partial KORVANE_GUARDED_BY(mu);  // output after the last newline
  bool ended KORVANE_GUARDED_BY(mu) = false;

  double Seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  void AppendLine(std::string* out, std::string_view line) const {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out->append(fmt::format("#{} {:.3f} ", number, Seconds()));
    out->append(line);
    out->push_back('\n');
  }
  // Writes the kept partial line, then the vertex's last line and the blank line after it.
  void End(std::string_view last) {
    MutexLock lock(mu);
    if (ended) return;
    ended = true;
    std::string out;
    if (!partial.empty()) AppendLine(&out, partial);
    partial.clear();
    out.append(last);
    out.append("\n");
    writer->Enqueue(std::move(out));
  }
};

void Vertex::Log(std::string_view text) const {
  if (!state_ || text.empty()) return;
  MutexLock lock(state_->mu);
  if (state_->ended) return;
  std::string out;
  size_t newline;
  while ((newline = text.find('\n')) != std::string_view::npos) {
    if (state_->partial.empty()) {
      state_->AppendLine(&out, text.substr(0, newline));
    } else {
      state_->partial.append(text.substr(0, newline));
      state_->AppendLine(&out, state_->partial);
      state_->partial.clear();
    }
    text.remove_prefix(newline + 1);
  }
  state_->partial.append(text);
  if (!out.empty()) state_->writer->Enqueue(std::move(out));
}

void Vertex::Done() const {
  if (!state_) return;
  state_->End(fmt::format("#{} DONE {:.1f}s\n", state_->number, state_->Seconds()));
}

void Vertex::Cached() const {
  if (!state_) return;
  state_->End(fmt::format("#{} CACHED\n", state_->number));
}

void Vertex::Fail(std::string_view error) const {
  if (!state_) return;
  // Each line of a multi-line error keeps the vertex's prefix.
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t end = error.find('\n', start);
    std::string_view line = error.substr(start, end == std::string_view::npos ? end : end - start);
    out.append(fmt::format("#{} ERROR: {}\n", state_->number, line));
    if (end == std::string_view::npos || end + 1 == error.size()) break;
    start = end + 1;
  }
  state_->End(out);
}

void Vertex::Status(std::string_view text) const {
  if (!state_) return;
  MutexLock lock(state_->mu);
  if (state_->ended) return;
  std::string line(text);
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  state_->writer->Enqueue(fmt::format("#{} {}\n", state_->number, line));
}

int Vertex::number() const { return state_ ? state_->number : 0; }

std::string FormatBytes(int64_t bytes) {
  static const char* const kUnits[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
  if (bytes < 1000) return fmt::format("{}B", bytes);
  double value = static_cast<double>(bytes);
  size_t unit = 0;
  for (value /= 1000; value >= 999.95 && unit + 1 < std::size(kUnits); value /= 1000) unit++;
  return fmt::format("{:.1f}{}", value, kUnits[unit]);
}

TransferStatus::TransferStatus(Vertex vertex, std::string id, int64_t total)
    : vertex_(std::move(vertex)), id_(std::move(id)), total_(total) {}

void TransferStatus::Add(int64_t bytes) {
  MutexLock lock(mu_);
  moved_ += bytes;
  ShowLocked(Clock::now(), false);
}

void TransferStatus::Set(int64_t moved) {
  MutexLock lock(mu_);
  moved_ = moved;
  ShowLocked(Clock::now(), false);
}

void TransferStatus::Done() {
  MutexLock lock(mu_);
  if (done_) return;
  moved_ = std::max(moved_, total_);
  ShowLocked(Clock::now(), true);
  done_ = true;
}

void TransferStatus::ShowLocked(Clock::time_point now, bool done) {
  if (done_) return;
  constexpr auto kEvery = std::chrono::seconds(1);
  if (done ? !showing_ && now - start_ < kEvery : now - (showing_ ? shown_ : start_) < kEvery) return;
  showing_ = true;
  shown_ = now;
  double seconds = std::chrono::duration<double>(now - start_).count();
  vertex_.Status(fmt::format("{} {} / {} {:.1f}s{}", id_, FormatBytes(moved_), FormatBytes(total_), seconds,
                             done ? " done" : ""));
}

Writer::Writer(int fd) : fd_(fd) {
  if (fd_ >= 0) thread_ = std::thread([this] { Run(); });
}

Writer::~Writer() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  wake_.NotifyOne();
  if (thread_.joinable()) thread_.join();
}

Vertex Writer::Start(std::string_view name) {
  Vertex vertex;
  vertex.state_ = std::make_shared<Vertex::State>();
  vertex.state_->writer = this;
  vertex.state_->start = std::chrono::steady_clock::now();
  std::string title(name);
  for (char& c : title) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  MutexLock lock(mu_);
  // Numbered and queued under one lock, so numbers appear in the order vertices start.
  vertex.state_->number = next_number_++;
  if (fd_ >= 0) {
    queue_.push_back(fmt::format("#{} {}\n", vertex.state_->number, title));
    ++queued_;
    wake_.NotifyOne();
  }
  return vertex;
}

void Writer::Flush() {
  MutexLock lock(mu_);
  uint64_t target = queued_;
  while (written_ < target) drained_.Wait(mu_);
}

void Writer::Enqueue(std::string text) {
  if (fd_ < 0) return;
  MutexLock lock(mu_);
  queue_.push_back(std::move(text));
  ++queued_;
  wake_.NotifyOne();
}

void Writer::Run() {
  // A write to a pipe whose reader has gone fails with EPIPE on this thread instead of ending the
  // process; the signal it raises stays with this thread and is taken back below.
  sigset_t broken_pipe;
  sigemptyset(&broken_pipe);
  sigaddset(&broken_pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &broken_pipe, nullptr);
  MutexLock lock(mu_);
  for (;;) {
    while (!stopping_ && queue_.empty()) wake_.Wait(mu_);
    if (queue_.empty()) return;  // stopping, and everything is written
    std::deque<std::string> batch;
    batch.swap(queue_);
    lock.Unlock();
    if (!closed_) {
      std::string out;
      for (const std::string& text : batch) out += text;
      // A failed write (a full disk) loses this output; the engine goes on. Once the reader has
      // gone (EPIPE) nothing more is written: the display stops, nothing else does.
      if (!WriteAll(fd_, out) && errno == EPIPE) {
        closed_ = true;
        timespec now{};
        sigtimedwait(&broken_pipe, nullptr, &now);
      }
    }
    lock.Lock();
    written_ += batch.size();
    drained_.NotifyAll();
  }
}

}  // namespace korvane::progress

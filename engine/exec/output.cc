/*
 * Cuts a stream arriving in arbitrary chunks into lines: Add keeps the unfinished tail between
 * calls, and Finish flushes it after the last one.
 */
#include "engine/exec/output.h"

namespace korvane::exec {

void LineSink::Add(std::string_view data) {
  while (!data.empty()) {
    size_t nl = data.find('\n');
    std::string_view piece = data.substr(0, nl);
    // At least 1, since Emit empties a full buffer, so every pass consumes input.
    size_t room = kMaxLine - partial_.size();
    if (piece.size() >= room) {
      partial_.append(piece.substr(0, room));
      data.remove_prefix(room);
      Emit();
      continue;
    }
    partial_.append(piece);
    if (nl == std::string_view::npos) return;
    data.remove_prefix(nl + 1);
    Emit();
  }
}

void LineSink::Finish() {
  if (!partial_.empty()) Emit();
}

void LineSink::Emit() {
  if (!partial_.empty() && partial_.back() == '\r') partial_.pop_back();
  if (on_output_) {
    // An escaping exception would abandon Job::Start's read loop before it waits for the runtime.
    try {
      on_output_(partial_);
    } catch (...) {
    }
  }
  last_->push_back(std::move(partial_));
  if (last_->size() > kLastLines) last_->pop_front();
  // A moved-from string has unspecified contents.
  partial_.clear();
}

}  // namespace korvane::exec

// HTTP/1.1 over one connected stream socket: one POST written, its reply read with bounds on
// what is kept, waiting without a time-out but giving up once the context is cancelled.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "base/http_reply.h"
#include "base/unique_fd.h"
#include "taskgroup/taskgroup.h"

namespace korvane::engineclient {

// Longest status line plus headers of a reply, and largest body, kept in memory.
inline constexpr size_t kMaxReplyHead = 64 * 1024;
inline constexpr size_t kMaxReplyBody = 256 * 1024 * 1024;

// Why an exchange failed; text says what happened, without naming the peer.
struct ExchangeFailure {
  enum Kind {
    kCancelled,
    kUnanswered,  // the peer closed the connection before sending anything of a reply
    kBroken,      // anything else: a write or read error, a malformed or oversized reply
  };
  Kind kind;
  std::string text;
};

// A connection to the engine (a non-blocking socket) and what it has read ahead.
class Http1Connection {
 public:
  explicit Http1Connection(UniqueFd fd) : fd_(std::move(fd)) {}

  // Writes "POST target" with body as JSON and reads the whole reply. reusable tells afterwards
  // whether the connection may carry another request; it is false after any failure.
  std::expected<HttpReply, ExchangeFailure> Post(const taskgroup::Context& ctx, std::string_view target,
                                                 std::string_view body);

  bool reusable() const { return reusable_; }
  // True when an idle connection can be used: the peer has not closed it nor sent anything unasked.
  bool StillOpen() const;

 private:
  enum class Wait { kReady, kCancelled, kFailed };
  Wait WaitFor(const taskgroup::Context& ctx, short events);
  std::expected<void, ExchangeFailure> Send(const taskgroup::Context& ctx, std::string_view head, std::string_view body);
  // Reads more into buffer_; false at the end of the stream (eof) or on a failure (failure set).
  bool Fill(const taskgroup::Context& ctx, ExchangeFailure* failure);
  std::expected<std::string_view, ExchangeFailure> Line(const taskgroup::Context& ctx, size_t* head_left);
  std::expected<void, ExchangeFailure> ReadBody(const taskgroup::Context& ctx, size_t length, std::string* body);
  std::expected<void, ExchangeFailure> ReadChunked(const taskgroup::Context& ctx, std::string* body);
  std::expected<void, ExchangeFailure> ReadToEnd(const taskgroup::Context& ctx, std::string* body);
  std::expected<HttpReply, ExchangeFailure> ReadReply(const taskgroup::Context& ctx);

  UniqueFd fd_;
  std::string buffer_;  // read but not yet taken, from start_
  size_t start_ = 0;
  bool received_ = false;  // a byte of this request's reply has arrived
  bool reusable_ = false;
};

}  // namespace korvane::engineclient

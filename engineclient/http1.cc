/*
 * Carries one HTTP/1.1 POST at a time over a connected socket and reads the reply. Post resets the
 * state of the last exchange, Send writes the request, and ReadReply parses the head line by line,
 * then picks the body reader that fits the reply's framing. The readers share buffer_, in which
 * start_ marks the first byte not yet consumed, and Fill receives more when they run out. Socket
 * calls do not block; waiting happens in WaitFor, which watches the context. At the end reusable_
 * tells whether the connection may carry another request.
 */
#include "engineclient/http1.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <cstdint>

#include <fmt/format.h>

namespace korvane::engineclient {

namespace {

// How often a wait looks at the context; the wait itself has no end.
constexpr int kCancelCheckMs = 100;
// The most one receive takes. Sixteen times this, 1 MiB, is also the most that ReadReply reserves
// for a body in advance.
constexpr size_t kReadSize = 64 * 1024;

std::unexpected<ExchangeFailure> Broken(std::string text) {
  return std::unexpected(ExchangeFailure{ExchangeFailure::kBroken, std::move(text)});
}

std::unexpected<ExchangeFailure> Cancelled() {
  return std::unexpected(ExchangeFailure{ExchangeFailure::kCancelled, "cancelled"});
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Folds only text, and only ASCII letters, so lower must already be in lower case.
bool EqualsLower(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// Calls f with each comma-separated token of a header value, trimmed.
template <class F>
void ForEachToken(std::string_view value, F f) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    // Without a comma this takes the whole rest. "close, x" gives "close" and "x"; "close," gives
    // just "close", as nothing is left after the comma.
    f(Trim(value.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
}

// The digits must fill the whole text: an empty text, a sign, a "0x" prefix, trailing characters
// and overflow all fail. *out may have been written even then ("12a" leaves 12), so use it only on
// true.
bool ParseNumber(std::string_view text, int base, size_t* out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out, base);
  return ec == std::errc() && end == text.data() + text.size();
}

std::string TooLarge() { return fmt::format("the engine's reply has a body larger than {} MiB", kMaxReplyBody >> 20); }

}  // namespace

// Peeks without waiting or consuming. Having nothing to read is the good case: 0 means the peer
// closed, and a byte nobody asked for would be taken for the start of the next reply.
bool Http1Connection::StillOpen() const {
  char c;
  ssize_t n = ::recv(fd_.get(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// The context is checked before each poll, so cancellation wins even over a ready socket. A
// time-out and EINTR both go round again. On kFailed errno is still the one from poll, and the
// callers put it in their message.
Http1Connection::Wait Http1Connection::WaitFor(const taskgroup::Context& ctx, short events) {
  for (;;) {
    if (ctx.Done()) return Wait::kCancelled;
    pollfd p{fd_.get(), events, 0};
    int n = ::poll(&p, 1, kCancelCheckMs);
    if (n > 0) return Wait::kReady;  // also on a hang-up or error, which the next call reports
    if (n < 0 && errno != EINTR) return Wait::kFailed;
  }
}

// Sends head and body as one stream without joining them in memory; sent counts across both. With
// a head of 100 bytes and a body of 50, sent = 120 leaves 30 bytes from body offset 20.
std::expected<void, ExchangeFailure> Http1Connection::Send(const taskgroup::Context& ctx, std::string_view head,
                                                           std::string_view body) {
  size_t sent = 0;
  const size_t total = head.size() + body.size();
  while (sent < total) {
    iovec parts[2];
    int count = 0;
    if (sent < head.size()) {
      parts[count++] = {const_cast<char*>(head.data() + sent), head.size() - sent};
      parts[count++] = {const_cast<char*>(body.data()), body.size()};
    } else {
      parts[count++] = {const_cast<char*>(body.data() + (sent - head.size())), total - sent};
    }
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = count;
    // MSG_NOSIGNAL makes a closed peer show up as EPIPE instead of a SIGPIPE that could end the
    // process. MSG_DONTWAIT leaves the waiting to WaitFor, where cancellation is noticed.
    ssize_t n = ::sendmsg(fd_.get(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      Wait w = WaitFor(ctx, POLLOUT);
      if (w == Wait::kCancelled) return Cancelled();
      if (w == Wait::kFailed) return Broken(fmt::format("sending the request: {}", std::strerror(errno)));
      continue;
    }
    // Kept apart from the other errors because Post does not stop at this one: it still tries to
    // read a reply.
    if (errno == EPIPE || errno == ECONNRESET) {
      return std::unexpected(ExchangeFailure{ExchangeFailure::kUnanswered,
                                             "the engine closed the connection without answering"});
    }
    return Broken(fmt::format("sending the request: {}", std::strerror(errno)));
  }
  return {};
}

// Drops the consumed bytes, then appends what one receive yields. It returns false both at the end
// of the stream and on failure, but sets *failure only for the latter, so callers pass one with an
// empty text and look at that. Views into buffer_ are invalid after a call.
bool Http1Connection::Fill(const taskgroup::Context& ctx, ExchangeFailure* failure) {
  if (start_ > 0) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  for (;;) {
    const size_t old = buffer_.size();
    buffer_.resize(old + kReadSize);
    ssize_t n = ::recv(fd_.get(), buffer_.data() + old, kReadSize, MSG_DONTWAIT);
    // Saved at once, since the resize below may change errno.
    const int error = errno;
    // Cuts the buffer back to what arrived; otherwise the unused zero bytes would be parsed as
    // part of the reply.
    buffer_.resize(old + (n > 0 ? static_cast<size_t>(n) : 0));
    if (n > 0) {
      received_ = true;
      return true;
    }
    if (n == 0) return false;
    if (error == EINTR) continue;
    if (error == EAGAIN || error == EWOULDBLOCK) {
      Wait w = WaitFor(ctx, POLLIN);
      if (w == Wait::kReady) continue;
      *failure = w == Wait::kCancelled ? ExchangeFailure{ExchangeFailure::kCancelled, "cancelled"}
                                       : ExchangeFailure{ExchangeFailure::kBroken,
                                                         fmt::format("reading the reply: {}", std::strerror(errno))};
      return false;
    }
    if (error == ECONNRESET) return false;  // the peer went away: the same as the end of the stream
    *failure = ExchangeFailure{ExchangeFailure::kBroken, fmt::format("reading the reply: {}", std::strerror(error))};
    return false;
  }
}

// Returns the next line without its "\n" or "\r\n", as a view into buffer_ that must be used or
// copied before the next call. *head_left is a budget shared by successive lines and counts the
// line end too: "A: b\r\n" costs 6.
std::expected<std::string_view, ExchangeFailure> Http1Connection::Line(const taskgroup::Context& ctx,
                                                                       size_t* head_left) {
  size_t scanned = 0;  // from start_, which Fill may move
  for (;;) {
    size_t end = buffer_.find('\n', start_ + scanned);
    if (end != std::string::npos) {
      size_t length = end + 1 - start_;
      if (length > *head_left) break;
      *head_left -= length;
      std::string_view line(buffer_.data() + start_, end - start_);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      start_ = end + 1;
      return line;
    }
    // Stops a line that never ends from growing the buffer without limit.
    if (buffer_.size() - start_ > *head_left) break;
    // These bytes hold no newline, so the next search starts after them.
    scanned = buffer_.size() - start_;
    ExchangeFailure failure{ExchangeFailure::kBroken, ""};
    if (!Fill(ctx, &failure)) {
      if (!failure.text.empty()) return std::unexpected(failure);
      // Post clears received_ and Fill sets it, so kUnanswered means that not one byte of a reply
      // came; a reply cut off later is kBroken.
      if (!received_) {
        return std::unexpected(ExchangeFailure{ExchangeFailure::kUnanswered,
                                               "the engine closed the connection without answering"});
      }
      return Broken("the engine closed the connection in the middle of its reply's headers");
    }
  }
  return Broken(fmt::format("the engine's reply has a status line and headers longer than {} KiB", kMaxReplyHead >> 10));
}

// Appends exactly length bytes, buffered ones first, and leaves anything beyond them in the
// buffer. Callers check length against kMaxReplyBody beforehand, so the sum cannot overflow.
std::expected<void, ExchangeFailure> Http1Connection::ReadBody(const taskgroup::Context& ctx, size_t length,
                                                               std::string* body) {
  const size_t wanted = body->size() + length;
  for (;;) {
    size_t take = std::min(wanted - body->size(), buffer_.size() - start_);
    body->append(buffer_, start_, take);
    start_ += take;
    if (body->size() == wanted) return {};
    ExchangeFailure failure{ExchangeFailure::kBroken, ""};
    if (!Fill(ctx, &failure)) {
      if (!failure.text.empty()) return std::unexpected(failure);
      return Broken("the engine closed the connection before the end of its reply's body");
    }
  }
}

// Each round reads a size line, that many bytes and the line end that closes the chunk; size 0
// ends the body. "1a;x=y" means 26 bytes, with the part from the semicolon on ignored.
std::expected<void, ExchangeFailure> Http1Connection::ReadChunked(const taskgroup::Context& ctx, std::string* body) {
  for (;;) {
    // Renewed for each chunk, since a single budget would limit how many chunks a body may have.
    size_t line_left = kMaxReplyHead;
    auto line = Line(ctx, &line_left);
    if (!line) return std::unexpected(line.error());
    std::string_view size_text = Trim(line->substr(0, line->find(';')));
    size_t size = 0;
    if (size_text.size() > 15 || !ParseNumber(size_text, 16, &size)) {
      return Broken("the engine's reply has a malformed chunk size");
    }
    if (size == 0) break;
    // Compared by subtraction so that a huge size cannot overflow a sum; the body never exceeds
    // the limit, so the difference cannot wrap either.
    if (size > kMaxReplyBody - body->size()) return Broken(TooLarge());
    if (auto read = ReadBody(ctx, size, body); !read) return read;
    auto end = Line(ctx, &line_left);
    if (!end) return std::unexpected(end.error());
    if (!end->empty()) return Broken("the engine's reply has a chunk longer than its size");
  }
  // Trailers are dropped, but must be read up to their empty line for the buffer to stand at the
  // end of the reply.
  size_t trailers_left = kMaxReplyHead;
  for (;;) {
    auto trailer = Line(ctx, &trailers_left);
    if (!trailer) return std::unexpected(trailer.error());
    if (trailer->empty()) return {};
  }
}

// Reads a body that ends where the stream does. Checking the size before each append keeps the
// body within kMaxReplyBody.
std::expected<void, ExchangeFailure> Http1Connection::ReadToEnd(const taskgroup::Context& ctx, std::string* body) {
  for (;;) {
    if (buffer_.size() - start_ > kMaxReplyBody - body->size()) return Broken(TooLarge());
    body->append(buffer_, start_);
    start_ = buffer_.size();
    ExchangeFailure failure{ExchangeFailure::kBroken, ""};
    if (!Fill(ctx, &failure)) {
      if (!failure.text.empty()) return std::unexpected(failure);
      return {};
    }
  }
}

std::expected<HttpReply, ExchangeFailure> Http1Connection::ReadReply(const taskgroup::Context& ctx) {
  HttpReply reply;
  // Interim replies draw on the same budget, so an endless run of them ends in an error.
  size_t head_left = kMaxReplyHead;
  bool keep_alive = false, close = false, chunked = false, encoded = false;
  constexpr size_t kNoLength = SIZE_MAX;
  size_t content_length = kNoLength;
  for (;;) {  // interim replies (1xx) come before the final one
    auto status = Line(ctx, &head_left);
    if (!status) return std::unexpected(status.error());
    std::string_view line = *status;
    // "HTTP/1.x NNN reason"
    size_t code = 0;
    // In "HTTP/1.1 200 OK" the minor version is at index 7, the space at 8 and the code at 9 to
    // 11. Twelve characters is therefore the shortest line, one without a reason.
    if (line.size() < 12 || !line.starts_with("HTTP/1.") || line[8] != ' ' || !ParseNumber(line.substr(9, 3), 10, &code) ||
        code < 100 || (line.size() > 12 && line[12] != ' ')) {
      return Broken("the engine's reply does not start with an HTTP/1 status line");
    }
    reply.status = static_cast<long>(code);
    // HTTP/1.1 keeps connections open by default; a 1.0 reply has to ask for it with keep-alive.
    keep_alive = line[7] != '0';
    // A copy, because reading the headers may move the buffer that line points into.
    reply.status_text = std::string(line.substr(9));
    // The headers of an interim reply say nothing about the final one's body.
    close = chunked = encoded = false;
    content_length = kNoLength;
    for (;;) {
      auto header = Line(ctx, &head_left);
      if (!header) return std::unexpected(header.error());
      if (header->empty()) break;
      size_t colon = header->find(':');
      std::string_view name = header->substr(0, colon);
      if (colon == std::string_view::npos || colon == 0 || name.find_first_of(" \t") != std::string_view::npos) {
        return Broken("the engine's reply has a malformed header line");
      }
      std::string_view value = Trim(header->substr(colon + 1));
      if (EqualsLower(name, "content-length")) {
        size_t length = 0;
        if (!ParseNumber(value, 10, &length) || length == kNoLength) {
          return Broken("the engine's reply has a malformed Content-Length");
        }
        // A repeat with the same value is accepted. Two values would leave it open where the body
        // ends.
        if (content_length != kNoLength && content_length != length) {
          return Broken("the engine's reply has two different Content-Length headers");
        }
        content_length = length;
      } else if (EqualsLower(name, "transfer-encoding")) {
        encoded = true;
        chunked = false;
        // Each call overwrites the last, so the final coding decides: "gzip, chunked" gives true,
        // "chunked, gzip" false.
        ForEachToken(value, [&](std::string_view coding) { chunked = EqualsLower(coding, "chunked"); });
      } else if (EqualsLower(name, "connection")) {
        // Both flags can end up set; close then wins when reusable_ is worked out.
        ForEachToken(value, [&](std::string_view option) {
          if (EqualsLower(option, "close")) close = true;
          if (EqualsLower(option, "keep-alive")) keep_alive = true;
        });
      }
    }
    if (reply.status == 101) return Broken("the engine's reply switches to another protocol");
    if (reply.status >= 200) break;
  }

  // The order of these cases matters: 204 and 304 have no body whatever their headers say, and
  // Transfer-Encoding overrides Content-Length. When neither marks the end, the body runs until
  // the connection closes, which rules out reuse.
  bool framed = true;
  if (reply.status == 204 || reply.status == 304) {
    // no body
  } else if (encoded) {
    if (chunked) {
      if (auto read = ReadChunked(ctx, &reply.body); !read) return std::unexpected(read.error());
    } else {
      framed = false;
    }
  } else if (content_length != kNoLength) {
    if (content_length > kMaxReplyBody) return Broken(TooLarge());
    // Capped so that a large declared length does not claim its memory before the bytes arrive.
    reply.body.reserve(std::min(content_length, kReadSize * 16));
    if (auto read = ReadBody(ctx, content_length, &reply.body); !read) return std::unexpected(read.error());
  } else {
    framed = false;
  }
  if (!framed) {
    if (auto read = ReadToEnd(ctx, &reply.body); !read) return std::unexpected(read.error());
  }
  // Bytes past the reply were not asked for: such a connection carries no further request.
  reusable_ = framed && keep_alive && !close && start_ == buffer_.size();
  return reply;
}

// Clears reusable_ first, so every early return leaves the connection marked as finished; only a
// fully read reply can set it again.
std::expected<HttpReply, ExchangeFailure> Http1Connection::Post(const taskgroup::Context& ctx,
                                                                std::string_view target, std::string_view body) {
  reusable_ = false;
  received_ = false;
  buffer_.clear();
  start_ = 0;
  const std::string head = fmt::format(
      "POST {} HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n", target,
      body.size());
  auto sent = Send(ctx, head, body);
  // A peer that stopped reading may still have answered (an error before the whole body came).
  if (!sent && sent.error().kind != ExchangeFailure::kUnanswered) return std::unexpected(sent.error());
  auto reply = ReadReply(ctx);
  // After a send that broke off, the peer could take the next request for the rest of this body,
  // so even a good reply does not make the connection reusable.
  if (!reply || !sent) reusable_ = false;
  return reply;
}

}  // namespace korvane::engineclient

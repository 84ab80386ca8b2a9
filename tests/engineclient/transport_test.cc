/*
 * Checks the engine client's Transport against a server that plays raw HTTP bytes over a Unix
 * socket, so that framing, size limits, cut replies, retries and cancellation can be tested byte
 * by byte. Each test gives RawServer one script per expected connection, points a Transport at its
 * path and posts a request. Scripts run on the server's threads while the assertions run on the
 * test's own. The number of accepted connections is the evidence of whether a connection was kept,
 * dropped or tried again.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engineclient/transport.h"
#include "tests/support/support.h"

namespace korvane::engineclient {
namespace {

// Reads one request (its head, then as many bytes as its Content-Length says); empty at the end of
// the stream.
std::string ReadRequest(int fd) {
  std::string text;
  char buf[4096];
  size_t head_end = std::string::npos;
  size_t want = 0;
  // While the head is incomplete, want is still 0 and only the first condition keeps the loop
  // going; afterwards the second one collects the body.
  while (head_end == std::string::npos || text.size() < want) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // An end of stream or a read error in the middle of a request drops the partial text, so
    // callers need only test for empty.
    if (n <= 0) return "";
    text.append(buf, static_cast<size_t>(n));
    if (head_end == std::string::npos && (head_end = text.find("\r\n\r\n")) != std::string::npos) {
      size_t at = text.find("Content-Length: ");
      // A missing header gives npos, which is not below head_end, and so a length of 0, as does a
      // match inside the body. With head_end at 50 and a length of 19, want is 50 + 4 + 19 = 73.
      want = head_end + 4 + (at < head_end ? std::stoul(text.substr(at + 16)) : 0);
    }
  }
  return text;
}

void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // A client may hang up before it has taken a whole reply, for instance an oversized one.
    // MSG_NOSIGNAL turns that into an error return instead of a SIGPIPE that would end the test
    // process.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// Waits until the client closes its end.
void WaitForClose(int fd) {
  // Bytes that still arrive are thrown away. The shutdown in RawServer's destructor ends this wait
  // too, so a script blocked here cannot hold up the join.
  char c;
  while (::read(fd, &c, 1) > 0) {
  }
}

// An engine of raw HTTP bytes on a Unix socket: connection i is served by scripts[i] (the last
// one for any further connection), each on a thread of its own.
class RawServer {
 public:
  using Script = std::function<void(int fd)>;

  // The socket is listening before the constructor returns, so a client can connect at once, even
  // if the acceptor thread has not run yet. At least one script is needed, because Accept indexes
  // up to size() - 1.
  explicit RawServer(std::vector<Script> scripts) : scripts_(std::move(scripts)), path_(dir_ / "engine.sock") {
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listen_fd_, 16), 0);
    // Nothing is ever written to this pipe: closing its write end is what wakes the poll in
    // Accept.
    EXPECT_EQ(::pipe(stop_), 0);
    acceptor_ = std::thread([this] { Accept(); });
  }

  // The order matters: stop the acceptor so that no connection is added, shut the sockets down to
  // wake scripts blocked in a read, join their threads, and only then close the descriptors.
  // Closing earlier could let a descriptor number be reused while a script still holds it.
  ~RawServer() {
    ::close(stop_[1]);
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : threads_) t.join();
    for (int fd : fds_) ::close(fd);
    ::close(stop_[0]);
    ::close(listen_fd_);
  }

  const std::string& path() const { return path_; }
  // A connection is counted before its script starts, so once a client has a reply, the connection
  // that carried it is included.
  int connections() const { return connections_; }

 private:
  void Accept() {
    for (;;) {
      pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      // Any event on the pipe counts, because closing its write end is reported as POLLHUP and not
      // necessarily as POLLIN.
      if (::poll(fds, 2, -1) < 0 || fds[1].revents != 0) return;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mu_);
      // The old count is the index, capped at the last script: with two scripts, connections 0, 1
      // and 2 get scripts 0, 1 and 1.
      const Script& script = scripts_[std::min<size_t>(connections_++, scripts_.size() - 1)];
      fds_.push_back(fd);
      // The script is captured by reference, which holds because scripts_ is not changed after
      // construction and the destructor joins these threads before the members go.
      threads_.emplace_back([&script, fd] { script(fd); });
    }
  }

  std::vector<Script> scripts_;
  testsupport::TempDir dir_{"korvane-http1"};
  // Must stay declared after dir_, since members are initialized in declaration order and this one
  // is built from it.
  std::string path_;
  int listen_fd_ = -1;
  int stop_[2] = {-1, -1};
  std::atomic<int> connections_{0};
  std::mutex mu_;
  // Owned by the server: scripts may shut a descriptor down, but only the destructor closes it.
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// Answers every request on the connection with answer; with close_after, closes after the first.
RawServer::Script Answer(std::string answer, bool close_after = false) {
  return [answer = std::move(answer), close_after](int fd) {
    while (!ReadRequest(fd).empty()) {
      // With an empty answer nothing is sent, so together with close_after the client sees a close
      // without a single byte.
      WriteAll(fd, answer);
      if (close_after) {
        ::shutdown(fd, SHUT_RDWR);
        return;
      }
    }
  };
}

// The expected text goes through the same WithHint as the client's, so the tests fix the wording
// around the cause without repeating the hint.
std::string Failed(const RawServer& server, const std::string& why) {
  return WithHint("query to the engine at unix://" + server.path() + " failed: " + why).message;
}

Result<HttpReply> PostTo(Transport& transport, const std::string& body = R"({"query":"query{a}"})") {
  return transport.Post(taskgroup::Context::Background(), body);
}

TEST(Http1Test, RepliesAreReadAsTheirHeadersFrameThem) {
  struct Case {
    const char* name;
    std::string answer;
    bool close_after;
    long status;
    std::string status_text, body;
    int connections_for_two;  // 1 when the connection is kept for the second request
  };
  // Each answer is served to two requests in a row. In the chunked case, 5;x=y frames "hello", 6
  // frames " world", and the 0 chunk is followed by the trailer T, which has to be consumed too,
  // or it would be taken for the start of the second reply.
  const Case cases[] = {
      {"content length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, 200, "200 OK", "hello", 1},
      {"chunked, with an extension and a trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=y\r\nhello\r\n6\r\n world\r\n0\r\nT: t\r\n\r\n", false,
       200, "200 OK", "hello world", 1},
      {"names in any case, blanks around values", "HTTP/1.1 200 OK\r\ncontent-LENGTH:   3  \r\n\r\nabc", false, 200,
       "200 OK", "abc", 1},
      {"connection close, the body up to the end", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nup to the end", true,
       200, "200 OK", "up to the end", 2},
      {"HTTP/1.0 is not kept", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", false, 200, "200 OK", "ok", 2},
      {"an interim reply first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false,
       200, "200 OK", "ok", 1},
      {"a status other than 2xx is a reply", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 4\r\n\r\nboom",
       false, 500, "500 Internal Server Error", "boom", 1},
      {"no reason, no body", "HTTP/1.1 204\r\n\r\n", false, 204, "204", "", 1},
  };
  for (const auto& c : cases) {
    // A new server and transport for each case start the connection count at zero and leave no
    // kept connection from the case before.
    RawServer server({Answer(c.answer, c.close_after)});
    Transport transport("unix://" + server.path(), server.path());
    for (int i = 0; i < 2; ++i) {
      auto reply = PostTo(transport);
      ASSERT_TRUE(reply.has_value()) << c.name << ": " << reply.error().message;
      EXPECT_EQ(reply->status, c.status) << c.name;
      EXPECT_EQ(reply->status_text, c.status_text) << c.name;
      EXPECT_EQ(reply->body, c.body) << c.name;
    }
    EXPECT_EQ(server.connections(), c.connections_for_two) << c.name;
  }
}

TEST(Http1Test, MalformedCutOrOversizedRepliesAreErrorsNamingTheSocket) {
  std::string many_headers = "HTTP/1.1 200 OK\r\n";
  while (many_headers.size() <= kMaxReplyHead) many_headers += "X-Filler: " + std::string(100, 'f') + "\r\n";
  struct Case {
    const char* name;
    std::string answer;
    bool close_after;
    std::string why;
  };
  // The two size cases announce one byte too many, 268435457 being 256 MiB + 1 and the same number
  // as hex 10000001. No body follows and the connection stays open, so the error has to come from
  // the announced size alone.
  const Case cases[] = {
      {"a status line too long", "HTTP/1.1 200 " + std::string(kMaxReplyHead + 1, 'x'), false,
       "the engine's reply has a status line and headers longer than 64 KiB"},
      {"headers without end", many_headers, false, "the engine's reply has a status line and headers longer than 64 KiB"},
      {"a body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true,
       "the engine closed the connection before the end of its reply's body"},
      {"a chunk cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", true,
       "the engine closed the connection before the end of its reply's body"},
      {"cut in the headers", "HTTP/1.1 200 OK\r\nContent-", true,
       "the engine closed the connection in the middle of its reply's headers"},
      {"closed without a byte", "", true, "the engine closed the connection without answering"},
      {"a body larger than kept", "HTTP/1.1 200 OK\r\nContent-Length: 268435457\r\n\r\n", false,
       "the engine's reply has a body larger than 256 MiB"},
      {"a chunk larger than kept", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000001\r\n", false,
       "the engine's reply has a body larger than 256 MiB"},
      {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n\r\n", false, "the engine's reply does not start with an HTTP/1 status line"},
      {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", false,
       "the engine's reply has two different Content-Length headers"},
      {"a chunk size that is not hex", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false,
       "the engine's reply has a malformed chunk size"},
  };
  for (const auto& c : cases) {
    RawServer server({Answer(c.answer, c.close_after)});
    Transport transport("unix://" + server.path(), server.path());
    auto reply = PostTo(transport);
    ASSERT_FALSE(reply.has_value()) << c.name;
    EXPECT_EQ(reply.error().message, Failed(server, c.why)) << c.name;
    EXPECT_EQ(server.connections(), 1) << c.name;  // a fresh connection is never tried again
  }
}

// A kept connection is asked again on a new one only when the engine closed it before sending
// anything back, and only once.
TEST(Http1Test, AKeptConnectionTheEngineClosedIsRetriedOnceIfNothingCameBack) {
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  // Answers the first request, then does what second does with the next one.
  auto then = [ok](std::function<void(int)> second) {
    // Both values are copied into the script, which runs long after the call to then has returned.
    return [ok, second](int fd) {
      if (ReadRequest(fd).empty()) return;
      WriteAll(fd, ok);
      // The second request has not been read at this point; second decides whether to read it
      // before closing.
      second(fd);
    };
  };
  auto close_unanswered = [](int fd) {
    ReadRequest(fd);
    ::shutdown(fd, SHUT_RDWR);
  };
  auto close_idle = [](int fd) { ::shutdown(fd, SHUT_RDWR); };
  auto close_half_answered = [](int fd) {
    ReadRequest(fd);
    WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-");
    ::shutdown(fd, SHUT_RDWR);
  };
  struct Case {
    const char* name;
    std::vector<RawServer::Script> scripts;
    std::string why;  // empty: the second request succeeds
    int connections;
  };
  // The connection counts tell the outcomes apart: 1 means no retry, 2 means one retry. The last
  // case would count 3 if the retry were itself retried.
  const Case cases[] = {
      {"closed after reading the request", {then(close_unanswered), Answer(ok)}, "", 2},
      {"closed while idle", {then(close_idle), Answer(ok)}, "", 2},
      {"part of a reply came", {then(close_half_answered), Answer(ok)},
       "the engine closed the connection in the middle of its reply's headers", 1},
      {"the new connection is closed as well", {then(close_unanswered), close_unanswered},
       "the engine closed the connection without answering", 2},
  };
  for (const auto& c : cases) {
    RawServer server(c.scripts);
    Transport transport("unix://" + server.path(), server.path());
    // This first request sets up the kept connection that the second one finds closed.
    ASSERT_TRUE(PostTo(transport).has_value()) << c.name;
    auto second = PostTo(transport);
    if (c.why.empty()) {
      ASSERT_TRUE(second.has_value()) << c.name << ": " << second.error().message;
      EXPECT_EQ(second->body, "ok") << c.name;
    } else {
      ASSERT_FALSE(second.has_value()) << c.name;
      EXPECT_EQ(second.error().message, Failed(server, c.why)) << c.name;
    }
    EXPECT_EQ(server.connections(), c.connections) << c.name;
  }
}

// An engine may answer before it has read the whole request and close: that answer is the reply.
TEST(Http1Test, AnAnswerBeforeTheWholeRequestWasReadIsTheReply) {
  // The head is read a byte at a time so that none of the body is consumed before the answer goes
  // out.
  RawServer server({[](int fd) {
    std::string head;
    char c;
    while (!head.ends_with("\r\n\r\n") && ::read(fd, &c, 1) == 1) head.push_back(c);
    WriteAll(fd, "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 4\r\n\r\nbig!");
    ::shutdown(fd, SHUT_RDWR);
  }});
  Transport transport("unix://" + server.path(), server.path());
  // 16 MiB is far more than a socket buffer usually holds, so the client is still sending when the
  // answer and the close reach it.
  auto reply = PostTo(transport, std::string(16 << 20, ' '));
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  EXPECT_EQ(reply->status_text, "413 Payload Too Large");
  EXPECT_EQ(reply->body, "big!");
  EXPECT_EQ(server.connections(), 1);
}

// A request waiting for its reply ends when its context is cancelled; its connection is not kept.
TEST(Http1Test, CancellingEndsTheWaitForAReply) {
  std::promise<void> arrived;
  // Only the first connection gets this script, so the promise is set once; the request after the
  // cancellation is served by Answer.
  RawServer server({[&arrived](int fd) {
                      ReadRequest(fd);
                      arrived.set_value();
                      WaitForClose(fd);
                    },
                    Answer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")});
  Transport transport("unix://" + server.path(), server.path());
  auto [ctx, cancel] = taskgroup::WithCancel(taskgroup::Context::Background());
  std::future<Result<HttpReply>> waiting =
      std::async(std::launch::async, [&transport, ctx = ctx] { return transport.Post(ctx, "{}"); });
  // Cancelling only after the server has read the request makes sure that the wait for the reply
  // is what gets interrupted.
  arrived.get_future().wait();
  cancel();
  // This returns only once Post has, so a cancellation that did not end the wait would hang the
  // test here.
  auto cancelled = waiting.get();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().message, WithHint("query to the engine at unix://" + server.path() + " cancelled").message);
  EXPECT_EQ(cancelled.error().kind, ErrorKind::kCancelled);

  // Had the cancelled connection been kept, this request would go to a script that never answers;
  // the count of 2 shows a new one was opened.
  auto next = PostTo(transport);
  ASSERT_TRUE(next.has_value()) << next.error().message;
  EXPECT_EQ(server.connections(), 2);
}

}  // namespace
}  // namespace korvane::engineclient

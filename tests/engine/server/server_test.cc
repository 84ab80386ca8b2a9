#include "engine/server/server.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/engine/server/raw_http.h"
#include "tests/support/support.h"

namespace korvane::server {
namespace {

using korvane::testing::RawHttp;

// A one-shot latch: Wait blocks until Open.
class Gate {
 public:
  // Sets the flag under the mutex, so a waiter cannot test it, miss the notification and then
  // sleep for good. Opening twice is harmless, which tests rely on when they release a gate
  // themselves and OpenOnExit does so again.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    // The predicate covers an Open that came before Wait, which then returns at once, and it
    // ignores spurious wake-ups.
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_. It is never set back to false, so one Open lets through every later Wait.
  bool open_ = false;
};

using TempDir = ::korvane::testsupport::TempDir;

// Creates a server or records a test failure and returns null. EXPECT does not stop the caller, so
// each test checks the pointer with ASSERT_TRUE before using it.
std::unique_ptr<Server> MustCreateWithPeer(QueryHandler handler, Limits limits = {}) {
  auto server = Server::Create(std::move(handler), limits);
  EXPECT_TRUE(server.has_value()) << server.error().message;
  return server ? std::move(*server) : nullptr;
}

// A server whose handler looks at the body only.
std::unique_ptr<Server> MustCreate(std::function<HttpReply(const std::string&)> handler, Limits limits = {}) {
  return MustCreateWithPeer([handler = std::move(handler)](const std::string& body, const Peer&, const CancelToken&) { return handler(body); },
                            limits);
}

// The body is sent back as it came, without JSON quoting, so tests can compare it byte for byte.
HttpReply Echo(const std::string& body) { return {.status = 200, .body = "echo:" + body}; }

// A server that echoes each body, except that the body "slow" opens `entered` and waits in the
// handler until `release` opens. Going out of scope opens `release` before the server goes, so a
// failed assertion cannot leave a handler blocked.
struct SlowEchoServer {
  explicit SlowEchoServer(Limits limits = {})
      : server(MustCreate(
            [this](const std::string& body) {
              if (body == "slow") {
                entered.Open();
                release.Wait();
              }
              return Echo(body);
            },
            limits)) {}
  ~SlowEchoServer() {
    release.Open();
    server.reset();
  }
  Gate entered, release;
  std::unique_ptr<Server> server;
};

// A client end of a socketpair whose other end the server serves.
std::unique_ptr<RawHttp> Connect(Server& server) {
  // fds[0] goes to the server and fds[1] to the RawHttp, whose destructor closes it. Dropping the
  // returned client is therefore how a test hangs up.
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  auto served = server.ServeConnection(fds[0]);
  EXPECT_TRUE(served.has_value()) << served.error().message;
  return std::make_unique<RawHttp>(fds[1]);
}

// Takes the first error's message from a reply, or "" when the body is not JSON of the expected
// shape. Parsing with exceptions off gives a discarded value for bad input, which fails the
// is_object check, and a missing "errors" reads as null, which fails is_array.
std::string ErrorMessage(const std::string& body) {
  auto json = nlohmann::json::parse(body, nullptr, false);
  if (!json.is_object() || !json["errors"].is_array() || json["errors"].empty()) return "";
  return json["errors"][0].value("message", "");
}

// Sends body as a query on client and checks that its echo comes back.
void ExpectEchoed(RawHttp& client, const std::string& body) {
  ASSERT_TRUE(client.Send(RawHttp::Post(body)));
  auto response = client.Read();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "echo:" + body);
}

// Waits (without a deadline of its own: ctest's timeout bounds it) until path no longer exists.
void WaitUntilGone(const std::string& path) {
  // lstat looks at the path itself and follows no link. Any failure of it ends the wait, not only
  // a missing file.
  struct stat st;
  while (lstat(path.c_str(), &st) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

TEST(Server, KeepAliveAndPipelinedRequestsOnOneConnection) {
  auto server = MustCreate([](const std::string& body) -> HttpReply {
    if (body == "fail") return {.status = 500, .body = "{\"errors\":[{\"message\":\"no\"}]}"};
    return Echo(body);
  });
  ASSERT_TRUE(server);
  auto client = Connect(*server);

  // One round trip at a time: the second request is sent only after the first reply, so it shows
  // the connection being reused.
  for (std::string body : {"first", "second"}) {
    ASSERT_TRUE(client->Send(RawHttp::Post(body)));
    auto response = client->Read();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "echo:" + body);
    EXPECT_EQ(response->headers["content-type"], "application/json");
  }
  // Three requests in one write come back in order; a handler's own status passes through and
  // does not end the connection.
  ASSERT_TRUE(client->Send(RawHttp::Post("a") + RawHttp::Post("fail") + RawHttp::Post("c")));
  // RawHttp takes exactly Content-Length bytes for each body and keeps the rest buffered, so three
  // reads separate the replies even if they arrive in one piece.
  auto a = client->Read();
  auto fail = client->Read();
  auto c = client->Read();
  ASSERT_TRUE(a && fail && c);
  EXPECT_EQ(a->body, "echo:a");
  EXPECT_EQ(fail->status, 500);
  EXPECT_EQ(fail->body, "{\"errors\":[{\"message\":\"no\"}]}");
  EXPECT_EQ(c->body, "echo:c");
}

TEST(Server, SlowRequestDoesNotHoldUpOtherConnections) {
  SlowEchoServer s;
  ASSERT_TRUE(s.server);
  auto slow = Connect(*s.server);
  ASSERT_TRUE(slow->Send(RawHttp::Post("slow")));
  s.entered.Wait();

  std::vector<std::unique_ptr<RawHttp>> others;
  for (int i = 0; i < 8; ++i) others.push_back(Connect(*s.server));
  for (size_t i = 0; i < others.size(); ++i) {
    ASSERT_TRUE(others[i]->Send(RawHttp::Post("fast" + std::to_string(i))));
  }
  for (size_t i = 0; i < others.size(); ++i) {
    auto response = others[i]->Read();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, "echo:fast" + std::to_string(i));
  }
  s.release.Open();
  auto response = slow->Read();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "echo:slow");
}

TEST(Server, OtherPathsAndMethodsGetJsonErrors) {
  std::atomic<int> calls = 0;
  auto server = MustCreate([&](const std::string& body) {
    ++calls;
    return Echo(body);
  });
  ASSERT_TRUE(server);
  struct Case {
    const char* method;
    const char* path;
    int status;
  };
  const Case cases[] = {
      {"GET", "/query", 405},    {"PUT", "/query", 405}, {"DELETE", "/query", 405},
      {"HEAD", "/query", 405},   {"POST", "/", 404},     {"POST", "/query/x", 404},
      {"GET", "/health", 404},   {"POST", "/QUERY", 404},
  };
  auto client = Connect(*server);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    ASSERT_TRUE(client->Send(std::string(c.method) + " " + c.path +
                             " HTTP/1.1\r\nHost: engine\r\n\r\n"));
    auto response = client->Read(std::string(c.method) == "HEAD");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status);
    if (c.status == 405) {
      EXPECT_EQ(response->headers["allow"], "POST");
    }
    if (std::string(c.method) != "HEAD") {
      EXPECT_NE(ErrorMessage(response->body), "");
    }
  }
  // The connection is still good for a real query afterwards.
  ExpectEchoed(*client, "ok");
  EXPECT_EQ(calls, 1);
}

// Builds a POST with one HTTP chunk per string. Each line in extra_headers must bring its own
// CRLF, and no string may be empty, because a chunk of size zero ends the body.
std::string Chunked(const std::vector<std::string>& chunks, const std::string& extra_headers = "") {
  std::string request =
      "POST /query HTTP/1.1\r\nHost: engine\r\nTransfer-Encoding: chunked\r\n" + extra_headers + "\r\n";
  for (const std::string& chunk : chunks) {
    // Chunk sizes are written in hexadecimal: a chunk of 40 bytes is announced as 28.
    request += fmt::format("{:x}\r\n", chunk.size()) + chunk + "\r\n";
  }
  return request + "0\r\n\r\n";
}

TEST(Server, BoundsRequestBodies) {
  std::atomic<int> calls = 0;
  auto server = MustCreate(
      [&](const std::string& body) {
        ++calls;
        return Echo(std::to_string(body.size()));
      },
      Limits{.max_request_bytes = 64});
  ASSERT_TRUE(server);
  const std::string at_limit(64, 'x');
  const std::string over_limit(65, 'x');
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  // A chunked request announces no total, so the server has to add up what arrives: 40 + 24 = 64
  // passes, 64 + 1 = 65 does not. The last case declares 1000000 bytes but sends none, so its
  // refusal must come from the headers alone.
  const Case cases[] = {
      {"length at the limit", RawHttp::Post(at_limit), 200},
      {"length over the limit", RawHttp::Post(over_limit), 413},
      {"chunked at the limit", Chunked({at_limit.substr(0, 40), at_limit.substr(40)}), 200},
      {"chunked over the limit", Chunked({at_limit, "x"}), 413},
      {"over the limit, expecting 100-continue",
       "POST /query HTTP/1.1\r\nHost: e\r\nExpect: 100-continue\r\nContent-Length: 1000000\r\n\r\n", 413},
  };
  int expected_calls = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Connect(*server);  // a 413 may close its connection
    ASSERT_TRUE(client->Send(c.request));
    // For the request expecting 100-continue this must already be the 413: Read would return an
    // interim 100 as a response of its own and fail the status check.
    auto response = client->Read();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status);
    if (c.status == 200) {
      ++expected_calls;
      EXPECT_EQ(response->body, "echo:64");
    } else {
      EXPECT_NE(ErrorMessage(response->body).find("limit"), std::string::npos) << response->body;
    }
  }
  // Equal counts show that the refused bodies never got as far as the handler.
  EXPECT_EQ(calls, expected_calls);
}

// A client that leaves before its answer, or streams a refused body without end, costs the server
// nothing lasting: the server lives on and Shutdown does not wait for those requests.
TEST(Server, ClientsThatLeaveOrNeverStopAreLetGo) {
  SlowEchoServer s(Limits{.max_request_bytes = 16});
  ASSERT_TRUE(s.server);
  {
    auto gone = Connect(*s.server);
    ASSERT_TRUE(gone->Send(RawHttp::Post("slow")));
    s.entered.Wait();
  }  // closed while its handler runs
  s.release.Open();

  auto endless = Connect(*s.server);
  ASSERT_TRUE(endless->Send(
      "POST /query HTTP/1.1\r\nHost: e\r\nTransfer-Encoding: chunked\r\n\r\n"));
  const std::string chunk = fmt::format("{:x}\r\n{}\r\n", 1 << 20, std::string(1 << 20, 'x'));
  bool cut_off = false;
  for (int i = 0; i < 200 && !cut_off; ++i) cut_off = !endless->Send(chunk);
  EXPECT_TRUE(cut_off) << "the server kept reading an endless body";

  ExpectEchoed(*Connect(*s.server), "ok");
  s.server->Shutdown();  // returns: nothing is left in flight
}

TEST(Server, ChunkedBodyAndExpectContinue) {
  auto server = MustCreate(Echo);
  ASSERT_TRUE(server);
  auto client = Connect(*server);

  // The JSON is split in the middle of its structure, so the handler sees the expected text only
  // if the chunks are joined in order with their framing removed.
  ASSERT_TRUE(client->Send(Chunked({"{\"query\":", "\"query{a}\"", "}"})));
  auto response = client->Read();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "echo:{\"query\":\"query{a}\"}");

  // The client waits for "100 Continue" before sending the body.
  ASSERT_TRUE(client->Send(
      "POST /query HTTP/1.1\r\nHost: e\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  // Read returns as soon as it has the headers of a 100, which has no body. The final reply needs
  // a second Read, after the body has been sent.
  auto interim = client->Read();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(client->Send("hello"));
  response = client->Read();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "echo:hello");
}

// Write callback for libcurl, which may deliver a body in several pieces, so each is appended.
// Returning anything but the number of bytes received would make libcurl abort the transfer.
size_t Collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// POSTs body to /query over the Unix socket at path with libcurl; returns the status (0: failed).
long CurlPost(const std::string& path, const std::string& body, std::string* reply) {
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_UNIX_SOCKET_PATH, path.c_str());
  // The host name is not looked up: the connection goes to the Unix socket set above, and only the
  // path and the Host header come from this URL.
  curl_easy_setopt(curl, CURLOPT_URL, "http://engine/query");
  // Setting the fields also makes the request a POST. libcurl keeps the pointer without copying,
  // so body has to live until the transfer is over, and it measures the text up to the first null
  // byte.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, reply);
  long status = 0;
  // status keeps its 0 when the transfer itself fails. An HTTP error such as 503 still counts as a
  // completed transfer and is returned as the status.
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  return status;
}

TEST(ServerUnix, ListensWithMode0600AndRemovesTheSocketOnShutdown) {
  TempDir dir;
  const std::string path = dir.Path("engine.sock");
  auto server = MustCreate(Echo);
  ASSERT_TRUE(server);
  mode_t umask_before = umask(0);  // the server must not rely on the umask
  auto listening = server->ListenUnix(path);
  // The umask belongs to the whole process, so it is restored before the assertion that could
  // leave the test.
  umask(umask_before);
  ASSERT_TRUE(listening) << listening.error().message;

  struct stat st;
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The mask drops the file type and keeps the permission bits along with setuid, setgid and
  // sticky, so none of those may be set either.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Nothing but the socket is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path("")),
                          std::filesystem::directory_iterator()),
            1);

  std::string reply;
  EXPECT_EQ(CurlPost(path, "{}", &reply), 200);
  EXPECT_EQ(reply, "echo:{}");

  server->Shutdown();
  EXPECT_NE(lstat(path.c_str(), &st), 0);
}

// Leaves a socket file at path that nobody listens on, as a killed server would.
void MakeStaleSocket(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  // A failed ASSERT in a helper leaves only the helper. The calling test goes on and would fail at
  // a later check.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  // Closing a bound socket does not remove its file. The path stays, and connecting to it is
  // refused.
  close(fd);
}

TEST(ServerUnix, ReplacesStaleSocketButNotLiveOneOrOtherFiles) {
  TempDir dir;
  auto first = MustCreate(Echo);
  // Answers differently from the first server, so a reply tells which of the two holds the path.
  auto second = MustCreate([](const std::string&) { return HttpReply{.status = 200, .body = "second"}; });
  ASSERT_TRUE(first && second);

  const std::string stale = dir.Path("stale.sock");
  MakeStaleSocket(stale);
  auto replaced = first->ListenUnix(stale);
  ASSERT_TRUE(replaced) << replaced.error().message;
  std::string reply;
  EXPECT_EQ(CurlPost(stale, "x", &reply), 200);
  EXPECT_EQ(reply, "echo:x");

  // A live socket stays with its server.
  auto live = second->ListenUnix(stale);
  ASSERT_FALSE(live);
  EXPECT_NE(live.error().message.find(stale), std::string::npos) << live.error().message;
  // CurlPost appends to reply, so the earlier answer has to be cleared first.
  reply.clear();
  EXPECT_EQ(CurlPost(stale, "y", &reply), 200);
  EXPECT_EQ(reply, "echo:y");

  const std::string file = dir.Path("notes.txt");
  // The temporary stream is closed at the end of this statement, so the text is on disk before
  // ListenUnix looks at the file.
  std::ofstream(file) << "keep me";
  auto regular = second->ListenUnix(file);
  ASSERT_FALSE(regular);
  EXPECT_NE(regular.error().message.find("not a socket"), std::string::npos);
  std::ifstream in(file);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "keep me");

  // A name of 200 characters cannot fit in sun_path, which holds 108 bytes on Linux, so the path
  // must be reported as too long and not cut short.
  auto too_long = second->ListenUnix(dir.Path(std::string(200, 'a')));
  ASSERT_FALSE(too_long);
  EXPECT_NE(too_long.error().message.find("bytes long"), std::string::npos);
}

TEST(Server, ShutdownAnswersRequestsInFlightAndRefusesNewOnes) {
  TempDir dir;
  const std::string path = dir.Path("engine.sock");
  SlowEchoServer s;
  ASSERT_TRUE(s.server);
  ASSERT_TRUE(s.server->ListenUnix(path));

  RawHttp idle(RawHttp::DialUnix(path));
  ExpectEchoed(idle, "warm");
  RawHttp slow(RawHttp::DialUnix(path));
  ASSERT_TRUE(slow.Send(RawHttp::Post("slow")));
  s.entered.Wait();

  std::atomic<bool> shut = false;
  std::thread stopper([&] {
    s.server->Shutdown();
    shut = true;
  });
  WaitUntilGone(path);  // no longer accepting
  EXPECT_EQ(RawHttp::DialUnix(path), -1);

  // A new request on an open connection is refused while the slow one is still being answered.
  ASSERT_TRUE(idle.Send(RawHttp::Post("late")));
  auto refused = idle.Read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_NE(ErrorMessage(refused->body), "");
  EXPECT_TRUE(idle.AtEof());
  EXPECT_FALSE(shut);

  s.release.Open();
  auto answered = slow.Read();
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, 200);
  EXPECT_EQ(answered->body, "echo:slow");
  stopper.join();
  EXPECT_TRUE(shut);

  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  EXPECT_FALSE(s.server->ServeConnection(fds[0]));
  close(fds[1]);
}

// Connections that send nothing, or stall halfway through a request, are closed after the idle
// time-out; a request the handler works on for longer than that is still answered in full.
TEST(ServerLimits, IdleAndStalledConnectionsAreClosedButWorkIsNot) {
  // The slow handler works for 2.5 seconds, well past the 1-second time-out, so its reply arrives
  // only if that time-out does not count handler time.
  auto server = MustCreate(
      [](const std::string& body) {
        if (body == "slow") std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        return Echo(body);
      },
      Limits{.idle_timeout_seconds = 1});
  ASSERT_TRUE(server);
  struct Case {
    const char* name;
    std::string sent;
  };
  // Each case stops at a different stage of a request. The partial body declares 10 bytes and
  // sends 3, so the server is left waiting for 7 more.
  const Case cases[] = {
      {"nothing sent", ""},
      {"half a request line", "POST /query HT"},
      {"headers without their end", "POST /query HTTP/1.1\r\nHost: e\r\n"},
      {"part of the body", "POST /query HTTP/1.1\r\nHost: e\r\nContent-Length: 10\r\n\r\nabc"},
      {"idle after a reply", RawHttp::Post("done")},
  };
  // All the clients are connected before any is waited on, so their time-outs run side by side and
  // not one after another.
  std::vector<std::unique_ptr<RawHttp>> clients;
  for (const Case& c : cases) {
    clients.push_back(Connect(*server));
    ASSERT_TRUE(c.sent.empty() || clients.back()->Send(c.sent)) << c.name;
  }
  auto slow = Connect(*server);
  ASSERT_TRUE(slow->Send(RawHttp::Post("slow")));
  for (size_t i = 0; i < clients.size(); ++i) {
    // The 10 seconds are a generous bound over the 1-second time-out. ClosedWithin drops what
    // arrives first, such as the reply to "done".
    EXPECT_TRUE(clients[i]->ClosedWithin(10)) << cases[i].name;
  }
  auto answer = slow->Read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "echo:slow");
  server->Shutdown();  // returns: the stalled request no longer counts as in flight
}

TEST(ServerLimits, ConnectionsPastTheLimitAreRefusedCleanly) {
  auto server = MustCreate(Echo, Limits{.max_connections = 3});
  ASSERT_TRUE(server);
  std::vector<std::unique_ptr<RawHttp>> open;
  for (int i = 0; i < 3; ++i) open.push_back(Connect(*server));

  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  EXPECT_FALSE(server->ServeConnection(fds[0]));
  RawHttp extra(fds[1]);
  auto refused = extra.Read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_NE(ErrorMessage(refused->body).find("3 connections"), std::string::npos) << refused->body;
  EXPECT_TRUE(extra.AtEof());

  // The connections within the limit are served, and a closed one makes room.
  for (auto& client : open) ExpectEchoed(*client, "in");
  open.pop_back();
  std::unique_ptr<RawHttp> next;
  for (int i = 0; i < 200 && !next; ++i) {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    if (server->ServeConnection(fds[0])) {
      next = std::make_unique<RawHttp>(fds[1]);
    } else {
      close(fds[1]);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ASSERT_TRUE(next) << "a closed connection never made room";
  ExpectEchoed(*next, "next");
}

// Bodies being received on all connections share one budget: past it a request is refused with
// 503 instead of held, and what a finished request held is given back.
TEST(ServerLimits, BodiesBeingReceivedShareOneBudget) {
  auto server = MustCreate([](const std::string& body) { return Echo(std::to_string(body.size())); },
                           Limits{.max_request_bytes = 1000, .max_buffered_bytes = 2500});
  ASSERT_TRUE(server);
  // Declares 1000 bytes, of which the first 900 follow at once. Both requests stay unfinished
  // until the test sends the rest.
  const std::string head = "POST /query HTTP/1.1\r\nHost: e\r\nContent-Length: 1000\r\n\r\n";
  auto a = Connect(*server);
  auto b = Connect(*server);
  ASSERT_TRUE(a->Send(head + std::string(900, 'a')));
  ASSERT_TRUE(b->Send(head + std::string(900, 'b')));

  // The library may keep what came with the headers in its own buffer until more arrives, so a and
  // b send on, a byte at a time, until the server holds both partial bodies.
  size_t rest = 100;
  // The goal is 2 x 900 = 1800 bytes held. The loop gives the server up to 1000 waits of 10 ms,
  // about 10 seconds, to get there.
  for (int i = 0; i < 1000 && server->BufferedBytes() < 1800; ++i) {
    // The last byte is held back so that neither body can complete here, which would release its
    // share of the budget. One counter serves both clients because they send in step.
    if (rest > 1) {
      ASSERT_TRUE(a->Send("a"));
      ASSERT_TRUE(b->Send("b"));
      rest--;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // At least 1800 bytes are held now, and 1800 + 800 = 2600 is over the budget of 2500.
  ASSERT_GE(server->BufferedBytes(), 1800u);
  // Then another 800 bytes do not fit.
  auto c_over = Connect(*server);
  ASSERT_TRUE(c_over->Send(RawHttp::Post(std::string(800, 'c'))));
  auto over = c_over->Read();
  ASSERT_TRUE(over);
  // The body of 800 is within the 1000 allowed for one request, so it is the shared budget that
  // refuses it, with 503 and not 413.
  EXPECT_EQ(over->status, 503);
  EXPECT_NE(ErrorMessage(over->body).find("2500 bytes"), std::string::npos) << over->body;

  // Completing a gives back its share. At most 999 bytes of b remain, and 999 + 800 = 1799 fits in
  // 2500.
  ASSERT_TRUE(a->Send(std::string(rest, 'a')));
  auto done = a->Read();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->body, "echo:1000");
  auto c = Connect(*server);
  ASSERT_TRUE(c->Send(RawHttp::Post(std::string(800, 'c'))));
  auto fits = c->Read();
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->status, 200);
  EXPECT_EQ(fits->body, "echo:800");
  // The partial body of b outlived both the refusal and the other requests, and completes to its
  // full 1000 bytes.
  ASSERT_TRUE(b->Send(std::string(rest, 'b')));
  done = b->Read();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->body, "echo:1000");
}

// A body that arrives in pieces holds no more of the budget than the request limit, however its
// buffer grows.
TEST(ServerLimits, ABodyInPiecesHoldsNoMoreThanTheRequestLimit) {
  auto server = MustCreate([](const std::string& body) { return Echo(std::to_string(body.size())); },
                           Limits{.max_request_bytes = 1000, .max_buffered_bytes = 2500});
  ASSERT_TRUE(server);
  auto a = Connect(*server);
  ASSERT_TRUE(a->Send("POST /query HTTP/1.1\r\nHost: e\r\nContent-Length: 1000\r\n\r\n" + std::string(900, 'a')));
  size_t sent = 900;
  for (int i = 0; i < 1000 && sent < 999; ++i) {
    ASSERT_TRUE(a->Send("a"));
    sent++;
    ASSERT_LE(server->BufferedBytes(), 1000u);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(a->Send("a"));
  auto done = a->Read();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->body, "echo:1000");
  EXPECT_EQ(server->BufferedBytes(), 0u);
}

// A listening socket handed over stays the caller's until the server takes it: not when it is no
// listener, nor when the server is shutting down.
TEST(ServerUnix, AHandedOverListenerIsTheCallersUntilTheServerTakesIt) {
  TempDir dir;
  const std::string path = dir.Path("handed.sock");
  int listening = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listening, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(bind(listening, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(listen(listening, 8), 0);
  auto is_open = [](int fd) { return fcntl(fd, F_GETFD) != -1; };

  auto stopped = MustCreate(Echo);
  ASSERT_TRUE(stopped);
  int not_a_socket = open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_FALSE(stopped->ServeListener(not_a_socket));
  EXPECT_TRUE(is_open(not_a_socket));
  close(not_a_socket);
  stopped->Shutdown();
  EXPECT_FALSE(stopped->ServeListener(listening));
  ASSERT_TRUE(is_open(listening)) << "a server that refused the listener closed it";

  auto server = MustCreate(Echo);
  ASSERT_TRUE(server);
  auto serving = server->ServeListener(listening);
  ASSERT_TRUE(serving) << serving.error().message;
  std::string reply;
  EXPECT_EQ(CurlPost(path, "{}", &reply), 200);
  EXPECT_EQ(reply, "echo:{}");
}

}  // namespace
}  // namespace korvane::server

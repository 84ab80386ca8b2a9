// What the server learns of a client on its Unix socket: the folder the client runs in, or why it
// cannot tell, for clients in other folders and namespaces, gone folders and other users.
#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/server/server.h"
#include "tests/engine/server/raw_http.h"
#include "tests/support/support.h"

namespace korvane::server {
namespace {

using TempDir = ::korvane::testsupport::TempDir;

// A server on a Unix socket whose every reply tells what it knows of the client.
class PeerServer {
 public:
  explicit PeerServer(const std::string& socket) : socket_(socket) {
    auto server = Server::Create([](const std::string&, const Peer& peer, const CancelToken&) {
      nlohmann::json body = {{"accepted", peer.accepted}};
      if (peer.workdir) {
        body["workdir"] = peer.workdir->path;
      } else {
        body["error"] = peer.workdir.error().message;
      }
      return HttpReply{.status = 200, .body = body.dump()};
    });
    EXPECT_TRUE(server) << server.error().message;
    if (!server) return;
    server_ = std::move(*server);
    auto listening = server_->ListenUnix(socket);
    EXPECT_TRUE(listening) << listening.error().message;
  }
  Server& server() { return *server_; }

 private:
  std::string socket_;
  std::unique_ptr<Server> server_;
};

// What a client process does before it connects.
enum class Before { kNothing, kChdir, kUnshareMounts, kRemoveItsFolder, kMoveItsFolder, kBecomeRoot };

// Forks a client that prepares as told, connects to socket_path, asks once and hands the reply's body
// back. The child makes only system calls: the test process has threads.
nlohmann::json AskAsChild(const std::string& socket_path, Before before, const std::string& dir = "") {
  const std::string request = korvane::testing::RawHttp::Post("{}");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  socket_path.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return nullptr;
  pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    bool ready = true;
    if (before == Before::kChdir || before == Before::kRemoveItsFolder) ready = chdir(dir.c_str()) == 0;
    if (before == Before::kRemoveItsFolder) ready = ready && rmdir(dir.c_str()) == 0;
    if (before == Before::kMoveItsFolder) ready = chdir(dir.c_str()) == 0 && rename(dir.c_str(), (dir + ".moved").c_str()) == 0;
    if (before == Before::kUnshareMounts) ready = unshare(CLONE_NEWNS) == 0;
    if (before == Before::kBecomeRoot) ready = seteuid(0) == 0;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (!ready || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) _exit(1);
    if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) _exit(2);
    char buf[4096];
    ssize_t n;
    // The reply is small and the server keeps the connection open: one read holds it.
    while ((n = read(fd, buf, sizeof(buf))) < 0 && errno == EINTR) {
    }
    if (n > 0 && write(out[1], buf, static_cast<size_t>(n)) != n) _exit(3);
    _exit(0);
  }
  close(out[1]);
  std::string reply;
  char buf[4096];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof(buf))) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) reply.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "client status " << status;
  size_t body = reply.find("\r\n\r\n");
  if (body == std::string::npos) return nullptr;
  return nlohmann::json::parse(reply.substr(body + 4), nullptr, false);
}

std::string Real(const std::string& path) {
  std::error_code ec;
  return std::filesystem::canonical(path, ec).string();
}

TEST(ServerPeer, AClientsFolderOrWhyItCannotBeRead) {
  if (geteuid() != 0) GTEST_SKIP() << "a new mount namespace needs root";
  TempDir dir;
  const std::string socket = dir.Path("engine.sock");
  PeerServer server(socket);
  const std::string a = dir.Sub("a"), b = dir.Sub("b b"), gone = dir.Sub("gone");
  dir.Sub("moving");
  std::filesystem::create_directory_symlink(b, dir.Path("link"));
  struct Case {
    const char* name;
    Before before;
    std::string dir;
    std::string workdir;  // expected; empty: an error holding `error`
    const char* error;
  };
  const Case cases[] = {
      {"own folder", Before::kNothing, "", Real("."), nullptr},
      {"another folder", Before::kChdir, a, Real(a), nullptr},
      {"reached through a link: the folder itself", Before::kChdir, dir.Path("link"), Real(b), nullptr},
      {"another mount namespace", Before::kUnshareMounts, "", "", "is in another mount namespace"},
      {"its folder removed", Before::kRemoveItsFolder, gone, "", "has been removed"},
      {"its folder moved: still its folder, by its new name", Before::kMoveItsFolder, dir.Path("moving"), dir.Path("moving.moved"), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json reply = AskAsChild(socket, c.before, c.dir);
    ASSERT_TRUE(reply.is_object()) << reply;
    EXPECT_EQ(reply["accepted"], true);
    if (c.error == nullptr) {
      EXPECT_EQ(reply["workdir"], c.workdir) << reply;
    } else {
      ASSERT_TRUE(reply["error"].is_string()) << reply;
      std::string error = reply["error"];
      EXPECT_EQ(error.find("cannot read the client's working directory: "), 0u) << error;
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
  }
}

// A server that is not root serves no other user: here a root client of one running as nobody.
TEST(ServerPeer, ANonRootServerReadsNoOtherUsersFolder) {
  if (geteuid() != 0) GTEST_SKIP() << "switching users needs root";
  TempDir dir;
  const std::string socket = dir.Path("engine.sock");
  PeerServer server(socket);
  constexpr uid_t kNobody = 65534;
  ASSERT_EQ(seteuid(kNobody), 0);
  nlohmann::json reply = AskAsChild(socket, Before::kBecomeRoot);
  ASSERT_EQ(seteuid(0), 0);
  ASSERT_TRUE(reply.is_object()) << reply;
  ASSERT_TRUE(reply["error"].is_string()) << reply;
  std::string error = reply["error"];
  EXPECT_NE(error.find("runs as uid 0, and an engine that is not root (this one runs as uid 65534) "
                       "reads no other user's folder"),
            std::string::npos)
      << error;
}

TEST(ServerPeer, AConnectionHandedOverHasNoKnownClient) {
  TempDir dir;
  PeerServer server(dir.Path("engine.sock"));
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  ASSERT_TRUE(server.server().ServeConnection(fds[0]));
  korvane::testing::RawHttp client(fds[1]);
  ASSERT_TRUE(client.Send(korvane::testing::RawHttp::Post("{}")));
  auto response = client.Read();
  ASSERT_TRUE(response);
  auto reply = nlohmann::json::parse(response->body, nullptr, false);
  EXPECT_EQ(reply["accepted"], false) << response->body;
}

}  // namespace
}  // namespace korvane::server

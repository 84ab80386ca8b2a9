#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "engine/buildkit/transport.h"
#include "tests/support/support.h"

namespace korvane::buildkit {
namespace {

// The session's pump and the upgrade requests write to sockets whose peer may be gone (a daemon
// that closed, a session ended at once): that is an error, and the process lives on.
TEST(SendAll, APeerThatIsGoneIsAnErrorNotSigpipe) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  ASSERT_TRUE(SendAll(pair[0], "before"));
  close(pair[1]);
  EXPECT_FALSE(SendAll(pair[0], std::string(1 << 20, 'x')));
  EXPECT_EQ(errno, EPIPE);
  close(pair[0]);
}

size_t OpenDescriptors() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                           std::filesystem::directory_iterator()));
}

// An upgrade that fails at any point leaves no descriptor behind; one that succeeds hands over
// the connected socket, closed when its owner lets go of it.
TEST(HijackDocker, EveryFailureClosesTheSocketAndSuccessHandsItOver) {
  struct Case {
    const char* name;
    const char* reply;  // nullptr: the engine hangs up without a reply
    bool upgraded;
  };
  const Case cases[] = {
      {"refused", "HTTP/1.1 400 Bad Request\r\nContent-Length: 15\r\n\r\n{\"message\":\"no\"}", false},
      {"hung up", nullptr, false},
      {"upgraded", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n\r\n", true},
  };
  testsupport::TempDir dir;
  const std::string path = dir.Path("docker.sock");
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 4), 0);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::thread engine([&] {
      int conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) return;
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = read(conn, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      if (c.reply != nullptr) {
        EXPECT_TRUE(SendAll(conn, c.reply));
      }
      close(conn);
    });
    const size_t before = OpenDescriptors();
    {
      Result<UniqueFd> fd = HijackDocker("unix://" + path, "/grpc", {});
      engine.join();
      EXPECT_EQ(fd.has_value(), c.upgraded) << (fd ? "" : fd.error().message);
      EXPECT_EQ(OpenDescriptors(), before + (c.upgraded ? 1 : 0));
    }
    EXPECT_EQ(OpenDescriptors(), before);
  }
  close(listener);
  const size_t before = OpenDescriptors();
  EXPECT_FALSE(HijackDocker("unix://" + path, "/grpc", {}));  // nobody listens any more
  EXPECT_EQ(OpenDescriptors(), before);
}

}  // namespace
}  // namespace korvane::buildkit

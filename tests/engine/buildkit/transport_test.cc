#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "engine/buildkit/transport.h"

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

}  // namespace
}  // namespace korvane::buildkit

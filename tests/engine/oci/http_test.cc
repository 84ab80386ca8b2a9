// Which failures of an exchange are worth another attempt: those of the connection, not of the
// request itself.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "engine/oci/http.h"

namespace korvane::oci {
namespace {

// A loopback port that nothing listens on: bound, then closed again.
int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return -1;
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

TEST(HttpClient, FailuresSayWhetherTryingAgainCanHelp) {
  int port = ClosedPort();
  ASSERT_GT(port, 0);
  HttpClient http;

  HttpRequest refused;
  refused.url = "http://127.0.0.1:" + std::to_string(port) + "/v2/";
  auto got = http.Perform(refused);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, ErrorKind::kUnavailable) << got.error().message;

  HttpRequest no_body = refused;
  no_body.method = "PUT";
  no_body.body_file = "/nonexistent/korvane-layer";
  got = http.Perform(no_body);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, ErrorKind::kUnknown) << got.error().message;
  EXPECT_NE(got.error().message.find("/nonexistent/korvane-layer"), std::string::npos) << got.error().message;
}

}  // namespace
}  // namespace korvane::oci

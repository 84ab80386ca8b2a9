// The client against the real Docker Engine that scripts/test.sh starts (KORVANE_TEST_DOCKER_HOST).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "engine/buildkit/buildkit.h"
#include "tests/support/support.h"

namespace korvane::buildkit {
namespace {

std::string DockerHost() {
  const char* host = std::getenv("KORVANE_TEST_DOCKER_HOST");
  // A std::string must not be made from a null pointer, so an unset variable becomes an empty
  // string, which REQUIRE_DOCKER takes as a reason to skip.
  return host ? host : "";
}

// A macro because GTEST_SKIP returns from the function it stands in. Inside a helper function it
// would leave only the helper, and the test would go on.
#define REQUIRE_DOCKER()                                                                   \
  if (DockerHost().empty()) GTEST_SKIP() << "KORVANE_TEST_DOCKER_HOST is not set (scripts/test.sh starts a " \
                                            "private dockerd and sets it)"

// Connects without TLS files. Uses EXPECT and a null return because gtest's ASSERT macros cannot
// be used in a function that returns a value, so callers have to check for null before they use
// the client.
std::unique_ptr<Client> ConnectDocker() {
  Result<Address> address = ParseAddress("docker://", DockerHost());
  EXPECT_TRUE(address.has_value()) << address.error().message;
  if (!address) return nullptr;
  Result<std::unique_ptr<Client>> client = Client::Connect(*address, {});
  EXPECT_TRUE(client.has_value()) << client.error().message;
  return client ? std::move(*client) : nullptr;
}

TEST(BuildkitClient, ListsTheDockerEnginesWorker) {
  REQUIRE_DOCKER();
  std::unique_ptr<Client> client = ConnectDocker();
  ASSERT_NE(client, nullptr);
  Result<std::vector<Worker>> workers = client->ListWorkers();
  ASSERT_TRUE(workers.has_value()) << workers.error().message;
  ASSERT_FALSE(workers->empty());
  EXPECT_FALSE(workers->front().id.empty());
  // The platforms may come in any order and number; one equal to linux/amd64 is enough.
  bool amd64 = false;
  for (const std::string& p : workers->front().platforms) amd64 |= p == "linux/amd64";
  EXPECT_TRUE(amd64);
}

TEST(BuildkitClient, ADaemonThatIsNotThereIsAClearError) {
  testsupport::TempDir dir;
  // The directory is new and nothing creates this file in it, so connecting fails with "No such
  // file or directory".
  const std::string missing = dir / "missing.sock";
  struct Case {
    std::string buildkit_host, docker_host, message_start;
  };
  // Both routes are tried over both transports. The tcp cases compare only up to the scheme,
  // because the address that ClosedLoopbackAddress returns is not kept for the comparison.
  const Case cases[] = {
      {"docker://", "unix://" + missing, "cannot reach BuildKit at docker://unix://" + missing + ": connect to " +
                                             missing + ": No such file or directory"},
      {"docker://", "tcp://" + testsupport::ClosedLoopbackAddress(), "cannot reach BuildKit at docker://tcp://"},
      {"unix://" + missing, "", "cannot reach BuildKit at unix://" + missing + ": "},
      {"tcp://" + testsupport::ClosedLoopbackAddress(), "", "cannot reach BuildKit at tcp://"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.buildkit_host + " " + c.docker_host);
    Result<Address> address = ParseAddress(c.buildkit_host, c.docker_host);
    ASSERT_TRUE(address.has_value());
    // Parsing succeeds for these addresses; it is Connect that has to report the unreachable
    // daemon, not a later call on the client.
    Result<std::unique_ptr<Client>> client = Client::Connect(*address, {});
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error().kind, ErrorKind::kUnavailable);
    EXPECT_TRUE(client.error().message.starts_with(c.message_start)) << client.error().message;
  }
}

TEST(BuildkitClient, TlsFilesThatCannotBeUsedAreNamed) {
  testsupport::TempDir dir;
  // This file can be read but holds no certificate. In the last case the missing certificate file
  // must still be the one that is named.
  std::ofstream(dir / "ca.pem") << "not a certificate";
  // Nothing listens at this address. Expecting kInvalidArgument below, not kUnavailable, shows
  // that the TLS files are reported rather than the failed connection.
  const std::string tcp = "tcp://" + testsupport::ClosedLoopbackAddress();
  struct Case {
    TlsFiles tls;
    std::string why;
  };
  // A certificate without a key, a key without a certificate, an unreadable CA, and an unreadable
  // certificate. In the last case key.pem does not exist either, so the certificate must be
  // reported before the key.
  const Case cases[] = {
      {{"", dir / "cert.pem", ""}, "BUILDKIT_TLS_CERT and BUILDKIT_TLS_KEY must be set together"},
      {{"", "", dir / "key.pem"}, "BUILDKIT_TLS_CERT and BUILDKIT_TLS_KEY must be set together"},
      {{dir / "missing-ca.pem", "", ""}, "cannot read BUILDKIT_TLS_CA file " + dir / "missing-ca.pem"},
      {{dir / "ca.pem", dir / "missing-cert.pem", dir / "key.pem"},
       "cannot read BUILDKIT_TLS_CERT file " + dir / "missing-cert.pem"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Result<Address> address = ParseAddress(tcp, "");
    ASSERT_TRUE(address.has_value());
    Result<std::unique_ptr<Client>> client = Client::Connect(*address, c.tls);
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error().kind, ErrorKind::kInvalidArgument);
    EXPECT_EQ(client.error().message, "BuildKit at " + tcp + ": " + c.why);
  }
}

TEST(BuildkitClient, SomethingElseOnTheSocketIsAClearError) {
  // A registry answers HTTP, but not the upgrade to BuildKit's API.
  const char* registry = std::getenv("KORVANE_TEST_REGISTRY");
  if (registry == nullptr) GTEST_SKIP() << "KORVANE_TEST_REGISTRY is not set (scripts/test.sh sets it)";
  // The registry stands in the place of the Docker Engine, so the connection itself succeeds and
  // the failure comes from the HTTP answer.
  Result<Address> address = ParseAddress("docker://", std::string("tcp://") + registry);
  ASSERT_TRUE(address.has_value());
  Result<std::unique_ptr<Client>> client = Client::Connect(*address, {});
  ASSERT_FALSE(client.has_value());
  // Only the start is compared, up to the status code; the rest of the registry's status line is
  // left open.
  EXPECT_TRUE(client.error().message.starts_with(std::string("cannot reach BuildKit at docker://tcp://") + registry +
                                                 ": POST /grpc was answered \"HTTP/1.1 404"))
      << client.error().message;
}

}  // namespace
}  // namespace korvane::buildkit

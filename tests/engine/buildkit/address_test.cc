/*
 * Checks how a BUILDKIT_HOST value, with a DOCKER_HOST value beside it, is parsed into an Address,
 * and how that address is described again. The tests are tables of inputs run through
 * ParseAddress, with no daemon or connection involved. Error messages are compared whole, so a
 * change of wording has to be made here too.
 */
#include <gtest/gtest.h>

#include "engine/buildkit/buildkit.h"

namespace korvane::buildkit {
namespace {

using Kind = Address::Kind;

TEST(ParseAddress, AcceptedForms) {
  struct Case {
    std::string buildkit_host, docker_host;
    Kind kind;
    std::string target, described;
  };
  const Case cases[] = {
      {"unix:///run/buildkit/buildkitd.sock", "", Kind::kUnix, "/run/buildkit/buildkitd.sock",
       "unix:///run/buildkit/buildkitd.sock"},
      {"tcp://127.0.0.1:1234", "", Kind::kTcp, "127.0.0.1:1234", "tcp://127.0.0.1:1234"},
      {"tcp://buildkit.example:1234/", "", Kind::kTcp, "buildkit.example:1234", "tcp://buildkit.example:1234"},
      {"tcp://[::1]:1234", "", Kind::kTcp, "[::1]:1234", "tcp://[::1]:1234"},
      {"docker://", "", Kind::kDocker, "unix:///var/run/docker.sock", "docker://unix:///var/run/docker.sock"},
      {"docker://", "unix:///tmp/d.sock", Kind::kDocker, "unix:///tmp/d.sock", "docker://unix:///tmp/d.sock"},
      {"docker://", "tcp://127.0.0.1:2375", Kind::kDocker, "tcp://127.0.0.1:2375",
       "docker://tcp://127.0.0.1:2375"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.buildkit_host + " / " + c.docker_host);
    Result<Address> address = ParseAddress(c.buildkit_host, c.docker_host);
    // Stops the test on a failure, since the lines below dereference the result.
    ASSERT_TRUE(address.has_value()) << address.error().message;
    EXPECT_EQ(address->kind, c.kind);
    EXPECT_EQ(address->target, c.target);
    EXPECT_EQ(Describe(*address), c.described);
  }
}

TEST(ParseAddress, OtherFormsNameTheValueAndTheAcceptedForms) {
  // Near misses of the accepted forms: a relative socket path, ports 0 and 65536 on either side of
  // the valid range, a port with a letter in it, a user before the host, and a scheme in capitals,
  // which is not matched.
  const std::string bad[] = {
      "",           "buildkitd.sock",        "unix://",          "unix://relative.sock", "tcp://",
      "tcp://host", "tcp://host:",           "tcp://:1234",      "tcp://host:0",         "tcp://host:65536",
      "tcp://h:12a", "tcp://user@host:1234", "docker://default", "docker-container://buildkitd",
      "kube-pod://buildkitd", "ssh://me@host",  "UNIX:///x.sock",
  };
  for (const std::string& value : bad) {
    SCOPED_TRACE(value);
    Result<Address> address = ParseAddress(value, "");
    ASSERT_FALSE(address.has_value());
    EXPECT_EQ(address.error().kind, ErrorKind::kInvalidArgument);
    EXPECT_EQ(address.error().message,
              "BUILDKIT_HOST \"" + value +
                  "\" is not an address of a BuildKit daemon; use unix:///path/buildkitd.sock, "
                  "tcp://host:port or docker://");
  }
}

TEST(ParseAddress, DockerNeedsADockerHostItCanUse) {
  // The loop variable is a std::string, not a const char*, so that it can be joined to the
  // literals in the expected message.
  for (const std::string docker_host : {"npipe:////./pipe/docker_engine", "ssh://me@host", "unix://", "/x.sock"}) {
    SCOPED_TRACE(docker_host);
    Result<Address> address = ParseAddress("docker://", docker_host);
    ASSERT_FALSE(address.has_value());
    EXPECT_EQ(address.error().message,
              "DOCKER_HOST \"" + docker_host +
                  "\" is not a Docker Engine address BUILDKIT_HOST=docker:// can use; use "
                  "unix:///path/docker.sock or tcp://host:port");
  }
}

}  // namespace
}  // namespace korvane::buildkit

// BUILDKIT_HOST and DOCKER_HOST read into an address.
#include <cstdlib>
#include <string>

#include "engine/buildkit/buildkit.h"

namespace korvane::buildkit {
namespace {

constexpr std::string_view kForms = "unix:///path/buildkitd.sock, tcp://host:port or docker://";
constexpr std::string_view kDefaultDockerHost = "unix:///var/run/docker.sock";

// "host:port" with a non-empty host (a bracketed IPv6 address allowed) and a port of 1 to 65535.
bool IsHostPort(std::string_view s) {
  // The last colon splits, so "[::1]:1234" gives the host "[::1]" and the port "1234".
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view host = s.substr(0, colon), port = s.substr(colon + 1);
  // Brackets must hold something, so "[]:80" is refused; without brackets a colon in the host is
  // refused, as in "::1:80".
  if (host.front() == '[' ? host.size() < 3 || host.back() != ']'
                          : host.find_first_of(":/[]@?#") != std::string_view::npos) {
    return false;
  }
  // Five digits keep value at 99999 or below, so it cannot overflow; "70000" passes here and fails
  // the range check.
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + unsigned(c - '0');
  }
  return value >= 1 && value <= 65535;
}

// "unix:///abs/path" or "tcp://host:port" (a Docker Engine's or a buildkitd's socket).
std::optional<Address> ParseSocket(std::string_view text) {
  if (text.starts_with("unix://")) {
    std::string_view path = text.substr(7);
    if (path.size() < 2 || path.front() != '/') return std::nullopt;
    return Address{Address::Kind::kUnix, std::string(path)};
  }
  if (text.starts_with("tcp://")) {
    std::string_view hostport = text.substr(6);
    if (!hostport.empty() && hostport.back() == '/') hostport.remove_suffix(1);
    if (!IsHostPort(hostport)) return std::nullopt;
    return Address{Address::Kind::kTcp, std::string(hostport)};
  }
  return std::nullopt;
}

}  // namespace

Result<Address> ParseAddress(std::string_view buildkit_host, std::string_view docker_host) {
  if (buildkit_host == "docker://") {
    std::string_view engine = docker_host.empty() ? kDefaultDockerHost : docker_host;
    std::optional<Address> socket = ParseSocket(engine);
    if (!socket) {
      return Failf(ErrorKind::kInvalidArgument,
                   "DOCKER_HOST \"{}\" is not a Docker Engine address BUILDKIT_HOST=docker:// can use; "
                   "use unix:///path/docker.sock or tcp://host:port",
                   engine);
    }
    std::string target = socket->kind == Address::Kind::kUnix ? "unix://" + socket->target
                                                              : "tcp://" + socket->target;
    return Address{Address::Kind::kDocker, std::move(target)};
  }
  if (std::optional<Address> socket = ParseSocket(buildkit_host)) return *socket;
  return Failf(ErrorKind::kInvalidArgument,
               "BUILDKIT_HOST \"{}\" is not an address of a BuildKit daemon; use {}", buildkit_host,
               kForms);
}

std::string Describe(const Address& address) {
  switch (address.kind) {
    case Address::Kind::kUnix:
      return "unix://" + address.target;
    case Address::Kind::kTcp:
      return "tcp://" + address.target;
    case Address::Kind::kDocker:
      return "docker://" + address.target;
  }
  return address.target;
}

}  // namespace korvane::buildkit

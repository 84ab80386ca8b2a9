/*
 * Collects the listening sockets that a service manager passes to this process by the systemd
 * convention. TakeHandedSockets reads and clears the environment variables, checks the count, then
 * claims the descriptors in order and asks SocketName for a printable name for each.
 */
#include "tools/korvane-engine/handed_sockets.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <cstddef>
#include <cstring>
#include <string_view>

namespace korvane::tool {
namespace {

constexpr int kFirstFd = 3;
constexpr unsigned kMaxSockets = 64;

// An unnamed socket, an abstract one (its path starts with a zero byte) or one of another family
// gets the fallback text. The length is bounded because a path that fills sun_path may have no
// terminator.
std::string SocketName(int fd) {
  sockaddr_un addr{};
  socklen_t size = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size) == 0 && addr.sun_family == AF_UNIX &&
      size > offsetof(sockaddr_un, sun_path) && addr.sun_path[0] != '\0') {
    return std::string(addr.sun_path, strnlen(addr.sun_path, sizeof addr.sun_path));
  }
  return "the socket";
}

}  // namespace

Result<std::vector<HandedSocket>> TakeHandedSockets() {
  const char* pid_text = getenv("LISTEN_PID");
  const char* count_text = getenv("LISTEN_FDS");
  // Copied because the getenv pointers may not survive unsetenv.
  const std::string pid = pid_text ? pid_text : "";
  const std::string count = count_text ? count_text : "";
  unsetenv("LISTEN_PID");
  unsetenv("LISTEN_FDS");
  unsetenv("LISTEN_FDNAMES");
  if (pid != std::to_string(getpid()) || count.empty()) return std::vector<HandedSocket>{};
  unsigned n = 0;
  auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), n);
  if (ec != std::errc() || end != count.data() + count.size() || n > kMaxSockets) {
    return Failf("LISTEN_FDS {:?} is not a count of sockets from 0 to {}", count, kMaxSockets);
  }
  std::vector<HandedSocket> sockets;
  for (unsigned i = 0; i < n; ++i) {
    const int fd = kFirstFd + static_cast<int>(i);
    // Close-on-exec keeps commands from inheriting the socket; the call also fails for a
    // descriptor that is not open.
    if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return Failf("LISTEN_FDS counts descriptor {}, which is not open", fd);
    sockets.push_back({fd, SocketName(fd)});
  }
  return sockets;
}

}  // namespace korvane::tool

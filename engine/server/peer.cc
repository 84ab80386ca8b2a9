#include "engine/server/peer.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77  // Linux 6.5: a pidfd of the process that connected
#endif

namespace korvane::server {
namespace {

constexpr const char* kCannot = "cannot read the client's working directory";

// An owned descriptor, closed at the end of the scope.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

bool Gone(int err) { return err == ENOENT || err == ESRCH; }

std::unexpected<Error> Exited(pid_t pid) {
  return Failf("{}: the client (pid {}) has exited", kCannot, pid);
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

Result<std::string> PeerWorkdir(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return Failf("{}: the connection tells no client process: {}", kCannot, strerror(errno));
  }
  if (cred.pid <= 0) return Failf("{}: the connection tells no client process", kCannot);
  const uid_t self = geteuid();
  if (self != 0 && cred.uid != self) {
    return Failf("{}: the client (pid {}) runs as uid {}, and an engine that is not root (this one runs "
                 "as uid {}) reads no other user's folder",
                 kCannot, cred.pid, cred.uid, self);
  }

  // A pidfd names the very process that connected, so a pid reused since cannot stand in for it.
  Fd pidfd;
  len = sizeof(pidfd.fd);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd.fd, &len) != 0) {
    if (errno == ESRCH) return Exited(cred.pid);
    pidfd.fd = -1;  // an older kernel: the pid alone
  }
  std::string proc = fmt::format("/proc/{}", cred.pid);
  Fd dir{open(proc.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd < 0) {
    if (Gone(errno)) return Exited(cred.pid);
    return Failf("{}: cannot open {}: {}", kCannot, proc, strerror(errno));
  }
  // Alive once the directory is open: what is read through it is that process's.
  if (pidfd.fd >= 0) {
    pollfd exited = {pidfd.fd, POLLIN, 0};
    if (poll(&exited, 1, 0) > 0) return Exited(cred.pid);
  }

  struct stat own_ns, peer_ns;
  if (stat("/proc/self/ns/mnt", &own_ns) != 0) {
    return Failf("{}: cannot inspect the engine's own mount namespace: {}", kCannot, strerror(errno));
  }
  if (fstatat(dir.fd, "ns/mnt", &peer_ns, 0) != 0) {
    if (Gone(errno)) return Exited(cred.pid);
    return Failf("{}: cannot inspect the mount namespace of the client (pid {}): {}", kCannot, cred.pid,
                 strerror(errno));
  }
  if (!SameFile(own_ns, peer_ns)) {
    return Failf("{}: the client (pid {}) is in another mount namespace than the engine, so its "
                 "folder is not the one the engine would read",
                 kCannot, cred.pid);
  }

  char target[PATH_MAX + 1];
  ssize_t n = readlinkat(dir.fd, "cwd", target, PATH_MAX);
  if (n < 0) {
    if (Gone(errno)) return Exited(cred.pid);
    return Failf("{}: cannot read /proc/{}/cwd: {}", kCannot, cred.pid, strerror(errno));
  }
  std::string path(target, static_cast<size_t>(n));
  // The link's text names the folder only while that path still leads to it (not removed, moved
  // or outside the engine's root).
  struct stat by_link, by_path;
  if (fstatat(dir.fd, "cwd", &by_link, 0) != 0) {
    if (Gone(errno)) return Exited(cred.pid);
    return Failf("{}: cannot inspect /proc/{}/cwd: {}", kCannot, cred.pid, strerror(errno));
  }
  if (path.empty() || path[0] != '/' || stat(path.c_str(), &by_path) != 0 || !SameFile(by_link, by_path)) {
    return Failf("{}: the client's folder {} has been removed or moved", kCannot, path);
  }
  return path;
}

}  // namespace korvane::server

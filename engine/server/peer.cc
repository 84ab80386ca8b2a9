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
// More environment than this is not read (a process's is bounded by its argument limit, a few MiB).
constexpr size_t kMaxEnvironment = 8 << 20;

bool Gone(int err) { return err == ENOENT || err == ESRCH; }

std::unexpected<Error> Exited(pid_t pid) {
  return Failf("{}: the client (pid {}) has exited", kCannot, pid);
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The supplementary groups of the process that connected fd, as they were at connect.
std::vector<gid_t> PeerGroups(int fd) {
  std::vector<gid_t> groups(64);
  for (;;) {
    socklen_t len = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len) == 0) {
      groups.resize(len / sizeof(gid_t));
      return groups;
    }
    if (errno != ERANGE || len / sizeof(gid_t) <= groups.size()) return {};
    groups.resize(len / sizeof(gid_t));
  }
}

// NAME=value pairs of /proc/<pid>/environ (the process's environment at its start).
std::map<std::string, std::string> ReadEnvironment(int proc_dir) {
  std::map<std::string, std::string> env;
  UniqueFd fd(openat(proc_dir, "environ", O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return env;
  std::string text;
  char buf[16384];
  ssize_t n;
  while ((n = read(fd.get(), buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) text.append(buf, static_cast<size_t>(n));
    if (text.size() > kMaxEnvironment) return {};
  }
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    std::string_view var(text.data() + start, end - start);
    size_t eq = var.find('=');
    if (eq != std::string_view::npos && eq > 0) env.try_emplace(std::string(var.substr(0, eq)), var.substr(eq + 1));
    start = end + 1;
  }
  return env;
}

// The client's current directory, opened through its /proc directory.
Result<PeerFolder> Workdir(int proc_dir, pid_t pid) {
  struct stat own, theirs;
  if (stat("/proc/self/ns/mnt", &own) != 0) {
    return Failf("{}: cannot inspect the engine's own mount namespace: {}", kCannot, strerror(errno));
  }
  if (fstatat(proc_dir, "ns/mnt", &theirs, 0) != 0) {
    if (Gone(errno)) return Exited(pid);
    return Failf("{}: cannot inspect the mount namespace of the client (pid {}): {}", kCannot, pid, strerror(errno));
  }
  if (!SameFile(own, theirs)) {
    return Failf("{}: the client (pid {}) is in another mount namespace than the engine, so its "
                 "folder is not the one the engine would read",
                 kCannot, pid);
  }
  if (stat("/", &own) != 0 || fstatat(proc_dir, "root", &theirs, 0) != 0) {
    if (Gone(errno)) return Exited(pid);
    return Failf("{}: cannot inspect the root directory of the client (pid {}): {}", kCannot, pid, strerror(errno));
  }
  if (!SameFile(own, theirs)) {
    return Failf("{}: the client (pid {}) has another root directory than the engine, so its folder "
                 "is not the one the engine would read",
                 kCannot, pid);
  }

  // The folder itself, whatever is renamed or put at its path later; the path is only its name.
  auto folder = std::make_shared<UniqueFd>(openat(proc_dir, "cwd", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder->valid()) {
    if (Gone(errno)) return Exited(pid);
    return Failf("{}: cannot open /proc/{}/cwd: {}", kCannot, pid, strerror(errno));
  }
  char target[PATH_MAX + 1];
  ssize_t n = readlinkat(proc_dir, "cwd", target, PATH_MAX);
  if (n < 0) {
    if (Gone(errno)) return Exited(pid);
    return Failf("{}: cannot read /proc/{}/cwd: {}", kCannot, pid, strerror(errno));
  }
  std::string path(target, static_cast<size_t>(n));
  struct stat st;
  if (fstat(folder->get(), &st) != 0) return Failf("{}: cannot inspect /proc/{}/cwd: {}", kCannot, pid, strerror(errno));
  if (st.st_nlink == 0) return Failf("{}: the client's folder {} has been removed", kCannot, path);
  if (path.empty() || path[0] != '/') {
    return Failf("{}: the client's folder {} is outside the engine's root directory", kCannot, path);
  }
  return PeerFolder{.path = std::move(path), .fd = std::move(folder)};
}

}  // namespace

Peer LookUpPeer(int fd) {
  Peer peer;
  peer.accepted = true;
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    peer.workdir = Failf("{}: the connection tells no client process: {}", kCannot, strerror(errno));
    return peer;
  }
  if (cred.pid <= 0) {
    peer.workdir = Failf("{}: the connection tells no client process", kCannot);
    return peer;
  }
  peer.pid = cred.pid;
  peer.uid = cred.uid;
  peer.gid = cred.gid;
  peer.groups = PeerGroups(fd);
  const uid_t self = geteuid();
  if (self != 0 && cred.uid != self) {
    peer.workdir = Failf("{}: the client (pid {}) runs as uid {}, and an engine that is not root (this one runs "
                         "as uid {}) reads no other user's folder",
                         kCannot, cred.pid, cred.uid, self);
    return peer;
  }

  // A pidfd names the very process that connected, so a pid reused since cannot stand in for it.
  UniqueFd pidfd;
  int raw = -1;
  len = sizeof(raw);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &raw, &len) == 0) {
    pidfd.Reset(raw);
  } else if (errno == ESRCH) {
    peer.workdir = Exited(cred.pid);
    return peer;
  }  // else an older kernel: the pid alone
  std::string proc = fmt::format("/proc/{}", cred.pid);
  UniqueFd dir(open(proc.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) {
    peer.workdir = Gone(errno) ? Exited(cred.pid) : Failf("{}: cannot open {}: {}", kCannot, proc, strerror(errno));
    return peer;
  }
  // Alive once the directory is open: what is read through it is that process's.
  if (pidfd.valid()) {
    pollfd exited = {pidfd.get(), POLLIN, 0};
    if (poll(&exited, 1, 0) > 0) {
      peer.workdir = Exited(cred.pid);
      return peer;
    }
  }
  peer.environment = ReadEnvironment(dir.get());
  peer.workdir = Workdir(dir.get(), cred.pid);
  return peer;
}

}  // namespace korvane::server

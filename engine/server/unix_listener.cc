/*
 * Makes or takes over a listening Unix stream socket and runs one thread that accepts its
 * connections and hands each descriptor to a callback. Open prepares the socket under a temporary
 * name and renames it to the wanted path, while Adopt only verifies a descriptor it is given; both
 * end in the constructor, which starts Run. Run sleeps in poll on the socket and a wake pipe. The
 * destructor writes to that pipe and joins the thread before it touches the socket file.
 */
#include "engine/server/unix_listener.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace korvane::server {
namespace {

std::string ErrnoText() { return strerror(errno); }

Result<sockaddr_un> UnixAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The strict bound keeps room for the terminating zero, which addr{} supplies: where sun_path
  // has 108 bytes, a path of 107 passes and one of 108 is refused.
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) {
    return Failf("socket path {:?} must be 1 to {} bytes long", path, sizeof(addr.sun_path) - 1);
  }
  memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

// Checks what is at path now: nothing, or a socket nobody listens on, may be replaced.
// Sets *stale when a dead socket file is there.
Result<void> CheckReplaceable(const std::string& path, bool* stale) {
  *stale = false;
  struct stat st;
  // lstat does not follow links, so a symlink at path is refused below even when it points to a
  // socket.
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return Failf("cannot inspect {}: {}", path, ErrnoText());
  }
  if (!S_ISSOCK(st.st_mode)) return Failf("{} exists and is not a socket; not replacing it", path);
  auto addr = UnixAddress(path);
  if (!addr) return Forward(addr);
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Failf("cannot create a socket: {}", ErrnoText());
  int rc = connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr));
  // Kept before Reset, since closing the descriptor may change errno.
  int err = errno;
  fd.Reset();
  if (rc == 0) return Failf("another server is already listening on {}", path);
  // Only a refused connection shows that nobody listens. After any other error, such as EACCES, a
  // live server may be there, so the file is kept.
  if (err != ECONNREFUSED) return Failf("cannot check the socket {}: {}", path, strerror(err));
  *stale = true;
  return {};
}

// "/run/a.sock" gives "/run", "/a.sock" gives "/" and "a.sock" gives ".".
std::string DirName(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

Result<std::unique_ptr<UnixListener>> UnixListener::Open(const std::string& path,
                                                          AcceptFn on_accept) {
  if (auto addr = UnixAddress(path); !addr) return Forward(addr);
  bool stale = false;
  if (auto ok = CheckReplaceable(path, &stale); !ok) return Forward(ok);

  // Bind inside a fresh 0700 directory and chmod there, so the socket is never reachable with a
  // wider mode, then move it into place.
  std::string dir_template = DirName(path) + "/.korvane-socket-XXXXXX";
  // mkdtemp writes the name it chose into dir_template. The directory is made beside path because
  // rename cannot cross file systems.
  if (mkdtemp(dir_template.data()) == nullptr) {
    return Failf("cannot listen on {}: cannot create a directory in {}: {}", path, DirName(path),
                 ErrnoText());
  }
  const std::string dir = dir_template;
  const std::string temp = dir + "/s";
  UniqueFd fd;
  // For failures up to the rename. The socket file goes first, as rmdir takes only an empty
  // directory. These calls may change errno, so callers build their error text beforehand.
  auto cleanup = [&] {
    fd.Reset();
    unlink(temp.c_str());
    rmdir(dir.c_str());
  };
  // The temporary name adds 25 bytes to the directory's, so a path that fits can still fail here:
  // a directory of 83 bytes gives 108.
  auto temp_addr = UnixAddress(temp);
  if (!temp_addr) {
    cleanup();
    return Failf("socket path {:?} is too long to create it safely", path);
  }
  fd.Reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    std::string why = ErrnoText();
    cleanup();
    return Failf("cannot create a socket for {}: {}", path, why);
  }
  // listen comes before the rename, so a client that finds the socket at path can already connect
  // to it.
  if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&*temp_addr), sizeof(*temp_addr)) != 0 ||
      chmod(temp.c_str(), 0600) != 0 || listen(fd.get(), SOMAXCONN) != 0) {
    std::string why = ErrnoText();
    cleanup();
    return Failf("cannot listen on {}: {}", path, why);
  }
  // A path that was empty must still be empty; only a checked stale socket is replaced.
  int rc = stale ? rename(temp.c_str(), path.c_str())
                 : renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
  if (rc != 0) {
    std::string why = errno == EEXIST ? "it appeared while the socket was being created" : ErrnoText();
    cleanup();
    return Failf("cannot create the socket {}: {}", path, why);
  }
  // The rename took the socket out, so the directory is empty and can go.
  rmdir(dir.c_str());

  struct stat st;
  if (stat(path.c_str(), &st) != 0) return Failf("cannot inspect the socket {}: {}", path, ErrnoText());
  auto wake = OpenPipe(O_CLOEXEC);
  if (!wake) {
    std::string why = ErrnoText();
    unlink(path.c_str());
    return Failf("cannot create a pipe: {}", why);
  }
  return std::unique_ptr<UnixListener>(
      new UnixListener(path, std::move(fd), st.st_dev, st.st_ino, std::move(*wake), std::move(on_accept)));
}

// The descriptor stays the caller's on every error return: a UniqueFd takes it only in the last
// statement, after all checks have passed.
Result<std::unique_ptr<UnixListener>> UnixListener::Adopt(int fd, AcceptFn on_accept) {
  int listening = 0, type = 0;
  socklen_t size = sizeof listening;
  socklen_t type_size = sizeof type;
  sockaddr_un addr{};
  socklen_t addr_size = sizeof addr;
  if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 ||
      getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_size) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &addr_size) != 0) {
    return Failf("descriptor {} is not a socket: {}", fd, ErrnoText());
  }
  if (addr.sun_family != AF_UNIX || type != SOCK_STREAM || listening == 0) {
    return Failf("descriptor {} is not a listening Unix stream socket", fd);
  }
  if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return Failf("descriptor {}: {}", fd, ErrnoText());
  auto wake = OpenPipe(O_CLOEXEC);
  if (!wake) return Failf("cannot create a pipe: {}", ErrnoText());
  // The empty path tells the destructor that there is no file to remove; device and inode are then
  // unused.
  return std::unique_ptr<UnixListener>(new UnixListener("", UniqueFd(fd), 0, 0, std::move(*wake), std::move(on_accept)));
}

UnixListener::UnixListener(std::string path, UniqueFd fd, dev_t dev, ino_t ino, Pipe wake, AcceptFn on_accept)
    : path_(std::move(path)),
      fd_(std::move(fd)),
      dev_(dev),
      ino_(ino),
      wake_(std::move(wake)),
      on_accept_(std::move(on_accept)) {
  // Started in the body, when the members Run uses are already initialised.
  thread_ = std::thread([this] { Run(); });
}

// The byte is never read, so it stops Run even if it arrives while on_accept_ is running. join
// waits for that call to return, so the listener must not be destroyed from inside its own
// callback.
UnixListener::~UnixListener() {
  char byte = 0;
  while (write(wake_.write.get(), &byte, 1) < 0 && errno == EINTR) {
  }
  thread_.join();
  struct stat st;
  // Device and inode are compared so that a socket another server has since put at path is left
  // alone.
  if (!path_.empty() && stat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) {
    unlink(path_.c_str());
  }
}

void UnixListener::Run() {
  for (;;) {
    pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {wake_.read.get(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before the socket, so a stop wins over connections still waiting.
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    UniqueFd conn(accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (conn.valid()) {
      on_accept_(std::move(conn));
    } else if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      // Out of descriptors: wait a little (or for the stop signal) instead of spinning.
      pollfd wait = {wake_.read.get(), POLLIN, 0};
      if (poll(&wait, 1, 100) > 0) return;
    }
  }
}

}  // namespace korvane::server

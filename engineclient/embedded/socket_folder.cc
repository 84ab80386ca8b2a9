#include "engineclient/embedded/socket_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane::engineclient::embedded {

namespace {

// The names in the folder open as fd, "." and ".." left out; false when it cannot be read.
bool ListFolder(int fd, std::vector<std::string>* names) {
  UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!copy.valid()) return false;
  DIR* dir = ::fdopendir(copy.get());
  if (dir == nullptr) return false;
  copy.release();  // closed with dir
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names->emplace_back(name);
  }
  ::closedir(dir);
  return true;
}

// True when connecting to the socket at path is refused: no process has it open for listening.
bool NobodyAnswers(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return false;
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno == ECONNREFUSED;
}

// Removes tmp/name if it is a dead run's socket folder; tmp_fd is tmp, open.
void RemoveIfDead(int tmp_fd, const std::string& tmp, const std::string& name) {
  UniqueFd folder(::openat(tmp_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.valid()) return;
  const int fd = folder.get();
  struct stat st;
  std::vector<std::string> names;
  // Held while the folder is checked and removed; the lock of a live run is never free.
  bool dead = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
              ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ListFolder(fd, &names) && names.size() <= 1;
  if (dead && names.size() == 1) {
    // A run without the lock (killed before it took it, or an older one) is alive while its socket answers.
    struct stat sock;
    dead = names[0] == kSocketName && ::fstatat(fd, kSocketName, &sock, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISSOCK(sock.st_mode) && NobodyAnswers(tmp + "/" + name + "/" + kSocketName);
    if (dead) dead = ::unlinkat(fd, kSocketName, 0) == 0;
  }
  if (dead) ::unlinkat(tmp_fd, name.c_str(), AT_REMOVEDIR);
}

}  // namespace

Result<SocketFolder> MakeSocketFolder(const std::string& tmp) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string dir = tmp + "/" + kSocketFolderPrefix + "XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr) {
      return Failf("cannot make a folder for the embedded engine's socket in {}: {}", tmp, std::strerror(errno));
    }
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) continue;  // removed already by another run's sweep
    int rc;
    while ((rc = ::flock(fd.get(), LOCK_EX)) != 0 && errno == EINTR) {
    }
    // Another run may have taken the folder, still empty and unlocked, for a dead one and removed it.
    struct stat held, named;
    if (rc == 0 && ::fstat(fd.get(), &held) == 0 && ::stat(dir.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
      return SocketFolder{dir, std::move(fd)};  // the lock lasts as long as the descriptor
    }
  }
  return Failf("cannot make a folder for the embedded engine's socket in {}: it was removed each time", tmp);
}

void RemoveDeadSocketFolders(const std::string& tmp) {
  UniqueFd tmp_fd(::open(tmp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!tmp_fd.valid()) return;
  std::vector<std::string> names;
  if (ListFolder(tmp_fd.get(), &names)) {
    const std::string_view prefix = kSocketFolderPrefix;
    for (const std::string& name : names) {
      if (name.size() == prefix.size() + 6 && name.starts_with(prefix)) RemoveIfDead(tmp_fd.get(), tmp, name);
    }
  }
}

}  // namespace korvane::engineclient::embedded

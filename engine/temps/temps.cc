/*
 * Names temporaries after the process that made them and tells from a name whether that process
 * still runs. Owner makes the name once per directory and process, and backs it with a flock that
 * the kernel drops when the process ends; OwnerOfName cuts the name out of a file name, and
 * OwnerGone probes the lock, or the pid when there is no lock file. RemoveGoneOwners must come
 * after the temporaries are removed: without its lock file an owner is judged by a pid that
 * another process may have by then.
 */
#include "engine/temps/temps.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "base/mutex.h"
#include "base/unique_fd.h"

namespace korvane::temps {
namespace {

struct Held {
  pid_t pid;
  std::string owner;
};

Mutex mu;
std::map<std::string, Held>& HeldOwners() KORVANE_REQUIRES(mu) {
  static auto* held = new std::map<std::string, Held>;  // lives until the process ends, like its locks
  return *held;
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Creates and locks owners_dir/<owner>.lock; the lock is ours only when the file we hold is the
// one at that path (a cleaner may have removed it between our open and our flock).
bool LockOwner(const std::string& owners_dir, const std::string& owner) {
  (void)::mkdir(owners_dir.c_str(), 0700);
  const std::string path = owners_dir + "/" + owner + ".lock";
  for (int attempt = 0; attempt < 10; ++attempt) {
    // Opened anew on each attempt, with O_CREAT, because the file of the last attempt may be
    // unlinked. O_CLOEXEC keeps the lock from living on in a program this process starts.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) return false;
    while (::flock(fd.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return false;
    }
    struct stat held, named;
    if (::fstat(fd.get(), &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
      fd.release();  // the descriptor stays open (and locked) until the process ends
      return true;
    }
  }
  return false;
}

pid_t PidOf(const std::string& owner) {
  int64_t pid = 0;
  size_t i = 0;
  // At most ten digits are read, so pid cannot overflow; an eleventh digit is then not the '-'
  // expected and gives 0, as does 4294967296, which is over INT32_MAX.
  for (; i < owner.size() && owner[i] >= '0' && owner[i] <= '9' && i < 10; ++i) pid = pid * 10 + (owner[i] - '0');
  if (i == 0 || (i < owner.size() && owner[i] != '-') || pid <= 0 || pid > INT32_MAX) return 0;
  return static_cast<pid_t>(pid);
}

}  // namespace

std::string Owner(const std::string& owners_dir) {
  MutexLock lock(mu);
  const pid_t pid = ::getpid();
  auto& held = HeldOwners();
  auto it = held.find(owners_dir);
  // A forked child inherits this map but has another pid, so it makes a name and lock of its own.
  if (it != held.end() && it->second.pid == pid) return it->second.owner;
  std::random_device random;
  const uint64_t salt = (static_cast<uint64_t>(random()) << 32) | random();
  std::string owner = fmt::format("{}-{:016x}", pid, salt);
  (void)LockOwner(owners_dir, owner);
  // Recorded even when the lock failed, so that later calls answer the same name.
  held[owners_dir] = Held{pid, owner};
  return owner;
}

std::string OwnerOfName(const std::string& name) {
  size_t i = 0;
  while (i < name.size() && name[i] >= '0' && name[i] <= '9') ++i;
  if (i == 0 || i >= name.size() || name[i] != '-') return "";
  size_t j = i + 1;
  while (j < name.size() && IsHex(name[j])) ++j;
  // "12-ab-x" gives "12-ab", but "12-" and "12-abz" give "": the hex part must not be empty and
  // must end at a '-' or at the end.
  if (j == i + 1 || (j < name.size() && name[j] != '-')) return "";
  return name.substr(0, j);
}

bool OwnerGone(const std::string& owners_dir, const std::string& owner) {
  const pid_t pid = PidOf(owner);
  if (pid == 0) return false;
  if (owner.find('-') != std::string::npos) {
    UniqueFd fd(::open((owners_dir + "/" + owner + ".lock").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    // A shared lock is refused while the owner has its exclusive one, yet lets several engines ask
    // at once. It goes again when fd closes.
    if (fd.valid()) return ::flock(fd.get(), LOCK_SH | LOCK_NB) == 0;
    if (errno != ENOENT) return false;
  }
  // Signal 0 only asks whether the pid exists; EPERM means that it does, so ESRCH alone counts as
  // gone.
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

void RemoveGoneOwners(const std::string& owners_dir) {
  DIR* dir = ::opendir(owners_dir.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> locks;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name.size() > 5 && name.ends_with(".lock") && OwnerOfName(name.substr(0, name.size() - 5)) == name.substr(0, name.size() - 5)) {
      locks.push_back(name);
    }
  }
  ::closedir(dir);
  for (const std::string& name : locks) {
    const std::string path = owners_dir + "/" + name;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) continue;
    // A LockOwner waiting on this same file gets its lock once fd closes, finds that the path no
    // longer names its inode, and tries again.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) ::unlink(path.c_str());  // unlinked while we hold it
  }
}

}  // namespace korvane::temps

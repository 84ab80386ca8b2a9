// Opening paths inside a root directory.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "base/unique_fd.h"
#include "engine/snapshot/fsutil.h"
#include "engine/snapshot/snapshot.h"

namespace korvane::snapshot {
namespace internal {

namespace {

// Returns a descriptor or a negative errno, so -ENOSYS can tell callers to fall back to a walk. An
// empty path opens dirfd itself, through ".".
long Openat2(int dirfd, std::string_view path, int flags, mode_t mode, uint64_t resolve) {
  std::string p(path.empty() ? "." : path);
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags) | O_CLOEXEC;
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  how.resolve = resolve;
  // At most 17 calls are made: attempts 0 to 15 may retry, and attempt 16 hands -EAGAIN to the
  // caller.
  for (int attempt = 0;; ++attempt) {
    long fd = ::syscall(SYS_openat2, dirfd, p.c_str(), &how, sizeof how);
    if (fd >= 0) return fd;
    if (errno == EAGAIN && attempt < 16) continue;  // a rename raced the lookup
    return -errno;
  }
}

// Set once the kernel answers ENOSYS and not cleared again. Relaxed loads are enough, since a
// thread that still sees false just makes one more failing call.
std::atomic<bool> g_no_openat2{false};

}  // namespace

int OpenInRootRaw(int root_fd, std::string_view path, int flags, mode_t mode) {
  if (!g_no_openat2.load(std::memory_order_relaxed)) {
    long fd = Openat2(root_fd, path, flags, mode, RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS);
    if (fd != -ENOSYS) return static_cast<int>(fd);
    g_no_openat2 = true;
  }
  return OpenInRootWalk(root_fd, path, flags, mode);
}

// Does the lookup in user space, one component at a time, and keeps ".." away from the kernel. For
// "a/../../b", "a" is pushed, the first ".." pops it, the second finds the stack empty and stays
// at the root, and "b" is opened there.
int OpenInRootWalk(int root_fd, std::string_view path, int flags, mode_t mode) {
  constexpr int kMaxHops = 40;
  std::vector<std::string> todo = SplitPath(path);
  std::reverse(todo.begin(), todo.end());  // a stack: the next component at the back
  // A path that ends this way must name a directory, so a final symlink is followed even under
  // O_NOFOLLOW.
  bool want_dir = !path.empty() && (path.back() == '/' || path.ends_with("/.") || path == ".");
  std::vector<UniqueFd> stack;  // open directories below the root
  int hops = 0;
  auto current = [&] { return stack.empty() ? root_fd : stack.back().get(); };
  // An absolute target restarts at root_fd; a relative one goes on from the link's directory. With
  // "y" still to do, a link to "/lib/x" leaves "lib", "x", "y" to be taken in that order.
  auto push_link = [&](const std::string& target) {
    if (!target.empty() && target[0] == '/') stack.clear();
    auto parts = SplitPath(target);
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) todo.push_back(*it);
  };
  auto read_link = [&](const std::string& name, std::string* target) -> int {
    char buf[4096];
    ssize_t n = ::readlinkat(current(), name.c_str(), buf, sizeof buf);
    if (n < 0) return -errno;
    // readlinkat cuts a long target without an error, so a full buffer may hold only part of it.
    if (static_cast<size_t>(n) >= sizeof buf) return -ENAMETOOLONG;
    target->assign(buf, static_cast<size_t>(n));
    return 0;
  };
  while (!todo.empty()) {
    std::string name = std::move(todo.back());
    todo.pop_back();
    if (name == "..") {
      if (!stack.empty()) stack.pop_back();
      if (todo.empty()) want_dir = true;
      continue;
    }
    bool last = todo.empty();
    struct stat st;
    bool exists = ::fstatat(current(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    // A missing name is not an error yet: as the last component it may be created by O_CREAT.
    if (!exists && errno != ENOENT) return -errno;
    if (exists && S_ISLNK(st.st_mode) && (!last || !(flags & O_NOFOLLOW) || want_dir)) {
      // Bounds link cycles: the 41st link followed in one lookup gives -ELOOP.
      if (++hops > kMaxHops) return -ELOOP;
      std::string target;
      if (int rc = read_link(name, &target); rc != 0) return rc;
      push_link(target);
      if (last && todo.empty()) want_dir = true;  // a link to "/" or "."
      continue;
    }
    if (!last) {
      if (!exists) return -ENOENT;
      if (!S_ISDIR(st.st_mode)) return -ENOTDIR;
      // O_NOFOLLOW makes the open fail if the directory was swapped for a symlink after the
      // fstatat.
      int fd = ::openat(current(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return -errno;
      stack.emplace_back(fd);
      continue;
    }
    // Links that should be followed were expanded above, so the kernel must not follow one here.
    int f = flags | O_NOFOLLOW | O_CLOEXEC | (want_dir ? O_DIRECTORY : 0);
    int fd = ::openat(current(), name.c_str(), f, mode);
    return fd >= 0 ? fd : -errno;
  }
  // The path named a directory already on the stack (or the root itself).
  int fd = ::openat(current(), ".", flags | O_CLOEXEC, mode);
  return fd >= 0 ? fd : -errno;
}

// Returns a descriptor or a negative errno. The fallback walk refuses a ".." component with
// -EXDEV, even one that would stay below root_fd.
int OpenBeneathNoSymlinks(int root_fd, std::string_view path, int flags) {
  long fd = Openat2(root_fd, path, flags, 0, RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS);
  if (fd != -ENOSYS) return static_cast<int>(fd);
  // Without openat2: walk with O_NOFOLLOW on every component.
  auto parts = SplitPath(path);
  if (parts.empty()) {
    int r = ::openat(root_fd, ".", flags | O_CLOEXEC);
    return r >= 0 ? r : -errno;
  }
  UniqueFd dir;
  int cur = root_fd;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i] == "..") return -EXDEV;
    int next = ::openat(cur, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return -errno;
    // Comes after the openat, which still needs the previous directory that dir holds open; cur
    // merely borrows the descriptor.
    dir.Reset(next);
    cur = next;
  }
  if (parts.back() == "..") return -EXDEV;
  int r = ::openat(cur, parts.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
  return r >= 0 ? r : -errno;
}

}  // namespace internal

using internal::ErrnoText;

Result<int> OpenInRoot(const std::string& root, const std::string& path, int flags) {
  // Symlinks in root itself are followed as usual; the confinement starts at the directory this
  // opens.
  UniqueFd root_fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd.valid()) return Failf("opening root {}: {}", root, ErrnoText(errno));
  int fd = internal::OpenInRootRaw(root_fd.get(), path, flags, 0644);
  if (fd < 0) return Failf("opening {} inside {}: {}", path, root, ErrnoText(-fd));
  return fd;
}

}  // namespace korvane::snapshot

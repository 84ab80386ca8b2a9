#include "engine/snapshot/fsutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <thread>

namespace korvane::snapshot::internal {

std::string ErrnoText(int err) { return std::strerror(err); }

Result<void> ParallelFor(size_t n, unsigned threads, const std::function<Result<void>(size_t)>& fn) {
  if (n == 0) return {};
  threads = static_cast<unsigned>(std::clamp<size_t>(threads, 1, n));
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex mu;
  Result<void> first;
  auto worker = [&] {
    while (!failed.load(std::memory_order_relaxed)) {
      size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= n) return;
      auto r = fn(i);
      if (!r) {
        std::lock_guard lock(mu);
        if (first) first = std::move(r);
        failed = true;
      }
    }
  };
  if (threads == 1) {
    worker();
    return first;
  }
  std::vector<std::thread> pool;
  pool.reserve(threads - 1);
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(worker);
  worker();
  for (auto& t : pool) t.join();
  return first;
}

unsigned CopyThreads() {
  unsigned n = std::thread::hardware_concurrency();
  return std::clamp(n, 1u, 16u);
}

std::string TempSibling(const std::string& path) {
  std::random_device rd;
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return fmt::format("{}.tmp-{}-{:08x}", p, ::getpid(), rd());
}

int RemoveTreeAt(int dirfd, const char* name) {
  struct stat st;
  if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : -errno;
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(dirfd, name, 0) == 0 || errno == ENOENT ? 0 : -errno;
  int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -errno;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    int err = errno;
    ::close(fd);
    return -err;
  }
  std::vector<std::string> names;
  while (dirent* d = ::readdir(dir)) {
    if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
    names.emplace_back(d->d_name);
  }
  int rc = 0;
  for (const auto& child : names) {
    rc = RemoveTreeAt(::dirfd(dir), child.c_str());
    if (rc != 0) break;
  }
  ::closedir(dir);
  if (rc != 0) return rc;
  return ::unlinkat(dirfd, name, AT_REMOVEDIR) == 0 || errno == ENOENT ? 0 : -errno;
}

Result<void> RemoveTree(const std::string& path) {
  int rc = RemoveTreeAt(AT_FDCWD, path.c_str());
  if (rc != 0) return Failf("removing {}: {}", path, ErrnoText(-rc));
  return {};
}

bool IsOpaqueDir(int fd) {
  char value[4];
  for (const char* name : {"trusted.overlay.opaque", "user.overlay.opaque"}) {
    ssize_t n = ::fgetxattr(fd, name, value, sizeof value);
    if (n == 1 && value[0] == 'y') return true;
  }
  return false;
}

std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    i = j + 1;
  }
  return parts;
}

bool WriteFull(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace korvane::snapshot::internal

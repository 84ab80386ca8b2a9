/*
 * Supplies the small building blocks for the snapshot code: error texts, thread counts, temporary
 * names, whole-file writes, the opaque marker test and path splitting. WriteAtomically builds on
 * TempSibling and WriteFull, so a reader of the path sees the old content or the new, not a part.
 * CleanName builds on SplitPath and adds the refusal of "..", which SplitPath itself passes
 * through.
 */
#include "engine/snapshot/fsutil.h"

#include <fcntl.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <thread>

#include "base/unique_fd.h"

namespace korvane::snapshot::internal {

std::string ErrnoText(int err) { return std::strerror(err); }

unsigned CopyThreads() {
  // hardware_concurrency may return 0 when the count is unknown, which becomes 1 here.
  static const unsigned n = std::clamp(std::thread::hardware_concurrency(), 1u, 16u);
  return n;
}

unsigned ThreadsFor(size_t items, uint64_t bytes) {
  // About what a thread must have to do to be worth starting.
  constexpr size_t kItemsPerThread = 32;
  constexpr uint64_t kBytesPerThread = uint64_t{4} << 20;
  // 100 files of 10 MiB in all give max(3, 2) = 3 threads, if CopyThreads allows that many; 20
  // files of 1 MiB in all give 0, raised to 1.
  const uint64_t by_work = std::max<uint64_t>(items / kItemsPerThread, bytes / kBytesPerThread);
  return static_cast<unsigned>(std::clamp<uint64_t>(by_work, 1, CopyThreads()));
}

std::string TempSibling(const std::string& path) {
  std::random_device rd;
  // With a trailing slash left on, the new name would lie inside the directory instead of next to
  // it.
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return fmt::format("{}.tmp-{}-{:08x}", p, ::getpid(), rd());
}

Result<void> WriteAtomically(const std::string& path, const std::string& data, std::string_view what) {
  const std::string doing = what.empty() ? std::string("writing") : fmt::format("writing {}", what);
  std::string tmp = TempSibling(path);
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd.valid()) return Failf("{} {}: {}", doing, tmp, ErrnoText(errno));
  bool ok = WriteFull(fd.get(), data.data(), data.size());
  // Saved before closing and unlinking, which can overwrite errno.
  int err = errno;
  fd.Reset();
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    if (ok) err = errno;
    ::unlink(tmp.c_str());
    return Failf("{} {}: {}", doing, path, ErrnoText(err));
  }
  return {};
}

bool IsOpaqueDir(int fd) {
  char value[4];
  for (const char* name : {"trusted.overlay.opaque", "user.overlay.opaque"}) {
    ssize_t n = ::fgetxattr(fd, name, value, sizeof value);
    // The value must be exactly "y". A missing attribute or one too long for the buffer gives -1
    // and does not count.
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
    // "/a//./b/" gives {a, b}; ".." is kept for the caller to handle.
    if (!part.empty() && part != ".") parts.emplace_back(part);
    i = j + 1;
  }
  return parts;
}

Result<std::string> CleanName(const char* raw) {
  if (raw == nullptr) return Fail("an entry without a name");
  std::string out;
  for (const auto& part : SplitPath(raw)) {
    if (part == "..") return Failf("entry {}: a \"..\" component", raw);
    if (!out.empty()) out.push_back('/');
    out += part;
  }
  return out;
}

bool WriteFull(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write may take only part of the data, so the loop goes on with the rest.
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace korvane::snapshot::internal

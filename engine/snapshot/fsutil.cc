#include "engine/snapshot/fsutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/xattr.h>

#include <openssl/evp.h>

#include <algorithm>
#include <condition_variable>
#include <iterator>
#include <cerrno>
#include <cstring>
#include <map>
#include <random>
#include <thread>

namespace korvane::snapshot::internal {

std::string ErrnoText(int err) { return std::strerror(err); }

Sha256::Sha256() {
  auto* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  ctx_ = ctx;
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::Update(const void* data, size_t size) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, size);
}

std::string Sha256::HexFinal() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), md, &len);
  static const char kHex[] = "0123456789abcdef";
  std::string out(len * 2, '0');
  for (unsigned i = 0; i < len; ++i) {
    out[2 * i] = kHex[md[i] >> 4];
    out[2 * i + 1] = kHex[md[i] & 15];
  }
  return out;
}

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

namespace {

// A parallel walk: workers take directories from a shared queue, list and stat their entries,
// and queue the subdirectories they find. Directories are reopened from the root by path (no
// symlink allowed on the way), so the queue holds no descriptors.
class Scanner {
 public:
  Scanner(int root_fd, const ScanOptions& options) : root_fd_(root_fd), options_(options) {}

  Result<std::vector<TreeEntry>> Run(unsigned threads) {
    queue_.push_back("");
    pending_ = 1;
    std::vector<std::vector<TreeEntry>> parts(threads);
    for (auto& p : parts) p.reserve(1024);
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < threads; ++t) pool.emplace_back([this, &parts, t] { Work(&parts[t]); });
    Work(&parts[0]);
    for (auto& t : pool) t.join();
    if (!error_.empty()) return Fail(error_);
    size_t total = 0;
    for (const auto& p : parts) total += p.size();
    std::vector<TreeEntry> out;
    out.reserve(total + 1);
    for (auto& p : parts) std::move(p.begin(), p.end(), std::back_inserter(out));
    return out;
  }

 private:
  void Work(std::vector<TreeEntry>* out) {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return !queue_.empty() || pending_ == 0 || !error_.empty(); });
      if (queue_.empty() || !error_.empty()) {
        cv_.notify_all();
        return;
      }
      std::string rel = std::move(queue_.back());
      queue_.pop_back();
      lock.unlock();
      std::vector<std::string> subdirs;
      auto r = Dir(rel, out, &subdirs);
      lock.lock();
      if (!r && error_.empty()) error_ = r.error().message;
      for (auto& d : subdirs) queue_.push_back(std::move(d));
      pending_ += subdirs.size();
      --pending_;
      cv_.notify_all();
    }
  }

  bool Skipped(const struct stat& st) const {
    for (const auto& [dev, ino] : options_.skip_dirs) {
      if (st.st_dev == dev && st.st_ino == ino) return true;
    }
    return false;
  }

  Result<void> Dir(const std::string& rel, std::vector<TreeEntry>* out, std::vector<std::string>* subdirs) {
    int raw = rel.empty() ? ::dup(root_fd_) : OpenBeneathNoSymlinks(root_fd_, rel, O_RDONLY | O_DIRECTORY);
    if (raw < 0) {
      int err = rel.empty() ? errno : -raw;
      if (err == ENOENT) return {};  // removed while we looked
      return Failf("opening directory {}: {}", rel, ErrnoText(err));
    }
    DIR* dir = ::fdopendir(raw);
    if (dir == nullptr) {
      ::close(raw);
      return Failf("reading directory {}: {}", rel, ErrnoText(errno));
    }
    ::rewinddir(dir);
    const int dirfd = ::dirfd(dir);
    Result<void> result;
    while (dirent* d = ::readdir(dir)) {
      const char* name = d->d_name;
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
      TreeEntry e;
      if (::fstatat(dirfd, name, &e.st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        result = Failf("stat {}/{}: {}", rel, name, ErrnoText(errno));
        break;
      }
      e.rel = rel.empty() ? std::string(name) : rel + "/" + name;
      const mode_t type = e.st.st_mode & S_IFMT;
      if (type == S_IFDIR) {
        if (options_.skip_node_modules && std::strcmp(name, "node_modules") == 0) continue;
        if (Skipped(e.st)) continue;
        if (options_.read_opaque) {
          Fd child(::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
          if (child.valid()) e.opaque = IsOpaqueDir(child.get());
        }
        subdirs->push_back(e.rel);
      } else if (type == S_IFLNK) {
        std::string target(static_cast<size_t>(std::max<off_t>(e.st.st_size, 0)) + 1, '\0');
        for (;;) {
          ssize_t n = ::readlinkat(dirfd, name, target.data(), target.size());
          if (n < 0) {
            result = Failf("reading symlink {}: {}", e.rel, ErrnoText(errno));
            break;
          }
          if (static_cast<size_t>(n) < target.size()) {
            target.resize(static_cast<size_t>(n));
            break;
          }
          target.resize(target.size() * 2);
        }
        if (!result) break;
        e.link = std::move(target);
      } else if (type == S_IFSOCK || (type != S_IFREG && !options_.keep_special)) {
        continue;
      }
      out->push_back(std::move(e));
    }
    ::closedir(dir);
    return result;
  }

  const int root_fd_;
  const ScanOptions& options_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> queue_;
  size_t pending_ = 0;  // directories queued or being read
  std::string error_;
};

}  // namespace

Result<std::vector<TreeEntry>> ScanTree(int root_fd, const std::string& root_name, const ScanOptions& options) {
  TreeEntry root;
  if (::fstat(root_fd, &root.st) != 0) return Failf("stat {}: {}", root_name, ErrnoText(errno));
  if (!S_ISDIR(root.st.st_mode)) return Failf("{} is not a directory", root_name);
  if (options.read_opaque) root.opaque = IsOpaqueDir(root_fd);
  Scanner scanner(root_fd, options);
  auto scanned = scanner.Run(CopyThreads());
  if (!scanned) return Failf("scanning {}: {}", root_name, scanned.error().message);
  std::vector<TreeEntry>& unsorted = *scanned;
  unsorted.push_back(std::move(root));
  // Sort an index and move each entry once; entries are large.
  std::vector<uint32_t> order(unsorted.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return unsorted[a].rel < unsorted[b].rel; });
  std::vector<TreeEntry> out;
  out.reserve(unsorted.size());
  for (uint32_t i : order) out.push_back(std::move(unsorted[i]));
  std::map<std::pair<dev_t, ino_t>, int> first;
  for (size_t i = 0; i < out.size(); ++i) {
    const auto& st = out[i].st;
    if (!S_ISREG(st.st_mode) || st.st_nlink < 2) continue;
    auto [it, inserted] = first.try_emplace({st.st_dev, st.st_ino}, static_cast<int>(i));
    if (!inserted) out[i].hardlink_of = it->second;
  }
  return out;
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

namespace {

long Openat2(int dirfd, std::string_view path, int flags, mode_t mode, uint64_t resolve) {
  std::string p(path.empty() ? "." : path);
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags) | O_CLOEXEC;
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  how.resolve = resolve;
  for (int attempt = 0;; ++attempt) {
    long fd = ::syscall(SYS_openat2, dirfd, p.c_str(), &how, sizeof how);
    if (fd >= 0) return fd;
    if (errno == EAGAIN && attempt < 16) continue;  // a rename raced the lookup
    return -errno;
  }
}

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

int OpenInRootWalk(int root_fd, std::string_view path, int flags, mode_t mode) {
  constexpr int kMaxHops = 40;
  std::vector<std::string> todo = SplitPath(path);
  std::reverse(todo.begin(), todo.end());  // a stack: the next component at the back
  bool want_dir = !path.empty() && (path.back() == '/' || path.ends_with("/.") || path == ".");
  std::vector<Fd> stack;  // open directories below the root
  int hops = 0;
  auto current = [&] { return stack.empty() ? root_fd : stack.back().get(); };
  auto push_link = [&](const std::string& target) {
    if (!target.empty() && target[0] == '/') stack.clear();
    auto parts = SplitPath(target);
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) todo.push_back(*it);
  };
  auto read_link = [&](const std::string& name, std::string* target) -> int {
    char buf[4096];
    ssize_t n = ::readlinkat(current(), name.c_str(), buf, sizeof buf);
    if (n < 0) return -errno;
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
    if (!exists && errno != ENOENT) return -errno;
    if (exists && S_ISLNK(st.st_mode) && (!last || !(flags & O_NOFOLLOW) || want_dir)) {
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
      int fd = ::openat(current(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return -errno;
      stack.emplace_back(fd);
      continue;
    }
    int f = flags | O_NOFOLLOW | O_CLOEXEC | (want_dir ? O_DIRECTORY : 0);
    int fd = ::openat(current(), name.c_str(), f, mode);
    return fd >= 0 ? fd : -errno;
  }
  // The path named a directory already on the stack (or the root itself).
  int fd = ::openat(current(), ".", flags | O_CLOEXEC, mode);
  return fd >= 0 ? fd : -errno;
}

int OpenBeneathNoSymlinks(int root_fd, std::string_view path, int flags) {
  long fd = Openat2(root_fd, path, flags, 0, RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS);
  if (fd != -ENOSYS) return static_cast<int>(fd);
  // Without openat2: walk with O_NOFOLLOW on every component.
  auto parts = SplitPath(path);
  if (parts.empty()) {
    int r = ::openat(root_fd, ".", flags | O_CLOEXEC);
    return r >= 0 ? r : -errno;
  }
  Fd dir;
  int cur = root_fd;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i] == "..") return -EXDEV;
    int next = ::openat(cur, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return -errno;
    dir.Reset(next);
    cur = next;
  }
  if (parts.back() == "..") return -EXDEV;
  int r = ::openat(cur, parts.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
  return r >= 0 ? r : -errno;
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

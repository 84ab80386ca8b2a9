// Parallel scans of directory trees.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <iterator>
#include <map>
#include <system_error>
#include <thread>

#include "base/mutex.h"
#include "base/unique_fd.h"
#include "engine/snapshot/fsutil.h"

namespace korvane::snapshot::internal {

namespace {

// A parallel walk: workers take directories from a shared queue, list and stat their entries,
// and queue the subdirectories they find. Directories are reopened from the root by path (no
// symlink allowed on the way), so the queue holds no descriptors.
class Scanner {
 public:
  Scanner(int root_fd, const ScanOptions& options) : root_fd_(root_fd), options_(options) {}

  // Starts on the caller's thread alone; a helper joins whenever more directories wait than
  // workers are free to take them, up to max_threads in all, so a small tree starts none.
  Result<std::vector<TreeEntry>> Run(unsigned max_threads) {
    max_threads_ = std::max(max_threads, 1u);
    {
      MutexLock lock(mu_);
      queue_.push_back("");
      pending_ = 1;
    }
    parts_.emplace_back();
    Work(&parts_.front());
    // No helper is started after this: nothing is pending once the caller's Work returns.
    for (auto& t : helpers_) t.join();
    MutexLock lock(mu_);
    if (!error_.empty()) return Fail(error_);
    size_t total = 0;
    for (const auto& p : parts_) total += p.size();
    std::vector<TreeEntry> out;
    out.reserve(total + 1);
    for (auto& p : parts_) std::move(p.begin(), p.end(), std::back_inserter(out));
    return out;
  }

 private:
  void Work(std::vector<TreeEntry>* out) {
    MutexLock lock(mu_);
    for (;;) {
      ++free_;
      while (queue_.empty() && pending_ != 0 && error_.empty()) cv_.Wait(mu_);
      --free_;
      if (queue_.empty() || !error_.empty()) {
        cv_.NotifyAll();
        return;
      }
      std::string rel = std::move(queue_.back());
      queue_.pop_back();
      lock.Unlock();
      std::vector<std::string> subdirs;
      auto r = Dir(rel, out, &subdirs);
      lock.Lock();
      if (!r && error_.empty()) error_ = r.error().message;
      for (auto& d : subdirs) queue_.push_back(std::move(d));
      pending_ += subdirs.size();
      --pending_;
      AddHelpers();
      cv_.NotifyAll();
    }
  }

  // Called with mu_ held, by a worker that goes on to take one of the queued directories itself.
  void AddHelpers() KORVANE_REQUIRES(mu_) {
    while (error_.empty() && queue_.size() > free_ + starting_ + 1 && helpers_.size() + 1 < max_threads_) {
      std::vector<TreeEntry>* part = &parts_.emplace_back();
      try {
        helpers_.emplace_back([this, part] {
          {
            MutexLock lock(mu_);
            --starting_;
          }
          Work(part);
        });
      } catch (const std::system_error&) {
        return;  // out of threads: the ones there are share the work
      }
      ++starting_;
    }
  }

  bool Skipped(const struct stat& st) const {
    for (const auto& [dev, ino] : options_.skip_dirs) {
      if (st.st_dev == dev && st.st_ino == ino) return true;
    }
    return false;
  }

  Result<void> Dir(const std::string& rel, std::vector<TreeEntry>* out, std::vector<std::string>* subdirs) {
    ActAs as(options_.reader);
    if (!as.status()) return Wrapf(as.status().error(), "opening directory {}: {}", rel, as.status().error().message);
    int raw = rel.empty() ? ::fcntl(root_fd_, F_DUPFD_CLOEXEC, 0) : OpenBeneathNoSymlinks(root_fd_, rel, O_RDONLY | O_DIRECTORY);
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
          UniqueFd child(::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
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
  Mutex mu_;
  CondVar cv_;
  std::vector<std::string> queue_ KORVANE_GUARDED_BY(mu_);
  size_t pending_ KORVANE_GUARDED_BY(mu_) = 0;   // directories queued or being read
  size_t free_ KORVANE_GUARDED_BY(mu_) = 0;      // workers waiting for a directory
  size_t starting_ KORVANE_GUARDED_BY(mu_) = 0;  // helpers started that have not taken the lock yet
  unsigned max_threads_ = 1;
  std::deque<std::vector<TreeEntry>> parts_;  // one per worker; a deque keeps them in place
  std::vector<std::thread> helpers_;
  std::string error_ KORVANE_GUARDED_BY(mu_);
};

}  // namespace

Result<std::vector<TreeEntry>> ScanTree(int root_fd, const std::string& root_name, const ScanOptions& options) {
  TreeEntry root;
  if (::fstat(root_fd, &root.st) != 0) return Failf("stat {}: {}", root_name, ErrnoText(errno));
  if (!S_ISDIR(root.st.st_mode)) return Failf("{} is not a directory", root_name);
  if (options.read_opaque) root.opaque = IsOpaqueDir(root_fd);
  Scanner scanner(root_fd, options);
  auto scanned = scanner.Run(CopyThreads());
  if (!scanned) return Wrapf(scanned.error(), "scanning {}: {}", root_name, scanned.error().message);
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


}  // namespace korvane::snapshot::internal

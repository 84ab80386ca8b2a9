// Holding state entries while requests use them: a shared flock on each entry's lock file.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "digest/digest.h"
#include "engine/solver/entries.h"
#include "engine/solver/gc.h"

namespace korvane::solver {

namespace entries {

bool IsEntryName(std::string_view name) {
  return digest::IsSha256Hex(name);
}

std::optional<EntryRef> EntryOf(const std::string& root, const std::string& path) {
  // The separator test keeps a sibling out: with root /state, /state2/cache/x shares the prefix
  // but has '2' where the slash must be. The root itself and the root with only a trailing slash
  // are no entry either.
  if (path.size() <= root.size() + 1 || path.compare(0, root.size(), root) != 0 || path[root.size()] != '/') {
    return std::nullopt;
  }
  std::string_view rel = std::string_view(path).substr(root.size() + 1);
  for (const char* folder : kFolders) {
    std::string_view f = folder;
    // Compared as a prefix and not as the first path component, because a folder such as
    // blobs/sha256 contains a slash itself.
    if (rel.size() <= f.size() || rel.compare(0, f.size(), f) != 0 || rel[f.size()] != '/') continue;
    std::string_view name = rel.substr(f.size() + 1);
    // A path deep inside an entry counts as the entry: exec/<hex>/0/file gives folder exec and
    // name <hex>.
    name = name.substr(0, name.find('/'));
    if (!IsEntryName(name)) return std::nullopt;
    return EntryRef{std::string(f), std::string(name)};
  }
  return std::nullopt;
}

std::string PathOf(const std::string& root, const EntryRef& entry) { return root + "/" + entry.folder + "/" + entry.name; }

// The lock files lie flat in one directory, so the slash in blobs/sha256 has to go.
// RemoveOrphanLocks maps the names back by splitting at the last dash, which works because a hex
// name has none; change both together.
std::string LockFileOf(const std::string& root, const EntryRef& entry) {
  std::string folder = entry.folder == "blobs/sha256" ? "blobs" : entry.folder;
  return root + "/locks/use/" + folder + "-" + entry.name;
}

std::string BlobReadsLockFile(const std::string& root) { return root + "/locks/use/blob-reads"; }

UniqueFd OpenLockFile(const std::string& path) {
  for (int attempt = 0; attempt < 2; attempt++) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    // With O_CREAT, ENOENT points to a missing parent directory, so that is made and the open
    // tried once more. Other errors go back at once as an invalid descriptor.
    if (fd.valid() || errno != ENOENT) return fd;
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  }
  return UniqueFd();
}

// Compares device and inode, since a lock on a file already unlinked or replaced excludes nobody
// who opens the path afterwards.
bool StillAt(int fd, const std::string& path) {
  struct stat held, now;
  return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &now) == 0 && held.st_dev == now.st_dev &&
         held.st_ino == now.st_ino;
}

UniqueFd LockShared(const std::string& path) {
  // A remover holds the lock only while it renames the entry away; after that the file is gone
  // and the next attempt makes a fresh one.
  for (int attempt = 0; attempt < 100; attempt++) {
    UniqueFd fd = OpenLockFile(path);
    if (!fd.valid()) return fd;
    int rc;
    while ((rc = ::flock(fd.get(), LOCK_SH)) != 0 && errno == EINTR) {
    }
    // When the lock was won on a file that Remove has since unlinked, the loop goes round and
    // opens the path anew. The stamp comes only after this check, so it lands on the file whose
    // time Scan reads.
    if (rc == 0 && StillAt(fd.get(), path)) {
      ::futimens(fd.get(), nullptr);
      return fd;
    }
    if (rc != 0) return UniqueFd();
  }
  return UniqueFd();
}


// A directory that can't be opened reads as empty. The names are collected before returning, in no
// particular order, so callers may unlink files while they go through them.
std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(d);
  return names;
}

}  // namespace entries

Holds::~Holds() = default;

bool Hold(Holds* holds, const Store& store, const std::string& path) {
  if (auto entry = entries::EntryOf(store.root(), path)) {
    std::string lock = entries::LockFileOf(store.root(), *entry);
    if (holds == nullptr) {
      (void)entries::LockShared(lock);  // stamps the use, and lets go at once
    } else {
      MutexLock guard(holds->mu_);
      // One descriptor per lock file is enough for the whole request; holding the same entry again
      // neither locks nor stamps it a second time.
      if (!holds->locks_.contains(lock)) {
        UniqueFd fd = entries::LockShared(lock);
        if (fd.valid()) holds->locks_.emplace(lock, std::move(fd));
      }
    }
  }
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

EntryHold EntryHold::Take(const Store& store, const std::string& path, Holds* holds) {
  EntryHold hold;
  if (auto entry = entries::EntryOf(store.root(), path)) {
    std::string lock = entries::LockFileOf(store.root(), *entry);
    // What the request already holds is shared from its descriptor: a flock belongs to the open
    // file, which stays locked while either descriptor is open.
    if (holds != nullptr) {
      MutexLock guard(holds->mu_);
      if (auto it = holds->locks_.find(lock); it != holds->locks_.end()) {
        hold.fd_.Reset(::fcntl(it->second.get(), F_DUPFD_CLOEXEC, 0));
        if (hold.fd_.valid()) return hold;
      }
    }
    // Reached without holds, when they lack this entry, or when the duplication failed. The mutex
    // of holds is released by now, so waiting for the lock doesn't block the request's other
    // threads.
    hold.fd_ = entries::LockShared(lock);
  }
  return hold;
}

void HandedOut::Keep(const Store& store, const std::string& path, Holds* holds) {
  const auto now = std::chrono::steady_clock::now();
  // Taken before mu_, because waiting for a flock can block.
  EntryHold hold = EntryHold::Take(store, path, holds);
  std::vector<EntryHold> expired;  // let go outside the lock
  // Locals are destroyed in reverse order, so this mutex is released before expired and hold close
  // their descriptors.
  MutexLock lock(mu_);
  for (auto it = held_.begin(); it != held_.end();) {
    // Leases run out only here, as no timer runs: a snapshot last kept at 0 s stays through a call
    // at 3599 s and goes at the first call from 3600 s on. The path being kept is spared however
    // old its lease is.
    if (now - it->second.first >= kLease && it->first != path) {
      expired.push_back(std::move(it->second.second));
      it = held_.erase(it);
    } else {
      ++it;
    }
  }
  auto& slot = held_[path];
  slot.first = now;
  // A hold already in place stays, so the entry is never unlocked in between; the new one is then
  // dropped on return.
  if (!slot.second.held()) slot.second = std::move(hold);
}

size_t HandedOut::size() {
  MutexLock lock(mu_);
  return held_.size();
}

// Waits for the shared lock, while Prune tries for the exclusive one only a limited number of
// times and otherwise keeps the blobs. RemoveOrphanLocks passes this lock file over, as its name
// doesn't end in an entry name.
BlobReadGuard::BlobReadGuard(const Store& store) : fd_(entries::OpenLockFile(entries::BlobReadsLockFile(store.root()))) {
  if (!fd_.valid()) return;
  while (::flock(fd_.get(), LOCK_SH) != 0) {
    if (errno == EINTR) continue;
    fd_.Reset();
    return;
  }
}

}  // namespace korvane::solver

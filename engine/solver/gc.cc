// Eviction: the state directory's entries by last use, removed oldest first when nothing holds them.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/remove_tree.h"
#include "base/thread_annotations.h"
#include "engine/solver/entries.h"
#include "engine/solver/gc.h"
#include "engine/temps/temps.h"

namespace korvane::solver {

namespace {

using entries::EntryRef;

struct Candidate {
  EntryRef ref;
  std::string path;
  uint64_t size = 0;
  int64_t last_use = 0;         // ns since the epoch
  int64_t size_valid_from = 0;  // a cache volume's: see entries::VolumeSize
};

enum class Outcome { kRemoved, kBusy, kGone };

int64_t MtimeNs(const struct stat& st) { return int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec; }

// The space a tree takes: allocated blocks, a hard-linked file's shared among its names. Links
// are not followed, and other file systems mounted inside are not entered.
uint64_t BlocksOf(const struct stat& st) {
  uint64_t bytes = static_cast<uint64_t>(st.st_blocks) * 512;
  if (!S_ISDIR(st.st_mode) && st.st_nlink > 1) bytes /= st.st_nlink;
  return bytes;
}
uint64_t DirUsage(UniqueFd dir_fd, dev_t dev, int depth) {
  uint64_t total = 0;
  DIR* d = ::fdopendir(dir_fd.get());
  if (d == nullptr) return 0;
  dir_fd.release();  // the stream owns it now
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    struct stat st;
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_dev != dev) continue;
    total += BlocksOf(st);
    if (S_ISDIR(st.st_mode) && depth < 4096) {
      UniqueFd child(::openat(::dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (child.valid()) total += DirUsage(std::move(child), dev, depth + 1);
    }
  }
  ::closedir(d);
  return total;
}
uint64_t DiskUsage(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 0;
  uint64_t total = BlocksOf(st);
  if (!S_ISDIR(st.st_mode)) return total;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  return fd.valid() ? total + DirUsage(std::move(fd), st.st_dev, 0) : total;
}

// Sizes of entries measured before; entries never change once made, so a size stays right. Lines
// of "folder/name bytes". Cache volumes change: theirs are in entries::ReadVolumeSizes.
std::string SizesFile(const std::string& root) { return root + "/gc/sizes"; }

std::map<std::string, uint64_t> ParseSizes(const std::string& text) {
  std::map<std::string, uint64_t> sizes;
  std::istringstream in(text);
  std::string key;
  uint64_t bytes;
  while (in >> key >> bytes) sizes[key] = bytes;
  return sizes;
}

struct SizesRead {
  std::string text, volumes_text;  // what the files said
};

// Writes the sizes of the entries kept, unless the files already say exactly that.
void SaveSizes(const Store& store, const std::vector<Candidate>& kept, const SizesRead& read) {
  std::string text;
  std::map<std::string, entries::VolumeSize> volumes;
  for (const auto& c : kept) {
    if (c.ref.folder != "cache") {
      text += fmt::format("{}/{} {}\n", c.ref.folder, c.ref.name, c.size);
    } else {
      volumes[c.ref.name] = {.bytes = c.size, .valid_from_ns = c.size_valid_from};
    }
  }
  std::error_code ec;
  std::filesystem::create_directories(store.root() + "/gc", ec);
  if (text != read.text) (void)store.WriteFileAtomic(SizesFile(store.root()), text);
  entries::SaveVolumeSizes(store.root(), volumes, read.volumes_text);
}

// The entries, oldest use first, with what the sizes files said.
std::vector<Candidate> Scan(const Store& store, SizesRead* read) {
  const std::string& root = store.root();
  read->text = ReadFile(SizesFile(root)).value_or("");
  auto sizes = ParseSizes(read->text);
  auto volume_sizes = entries::ReadVolumeSizes(root, &read->volumes_text);
  int64_t clock = 0;
  std::vector<Candidate> found;
  for (const char* folder : entries::kFolders) {
    for (const std::string& name : entries::ListDir(root + "/" + folder)) {
      if (!entries::IsEntryName(name)) continue;  // a folder being made, or something not ours
      Candidate c{.ref = {folder, name}};
      c.path = entries::PathOf(root, c.ref);
      struct stat st;
      if (::lstat(c.path.c_str(), &st) != 0) continue;
      c.last_use = MtimeNs(st);
      struct stat lock;
      if (::stat(entries::LockFileOf(root, c.ref).c_str(), &lock) == 0) c.last_use = std::max(c.last_use, MtimeNs(lock));
      if (c.ref.folder == "cache") {
        // A volume changes only while it is mounted, which stamps its use.
        auto known = volume_sizes.find(name);
        if (known != volume_sizes.end() && c.last_use < known->second.valid_from_ns) {
          c.size = known->second.bytes;
          c.size_valid_from = known->second.valid_from_ns;
        } else {
          // Taken before the measurement, after the last use: a use after it makes it stale.
          if (clock <= c.last_use) clock = entries::FileClockAfter(root, c.last_use);
          c.size_valid_from = clock;
          c.size = DiskUsage(c.path);
        }
      } else if (auto known = sizes.find(c.ref.folder + "/" + name); known != sizes.end()) {
        c.size = known->second;
      } else {
        c.size = S_ISDIR(st.st_mode) ? DiskUsage(c.path) : static_cast<uint64_t>(st.st_blocks) * 512;
      }
      found.push_back(std::move(c));
    }
  }
  std::sort(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) {
    return a.last_use != b.last_use ? a.last_use < b.last_use : a.path < b.path;
  });
  return found;
}

// An exclusive lock, tried for a moment: the holders of blob-reads let go within a registry round trip.
UniqueFd TryExclusive(const std::string& path, int attempts) {
  UniqueFd fd = entries::OpenLockFile(path);
  if (!fd.valid()) return fd;
  for (int i = 0; i < attempts; i++) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return fd;
    if (errno != EWOULDBLOCK && errno != EINTR) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return UniqueFd();
}

std::string TrashPath(const std::string& root) {
  static std::atomic<uint64_t> counter{0};
  // A temporary of this process, so that a prune cut short is cleaned up by the next Open.
  return fmt::format("{}/tmp/{}-gc-{}", root, temps::Owner(root + "/owners"), counter++);
}

// The packed-layer records of an exec result's outputs (renamed to moved).
void RemovePackedRecords(const Store& store, const std::string& name, const std::string& moved) {
  for (const std::string& output : entries::ListDir(moved)) (void)RemoveTreeNoFollow(store.PackedRecords("exec:sha256:" + name + "/" + output));
}

// Records of which diff_id a blob holds, for layers that are no longer unpacked. Such a record is
// still true (blobs are named by their content); it goes so that the records do not pile up.
void RemoveBlobDiffsOfGoneLayers(const Store& store) {
  const std::string dir = store.root() + "/blob-diffs";
  for (const std::string& name : entries::ListDir(dir)) {
    if (!entries::IsEntryName(name)) continue;
    std::string path = dir + "/" + name;
    auto diff_id = ReadFile(path);
    if (!diff_id) continue;
    struct stat st;
    if (::lstat(store.LayerDir(*diff_id).c_str(), &st) != 0 && errno == ENOENT) ::unlink(path.c_str());
  }
}

// Snapshot-index files whose last snapshot is hex: their second line names it.
void RemoveIndexesOf(const std::string& root, const std::string& hex) {
  std::string dir = root + "/snapshot-index";
  for (const std::string& name : entries::ListDir(dir)) {
    std::string path = dir + "/" + name;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid()) continue;
    char head[256];
    ssize_t n = ::read(fd.get(), head, sizeof head);
    fd.Reset();
    if (n <= 0) continue;
    std::string_view text(head, static_cast<size_t>(n));
    size_t eol = text.find('\n');
    if (eol != std::string_view::npos && text.substr(eol + 1).starts_with(hex + "\n")) ::unlink(path.c_str());
  }
}

// Lock files whose entry is gone (a step that failed before it made one, an entry removed by
// hand), unless someone holds them: that one is about to make the entry.
void RemoveOrphanLocks(const std::string& root) {
  const std::string dir = root + "/locks/use";
  for (const std::string& name : entries::ListDir(dir)) {
    size_t dash = name.rfind('-');
    if (dash == std::string::npos || !entries::IsEntryName(name.substr(dash + 1))) continue;
    EntryRef ref{name.substr(0, dash) == "blobs" ? "blobs/sha256" : name.substr(0, dash), name.substr(dash + 1)};
    if (std::none_of(std::begin(entries::kFolders), std::end(entries::kFolders),
                     [&](const char* f) { return ref.folder == f; })) {
      continue;
    }
    std::string path = entries::PathOf(root, ref), lock = dir + "/" + name;
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) continue;
    UniqueFd fd(::open(lock.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid()) continue;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0 && entries::StillAt(fd.get(), lock) && ::lstat(path.c_str(), &st) != 0) {
      ::unlink(lock.c_str());
    }
  }
}

Outcome Remove(const Store& store, const Candidate& c, std::vector<std::string>& trash) {
  const std::string& root = store.root();
  std::string lock = entries::LockFileOf(root, c.ref);
  UniqueFd fd = entries::OpenLockFile(lock);
  if (!fd.valid()) return Outcome::kBusy;
  struct stat st;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || !entries::StillAt(fd.get(), lock)) {
    fd.Reset();
    return ::lstat(c.path.c_str(), &st) == 0 ? Outcome::kBusy : Outcome::kGone;
  }
  Outcome outcome = Outcome::kGone;
  if (::lstat(c.path.c_str(), &st) == 0) {
    std::string moved = TrashPath(root);
    if (::rename(c.path.c_str(), moved.c_str()) != 0) return Outcome::kBusy;
    if (c.ref.folder == "exec") RemovePackedRecords(store, c.ref.name, moved);
    if (c.ref.folder == "snapshots") RemoveIndexesOf(root, c.ref.name);
    trash.push_back(std::move(moved));
    outcome = Outcome::kRemoved;
  }
  // A user that opened the lock file before this is unlinked finds it gone after locking and
  // takes a fresh one; then it no longer finds the entry.
  ::unlink(lock.c_str());
  return outcome;
}

}  // namespace

Result<PruneReport> Prune(const Store& store, const PruneOptions& options) {
  SizesRead sizes_read;
  std::vector<Candidate> candidates = Scan(store, &sizes_read);
  uint64_t total = 0;
  for (const auto& c : candidates) total += c.size;

  PruneReport report;
  std::vector<Candidate> kept;
  std::vector<std::string> trash;
  UniqueFd blob_guard;
  bool blob_guard_tried = false;
  bool removed_layer = false;
  for (auto& c : candidates) {
    if (!options.all && total <= options.limit) {
      kept.push_back(std::move(c));
      continue;
    }
    if (c.ref.folder == "blobs/sha256" && !blob_guard_tried) {
      blob_guard_tried = true;
      blob_guard = TryExclusive(entries::BlobReadsLockFile(store.root()), 50);
    }
    Outcome outcome = c.ref.folder == "blobs/sha256" && !blob_guard.valid() ? Outcome::kBusy : Remove(store, c, trash);
    if (outcome == Outcome::kBusy) {
      report.kept_in_use++;
      kept.push_back(std::move(c));
      continue;
    }
    total -= c.size;
    if (outcome == Outcome::kRemoved) {
      removed_layer = removed_layer || c.ref.folder == "image-layers";
      report.freed_entries++;
      if (c.ref.folder == "cache") report.freed_volumes++;
      report.freed_bytes += c.size;
    }
  }
  blob_guard.Reset();
  report.remaining_bytes = total;
  SaveSizes(store, kept, sizes_read);
  RemoveOrphanLocks(store.root());
  if (removed_layer || options.all) RemoveBlobDiffsOfGoneLayers(store);
  for (const auto& path : trash) (void)RemoveTreeNoFollow(path);
  return report;
}

size_t RemoveEntries(const Store& store, const std::vector<EntryRef>& refs) {
  std::vector<std::string> trash;
  bool removed_layer = false;
  size_t held = 0;
  for (const auto& ref : refs) {
    Candidate c{.ref = ref, .path = entries::PathOf(store.root(), ref)};
    Outcome outcome = Remove(store, c, trash);
    if (outcome == Outcome::kRemoved) removed_layer = removed_layer || ref.folder == "image-layers";
    if (outcome == Outcome::kBusy) held++;
  }
  if (removed_layer) RemoveBlobDiffsOfGoneLayers(store);
  for (const auto& path : trash) (void)RemoveTreeNoFollow(path);
  return held;
}

struct Collector::Impl {
  Store store;
  uint64_t limit = 0;
  Mutex mu;
  CondVar cv;
  bool due KORVANE_GUARDED_BY(mu) = false;
  bool running KORVANE_GUARDED_BY(mu) = false;
  bool stop KORVANE_GUARDED_BY(mu) = false;
  // The limit and the entry folders' modification times after the last prune (the loop's own).
  // Starts as what the state directory's last prune within its limit saw, by any engine.
  std::string seen;
  bool seen_read = false;
  std::thread thread;

  explicit Impl(Store s) : store(std::move(s)) {}

  // *settled tells whether every folder's time is a second old: a folder changed within the file
  // system's clock tick of the stamp may change again without a new time.
  std::string Stamp(bool* settled = nullptr) const {
    timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    const int64_t now_ns = int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
    bool old = true;
    std::string times = std::to_string(limit) + " ";
    std::vector<std::string> watched;
    for (const char* folder : entries::kFolders) watched.push_back(store.root() + "/" + folder);
    watched.push_back(entries::VolumesUsedMarker(store.root()));
    for (const std::string& path : watched) {
      struct stat st;
      bool ok = ::stat(path.c_str(), &st) == 0;
      times += ok ? std::to_string(MtimeNs(st)) + " " : "- ";
      if (ok && now_ns - MtimeNs(st) < 1'000'000'000) old = false;
    }
    if (settled != nullptr) *settled = old;
    return times;
  }

  // gc/seen: the stamp after the last prune that left the directory within its limit, when its
  // folders had settled. A lost or torn file only costs a prune, so it is renamed into place
  // without a sync.
  std::string SeenFile() const { return store.root() + "/gc/seen"; }
  void SaveSeen(const Result<PruneReport>& pruned, bool settled) const {
    const std::string path = SeenFile();
    if (!pruned || pruned->kept_in_use > 0 || !settled) {
      ::unlink(path.c_str());  // the next engine tries again
      return;
    }
    const std::string temp = fmt::format("{}.{}.tmp", path, ::getpid());
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd.valid()) return;
    bool ok = WriteAll(fd.get(), seen);
    fd.Reset();
    if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) ::unlink(temp.c_str());
  }

  // What requests wrote is synced and marked as on the disk after this long without a request.
  static constexpr std::chrono::seconds kQuiet{10};
  bool unmarked = false;  // requests ended since the last mark
  int in_flight KORVANE_GUARDED_BY(mu) = 0;

  void Mark() const {
    if (auto ok = store.MarkDurable(); !ok) Logf("{}", ok.error().message);
  }

  // Waits until a prune is due or the loop is to stop, at most for time; false when neither came.
  bool WaitWoken(std::chrono::steady_clock::duration time) KORVANE_REQUIRES(mu) {
    const auto deadline = std::chrono::steady_clock::now() + time;
    while (!due && !stop) {
      if (!cv.WaitUntil(mu, deadline)) return due || stop;
    }
    return true;
  }

  void Loop() {
    MutexLock lock(mu);
    for (;;) {
      if (!unmarked) {
        while (!due && !stop) cv.Wait(mu);
      } else if (!WaitWoken(kQuiet)) {
        if (in_flight > 0) continue;  // busy, not quiet
        unmarked = false;
        lock.Unlock();
        Mark();
        lock.Lock();
        continue;
      }
      if (stop) return;
      due = false;
      running = true;
      unmarked = true;
      lock.Unlock();
      if (!seen_read) {
        seen = ReadFile(SeenFile()).value_or("");
        seen_read = true;
      }
      if (Stamp() != seen) {
        auto pruned = Prune(store, PruneOptions{.limit = limit});
        if (!pruned) Logf("pruning the state directory {}: {}", store.root(), pruned.error().message);
        bool settled = false;
        seen = Stamp(&settled);
        SaveSeen(pruned, settled);
      }
      lock.Lock();
      running = false;
      cv.NotifyAll();
    }
  }
};

Result<std::unique_ptr<Collector>> Collector::Start(const std::string& state_dir, uint64_t limit) {
  auto store = Store::Open(state_dir);
  if (!store) return Forward(store);
  return Start(std::move(*store), limit);
}

std::unique_ptr<Collector> Collector::Start(Store store, uint64_t limit) {
  auto impl = std::make_unique<Impl>(std::move(store));
  impl->limit = limit;
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->Loop(); });
  return std::unique_ptr<Collector>(new Collector(std::move(impl)));
}

Collector::Collector(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Collector::~Collector() {
  {
    MutexLock lock(impl_->mu);
    impl_->stop = true;
  }
  impl_->cv.NotifyAll();
  impl_->thread.join();
  impl_->Mark();  // a clean exit leaves what this engine wrote on the disk
}

void Collector::RequestStarted() {
  MutexLock lock(impl_->mu);
  impl_->in_flight++;
}

void Collector::RequestEnded() {
  {
    MutexLock lock(impl_->mu);
    impl_->due = true;
    if (impl_->in_flight > 0) impl_->in_flight--;
  }
  impl_->cv.NotifyAll();
}

void Collector::WaitIdle() {
  MutexLock lock(impl_->mu);
  while (impl_->due || impl_->running) impl_->cv.Wait(impl_->mu);
}

}  // namespace korvane::solver

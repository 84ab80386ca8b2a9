// Entries that a power cut may have left half written: each new entry records the boot it was
// written in and when; a sync of the state's file system marks a boot's entries up to then as on
// the disk; a start after a reboot removes the entries of an earlier boot that no mark covers.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "base/mutex.h"
#include "base/unique_fd.h"
#include "engine/solver/entries.h"
#include "engine/solver/gc.h"
#include "engine/solver/store.h"

namespace korvane::solver {

namespace {

// On an entry's folder: "<boot id> <CLOCK_BOOTTIME ns>", taken once its files were complete.
constexpr char kWrittenAttr[] = "user.korvane.written";
// boots/<id>.pending: the boot wrote entries. boots/<id>: "<ns>", every entry of the boot
// stamped before that time is on the disk.
constexpr char kPendingSuffix[] = ".pending";
// The folders of entries made from files the engine writes without a sync.
constexpr const char* kStampedFolders[] = {"image-layers", "snapshots", "exec"};

const std::string& BootId() {
  static const std::string id = [] {
    std::string text;
    UniqueFd fd(::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC));
    char buf[64];
    ssize_t n = fd.valid() ? ::read(fd.get(), buf, sizeof buf) : -1;
    if (n > 0) text.assign(buf, static_cast<size_t>(n));
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    // Used in file names: only what a boot id is made of.
    if (text.empty() || text.find_first_not_of("0123456789abcdef-") != std::string::npos) text.clear();
    return text;
  }();
  return id;
}

int64_t BootClockNs() {
  timespec t;
  ::clock_gettime(CLOCK_BOOTTIME, &t);
  return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

// What this process did to a state directory: when it last stamped an entry, and the time its
// last mark covers.
struct RootState {
  Mutex mu;
  bool pending_made KORVANE_GUARDED_BY(mu) = false;
  std::atomic<int64_t> last_stamp{0};
  std::atomic<int64_t> marked{0};
};

RootState& StateOf(const std::string& root) {
  static Mutex mu;
  static std::map<std::string, std::unique_ptr<RootState>> states;
  MutexLock lock(mu);
  auto& state = states[root];
  if (!state) state = std::make_unique<RootState>();
  return *state;
}

bool ParseNs(std::string_view text, int64_t* out) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size();
}

Result<void> SyncFileSystemOf(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid() || ::syncfs(fd.get()) != 0) return Failf("syncing the file system of {}: {}", path, std::strerror(errno));
  return {};
}

}  // namespace

Result<void> Store::StampNewEntry(const std::string& dir) const {
  const std::string& boot = BootId();
  if (!boot.empty()) {
    RootState& state = StateOf(root_);
    {
      // The boot is named among those with entries before its first entry can reach the disk.
      MutexLock lock(state.mu);
      if (!state.pending_made) {
        const std::string boots = root_ + "/boots";
        UniqueFd file(::open((boots + "/" + boot + kPendingSuffix).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
        UniqueFd folder(::open(boots.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!file.valid() || !folder.valid() || ::fsync(folder.get()) != 0) {
          return Failf("recording this boot in {}: {}", boots, std::strerror(errno));
        }
        state.pending_made = true;
      }
    }
    // Taken after the entry's files were written: a sync that starts later covers all of them.
    const int64_t now = BootClockNs();
    const std::string value = boot + " " + std::to_string(now);
    if (::lsetxattr(dir.c_str(), kWrittenAttr, value.data(), value.size(), 0) == 0) {
      state.last_stamp.store(now);
      return {};
    }
    if (errno != ENOTSUP && errno != EPERM) return Failf("recording when {} was written: {}", dir, std::strerror(errno));
  }
  // Nowhere to record it: the entry is on the disk before it appears.
  return SyncFileSystemOf(dir);
}

Result<void> Store::MarkDurable() const {
  const std::string& boot = BootId();
  if (boot.empty()) return {};
  RootState& state = StateOf(root_);
  const int64_t last_stamp = state.last_stamp.load();
  if (last_stamp == 0 || last_stamp < state.marked.load()) return {};  // nothing new of this process
  const int64_t now = BootClockNs();
  if (auto ok = SyncFileSystemOf(root_); !ok) return ok;
  const std::string marker = root_ + "/boots/" + boot;
  int64_t recorded = 0;
  if (auto text = ReadFile(marker); text && ParseNs(*text, &recorded) && recorded >= now) {
    state.marked.store(now);
    return {};
  }
  if (auto ok = WriteFileAtomic(marker, std::to_string(now)); !ok) return ok;
  state.marked.store(now);
  return {};
}

Result<void> Store::DropUnsyncedEntries() const {
  const std::string boots = root_ + "/boots";
  const std::string& current = BootId();
  auto earlier_pending = [&] {
    std::map<std::string, int64_t> found;  // boot → the time its marks cover (-1: none)
    for (const std::string& name : entries::ListDir(boots)) {
      if (!name.ends_with(kPendingSuffix)) continue;
      std::string boot = name.substr(0, name.size() - std::strlen(kPendingSuffix));
      if (boot.empty() || boot == current) continue;
      int64_t covered = -1;
      if (auto text = ReadFile(boots + "/" + boot); !text || !ParseNs(*text, &covered)) covered = -1;
      found[boot] = covered;
    }
    return found;
  };
  if (earlier_pending().empty()) return {};  // the usual start: one listing of a small folder
  // One engine at a time looks; the others find the work done.
  UniqueFd lock(::open((boots + "/.scan").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock.valid()) return Failf("locking {}/.scan: {}", boots, std::strerror(errno));
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return Failf("locking {}/.scan: {}", boots, std::strerror(errno));
  }
  const auto pending = earlier_pending();
  if (pending.empty()) return {};
  std::vector<entries::EntryRef> unsynced;
  for (const char* folder : kStampedFolders) {
    for (const std::string& name : entries::ListDir(root_ + "/" + folder)) {
      if (!entries::IsEntryName(name)) continue;
      char value[128];
      const std::string path = root_ + "/" + folder + "/" + name;
      ssize_t n = ::lgetxattr(path.c_str(), kWrittenAttr, value, sizeof value);
      if (n <= 0) continue;  // written before boots were recorded, or synced before it appeared
      std::string_view text(value, static_cast<size_t>(n));
      size_t space = text.find(' ');
      int64_t written = 0;
      auto boot = pending.find(std::string(text.substr(0, space)));
      if (boot == pending.end()) continue;
      if (space != std::string_view::npos && ParseNs(text.substr(space + 1), &written) && written < boot->second) continue;
      unsynced.push_back({folder, name});
    }
  }
  if (!unsynced.empty()) {
    Logf("{}: {} cached {} written before the last restart of the machine never reached the disk for sure: "
         "removed, to be made again when needed", root_, unsynced.size(), unsynced.size() == 1 ? "entry" : "entries");
    // Held ones (by a process that outlived its boot's records?) are looked at again next time.
    if (RemoveEntries(*this, unsynced) > 0) return {};
  }
  for (const auto& [boot, covered] : pending) {
    ::unlink((boots + "/" + boot).c_str());
    ::unlink((boots + "/" + boot + kPendingSuffix).c_str());
  }
  return {};
}

}  // namespace korvane::solver

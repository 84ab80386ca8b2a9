// A state directory of bounded size: requests hold the entries they use (shared locks that also
// stamp the last use), and the least recently used entries that nothing holds are evicted.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"
#include "base/mutex.h"
#include "engine/solver/entries.h"
#include "base/thread_annotations.h"
#include "base/unique_fd.h"
#include "engine/solver/store.h"

namespace korvane::solver {

// The entries one request holds, with shared locks that go when it goes. Safe to use from the
// request's helper threads.
class Holds {
 public:
  Holds() = default;
  ~Holds();
  Holds(const Holds&) = delete;
  Holds& operator=(const Holds&) = delete;

 private:
  friend bool Hold(Holds* holds, const Store& store, const std::string& path);
  friend class EntryHold;
  Mutex mu_;
  std::map<std::string, UniqueFd> locks_ KORVANE_GUARDED_BY(mu_);  // lock file → its fd
};

// Holds the entry of the state directory that path lies in (an unpacked layer, host snapshot, exec
// result, blob or cache volume) for the request whose holds these are, and stamps its use; call it
// before looking for the entry, which no prune removes from then on. Answers whether path exists
// now. Without holds the entry is only stamped; paths that are no entry's are only looked up.
bool Hold(Holds* holds, const Store& store, const std::string& path);

// One entry held for as long as the object lives, outside any request.
class EntryHold {
 public:
  EntryHold() = default;
  // Shares the lock of holds when they already hold the entry.
  static EntryHold Take(const Store& store, const std::string& path, Holds* holds = nullptr);
  bool held() const { return fd_.valid(); }

 private:
  UniqueFd fd_;
};

// What one client of the engine was handed: each host snapshot whose ID it got stays held until
// this object goes (when the client's connections have closed), or for kLease after it was last
// handed out, long enough for any build that uses it.
class HandedOut {
 public:
  static constexpr std::chrono::seconds kLease{3600};
  // Keeps the entry of path (a snapshot just handed out, which holds may hold already) held;
  // refreshes its lease when it is.
  void Keep(const Store& store, const std::string& path, Holds* holds = nullptr);
  // The entries held now.
  size_t size();

 private:
  Mutex mu_;
  std::map<std::string, std::pair<std::chrono::steady_clock::time_point, EntryHold>> held_ KORVANE_GUARDED_BY(mu_);
};

// Held (shared) while the registry client may place a blob and read it back, before its digest is
// known to the caller; blobs are removed only while nobody holds it.
class BlobReadGuard {
 public:
  explicit BlobReadGuard(const Store& store);
  BlobReadGuard(const BlobReadGuard&) = delete;
  BlobReadGuard& operator=(const BlobReadGuard&) = delete;

 private:
  UniqueFd fd_;
};

// The size limit KORVANE_STATE_MAX names: bytes, a number with K, M, G or T (powers of 1024, a
// fraction allowed), or a percentage of the file system that holds state_dir; unset or empty is
// 10 %. A bad value is an error naming it (or setting, for another size of the same form).
Result<uint64_t> ParseStateLimit(std::string_view text, const std::string& state_dir,
                                 std::string_view setting = "KORVANE_STATE_MAX");
// The limit of a KORVANE_STATE_MAX value as set, where empty is the default.
Result<uint64_t> StateLimitFrom(std::string_view setting, const std::string& state_dir);

// Bytes as people read them: "0 B", "512 B", "1.3 GB" (powers of 1000).
std::string HumanSize(uint64_t bytes);

struct PruneOptions {
  uint64_t limit = 0;  // evict until what is left is at most this
  bool all = false;    // everything that nothing holds
};

struct PruneReport {
  uint64_t freed_entries = 0;
  uint64_t freed_volumes = 0;  // of the freed entries, cache volumes
  uint64_t freed_bytes = 0;
  uint64_t kept_in_use = 0;  // entries that had to go but were held
  uint64_t remaining_bytes = 0;
  std::string Summary() const;  // "freed 12 entries, 1.3 GB", "freed 3 entries (1 cache volume), 2.1 MB"
};

// Evicts least recently used entries (unpacked layers, host snapshots with the snapshot-index
// files that point at them, exec results with their packed-layer records, blobs, cache volumes)
// that nothing holds until the rest fits the limit. One order by last use covers every kind: a
// cache volume last mounted before a layer was last used goes first. A cache volume is held by
// each request that mounts it, for as long as the request lives, and its last use is the later of
// that mount and the end of the last command that had it mounted. Its size is measured again only
// when it was used since the last measurement. An evicted volume is renamed away whole, so a
// later mount finds either all of it or an empty volume.
Result<PruneReport> Prune(const Store& store, const PruneOptions& options);

// Tells the collector that a command which had the cache volume at dir mounted has ended: the
// volume's last use is now and its size is to be measured again. The caller holds the volume.
void VolumeUsed(const Store& store, const std::string& dir);

// Removes these entries now, with what points at them, unless something holds them; returns
// how many were held and stay.
size_t RemoveEntries(const Store& store, const std::vector<entries::EntryRef>& refs);

// Keeps an engine's state directory within its limit: after a request that added entries or ran
// a command on a cache volume (seen from the entry folders' modification times and the volumes'
// marker, against what the last prune by any engine on the directory saw), a prune runs on a
// thread of its own, so that no reply waits for it. An eviction cut short by the process's exit
// leaves only renamed-away folders in tmp/, which the next Store::Open removes. After a quiet spell (no request running or
// ended for a while), and when it goes, it marks what the engine wrote as on the disk
// (Store::MarkDurable).
class Collector {
 public:
  static Result<std::unique_ptr<Collector>> Start(const std::string& state_dir, uint64_t limit);
  // The same over a state directory already opened.
  static std::unique_ptr<Collector> Start(Store store, uint64_t limit);
  ~Collector();  // lets a running prune finish, then marks what this engine wrote as on the disk
  void RequestStarted();  // no mark is made while a request runs
  void RequestEnded();
  // Waits until no prune is due or running (for tests).
  void WaitIdle();

 private:
  struct Impl;
  explicit Collector(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvane::solver

// The evictable entries of the state directory and their use locks, shared by holds.cc, gc.cc and
// gc_volumes.cc.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/unique_fd.h"

namespace korvane::solver::entries {

// The folders whose children are entries, each named by 64 hex digits.
inline constexpr const char* kFolders[] = {"image-layers", "snapshots", "exec", "blobs/sha256", "cache"};

struct EntryRef {
  std::string folder;  // one of kFolders
  std::string name;
};

bool IsEntryName(std::string_view name);
// The names in folder dir, without "." and ".."; none when it cannot be read.
std::vector<std::string> ListDir(const std::string& dir);
// The entry that path (under root) lies in, if it is one.
std::optional<EntryRef> EntryOf(const std::string& root, const std::string& path);
std::string PathOf(const std::string& root, const EntryRef& entry);
// locks/use/<folder>-<name>: shared while an entry is in use, exclusive while it is removed; its
// modification time is the entry's last use.
std::string LockFileOf(const std::string& root, const EntryRef& entry);
std::string BlobReadsLockFile(const std::string& root);

// Opens (making it and its folder when missing) a lock file; none on failure.
UniqueFd OpenLockFile(const std::string& path);
// Whether fd is still the file at path (a remover unlinks the lock file of what it removed).
bool StillAt(int fd, const std::string& path);
// A shared lock on the lock file at path, stamped now; none when none can be had.
UniqueFd LockShared(const std::string& path);

// The state directory's file system's clock, in ns, read by stamping a file there: a file stamped
// after this never has an earlier time, which neither CLOCK_REALTIME (a file system may stamp with
// a coarser clock) nor CLOCK_REALTIME_COARSE (or with a finer one) promises. Waits a few clock
// ticks for it to pass after_ns, a time already stamped; 0 when it cannot be read.
int64_t FileClockAfter(const std::string& root, int64_t after_ns);

// A cache volume's size as a prune measured it; right while the volume's last use (its own time
// and its lock file's) is before valid_from_ns, the file clock when the measurement began.
struct VolumeSize {
  uint64_t bytes = 0;
  int64_t valid_from_ns = 0;
};
// gc/volume-sizes, by volume name; *text is what the file said.
std::map<std::string, VolumeSize> ReadVolumeSizes(const std::string& root, std::string* text);
// Writes the sizes, unless the file already says exactly that (old_text).
void SaveVolumeSizes(const std::string& root, const std::map<std::string, VolumeSize>& sizes,
                     const std::string& old_text);
// Stamped after each command that had a cache volume mounted: the collector then looks again
// even when no entry was added, since a volume grows in place.
std::string VolumesUsedMarker(const std::string& root);

}  // namespace korvane::solver::entries

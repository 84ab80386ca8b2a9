// The evictable entries of the state directory and their use locks, shared by holds.cc and gc.cc.
#pragma once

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

}  // namespace korvane::solver::entries

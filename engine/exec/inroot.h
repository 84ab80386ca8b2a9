// Path work inside a container's root directory that may be hostile: nothing it holds (symlinks,
// "..", FIFOs, huge files) can make these reach or block on anything outside it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"

namespace korvane::exec {

// Resolves path (absolute, as the container sees it) inside the root at root_fd the way a mount
// destination is resolved: symlinks followed within the root, ".." never above it, components that
// do not exist kept as names. Returns the path without a leading "/" ("" is the root itself).
Result<std::string> ResolveInRoot(int root_fd, std::string_view path);

// An entry created inside a root.
struct Created {
  std::string path;  // relative to the root, no leading "/"
  bool is_directory = false;
};

// An existing directory that a created entry went into, with its owner and mode before.
struct Touched {
  std::string path;
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

// Makes sure the resolved path exists inside root_fd as a directory (or an empty regular file when
// !directory), creating missing components; appends what it created to created and the existing
// directories that received new entries to touched. Returns an O_PATH fd of the entry.
Result<int> MakeMountPoint(int root_fd, const std::string& resolved, bool directory,
                           std::vector<Created>* created, std::vector<Touched>* touched);

// Creates the directory path (resolved) inside root_fd with mode 0755 components where missing.
Result<void> MakeDirectories(int root_fd, const std::string& resolved);

// Reads a regular file inside the root (resolved in it), at most max_bytes; a missing file is an
// empty result with *found false.
Result<std::string> ReadFileInRoot(int root_fd, std::string_view path, size_t max_bytes, bool* found);

// True when path resolves inside the root to a regular file with an execute bit.
bool IsExecutableInRoot(int root_fd, std::string_view path);

// Removes from layer_dir (a plain directory: an overlay upper, a cache volume) the entries that a
// run created, newest first, each only while it is still an empty directory or an empty regular
// file; then the touched directories that are left empty, not opaque and as they were. Never
// follows a symlink the container may have put in the way.
void RemoveCreated(const std::string& layer_dir, const std::vector<Created>& created,
                   const std::vector<Touched>& touched, bool overlay_upper);

// Removes a directory tree without following symlinks or crossing into other filesystems.
void RemoveTree(const std::string& path);

}  // namespace korvane::exec

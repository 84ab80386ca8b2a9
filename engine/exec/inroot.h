// Path work inside a container's root directory that may be hostile: nothing it holds (symlinks,
// "..", FIFOs, huge files) can make these reach or block on anything outside it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"
#include "base/unique_fd.h"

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

// Makes sure the resolved path exists inside root_fd as a directory (or an empty regular file when
// !directory), creating missing components; appends what it created to created. Returns an
// O_PATH fd of the entry.
Result<UniqueFd> MakeMountPoint(int root_fd, const std::string& resolved, bool directory, std::vector<Created>* created);

// Creates the directory path (resolved) inside root_fd with mode 0755 components where missing.
Result<void> MakeDirectories(int root_fd, const std::string& resolved);

// Reads a regular file inside the root (resolved in it), at most max_bytes; a missing file is an
// empty result with *found false.
Result<std::string> ReadFileInRoot(int root_fd, std::string_view path, size_t max_bytes, bool* found);

// True when path resolves inside the root to a regular file with an execute bit.
bool IsExecutableInRoot(int root_fd, std::string_view path);

// Removes from dir (a cache volume) the entries that a run created, newest first, each only while it
// is still an empty directory or an empty regular file. Never follows a symlink the container may
// have put in the way.
void RemoveCreated(const std::string& dir, const std::vector<Created>& created);

// Removes what it can of a directory tree, ignoring failures, without following symlinks or entering
// a directory on another filesystem (something still mounted there).
void TryRemoveTreeOnOneDevice(const std::string& path);

// Overlay work directories beside their uppers are named <upper><kBesideMark><container id>-<name>,
// noted in a file named <container id>-<name>.
inline constexpr const char* kBesideMark = ".work-";

// Removes the work directory named in a note file (only a path of that form), then the note.
void RemoveBesideWorkDir(const std::string& note_path);

}  // namespace korvane::exec

// Removing a directory tree without ever following a symlink in it, so that a link planted in the
// tree cannot make the removal reach outside.
#pragma once

#include <string>
#include <utility>

#include "base/base.h"

namespace korvane {

// Removes path (any type; directories with everything below). A symlink is removed itself, never
// its target. A missing path is not an error; the first failure stops the removal and says which
// path it was.
Result<void> RemoveTreeNoFollow(const std::string& path);

// The same for name in the directory open as dirfd (AT_FDCWD for the working directory): 0, or
// -errno of the first failure.
int RemoveTreeNoFollowAt(int dirfd, const char* name);

// A directory that is removed (without following links) when the guard goes, unless kept.
class TreeGuard {
 public:
  explicit TreeGuard(std::string path) : path_(std::move(path)) {}
  ~TreeGuard() {
    if (!path_.empty()) (void)RemoveTreeNoFollow(path_);
  }
  TreeGuard(const TreeGuard&) = delete;
  TreeGuard& operator=(const TreeGuard&) = delete;
  const std::string& path() const { return path_; }
  // The directory stays; answers its path.
  std::string Keep() { return std::exchange(path_, {}); }

 private:
  std::string path_;
};

}  // namespace korvane

/*
 * Deletes a tree depth first, addressing each entry by name relative to its parent's open
 * descriptor, and carries failures up as -errno until RemoveTreeNoFollow makes an error of them.
 */
#include "base/remove_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/unique_fd.h"

namespace korvane {

int RemoveTreeNoFollowAt(int dirfd, const char* name) {
  struct stat st;
  if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : -errno;
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(dirfd, name, 0) == 0 || errno == ENOENT ? 0 : -errno;
  // If the directory was swapped for a symlink after fstatat, O_NOFOLLOW makes this open fail
  // instead of entering the target.
  UniqueFd fd(::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return -errno;
  DIR* dir = ::fdopendir(fd.get());
  if (dir == nullptr) return -errno;
  fd.release();  // the stream owns it now
  // All names are collected before the first deletion, so removals do not disturb the readdir
  // scan.
  std::vector<std::string> names;
  while (dirent* d = ::readdir(dir)) {
    if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
    names.emplace_back(d->d_name);
  }
  int rc = 0;
  for (const auto& child : names) {
    rc = RemoveTreeNoFollowAt(::dirfd(dir), child.c_str());
    if (rc != 0) break;
  }
  ::closedir(dir);
  if (rc != 0) return rc;
  // The directory must be empty by now; one already gone counts as removed.
  return ::unlinkat(dirfd, name, AT_REMOVEDIR) == 0 || errno == ENOENT ? 0 : -errno;
}

Result<void> RemoveTreeNoFollow(const std::string& path) {
  int rc = RemoveTreeNoFollowAt(AT_FDCWD, path.c_str());
  if (rc != 0) return Failf("removing {}: {}", path, std::strerror(-rc));
  return {};
}

}  // namespace korvane

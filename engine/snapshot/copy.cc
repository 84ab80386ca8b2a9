// Copies of scanned trees.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "base/parallel.h"
#include "base/remove_tree.h"
#include "base/unique_fd.h"
#include "engine/snapshot/fsutil.h"
#include "engine/snapshot/snapshot.h"

namespace korvane::snapshot {
namespace internal {

namespace {

// Copies the extended attributes of one open file to another; unsupported ones are skipped.
void CopyXattrs(int src, int dst) {
  // The first call asks only for the size of the name list and the second fetches it. An empty
  // list and a file system without attributes both end here.
  ssize_t len = ::flistxattr(src, nullptr, 0);
  if (len <= 0) return;
  std::string names(static_cast<size_t>(len), '\0');
  len = ::flistxattr(src, names.data(), names.size());
  if (len <= 0) return;
  std::string value;
  // The list is a run of NUL-terminated names. For "user.a" and "user.b" it is 14 bytes long and i
  // goes 0, 7, 14.
  for (size_t i = 0; i < static_cast<size_t>(len);) {
    const char* name = names.data() + i;
    i += std::strlen(name) + 1;
    ssize_t n = ::fgetxattr(src, name, nullptr, 0);
    // An attribute that cannot be read, for instance because it went away after the listing, is
    // left out and the rest are still copied.
    if (n < 0) continue;
    value.resize(static_cast<size_t>(n));
    n = ::fgetxattr(src, name, value.data(), value.size());
    if (n < 0) continue;
    (void)::fsetxattr(dst, name, value.data(), static_cast<size_t>(n), 0);
  }
}

bool IsRoot() { return ::geteuid() == 0; }

// Without root, EPERM is expected for a file of another user, so it is ignored and the copy stays
// owned by the caller. For root the same error is a real failure.
Result<void> Owner(int dirfd, const char* name, const struct stat& st, int flags, const std::string& what) {
  if (::fchownat(dirfd, name, st.st_uid, st.st_gid, flags) != 0 && (errno != EPERM || IsRoot())) {
    return Failf("setting the owner of {}: {}", what, ErrnoText(errno));
  }
  return {};
}

// Links entry e (name in its folder) from the reusable copy's folder old_dir when the file there is
// the same one.
bool LinkFromReuse(const ReuseFrom& reuse, size_t i, const TreeEntry& e, int old_dir, const char* name, int dir) {
  // The candidates run parallel to the entry list, so i must be the entry's index in the whole
  // list and not its position in a batch.
  if (old_dir < 0 || reuse.candidates == nullptr || !(*reuse.candidates)[i]) return false;
  struct stat st;
  if (::fstatat(old_dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  // No content is read here. A link shares the old inode with its mode, owner and times, so each
  // of these must match the scan, the modification time down to the nanosecond.
  if (!S_ISREG(st.st_mode) || st.st_mode != e.st.st_mode || st.st_size != e.st.st_size ||
      st.st_uid != e.st.st_uid || st.st_gid != e.st.st_gid || st.st_mtim.tv_sec != e.st.st_mtim.tv_sec ||
      st.st_mtim.tv_nsec != e.st.st_mtim.tv_nsec) {
    return false;
  }
  // A failed link, for example across file systems, is no error: the caller goes on to make a full
  // copy.
  return ::linkat(old_dir, name, dir, name, 0) == 0;
}

// The folder part of a relative path ("" for one at the top).
std::string_view Parent(std::string_view rel) {
  size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
}

// Entries of one folder handed to one worker: each worker opens the folder once and makes its
// entries by name, and workers do not queue on one folder's lock.
struct Batch {
  // A half-open range: end is one past the last entry of the batch.
  size_t begin = 0, end = 0;  // into the list of entries to make
};

}  // namespace

// Builds the tree in four passes: folders, then files and nodes in parallel, then hard links, then
// folder metadata. dest must not exist yet, and entries must list a folder before what is in it.
// On failure the half-built dest is left for the caller to remove, as CopyTree does.
Result<void> CopyEntries(int src_root_fd, const std::string& src_name, const std::vector<TreeEntry>& entries,
                         const std::string& dest, bool copy_xattrs, ReuseFrom reuse, const FsIdentity* src_reader) {
  if (::mkdir(dest.c_str(), 0700) != 0) return Failf("creating {}: {}", dest, ErrnoText(errno));
  UniqueFd dest_fd(::open(dest.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dest_fd.valid()) return Failf("opening {}: {}", dest, ErrnoText(errno));
  const int dfd = dest_fd.get();

  // Directories first, parents before children, writable until their own metadata is set last.
  for (const auto& e : entries) {
    // The root entry has an empty path. Its folder was made by the mkdir above, and its metadata
    // is set in the last loop.
    if (e.rel.empty() || !S_ISDIR(e.st.st_mode)) continue;
    if (::mkdirat(dfd, e.rel.c_str(), 0700) != 0) {
      return Failf("creating directory {}/{}: {}", dest, e.rel, ErrnoText(errno));
    }
  }

  // Makes one entry that is neither a folder nor a hard link. dir is its parent, already open in
  // the copy, and old_dir is the same folder in the reusable copy, or negative when there is none.
  auto copy_one = [&](size_t i, int dir, int old_dir) -> Result<void> {
    const TreeEntry& e = entries[i];
    const mode_t type = e.st.st_mode & S_IFMT;
    const size_t slash = e.rel.rfind('/');
    // Only the last path component is used, as dir is already the parent: "a/b/c" gives "c", and a
    // top-level "c" is taken whole.
    const char* name = e.rel.c_str() + (slash == std::string::npos ? 0 : slash + 1);
    const timespec times[2] = {e.st.st_atim, e.st.st_mtim};
    if (type == S_IFREG) {
      if (LinkFromReuse(reuse, i, e, old_dir, name, dir)) return {};  // shared inode: its metadata is already right
      UniqueFd src;
      {
        // The other identity covers only the opening of the source. The descriptor stays readable
        // after the block, since permission is checked at open, and the destination is then
        // created as the caller.
        ActAs as(src_reader);
        if (!as.status()) return Wrapf(as.status().error(), "opening {}/{}: {}", src_name, e.rel, as.status().error().message);
        src.Reset(OpenBeneathNoSymlinks(src_root_fd, e.rel, O_RDONLY | O_NOFOLLOW));
      }
      // The helper hands back a negated errno in place of a descriptor, so the value is released
      // and negated again for the message.
      if (src.get() < 0) return Failf("opening {}/{}: {}", src_name, e.rel, ErrnoText(-src.release()));
      UniqueFd dst(::openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!dst.valid()) return Failf("creating {}/{}: {}", dest, e.rel, ErrnoText(errno));
      if (auto r = CopyFileContent(src.get(), dst.get(), e.st.st_size); !r) {
        return Wrapf(r.error(), "copying {}/{}: {}", src_name, e.rel, r.error().message);
      }
      // The order from here on matters. Changing the owner can clear the setuid and setgid bits
      // and drop file capabilities, so mode and attributes follow it, and the times come after the
      // last write.
      if (::fchown(dst.get(), e.st.st_uid, e.st.st_gid) != 0 && (errno != EPERM || IsRoot())) {
        return Failf("setting the owner of {}/{}: {}", dest, e.rel, ErrnoText(errno));
      }
      if (::fchmod(dst.get(), e.st.st_mode & 07777) != 0) {
        return Failf("setting the mode of {}/{}: {}", dest, e.rel, ErrnoText(errno));
      }
      if (copy_xattrs) CopyXattrs(src.get(), dst.get());
      if (::futimens(dst.get(), times) != 0) {
        return Failf("setting the times of {}/{}: {}", dest, e.rel, ErrnoText(errno));
      }
      return {};
    }
    if (type == S_IFLNK) {
      if (::symlinkat(e.link.c_str(), dir, name) != 0) {
        return Failf("creating symlink {}/{}: {}", dest, e.rel, ErrnoText(errno));
      }
    } else if (type == S_IFIFO || type == S_IFCHR || type == S_IFBLK) {
      if (::mknodat(dir, name, e.st.st_mode, e.st.st_rdev) != 0) {
        return Failf("creating node {}/{}: {}", dest, e.rel, ErrnoText(errno));
      }
    } else {
      // Any other type, such as a socket, is left out of the copy without an error.
      return {};
    }
    if (auto r = Owner(dir, name, e.st, AT_SYMLINK_NOFOLLOW, dest + "/" + e.rel); !r) return r;
    if (type == S_IFCHR || type == S_IFBLK || type == S_IFIFO) {
      // mknodat applies the umask to the mode, so the exact bits are set again here. Symlinks skip
      // this step.
      if (::fchmodat(dir, name, e.st.st_mode & 07777, 0) != 0) {
        return Failf("setting the mode of {}/{}: {}", dest, e.rel, ErrnoText(errno));
      }
    }
    if (::utimensat(dir, name, times, AT_SYMLINK_NOFOLLOW) != 0) {
      return Failf("setting the times of {}/{}: {}", dest, e.rel, ErrnoText(errno));
    }
    return {};
  };
  // What is made here, in runs of one folder each, a run at most kBatch long.
  constexpr size_t kBatch = 256;
  std::vector<size_t> todo;
  std::vector<Batch> batches;
  uint64_t bytes = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    const TreeEntry& e = entries[i];
    if (S_ISDIR(e.st.st_mode) || e.hardlink_of >= 0) continue;
    // The byte total serves only to choose the number of threads.
    if (S_ISREG(e.st.st_mode)) bytes += static_cast<uint64_t>(e.st.st_size);
    // A new batch starts when the last one is full or the folder changes. A folder with 600 files
    // in a row gives batches of 256, 256 and 88. If a subfolder's files come in between, the
    // folder just gets one more batch.
    if (batches.empty() || batches.back().end - batches.back().begin >= kBatch ||
        Parent(entries[todo.back()].rel) != Parent(e.rel)) {
      batches.push_back({todo.size(), todo.size()});
    }
    todo.push_back(i);
    batches.back().end = todo.size();
  }
  auto copy_batch = [&](size_t b) -> Result<void> {
    const Batch& batch = batches[b];
    const std::string parent(Parent(entries[todo[batch.begin]].rel));
    UniqueFd dir(::openat(dfd, parent.empty() ? "." : parent.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid()) return Failf("opening {}/{}: {}", dest, parent, ErrnoText(errno));
    UniqueFd old_dir;
    if (reuse.root_fd >= 0) {
      // If the reusable copy lacks this folder, old_dir stays invalid and the files of this batch
      // are copied in full.
      old_dir.Reset(::openat(reuse.root_fd, parent.empty() ? "." : parent.c_str(),
                             O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    for (size_t k = batch.begin; k < batch.end; ++k) {
      if (auto r = copy_one(todo[k], dir.get(), old_dir.get()); !r) return r;
    }
    return {};
  };
  if (auto r = ForEachParallel(batches.size(), ThreadsFor(todo.size(), bytes), copy_batch); !r) return r;

  for (const auto& e : entries) {
    if (e.hardlink_of < 0) continue;
    // The pass above made every entry that is not a link, so the target exists wherever it stands
    // in the list. The new name shares its inode and needs no metadata of its own.
    const auto& first = entries[static_cast<size_t>(e.hardlink_of)];
    if (::linkat(dfd, first.rel.c_str(), dfd, e.rel.c_str(), 0) != 0) {
      return Failf("linking {}/{} to {}: {}", dest, e.rel, first.rel, ErrnoText(errno));
    }
  }

  // Directory metadata last, deepest first, so that creating children does not change it.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    const TreeEntry& e = *it;
    if (!S_ISDIR(e.st.st_mode)) continue;
    const char* rel = e.rel.empty() ? "." : e.rel.c_str();
    std::string what = dest + "/" + e.rel;
    if (copy_xattrs) {
      // Attributes of folders are best effort: one that cannot be opened on either side is passed
      // over.
      UniqueFd src(OpenBeneathNoSymlinks(src_root_fd, e.rel, O_RDONLY | O_DIRECTORY));
      UniqueFd dst(::openat(dfd, rel, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (src.get() >= 0 && dst.valid()) CopyXattrs(src.get(), dst.get());
    }
    if (auto r = Owner(dfd, rel, e.st, AT_SYMLINK_NOFOLLOW, what); !r) return r;
    // The final mode may take away the caller's own access, say 0555 or 0000, which would block
    // work on anything below if parents were done first.
    if (::fchmodat(dfd, rel, e.st.st_mode & 07777, 0) != 0) {
      return Failf("setting the mode of {}: {}", what, ErrnoText(errno));
    }
    const timespec times[2] = {e.st.st_atim, e.st.st_mtim};
    if (::utimensat(dfd, rel, times, AT_SYMLINK_NOFOLLOW) != 0) {
      return Failf("setting the times of {}: {}", what, ErrnoText(errno));
    }
  }
  return {};
}

}  // namespace internal

Result<void> CopyTree(const std::string& src, const std::string& dest) {
  using namespace internal;
  UniqueFd src_fd(::open(src.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!src_fd.valid()) return Failf("copying {}: {}", src, ErrnoText(errno));
  struct stat st;
  // An early check that saves a useless copy. lstat makes a dangling symlink count as existing
  // too.
  if (::lstat(dest.c_str(), &st) == 0) return Failf("copying {} to {}: the destination exists", src, dest);
  ScanOptions options;
  options.keep_special = true;
  auto entries = ScanTree(src_fd.get(), src, options);
  if (!entries) return Forward(entries);
  std::string tmp = TempSibling(dest);
  auto r = CopyEntries(src_fd.get(), src, *entries, tmp, /*copy_xattrs=*/true);
  // The tree appears under its final name in one step, and a destination created since the check
  // above makes this fail instead of being replaced.
  if (r && ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, dest.c_str(), RENAME_NOREPLACE) != 0) {
    r = Failf("copying {} to {}: {}", src, dest, ErrnoText(errno));
  }
  if (!r) {
    (void)RemoveTreeNoFollow(tmp);
    return r;
  }
  return {};
}

}  // namespace korvane::snapshot

// One folder from a stack of layer folders, for readers that take one.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <map>

#include "base/remove_tree.h"
#include "base/unique_fd.h"
#include "digest/digest.h"
#include "engine/snapshot/fsutil.h"
#include "engine/snapshot/snapshot.h"

namespace korvane::snapshot {

// The layers come bottom first, the reverse of FindInLayers: an entry of a later layer replaces
// the earlier one. The scans are merged into one sorted map, then the entries are created, then
// the folders get their metadata. dest must not exist yet, and after a failure a partly built dest
// is left for the caller to remove.
Result<void> FlattenLayers(const std::vector<std::string>& layers, const std::string& dest) {
  using namespace internal;
  struct Source {
    size_t layer;
    TreeEntry entry;
  };
  std::map<std::string, Source> merged;
  // One descriptor per layer in the same order, so that Source::layer indexes it; they stay open
  // for the links and copies made after the merge.
  std::vector<UniqueFd> fds;
  auto drop_below = [&](const std::string& rel) {
    // The slash keeps siblings out: for "a" the range holds "a/b" and "a/c/d", while "a-b" sorts
    // before it and "a0" after it. Being sorted, the range is contiguous.
    auto it = merged.lower_bound(rel + "/");
    while (it != merged.end() && it->first.starts_with(rel + "/")) it = merged.erase(it);
  };
  for (size_t l = 0; l < layers.size(); ++l) {
    UniqueFd fd(::open(layers[l].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return Failf("opening layer {}: {}", layers[l], ErrnoText(errno));
    ScanOptions options;
    // Whiteouts are character devices, so without this the scan would leave them out and deleted
    // names would come back.
    options.keep_special = true;
    options.read_opaque = true;
    auto scanned = ScanTree(fd.get(), layers[l], options);
    if (!scanned) return Forward(scanned);
    for (TreeEntry& e : *scanned) {
      if (IsWhiteout(e.st)) {
        merged.erase(e.rel);
        drop_below(e.rel);
        continue;
      }
      // A file or link that covers a folder takes away what lower layers had under it, while a
      // plain folder is merged with them. The scan lists parents before children, so this layer's
      // own children are not in the map yet and cannot be dropped here.
      if (!S_ISDIR(e.st.st_mode) || e.opaque) drop_below(e.rel);
      // The index refers to this one layer's scan and means nothing in the merged map.
      e.hardlink_of = -1;
      // Copied first, because moving e into the map also moves its rel.
      std::string rel = e.rel;
      merged.insert_or_assign(std::move(rel), Source{l, std::move(e)});
    }
    fds.push_back(std::move(fd));
  }
  if (::mkdir(dest.c_str(), 0700) != 0) return Failf("creating {}: {}", dest, ErrnoText(errno));
  UniqueFd dest_fd(::open(dest.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dest_fd.valid()) return Failf("opening {}: {}", dest, ErrnoText(errno));
  const int dfd = dest_fd.get();
  for (const auto& [rel, src] : merged) {
    const TreeEntry& e = src.entry;
    const int sfd = fds[src.layer].get();
    const std::string what = dest + "/" + rel;
    const mode_t type = e.st.st_mode & S_IFMT;
    // The root is dest itself, created above.
    if (rel.empty()) continue;
    if (type == S_IFDIR) {
      // A parent's key sorts before its children's, so the folder is there before its contents. It
      // stays at 0700 until the last pass, so that a read-only folder can still be filled.
      if (::mkdirat(dfd, rel.c_str(), 0700) != 0) return Failf("creating directory {}: {}", what, ErrnoText(errno));
    } else if (type == S_IFREG) {
      // Layers are never written: the files are shared, or copied where they cannot be.
      if (::linkat(sfd, rel.c_str(), dfd, rel.c_str(), 0) != 0) {
        UniqueFd in(OpenBeneathNoSymlinks(sfd, rel, O_RDONLY | O_NOFOLLOW));
        // A failed open gives -errno, which the descriptor object carries as its value: -2 is
        // reported as the text of error 2.
        if (in.get() < 0) return Failf("opening {}/{}: {}", layers[src.layer], rel, ErrnoText(-in.release()));
        UniqueFd out(::openat(dfd, rel.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!out.valid()) return Failf("creating {}: {}", what, ErrnoText(errno));
        if (auto r = CopyFileContent(in.get(), out.get(), e.st.st_size); !r) return r;
        (void)::fchown(out.get(), e.st.st_uid, e.st.st_gid);
        // Set after the owner, because a change of owner can clear the set-user-ID and
        // set-group-ID bits. The times follow the content, since writing changes mtime. A linked
        // file needs none of this, as it shares the source's inode.
        if (::fchmod(out.get(), e.st.st_mode & 07777) != 0) return Failf("setting the mode of {}: {}", what, ErrnoText(errno));
        const timespec times[2] = {e.st.st_atim, e.st.st_mtim};
        (void)::futimens(out.get(), times);
      }
    } else if (type == S_IFLNK) {
      if (::symlinkat(e.link.c_str(), dfd, rel.c_str()) != 0) return Failf("creating symlink {}: {}", what, ErrnoText(errno));
      (void)::fchownat(dfd, rel.c_str(), e.st.st_uid, e.st.st_gid, AT_SYMLINK_NOFOLLOW);
      const timespec times[2] = {e.st.st_atim, e.st.st_mtim};
      (void)::utimensat(dfd, rel.c_str(), times, AT_SYMLINK_NOFOLLOW);
    } else if (type == S_IFIFO || type == S_IFCHR || type == S_IFBLK) {
      if (::mknodat(dfd, rel.c_str(), e.st.st_mode, e.st.st_rdev) != 0) return Failf("creating node {}: {}", what, ErrnoText(errno));
    }
  }
  // Folder metadata last, deepest first.
  for (auto it = merged.rbegin(); it != merged.rend(); ++it) {
    // Creating entries changes a folder's mtime, so this waits until all exist. Children come
    // before parents because a parent's final mode may bar the way to them.
    const TreeEntry& e = it->second.entry;
    if (!S_ISDIR(e.st.st_mode)) continue;
    const char* rel = it->first.empty() ? "." : it->first.c_str();
    const std::string what = dest + "/" + it->first;
    // A process without the right to give files away keeps its own ownership here; other failures
    // are errors.
    if (::fchownat(dfd, rel, e.st.st_uid, e.st.st_gid, AT_SYMLINK_NOFOLLOW) != 0 && errno != EPERM) {
      return Failf("setting the owner of {}: {}", what, ErrnoText(errno));
    }
    if (::fchmodat(dfd, rel, e.st.st_mode & 07777, 0) != 0) return Failf("setting the mode of {}: {}", what, ErrnoText(errno));
    const timespec times[2] = {e.st.st_atim, e.st.st_mtim};
    if (::utimensat(dfd, rel, times, AT_SYMLINK_NOFOLLOW) != 0) return Failf("setting the times of {}: {}", what, ErrnoText(errno));
  }
  return {};
}

std::string WholeCopyPath(const std::string& path) {
  const std::filesystem::path p(path);
  digest::Sha256 sha;
  // The explicit length of 21 includes the closing NUL, which separates the tag from the name
  // hashed after it. Only the last component of path is hashed, and the result lies in the same
  // parent folder.
  sha.Update(std::string_view("korvane-host-whole 1\0", 21));
  sha.Update(p.filename().string());
  return (p.parent_path() / sha.Hex()).string();
}

Result<void> MakeWholeCopy(const std::string& path, const std::string& dest, const BeforeCommit& before_commit) {
  struct stat st;
  // An existing folder counts as finished, since a copy gets this name only by the rename below;
  // before_commit is not called then.
  if (::lstat(dest.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  auto layers = HostSnapshotLayers(path);
  if (!layers) return Forward(layers);
  const std::string tmp = internal::TempSibling(dest);
  auto made = FlattenLayers(*layers, tmp);
  if (made && before_commit) made = before_commit(tmp);
  // RENAME_NOREPLACE leaves a copy that another caller finished first in place, and this call
  // still succeeds. The temporary tree is then removed below, as it is after a failure.
  if (made && ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, dest.c_str(), RENAME_NOREPLACE) != 0 && errno != EEXIST &&
      errno != ENOTEMPTY) {
    made = Failf("moving {} to {}: {}", tmp, dest, internal::ErrnoText(errno));
  }
  (void)RemoveTreeNoFollow(tmp);
  return made;
}

}  // namespace korvane::snapshot

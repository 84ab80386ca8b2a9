// Unpacking of image layers into directories that overlayfs can use as lower layers.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "base/remove_tree.h"
#include "base/unique_fd.h"
#include "digest/digest.h"
#include "engine/snapshot/fsutil.h"
#include "engine/snapshot/layer_stream.h"
#include "engine/snapshot/snapshot.h"

namespace korvane::snapshot {

using internal::ErrnoText;

namespace {

using internal::CleanName;
using internal::kOpaqueMarker;
using internal::kWhiteoutPrefix;

// "a/b/c" gives "a/b" and "c"; a name without a slash gives an empty parent, which Parent takes as
// the root.
std::pair<std::string, std::string> SplitParent(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {"", path};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

// Attributes carried over from the layer: user ones and file capabilities. Overlay's own
// (trusted.*) and security labels are not taken from an image.
bool AllowedXattr(const char* name) {
  return std::strncmp(name, "user.", 5) == 0 || std::strcmp(name, "security.capability") == 0;
}

// What a directory entry asks for, kept until FinishDirs. The values are copied out because
// libarchive reuses the entry for the next header.
struct DirMeta {
  std::string path;
  uid_t uid;
  gid_t gid;
  mode_t perm;
  timespec mtime;
};

// Applies the entries of one tar in their order to the tree below root_fd_. Run takes the headers,
// Entry makes each object through the descriptor that Parent gives it, and FinishDirs sets the
// directories' metadata at the end. An instance is meant for one archive, as dirs_ is not emptied.
class Unpacker {
 public:
  Unpacker(int root_fd, std::string blob) : root_fd_(root_fd), blob_(std::move(blob)) {}

  Result<void> Run(archive* a) {
    archive_entry* entry = nullptr;
    for (;;) {
      int rc = archive_read_next_header(a, &entry);
      if (rc == ARCHIVE_EOF) break;
      // ARCHIVE_WARN still leaves a usable entry, so the unpack goes on; the codes below it are
      // real failures.
      if (rc < ARCHIVE_WARN) return Failf("reading layer {}: {}", blob_, archive_error_string(a));
      auto name = CleanName(archive_entry_pathname(entry));
      if (!name) return Wrapf(name.error(), "layer {}: {}", blob_, name.error().message);
      if (auto r = Entry(a, entry, *name); !r) return Wrapf(r.error(), "layer {}: entry {}: {}", blob_, *name, r.error().message);
    }
    return FinishDirs();
  }

 private:
  // An open directory inside the root for parent; missing directories are created 0755.
  Result<int> Parent(const std::string& parent, int depth = 0) {
    if (parent.empty()) return root_fd_;
    if (cached_.valid() && cached_name_ == parent) return cached_.get();
    int fd = internal::OpenInRootRaw(root_fd_, parent, O_PATH | O_DIRECTORY);
    // OpenInRootRaw returns a negative errno. For a missing "a/b" the call goes up to "a", creates
    // it in the root if needed, then makes "b" in it and opens the path again. The depth limit
    // bounds the recursion.
    if (fd == -ENOENT && depth < 4096) {
      auto [up, base] = SplitParent(parent);
      auto upfd = Parent(up, depth + 1);
      if (!upfd) return upfd;
      // EEXIST is let through: the second open decides whether what is there can serve as a
      // directory.
      if (::mkdirat(*upfd, base.c_str(), 0755) != 0 && errno != EEXIST) {
        return Failf("creating directory {}: {}", parent, ErrnoText(errno));
      }
      fd = internal::OpenInRootRaw(root_fd_, parent, O_PATH | O_DIRECTORY);
    }
    if (fd < 0) return Failf("directory {}: {}", parent, ErrnoText(-fd));
    cached_.Reset(fd);
    cached_name_ = parent;
    return fd;
  }

  // Drops the cached name; the descriptor stays open until the next Parent() call, so a caller
  // holding it may go on using it.
  void Forget() { cached_name_.clear(); }

  // Clears the place of a new entry; an existing directory stays when keep_dir is set.
  Result<bool> Clear(int dirfd, const std::string& name, bool keep_dir) {
    struct stat st;
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return false;
      return Failf("stat: {}", ErrnoText(errno));
    }
    if (keep_dir && S_ISDIR(st.st_mode)) return true;
    if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) Forget();  // a cached path may run through it
    if (int rc = RemoveTreeNoFollowAt(dirfd, name.c_str()); rc != 0) {
      return Failf("replacing the existing entry: {}", ErrnoText(-rc));
    }
    return false;
  }

  // Failures are ignored, so a file system without such attributes does not stop the unpack. fd
  // must be a real open file, as fsetxattr refuses an O_PATH descriptor.
  static void SetXattrs(archive_entry* entry, int fd) {
    const char* name;
    const void* value;
    size_t size;
    archive_entry_xattr_reset(entry);
    while (archive_entry_xattr_next(entry, &name, &value, &size) == ARCHIVE_OK) {
      if (name != nullptr && AllowedXattr(name)) (void)::fsetxattr(fd, name, value, size, 0);
    }
  }

  // An EPERM is accepted when not running as root, where giving files away is not allowed; the
  // entry then keeps the current user as owner. AT_SYMLINK_NOFOLLOW makes this work on a link
  // itself.
  Result<void> Owner(int dirfd, const char* name, archive_entry* entry) {
    if (::fchownat(dirfd, name, static_cast<uid_t>(archive_entry_uid(entry)),
                   static_cast<gid_t>(archive_entry_gid(entry)), AT_SYMLINK_NOFOLLOW) != 0 &&
        !(errno == EPERM && ::geteuid() != 0)) {
      return Failf("setting the owner: {}", ErrnoText(errno));
    }
    return {};
  }

  static timespec Mtime(archive_entry* entry) {
    return timespec{archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)};
  }

  Result<void> Entry(archive* a, archive_entry* entry, const std::string& name) {
    if (name.empty()) {  // the layer's root directory
      // The root exists already and has no name to create, so just its metadata is noted.
      if (archive_entry_filetype(entry) == AE_IFDIR) AddDirMeta("", entry);
      return {};
    }
    auto [parent, base] = SplitParent(name);
    // Whiteouts are sorted out by name before the type is looked at, so a marker file does not end
    // up in the tree as such.
    if (base.starts_with(kWhiteoutPrefix)) return Whiteout(entry, parent, base);

    const char* hardlink = archive_entry_hardlink(entry);
    auto pfd = Parent(parent);
    if (!pfd) return Forward(pfd);
    const int dirfd = *pfd;

    if (hardlink != nullptr) {
      auto target = CleanName(hardlink);
      if (!target) return Forward(target);
      if (target->empty()) return Fail("a hard link to the root");
      // This must come before Clear, which would remove the file that the link is meant to share.
      if (*target == name) return {};
      auto [tparent, tbase] = SplitParent(*target);
      // The target's folder is opened apart from Parent, because a second Parent call could
      // replace the cached descriptor and close dirfd, which is still needed for Clear and linkat.
      int tfd = internal::OpenInRootRaw(root_fd_, tparent, O_PATH | O_DIRECTORY);
      if (tfd < 0) return Failf("hard link target {}: {}", *target, ErrnoText(-tfd));
      UniqueFd target_dir(tfd);
      if (auto r = Clear(dirfd, base, false); !r) return Forward(r);
      if (::linkat(target_dir.get(), tbase.c_str(), dirfd, base.c_str(), 0) != 0) {
        return Failf("hard link to {}: {}", *target, ErrnoText(errno));
      }
      return {};
    }

    // The mask keeps the setuid, setgid and sticky bits along with the nine permission bits.
    const mode_t perm = archive_entry_perm(entry) & 07777;
    const timespec times[2] = {{0, UTIME_OMIT}, Mtime(entry)};
    switch (archive_entry_filetype(entry)) {
      case AE_IFDIR: {
        // An existing directory keeps its content, since its children may have come earlier in the
        // archive or been created through Parent. A file or symlink in its place is removed.
        auto kept = Clear(dirfd, base, true);
        if (!kept) return Forward(kept);
        // The mode is 0700 for now so that children can be created even if the final mode forbids
        // writing; FinishDirs sets the real one.
        if (!*kept && ::mkdirat(dirfd, base.c_str(), 0700) != 0) {
          return Failf("creating the directory: {}", ErrnoText(errno));
        }
        UniqueFd dir(::openat(dirfd, base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!dir.valid()) return Failf("opening the directory: {}", ErrnoText(errno));
        SetXattrs(entry, dir.get());
        AddDirMeta(name, entry);
        return {};
      }
      case AE_IFREG: {
        if (auto r = Clear(dirfd, base, false); !r) return Forward(r);
        // Clear has freed the name, so O_EXCL with O_NOFOLLOW creates a new file and does not
        // write through something that turned up there since.
        UniqueFd fd(::openat(dirfd, base.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd.valid()) return Failf("creating the file: {}", ErrnoText(errno));
        // Long runs of zeros, and the holes of a sparse entry, become holes; the size comes
        // from the entry.
        if (auto ok = Data(a, fd.get(), archive_entry_size_is_set(entry) ? archive_entry_size(entry) : -1); !ok) {
          return ok;
        }
        // The order of these steps counts. Writing and changing the owner can clear the setuid and
        // setgid bits, so the mode comes after both. Changing the owner also drops file
        // capabilities, so the attributes follow it. The mtime comes last because writing the data
        // moves it.
        if (::fchown(fd.get(), static_cast<uid_t>(archive_entry_uid(entry)),
                     static_cast<gid_t>(archive_entry_gid(entry))) != 0 &&
            !(errno == EPERM && ::geteuid() != 0)) {
          return Failf("setting the owner: {}", ErrnoText(errno));
        }
        if (::fchmod(fd.get(), perm) != 0) return Failf("setting the mode: {}", ErrnoText(errno));
        SetXattrs(entry, fd.get());
        if (::futimens(fd.get(), times) != 0) return Failf("setting the mtime: {}", ErrnoText(errno));
        return {};
      }
      case AE_IFLNK: {
        const char* target = archive_entry_symlink(entry);
        if (target == nullptr) return Fail("a symlink without a target");
        if (auto r = Clear(dirfd, base, false); !r) return Forward(r);
        const int fd0 = dirfd;
        if (::symlinkat(target, fd0, base.c_str()) != 0) return Failf("creating the symlink: {}", ErrnoText(errno));
        // A symlink gets an owner and a time but no mode, as Linux does not use the permissions of
        // a link.
        if (auto r = Owner(fd0, base.c_str(), entry); !r) return r;
        (void)::utimensat(fd0, base.c_str(), times, AT_SYMLINK_NOFOLLOW);
        Forget();  // a new link may change what a cached parent name means
        return {};
      }
      case AE_IFIFO: {
        if (auto r = Clear(dirfd, base, false); !r) return Forward(r);
        if (::mknodat(dirfd, base.c_str(), S_IFIFO | 0600, 0) != 0) {
          return Failf("creating the fifo: {}", ErrnoText(errno));
        }
        if (auto r = Owner(dirfd, base.c_str(), entry); !r) return r;
        // The fifo was made with 0600, less what the umask takes, so the entry's mode is set on
        // its own, after the owner.
        if (::fchmodat(dirfd, base.c_str(), perm, 0) != 0) return Failf("setting the mode: {}", ErrnoText(errno));
        (void)::utimensat(dirfd, base.c_str(), times, AT_SYMLINK_NOFOLLOW);
        return {};
      }
      default:
        return {};  // device nodes and sockets are not taken from an image
    }
  }

  Result<void> Whiteout(archive_entry* entry, const std::string& parent, const std::string& base) {
    // This comes before the prefix is cut off, since the marker begins with the prefix too and
    // would otherwise be taken for a plain whiteout.
    if (base == kOpaqueMarker) {
      auto pfd = Parent(parent);
      if (!pfd) return Forward(pfd);
      // Parent gives an O_PATH descriptor, which fsetxattr does not accept, so the directory is
      // opened again through it for reading.
      UniqueFd dir(::openat(*pfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      // The attribute makes overlayfs hide what lower layers have in this directory. Unlike in
      // SetXattrs, a failure ends the unpack, because the hidden content would show again.
      if (!dir.valid() || ::fsetxattr(dir.get(), "trusted.overlay.opaque", "y", 1, 0) != 0) {
        return Failf("marking the directory opaque: {}", ErrnoText(errno));
      }
      return {};
    }
    std::string hidden = base.substr(kWhiteoutPrefix.size());
    if (hidden.starts_with(kWhiteoutPrefix)) return {};  // other aufs metadata
    // What is left of the name must be a plain one: "." or ".." would aim Clear at the directory
    // itself or its parent.
    if (hidden.empty() || hidden == "." || hidden == "..") return Failf("a whiteout of \"{}\"", hidden);
    auto pfd = Parent(parent);
    if (!pfd) return Forward(pfd);
    if (auto r = Clear(*pfd, hidden, false); !r) return Forward(r);
    // A character device numbered 0:0 is the overlayfs form of a whiteout; the layer can then
    // serve as a lower layer as it is.
    if (::mknodat(*pfd, hidden.c_str(), S_IFCHR | 0600, makedev(0, 0)) != 0) {
      return Failf("creating the whiteout: {}", ErrnoText(errno));
    }
    if (auto r = Owner(*pfd, hidden.c_str(), entry); !r) return r;
    const timespec times[2] = {{0, UTIME_OMIT}, Mtime(entry)};
    (void)::utimensat(*pfd, hidden.c_str(), times, AT_SYMLINK_NOFOLLOW);
    return {};
  }

  // Writes the entry's data, then ends the file at size (-1: where the data ends).
  Result<void> Data(archive* a, int fd, int64_t size) {
    internal::SparseWriter out(fd);
    const void* buf;
    size_t n;
    la_int64_t offset;
    for (;;) {
      int rc = archive_read_data_block(a, &buf, &n, &offset);
      if (rc == ARCHIVE_EOF) break;
      if (rc < ARCHIVE_WARN) return Failf("reading the data: {}", archive_error_string(a));
      if (auto ok = out.Write(offset, static_cast<const char*>(buf), n); !ok) {
        return Wrapf(ok.error(), "writing the file: {}", ok.error().message);
      }
    }
    if (auto ok = out.Finish(size); !ok) return Wrapf(ok.error(), "writing the file: {}", ok.error().message);
    return {};
  }

  void AddDirMeta(const std::string& path, archive_entry* entry) {
    dirs_.push_back(DirMeta{path, static_cast<uid_t>(archive_entry_uid(entry)),
                            static_cast<gid_t>(archive_entry_gid(entry)),
                            static_cast<mode_t>(archive_entry_perm(entry) & 07777), Mtime(entry)});
  }

  // Directory owners, modes and mtimes last, after every child is in place.
  Result<void> FinishDirs() {
    Forget();
    for (auto it = dirs_.begin(); it != dirs_.end(); ++it) {  // a later entry for a directory wins
      // The path is looked up afresh, because the directory may have been removed or replaced
      // after its entry was read. It is opened for reading, since fchown and fchmod do not work on
      // an O_PATH descriptor.
      UniqueFd fd(internal::OpenInRootRaw(root_fd_, it->path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
      struct stat st;
      if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;  // replaced later
      if (::fchown(fd.get(), it->uid, it->gid) != 0 && !(errno == EPERM && ::geteuid() != 0)) {
        return Failf("layer {}: directory {}: setting the owner: {}", blob_, it->path, ErrnoText(errno));
      }
      if (::fchmod(fd.get(), it->perm) != 0) {
        return Failf("layer {}: directory {}: setting the mode: {}", blob_, it->path, ErrnoText(errno));
      }
      const timespec times[2] = {{0, UTIME_OMIT}, it->mtime};
      if (::futimens(fd.get(), times) != 0) {
        return Failf("layer {}: directory {}: setting the mtime: {}", blob_, it->path, ErrnoText(errno));
      }
    }
    return {};
  }

  // Borrowed: the caller keeps it open for as long as the unpacker is in use.
  int root_fd_;
  std::string blob_;
  UniqueFd cached_;
  // Empty when nothing is cached. Parent answers an empty name with the root before it looks here,
  // so the two do not mix.
  std::string cached_name_;
  // In archive order and possibly with duplicates, which FinishDirs relies on.
  std::vector<DirMeta> dirs_;
};

// An empty diff_id means that the caller has none to compare, and any content passes.
Result<void> CheckDiffId(const std::string& blob_path, const std::string& actual, const std::string& diff_id) {
  if (diff_id.empty() || actual == diff_id) return {};
  return Failf("layer {}: its uncompressed content has digest {}, not the diff_id {} the image gives for it",
               blob_path, actual, diff_id);
}

// The callback through which libarchive pulls its input: a size of 0 tells it that the stream has
// ended, -1 that it failed. The piece is handed over without a copy, so it has to stay valid until
// the next call.
la_ssize_t ReadSource(archive* a, void* source, const void** buf) {
  auto piece = static_cast<BlobSource*>(source)->Read();
  if (!piece) {
    // The message is stored in the archive, from where archive_error_string brings it into the
    // errors of Run and Data.
    archive_set_error(a, EIO, "%s", piece.error().message.c_str());
    return -1;
  }
  *buf = piece->data();
  return static_cast<la_ssize_t>(piece->size());
}

// Unpacks the tar read from source into the directory root_fd; name stands for the blob in errors.
Result<void> UnpackTar(BlobSource& source, int root_fd, const std::string& name) {
  std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
  // No decompression filters are enabled, so source has to deliver the plain tar; UnpackStream
  // inflates it beforehand.
  archive_read_support_format_tar(a.get());
  archive_read_support_format_gnutar(a.get());
  if (archive_read_open(a.get(), &source, nullptr, &ReadSource, nullptr) != ARCHIVE_OK) {
    return Failf("unpacking layer {}: {}", name, archive_error_string(a.get()));
  }
  Unpacker unpacker(root_fd, name);
  return unpacker.Run(a.get());
}

}  // namespace

Result<std::unique_ptr<BlobSource>> OpenBlobFile(const std::string& path) {
  auto file = std::make_unique<internal::FileSource>(path);
  if (auto ok = file->Open(); !ok) return Forward(ok);
  return std::unique_ptr<BlobSource>(std::move(file));
}

// Computes the digest of the uncompressed content without unpacking it; Finish is called without a
// read of the blocks first.
Result<std::string> LayerDiffIdFrom(BlobSource& blob, const std::string& name) {
  internal::LayerStream stream(blob, name);
  if (auto ok = stream.Open(); !ok) return Forward(ok);
  return stream.Finish();
}

Result<std::string> LayerDiffId(const std::string& blob_path) {
  internal::FileSource file(blob_path);
  if (auto ok = file.Open(); !ok) return Forward(ok);
  return LayerDiffIdFrom(file, blob_path);
}

namespace {

// Unpacks the blob read from source into the directory root_fd, inflating, hashing and writing on
// three threads; answers the digest of the uncompressed stream (also what follows the tar's end).
Result<std::string> UnpackStream(BlobSource& source, const std::string& name, int root_fd) {
  // Hashing is switched off in the stream because the hasher thread below does it, next to the
  // inflating and not in turn with it.
  internal::LayerStream stream(source, name, /*hash=*/false);
  if (auto ok = stream.Open(); !ok) return Forward(ok);
  BlobPipe to_hash, tar;
  std::optional<Error> broken;  // the stream's own failure, the cause of what the tar reader met
  // The inflater feeds the same blocks to both pipes, and the calling thread reads the tar. A
  // failure closes both pipes with the error, so that both readers learn of it.
  std::thread inflater([&] {
    auto closed = [&](Result<void> outcome) {
      to_hash.Close(outcome);
      tar.Close(std::move(outcome));
    };
    for (;;) {
      auto block = stream.Next();
      if (!block) {
        broken = block.error();
        return closed(Forward(block));
      }
      if (block->empty()) break;
      // A failed write means that a reader has given up. broken stays empty here, so the reader's
      // own error is the one returned.
      if (!to_hash.Write(*block) || !tar.Write(*block)) return closed(Fail("the unpack stopped"));
    }
    auto end = stream.Finish();
    if (!end) broken = end.error();
    closed(end ? Result<void>() : Forward(end));
  });
  digest::Sha256 sha;
  std::thread hasher([&] {
    for (;;) {
      auto piece = to_hash.Read();
      // An error ends the hashing quietly; the inflater has recorded the cause, and the digest is
      // not used then.
      if (!piece || piece->empty()) return;
      sha.Update(*piece);
    }
  });
  auto unpacked = UnpackTar(tar, root_fd, name);
  // The tar reader may stop at the end-of-archive mark while padding is still to come. The diff_id
  // covers those bytes too, and reading on lets the inflater finish and shows a failure late in
  // the stream.
  while (unpacked) {  // what follows the tar's end, hashed too
    auto rest = tar.Read();
    if (!rest) unpacked = Forward(rest);
    if (!rest || rest->empty()) break;
  }
  if (!unpacked) {
    // Nothing reads tar from here on, while the inflater may still have blocks to write; both
    // pipes are given up before the joins for that reason.
    tar.Abandon();
    to_hash.Abandon();
  }
  inflater.join();
  hasher.join();
  // broken and sha belong to the other threads until the joins above. A failure of the stream goes
  // first, because the tar reader's error is often just its effect.
  if (broken) return std::unexpected(*broken);
  if (!unpacked) return Forward(unpacked);
  return sha.Digest();
}

}  // namespace

// Unpacks into a temporary directory and moves it to dest_dir once the digest has been checked, so
// a half-done or mismatched layer does not appear under that name. After a failure the temporary
// directory is removed.
Result<std::string> UnpackLayerFrom(BlobSource& source, const std::string& name, const std::string& dest_dir,
                                    const std::string& diff_id) {
  struct stat st;
  if (::lstat(dest_dir.c_str(), &st) == 0) return Failf("unpacking layer {}: {} exists", name, dest_dir);
  std::error_code ec;
  auto parent = std::filesystem::path(dest_dir).parent_path();
  // An error in ec is not looked at, since the mkdir below fails if the parent is not there and
  // reports the reason.
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);
  const std::string tmp = internal::TempSibling(dest_dir);
  if (::mkdir(tmp.c_str(), 0755) != 0) return Failf("unpacking layer {}: creating {}: {}", name, tmp, ErrnoText(errno));
  auto fail = [&](Error e) -> Result<std::string> {
    (void)RemoveTreeNoFollow(tmp);
    return std::unexpected(std::move(e));
  };
  UniqueFd root(::open(tmp.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root.valid()) return fail(Error{fmt::format("unpacking layer {}: {}", name, ErrnoText(errno))});
  auto actual = UnpackStream(source, name, root.get());
  if (!actual) return fail(actual.error());
  if (auto ok = CheckDiffId(name, *actual, diff_id); !ok) return fail(ok.error());
  root.Reset();
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, dest_dir.c_str(), RENAME_NOREPLACE) != 0) {
    // errno is saved first, as removing the tree can overwrite it.
    int err = errno;
    (void)RemoveTreeNoFollow(tmp);
    // The digest is returned as a success, because the content was read and checked here even
    // though the other copy is kept.
    if (err == EEXIST || err == ENOTEMPTY) return actual;  // another engine unpacked it first
    return Failf("unpacking layer {}: moving into {}: {}", name, dest_dir, ErrnoText(err));
  }
  return actual;
}

// Writes straight into dest_dir, which must exist already. The digest is known at the end, so
// after an error or a mismatch the unpacked files are still there, and removing them is up to the
// caller.
Result<std::string> UnpackLayerInto(const std::string& blob_path, const std::string& dest_dir, const std::string& diff_id) {
  UniqueFd root(::open(dest_dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root.valid()) return Failf("unpacking layer {}: {}: {}", blob_path, dest_dir, ErrnoText(errno));
  internal::FileSource file(blob_path);
  if (auto ok = file.Open(); !ok) return Forward(ok);
  auto actual = UnpackStream(file, blob_path, root.get());
  if (!actual) return Forward(actual);
  if (auto ok = CheckDiffId(blob_path, *actual, diff_id); !ok) return Forward(ok);
  return actual;
}

Result<std::string> UnpackLayer(const std::string& blob_path, const std::string& dest_dir, const std::string& diff_id) {
  struct stat st;
  // UnpackLayerFrom makes the same check; doing it here too reports an existing dest_dir before
  // the blob is opened.
  if (::lstat(dest_dir.c_str(), &st) == 0) return Failf("unpacking layer {}: {} exists", blob_path, dest_dir);
  internal::FileSource file(blob_path);
  if (auto ok = file.Open(); !ok) return Forward(ok);
  return UnpackLayerFrom(file, blob_path, dest_dir, diff_id);
}

}  // namespace korvane::snapshot

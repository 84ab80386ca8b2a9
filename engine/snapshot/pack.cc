// Packing of overlay upper directories into gzip-compressed layer tars.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <climits>
#include <cerrno>
#include <memory>

#include "base/unique_fd.h"
#include "engine/snapshot/fsutil.h"
#include "engine/snapshot/gzip.h"
#include "engine/snapshot/snapshot.h"

namespace korvane::snapshot {

using internal::ErrnoText;
using internal::TreeEntry;

namespace {

// The parent keeps its trailing slash, so parent + base is the path again and a prefix can go on
// the last name alone: "a/b/c" gives "a/b/" and "c", and "c" gives "" and "c".
std::pair<std::string, std::string> SplitParent(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {"", path};
  return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

// Writes scanned entries one by one to an archive it only borrows. The archive, the root
// descriptor and the string behind dir_ (held by reference, for error messages) must outlive it.
// Entries reach the tar in the order of the Add calls, so sorting is the caller's job.
class Packer {
 public:
  Packer(archive* a, int root_fd, const std::string& dir, int64_t max_mtime)
      : a_(a), root_fd_(root_fd), dir_(dir), max_mtime_(max_mtime) {}

  // Takes the whole vector because hardlink_of is an index into it. The entry linked to must have
  // been added before: ScanTree picks the first name in path order, and PackLayer's sort keeps
  // regular files in that order.
  Result<void> Add(const std::vector<TreeEntry>& entries, size_t i) {
    const TreeEntry& e = entries[i];
    const struct stat& st = e.st;
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), archive_entry_free);
    archive_entry* h = entry.get();
    archive_entry_set_uid(h, st.st_uid);
    archive_entry_set_gid(h, st.st_gid);
    // Later times are cut to the limit and nanoseconds dropped: with a limit of 1000, 1500 becomes
    // 1000 and 900 stays.
    archive_entry_set_mtime(h, std::min<int64_t>(st.st_mtim.tv_sec, max_mtime_), 0);
    const mode_t perm = st.st_mode & 07777;
    // This has to come before the switch on the type: an overlay whiteout is a character device
    // and would otherwise be packed as a device node. A whiteout at "a/b" becomes an empty file
    // "a/.wh.b".
    if (internal::IsWhiteout(st)) {
      auto [parent, base] = SplitParent(e.rel);
      archive_entry_set_pathname(h, (parent + ".wh." + base).c_str());
      archive_entry_set_filetype(h, AE_IFREG);
      archive_entry_set_perm(h, perm);
      archive_entry_set_size(h, 0);
      return Header(h, e.rel);
    }
    archive_entry_set_pathname(h, e.rel.c_str());
    archive_entry_set_perm(h, perm);
    // A further name of a file already packed carries only the path of the first one. It returns
    // before File, so the content is neither read nor stored twice.
    if (e.hardlink_of >= 0) {
      archive_entry_set_filetype(h, AE_IFREG);
      archive_entry_set_hardlink(h, entries[static_cast<size_t>(e.hardlink_of)].rel.c_str());
      archive_entry_set_size(h, 0);
      return Header(h, e.rel);
    }
    switch (st.st_mode & S_IFMT) {
      case S_IFDIR: {
        archive_entry_set_filetype(h, AE_IFDIR);
        // The directory's own header must be written before h is cleared and used again for the
        // marker, which then follows its directory in the tar.
        if (auto r = Header(h, e.rel); !r) return r;
        if (!e.opaque) return {};
        // Clearing wipes the owner and time as well, so they are set again below, with the same
        // limit on the time.
        archive_entry_clear(h);
        archive_entry_set_pathname(h, (e.rel + "/.wh..wh..opq").c_str());
        archive_entry_set_filetype(h, AE_IFREG);
        archive_entry_set_perm(h, 0644);
        archive_entry_set_uid(h, st.st_uid);
        archive_entry_set_gid(h, st.st_gid);
        archive_entry_set_mtime(h, std::min<int64_t>(st.st_mtim.tv_sec, max_mtime_), 0);
        archive_entry_set_size(h, 0);
        return Header(h, e.rel);
      }
      case S_IFLNK:
        archive_entry_set_filetype(h, AE_IFLNK);
        archive_entry_set_symlink(h, e.link.c_str());
        return Header(h, e.rel);
      case S_IFIFO:
      case S_IFCHR:
      case S_IFBLK:
        // libarchive's AE_IF* values equal the S_IF* bits, so the type can be passed on as it is.
        archive_entry_set_filetype(h, static_cast<unsigned>(st.st_mode & S_IFMT));
        archive_entry_set_rdev(h, st.st_rdev);
        return Header(h, e.rel);
      case S_IFREG:
        return File(h, e);
      default:
        return {};
    }
  }

 private:
  Result<void> Header(archive_entry* h, const std::string& rel) {
    // libarchive's codes fall as the trouble grows (ARCHIVE_WARN is -20, ARCHIVE_FAILED -25,
    // ARCHIVE_FATAL -30), so an entry written with a warning still counts as packed.
    if (archive_write_header(a_, h) < ARCHIVE_WARN) {
      return Failf("packing {}/{}: {}", dir_, rel, archive_error_string(a_));
    }
    return {};
  }

  Result<void> File(archive_entry* h, const TreeEntry& e) {
    UniqueFd fd(internal::OpenBeneathNoSymlinks(root_fd_, e.rel, O_RDONLY | O_NOFOLLOW));
    // The helper returns a negated errno instead of setting errno, so a missing file comes back as
    // -2 and is negated to ENOENT.
    if (fd.get() < 0) return Failf("packing {}/{}: {}", dir_, e.rel, ErrnoText(-fd.release()));
    archive_entry_set_filetype(h, AE_IFREG);
    // A tar header states the size ahead of the data, so the size from the earlier stat is used
    // both here and for the read below.
    archive_entry_set_size(h, e.st.st_size);
    // Attributes are stored with the header, so they must be on the entry before Header writes it.
    AddXattrs(h, fd.get());
    if (auto r = Header(h, e.rel); !r) return r;
    // A file that shrank while packed is padded with zeros by the tar.
    auto read = internal::ReadWithHoles(fd.get(), e.st.st_size, [&](const char* data, size_t size) -> Result<void> {
      if (archive_write_data(a_, data, size) < 0) return Fail(archive_error_string(a_));
      return {};
    });
    if (!read) return Wrapf(read.error(), "packing {}/{}: {}", dir_, e.rel, read.error().message);
    return {};
  }

  // File capabilities and user attributes go with the file, in name order; overlay's own
  // attributes (trusted.overlay.*, user.overlay.*) never do.
  static void AddXattrs(archive_entry* h, int fd) {
    ssize_t len = ::flistxattr(fd, nullptr, 0);
    if (len <= 0) return;
    std::string list(static_cast<size_t>(len), '\0');
    len = ::flistxattr(fd, list.data(), list.size());
    if (len <= 0) return;
    std::vector<std::string> names;
    // The list holds names back to back, each ended by a NUL: for "user.a" and "user.b", i goes 0,
    // 7, 14.
    for (size_t i = 0; i < static_cast<size_t>(len);) {
      std::string name(list.data() + i);
      i += name.size() + 1;
      bool user = name.starts_with("user.") && !name.starts_with("user.overlay.");
      if (user || name == "security.capability") names.push_back(std::move(name));
    }
    // The order flistxattr gives depends on the filesystem; sorting keeps it out of the layer's
    // bytes and so out of its digest.
    std::sort(names.begin(), names.end());
    std::string value;
    for (const auto& name : names) {
      ssize_t n = ::fgetxattr(fd, name.c_str(), nullptr, 0);
      if (n < 0) continue;
      value.resize(static_cast<size_t>(n));
      n = ::fgetxattr(fd, name.c_str(), value.data(), value.size());
      if (n >= 0) archive_entry_xattr_add_entry(h, name.c_str(), value.data(), static_cast<size_t>(n));
    }
  }

  archive* a_;
  int root_fd_;
  const std::string& dir_;
  const int64_t max_mtime_;
};

}  // namespace

Result<PackedLayer> PackLayer(const std::string& changes_dir, const std::string& blob_path,
                              const PackOptions& pack) {
  UniqueFd root(::open(changes_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) return Failf("packing {}: {}", changes_dir, ErrnoText(errno));
  internal::ScanOptions options;
  // Whiteouts are character devices, which ScanTree drops without keep_special; deletions would
  // then be missing from the layer. Without read_opaque no directory below the root would be
  // marked opaque.
  options.keep_special = true;
  options.read_opaque = true;
  auto entries = internal::ScanTree(root.get(), changes_dir, options);
  if (!entries) return Wrapf(entries.error(), "packing {}: {}", changes_dir, entries.error().message);

  const std::string tmp = internal::TempSibling(blob_path);
  // O_EXCL refuses a name that is already there, so two packers cannot write into the same
  // temporary file.
  UniqueFd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!out.valid()) return Failf("packing {}: creating {}: {}", changes_dir, tmp, ErrnoText(errno));
  // Errors after the temporary file exists go through here so that it is removed. Callers format
  // their message first, so errno is read before unlink can change it.
  auto fail = [&](Error error) -> Result<PackedLayer> {
    out.Reset();
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(error));
  };

  // Declared before writer, so it is destroyed after the writer that feeds it.
  internal::ParallelGzip sink(out.get(), internal::kLayerGzipLevel, internal::CopyThreads());
  auto writer = internal::OpenLayerWriter(sink);
  if (!writer) return fail(Wrap(writer.error(), fmt::format("packing {}: {}", changes_dir, writer.error().message)));
  archive* a = writer->get();
  // Entries in the order of their names in the tar (a whiteout sorts by its ".wh." name).
  std::vector<std::pair<std::string, size_t>> order;
  order.reserve(entries->size());
  for (size_t i = 0; i < entries->size(); ++i) {
    const TreeEntry& e = (*entries)[i];
    if (e.rel.empty()) continue;  // the root itself is not an entry
    if (internal::IsWhiteout(e.st)) {
      auto [parent, base] = SplitParent(e.rel);
      // A deleted "a/z" is sorted as "a/.wh.z" and so comes before "a/b".
      order.emplace_back(parent + ".wh." + base, i);
    } else {
      order.emplace_back(e.rel, i);
    }
  }
  // A directory's path is a prefix of the paths below it, so it sorts ahead of its contents.
  std::sort(order.begin(), order.end());
  Packer packer(a, root.get(), changes_dir, pack.max_mtime);
  for (const auto& [name, i] : order) {
    if (auto r = packer.Add(*entries, i); !r) {
      // When the output could not be written, the sink's errno names the cause, so it is preferred
      // to the archive's own error.
      if (sink.err() != 0) return fail(Error{fmt::format("writing {}: {}", tmp, ErrnoText(sink.err()))});
      return fail(r.error());
    }
  }
  // Closing the archive still writes the end of the tar into the sink, so it must come before
  // Finish; the || keeps that order and skips Finish when closing fails.
  if (archive_write_close(a) != ARCHIVE_OK || !sink.Finish()) {
    if (sink.err() != 0) return fail(Error{fmt::format("writing {}: {}", tmp, ErrnoText(sink.err()))});
    return fail(Error{fmt::format("packing {}: {}", changes_dir, archive_error_string(a))});
  }
  // The data is synced before the rename, so that after a crash blob_path does not name a blob
  // whose bytes never reached the disk.
  if (::fsync(out.get()) != 0 || !out.Close()) {
    return fail(Error{fmt::format("writing {}: {}", tmp, ErrnoText(errno))});
  }
  if (::rename(tmp.c_str(), blob_path.c_str()) != 0) {
    return fail(Error{fmt::format("packing {}: moving into {}: {}", changes_dir, blob_path, ErrnoText(errno))});
  }
  PackedLayer layer;
  layer.size = sink.compressed_size();
  // The tar is what goes into the sink and the gzip blob what comes out, so one pass yields both
  // digests.
  layer.diff_id = "sha256:" + sink.InputDigest();
  layer.digest = "sha256:" + sink.OutputDigest();
  return layer;
}

Result<std::vector<TreeItem>> ListTree(const std::string& dir) {
  UniqueFd root(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root.valid()) return Failf("listing {}: {}", dir, ErrnoText(errno));
  internal::ScanOptions options;
  // Fifos and device nodes are listed too; ScanTree leaves sockets out even so.
  options.keep_special = true;
  auto entries = internal::ScanTree(root.get(), dir, options);
  if (!entries) return Forward(entries);
  std::vector<TreeItem> items;
  items.reserve(entries->size());
  for (auto& e : *entries) {
    // The root has an empty path and is dropped. ScanTree has already sorted the rest, so no sort
    // is needed here.
    if (!e.rel.empty()) items.push_back(TreeItem{.path = std::move(e.rel), .st = e.st, .link = std::move(e.link)});
  }
  return items;
}

Result<PackedLayer> PackPaths(const std::string& root_dir, const std::vector<std::string>& paths,
                              const std::string& blob_path, const PackOptions& pack, unsigned threads) {
  UniqueFd root(::open(root_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root.valid()) return Failf("packing {}: {}", root_dir, ErrnoText(errno));
  // Each entry as it is now, looked at without following a link anywhere on its way.
  std::vector<TreeEntry> entries;
  entries.reserve(paths.size());
  for (const std::string& rel : paths) {
    auto [parent, base] = SplitParent(rel);
    // The parent is opened first and the last name looked up from it, since that name may itself
    // be a symlink to pack. For a top-level name the root is duplicated, so that closing dir
    // leaves root open.
    UniqueFd dir(parent.empty() ? ::fcntl(root.get(), F_DUPFD_CLOEXEC, 0)
                                : internal::OpenBeneathNoSymlinks(root.get(), parent, O_PATH | O_DIRECTORY));
    if (dir.get() < 0) continue;  // gone, or no longer below a real folder
    // hardlink_of is not set here, so Add packs each name of a hard-linked file with its content.
    TreeEntry e{.rel = rel};
    if (::fstatat(dir.get(), base.c_str(), &e.st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISSOCK(e.st.st_mode)) continue;
    if (S_ISLNK(e.st.st_mode)) {
      char target[PATH_MAX];
      ssize_t n = ::readlinkat(dir.get(), base.c_str(), target, sizeof target);
      if (n < 0) continue;
      // readlinkat adds no terminating NUL, so the length has to come from n.
      e.link.assign(target, static_cast<size_t>(n));
    }
    entries.push_back(std::move(e));
  }
  const std::string tmp = internal::TempSibling(blob_path);
  UniqueFd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!out.valid()) return Failf("packing {}: creating {}: {}", root_dir, tmp, ErrnoText(errno));
  auto fail = [&](Error error) -> Result<PackedLayer> {
    out.Reset();
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(error));
  };
  internal::ParallelGzip sink(out.get(), internal::kLayerGzipLevel, threads == 0 ? internal::CopyThreads() : threads);
  auto writer = internal::OpenLayerWriter(sink);
  if (!writer) return fail(Wrap(writer.error(), fmt::format("packing {}: {}", root_dir, writer.error().message)));
  Packer packer(writer->get(), root.get(), root_dir, pack.max_mtime);
  // Unlike PackLayer this does not sort, so the order of paths decides the blob's bytes and
  // digests.
  for (size_t i = 0; i < entries.size(); ++i) {
    if (auto r = packer.Add(entries, i); !r) {
      if (sink.err() != 0) return fail(Error{fmt::format("writing {}: {}", tmp, ErrnoText(sink.err()))});
      return fail(r.error());
    }
  }
  if (archive_write_close(writer->get()) != ARCHIVE_OK || !sink.Finish()) {
    if (sink.err() != 0) return fail(Error{fmt::format("writing {}: {}", tmp, ErrnoText(sink.err()))});
    return fail(Error{fmt::format("packing {}: {}", root_dir, archive_error_string(writer->get()))});
  }
  if (!out.Close()) return fail(Error{fmt::format("writing {}: {}", tmp, ErrnoText(errno))});
  if (::rename(tmp.c_str(), blob_path.c_str()) != 0) {
    return fail(Error{fmt::format("packing {}: moving into {}: {}", root_dir, blob_path, ErrnoText(errno))});
  }
  return PackedLayer{.digest = "sha256:" + sink.OutputDigest(), .diff_id = "sha256:" + sink.InputDigest(),
                     .size = sink.compressed_size()};
}

}  // namespace korvane::snapshot

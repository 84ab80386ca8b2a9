// A layer computed from tars alone: a whole filesystem against the layers under it.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>

#include "base/remove_tree.h"
#include "base/unique_fd.h"
#include "digest/digest.h"
#include "engine/snapshot/fsutil.h"
#include "engine/snapshot/gzip.h"
#include "engine/snapshot/snapshot.h"

namespace korvane::snapshot {

using internal::ErrnoText;

namespace {

using ArchivePtr = std::unique_ptr<archive, decltype(&archive_read_free)>;

// What an entry is, as far as a layer tells two apart.
struct Meta {
  // The type is an AE_IF* value. It can be unset for a hard link, whose header need not say what
  // its target is.
  unsigned type = 0;
  unsigned perm = 0;
  int64_t uid = 0, gid = 0;
  int64_t mtime = 0;  // whole seconds
  int64_t size = 0;
  std::string link;    // symlink target
  dev_t rdev = 0;
  std::string digest;  // regular files' content
  std::string hardlink;  // the entry it is a hard link to (in its own tar)
  // The hard link name is left out of the comparison. Entries of the base have had theirs
  // resolved, and DiffLayer calls this for an entry of the tree only when it is not a link.
  bool same_as(const Meta& o) const {
    return type == o.type && perm == o.perm && uid == o.uid && gid == o.gid && mtime == o.mtime && size == o.size &&
           link == o.link && rdev == o.rdev && digest == o.digest;
  }
};

// "a/b" for any of "./a/b/", "/a/b", "a//b"; "" for the root.
std::string Clean(const char* name) {
  std::string out;
  for (const auto& part : internal::SplitPath(name ? name : "")) {
    if (part == "..") return "";  // never outside the root; such an entry is dropped
    out += (out.empty() ? "" : "/") + part;
  }
  return out;
}

// "a/b/c" gives "a/b"; a top-level "a" gives "", the root.
std::string Parent(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash);
}

// "a/b/c" gives "c", and a name without a slash is returned whole.
std::string Base(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Accepts a tar with or without compression, as libarchive detects the filter itself. On failure
// the pointer is null and *error holds the reason.
ArchivePtr OpenTar(const std::string& path, std::string* error) {
  ArchivePtr a(archive_read_new(), archive_read_free);
  archive_read_support_filter_all(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_filename(a.get(), path.c_str(), 1 << 16) != ARCHIVE_OK) {
    *error = archive_error_string(a.get()) ? archive_error_string(a.get()) : "cannot open it";
    return ArchivePtr(nullptr, archive_read_free);
  }
  return a;
}

// Takes everything from the header alone, so digest stays empty until the caller has read the
// data. Size counts for regular files only, so a size recorded for another type cannot make two
// entries differ.
Meta MetaOf(archive_entry* e) {
  Meta m;
  m.type = archive_entry_filetype(e);
  m.perm = archive_entry_perm(e) & 07777;
  m.uid = archive_entry_uid(e);
  m.gid = archive_entry_gid(e);
  m.mtime = archive_entry_mtime(e);
  m.size = m.type == AE_IFREG ? archive_entry_size(e) : 0;
  if (m.type == AE_IFLNK && archive_entry_symlink(e)) m.link = archive_entry_symlink(e);
  if (m.type == AE_IFCHR || m.type == AE_IFBLK) m.rdev = archive_entry_rdev(e);
  if (const char* h = archive_entry_hardlink(e)) m.hardlink = Clean(h);
  return m;
}

// Reads the current entry's data, hashing it and, when out is valid, writing it there (runs of
// zeros as holes).
Result<std::string> ReadData(archive* a, int out, const std::string& what) {
  // A negative out means hash only. libarchive fills holes in sparse entries with zeros, so the
  // digest covers the full logical content and offset is the true position in the file.
  digest::Sha256 sha;
  internal::SparseWriter copy(out);
  char buf[1 << 16];
  la_ssize_t n;
  int64_t offset = 0;
  while ((n = archive_read_data(a, buf, sizeof buf)) > 0) {
    sha.Update(buf, static_cast<size_t>(n));
    if (out >= 0) {
      if (auto ok = copy.Write(offset, buf, static_cast<size_t>(n)); !ok) {
        return Wrapf(ok.error(), "{}: writing a copy: {}", what, ok.error().message);
      }
    }
    offset += n;
  }
  if (n < 0) return Failf("{}: {}", what, archive_error_string(a));
  if (out >= 0) {
    if (auto ok = copy.Finish(); !ok) return Wrapf(ok.error(), "{}: writing a copy: {}", what, ok.error().message);
  }
  return sha.Digest();
}

// Drops everything below path, and path itself unless keep_self is set. The slash in the prefix
// keeps neighbours: for "a" the search starts at "a/", so "a/b" goes and "a-b" stays. An empty
// path has an empty prefix and clears the whole index.
void RemoveTree(std::map<std::string, Meta>& index, const std::string& path, bool keep_self) {
  if (!keep_self) index.erase(path);
  const std::string prefix = path.empty() ? "" : path + "/";
  for (auto it = index.lower_bound(prefix); it != index.end() && it->first.starts_with(prefix);) {
    it = index.erase(it);
  }
}

// The filesystem the base layers make, entry by entry.
Result<std::map<std::string, Meta>> IndexLayers(const std::vector<std::string>& blobs) {
  std::map<std::string, Meta> index;
  for (const auto& blob : blobs) {
    std::string error;
    ArchivePtr a = OpenTar(blob, &error);
    if (!a) return Failf("reading base layer {}: {}", blob, error);
    std::vector<std::pair<std::string, Meta>> added;
    std::vector<std::string> opaque, whiteouts;
    archive_entry* e = nullptr;
    int r;
    while ((r = archive_read_next_header(a.get(), &e)) == ARCHIVE_OK) {
      std::string path = Clean(archive_entry_pathname(e));
      if (path.empty()) continue;
      std::string base = Base(path);
      if (base == ".wh..wh..opq") {
        // This marker empties the folder it lies in: "a/.wh..wh..opq" hides all that lower layers
        // put under "a" but keeps "a". It must be tested before the general prefix below, which it
        // also starts with.
        opaque.push_back(Parent(path));
        continue;
      }
      if (base.starts_with(".wh.")) {
        std::string parent = Parent(path);
        // "a/.wh.b" stands for the removal of "a/b".
        whiteouts.push_back((parent.empty() ? "" : parent + "/") + base.substr(4));
        continue;
      }
      Meta m = MetaOf(e);
      if (m.type == AE_IFREG && m.hardlink.empty()) {
        auto digest = ReadData(a.get(), -1, "reading base layer " + blob);
        if (!digest) return Forward(digest);
        m.digest = *digest;
      }
      added.emplace_back(std::move(path), std::move(m));
    }
    if (r != ARCHIVE_EOF) return Failf("reading base layer {}: {}", blob, archive_error_string(a.get()));
    // A layer's whiteouts hide what is below it, never what it adds itself.
    for (const auto& dir : opaque) RemoveTree(index, dir, true);
    for (const auto& path : whiteouts) RemoveTree(index, path, false);
    std::map<std::string, Meta> here;  // this layer's entries so far, for its hard links
    for (auto& [path, m] : added) {
      if (!m.hardlink.empty()) {
        // A hard link has its target's content, from this layer or one below.
        if (auto it = here.find(m.hardlink); it != here.end()) {
          // Names of one inode share owner, mode and times as well as content, so the whole record
          // is taken from the target and not just its digest.
          m = it->second;
        } else if (auto below = index.find(m.hardlink); below != index.end()) {
          m = below->second;
        }
        // With the link resolved, the index holds a plain entry that can be compared with whatever
        // the tree has at this path.
        m.hardlink.clear();
      }
      auto old = index.find(path);
      // A file or symlink that takes the place of a folder also hides what the folder held. A
      // folder over a folder merges with it, and its children stay.
      if (old != index.end() && old->second.type == AE_IFDIR && m.type != AE_IFDIR) RemoveTree(index, path, true);
      here[path] = m;
      index[path] = std::move(m);
    }
  }
  return index;
}

// One entry of the new layer.
struct Change {
  // Left at its defaults for a whiteout, which needs nothing but its path.
  Meta meta;
  std::string data_file;  // regular files: a copy of the content
  std::vector<std::pair<std::string, std::string>> xattrs;
  bool whiteout = false;
};

}  // namespace

// Works in stages: index the base, collect what differs in the tree, settle hard links, add
// whiteouts and parent folders, then write it all sorted. Later stages rely on changes, present
// and tree_dirs being complete, so the tree is read to its end first.
Result<DiffedLayer> DiffLayer(const std::vector<std::string>& base_blobs, const std::string& tree_tar,
                              const std::string& blob_path, const DiffOptions& options) {
  auto base = IndexLayers(base_blobs);
  if (!base) return Forward(base);
  std::set<std::string> stubs;
  // Stubs are brought to the same form as paths in the tree, so "/a/b" matches "a/b".
  for (const auto& s : options.stubs) stubs.insert(Clean(s.c_str()));

  // Changed content is kept beside the blob until the entries are written in name order.
  const std::string spool = internal::TempSibling(blob_path) + ".d";
  if (::mkdir(spool.c_str(), 0700) != 0) return Failf("computing a layer: creating {}: {}", spool, ErrnoText(errno));
  // Removes the spooled copies on every way out of the function, success included.
  struct Spool {
    std::string dir;
    ~Spool() { (void)RemoveTreeNoFollow(dir); }
  } spool_guard{spool};

  std::string error;
  ArchivePtr a = OpenTar(tree_tar, &error);
  if (!a) return Failf("reading the exported filesystem {}: {}", tree_tar, error);
  std::map<std::string, Change> changes;  // by the path the tree has
  std::map<std::string, unsigned> present;  // path -> type in the tree
  std::map<std::string, Meta> tree_dirs;
  archive_entry* e = nullptr;
  int r;
  size_t files = 0;
  while ((r = archive_read_next_header(a.get(), &e)) == ARCHIVE_OK) {
    std::string path = Clean(archive_entry_pathname(e));
    if (path.empty()) continue;
    Change change{.meta = MetaOf(e)};
    // Recorded before any entry is skipped, since a path missing from present would later be taken
    // as deleted.
    present[path] = change.meta.type;
    archive_entry_xattr_reset(e);
    const char* name = nullptr;
    const void* value = nullptr;
    size_t size = 0;
    while (archive_entry_xattr_next(e, &name, &value, &size) == ARCHIVE_OK) {
      std::string n(name);
      // Only user attributes and file capabilities are kept; user.overlay.* and other namespaces
      // such as trusted.* are dropped.
      if ((n.starts_with("user.") && !n.starts_with("user.overlay.")) || n == "security.capability") {
        change.xattrs.emplace_back(n, std::string(static_cast<const char*>(value), size));
      }
    }
    // Sorted so that the output does not depend on the order in which the tar lists them.
    std::sort(change.xattrs.begin(), change.xattrs.end());
    Meta& m = change.meta;
    if (m.type == AE_IFREG && m.hardlink.empty()) {
      // Copies are numbered, not named after their path, so the spool folder stays flat.
      change.data_file = spool + "/" + std::to_string(files++);
      UniqueFd out(::open(change.data_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
      if (!out.valid()) return Failf("computing a layer: creating {}: {}", change.data_file, ErrnoText(errno));
      auto digest = ReadData(a.get(), out.get(), "reading the exported filesystem " + tree_tar);
      if (!digest) return Forward(digest);
      m.digest = *digest;
    }
    // Unchanged folders are kept here too, because one may be needed later as the parent of a
    // change.
    if (m.type == AE_IFDIR) tree_dirs[path] = m;
    auto was = base->find(path);
    if (was == base->end()) {
      // A stub is ignored only while it is empty and absent from the base. If something was put
      // into a stub folder, the folder comes back below as the parent of that change.
      bool empty_stub = (m.type == AE_IFDIR || (m.type == AE_IFREG && m.size == 0)) && stubs.count(path);
      if (empty_stub) continue;
    } else if (m.hardlink.empty() && was->second.same_as(m)) {
      // The content had to be spooled to get its digest. Once it proves equal to the base the copy
      // is deleted at once, so the spool holds only what may be written.
      if (!change.data_file.empty()) ::unlink(change.data_file.c_str());
      continue;
    } else if (m.type == AE_IFDIR && was->second.type == AE_IFDIR) {
      // For example, a folder whose time went from 100 to 200 with everything else equal is
      // skipped here, while one with a new mode as well is kept.
      Meta same_time = m;
      same_time.mtime = was->second.mtime;
      // A folder whose time alone moved is in the layer only if something under it is.
      if (was->second.same_as(same_time)) continue;
    }
    changes.emplace(path, std::move(change));
  }
  // Any other ending is an error. Going on with a tree cut short would turn each path not yet read
  // into a whiteout.
  if (r != ARCHIVE_EOF) return Failf("reading the exported filesystem {}: {}", tree_tar, archive_error_string(a.get()));
  a.reset();
  // Hard-linked names in the layer, by the name the tree gave the content first: as PackLayer
  // writes them, the first in name order carries the content and the others link to it.
  std::map<std::string, std::vector<std::string>> links;
  for (const auto& [path, c] : changes) {
    // Only creates the key; the loop below fills in the names, including that of the first file
    // itself when it changed.
    if (!c.meta.hardlink.empty()) links[c.meta.hardlink];
  }
  for (const auto& [path, c] : changes) {
    if (c.meta.type != AE_IFREG && c.meta.hardlink.empty()) continue;  // a link's own type may be unset
    // If "z" has the content and "a" links to it, both file under "z", and the list becomes "a",
    // "z" because the map is walked in order.
    std::string first = c.meta.hardlink.empty() ? path : c.meta.hardlink;
    if (auto it = links.find(first); it != links.end()) it->second.push_back(path);
  }
  // Content the layer needs of files the commands did not change is read from the tree again.
  std::map<std::string, Change> unchanged;
  // A link counts as changed even when its target equals the base, and the target's spooled copy
  // is gone by then. Such targets are collected here to be read once more.
  for (const auto& [first, names] : links) {
    if (!changes.count(first)) unchanged[first];
  }
  if (!unchanged.empty()) {
    a = OpenTar(tree_tar, &error);
    if (!a) return Failf("reading the exported filesystem {}: {}", tree_tar, error);
    while ((r = archive_read_next_header(a.get(), &e)) == ARCHIVE_OK) {
      auto it = unchanged.find(Clean(archive_entry_pathname(e)));
      // Only the entry with the data will do; a link of that name has none.
      if (it == unchanged.end() || archive_entry_hardlink(e) != nullptr) continue;
      it->second.meta = MetaOf(e);
      it->second.data_file = spool + "/" + std::to_string(files++);
      UniqueFd out(::open(it->second.data_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
      if (!out.valid()) return Failf("computing a layer: creating {}: {}", it->second.data_file, ErrnoText(errno));
      auto digest = ReadData(a.get(), out.get(), "reading the exported filesystem " + tree_tar);
      if (!digest) return Forward(digest);
    }
    if (r != ARCHIVE_EOF) return Failf("reading the exported filesystem {}: {}", tree_tar, archive_error_string(a.get()));
    a.reset();
  }
  for (const auto& [first, names] : links) {
    if (names.empty()) continue;
    const Change* source = changes.count(first) ? &changes.at(first) : &unchanged.at(first);
    if (source->data_file.empty()) return Failf("computing a layer: {} links to {}, which is not in the tree", names.front(), first);
    // A copy, because source may point into changes and the loop below overwrites that very entry.
    // With the names "a" and "z" and the content under "z", "a" takes the data and "z" becomes a
    // link to "a".
    Change head = *source;
    const std::string head_name = names.front();  // names are in order: the map's
    for (const auto& name : names) {
      Change& c = changes.at(name);
      if (name == head_name) {
        c = head;
      } else {
        c = Change{.meta = head.meta};
        c.meta.hardlink = head_name;
      }
    }
  }
  // What is gone: its topmost path only.
  for (const auto& [path, m] : *base) {
    // If the base has "a", "a/b" and "a/b/c" and the tree only "a", "a/b" gets a whiteout and
    // "a/b/c" is skipped, since its parent is gone as well.
    if (present.count(path)) continue;
    std::string parent = Parent(path);
    if (!parent.empty()) {
      auto in_tree = present.find(parent);
      if (in_tree == present.end() && base->count(parent)) continue;          // the parent's whiteout hides it
      if (in_tree != present.end() && in_tree->second != AE_IFDIR) continue;  // replaced by a non-folder
    }
    changes.emplace(path, Change{.whiteout = true});
  }

  // The folders above every change are in the layer too, as a copy-up in overlayfs puts them.
  std::vector<std::string> changed;
  // The paths are copied first because the walk below adds folders to the map.
  for (const auto& [path, c] : changes) changed.push_back(path);
  for (const auto& path : changed) {
    // The climb stops at a folder that is already in the layer, since its own parents are covered
    // by its own turn or by the climb that added it.
    for (std::string up = Parent(path); !up.empty() && !changes.count(up); up = Parent(up)) {
      auto dir = tree_dirs.find(up);
      if (dir == tree_dirs.end()) break;
      changes.emplace(up, Change{.meta = dir->second});
    }
  }

  // Entries in the order of their names in the tar (a whiteout sorts by its ".wh." name).
  std::vector<std::pair<std::string, const std::string*>> order;
  for (const auto& [path, c] : changes) {
    if (c.whiteout) {
      std::string parent = Parent(path);
      // "a/x" is sorted and written as "a/.wh.x". The pointers to the keys stay valid, as nothing
      // is erased from changes after this.
      order.emplace_back((parent.empty() ? "" : parent + "/") + ".wh." + Base(path), &path);
    } else {
      order.emplace_back(path, &path);
    }
  }
  // In this order a folder comes before its contents, "a" before "a/b", and the name that carries
  // the content comes before the hard links to it.
  std::sort(order.begin(), order.end());

  const std::string tmp = internal::TempSibling(blob_path);
  // Written under a temporary name, so blob_path does not show a partial layer.
  UniqueFd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!out.valid()) return Failf("computing a layer: creating {}: {}", tmp, ErrnoText(errno));
  // Every failure from here on must leave through this, or the temporary file stays behind.
  auto fail = [&](Error error) -> Result<DiffedLayer> {
    out.Reset();
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(error));
  };
  internal::ParallelGzip sink(out.get(), internal::kLayerGzipLevel, internal::CopyThreads());
  auto writer = internal::OpenLayerWriter(sink);
  if (!writer) return fail(Wrap(writer.error(), fmt::format("computing a layer: {}", writer.error().message)));
  archive* w = writer->get();
  auto header = [&](archive_entry* h, const std::string& name) -> Result<void> {
    // Failure codes in libarchive grow more negative with severity, so a warning (-20) passes and
    // ARCHIVE_FAILED (-25) does not.
    if (archive_write_header(w, h) < ARCHIVE_WARN) {
      return Failf("computing a layer: writing {}: {}", name, archive_error_string(w));
    }
    return {};
  };
  for (const auto& [name, path] : order) {
    const Change& c = changes.at(*path);
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), archive_entry_free);
    archive_entry* h = entry.get();
    archive_entry_set_pathname(h, name.c_str());
    if (c.whiteout) {
      // A whiteout is an empty regular file; only its name matters.
      archive_entry_set_filetype(h, AE_IFREG);
      archive_entry_set_perm(h, 0);
      archive_entry_set_size(h, 0);
      if (auto ok = header(h, name); !ok) return fail(ok.error());
      continue;
    }
    const Meta& m = c.meta;
    archive_entry_set_uid(h, m.uid);
    archive_entry_set_gid(h, m.gid);
    // Times are capped only on writing, after all comparisons used the real ones: with a limit of
    // 1000, 1500 becomes 1000 and 900 stays.
    archive_entry_set_mtime(h, std::min<int64_t>(m.mtime, options.max_mtime), 0);
    archive_entry_set_perm(h, m.perm);
    if (!m.hardlink.empty()) {
      archive_entry_set_filetype(h, AE_IFREG);
      archive_entry_set_hardlink(h, m.hardlink.c_str());
      // A link carries no data of its own; the entry it names was written earlier.
      archive_entry_set_size(h, 0);
      if (auto ok = header(h, name); !ok) return fail(ok.error());
      continue;
    }
    archive_entry_set_filetype(h, m.type);
    if (m.type == AE_IFLNK) archive_entry_set_symlink(h, m.link.c_str());
    if (m.type == AE_IFCHR || m.type == AE_IFBLK) archive_entry_set_rdev(h, m.rdev);
    if (m.type != AE_IFREG) {
      if (auto ok = header(h, name); !ok) return fail(ok.error());
      continue;
    }
    // The size goes into the header, ahead of the data, so it has to be set before the header is
    // written.
    archive_entry_set_size(h, m.size);
    for (const auto& [key, value] : c.xattrs) archive_entry_xattr_add_entry(h, key.c_str(), value.data(), value.size());
    if (auto ok = header(h, name); !ok) return fail(ok.error());
    UniqueFd in(::open(c.data_file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.valid()) return fail(Error{fmt::format("computing a layer: reading {}: {}", c.data_file, ErrnoText(errno))});
    std::string write_error;
    // The callback can fail while the reading itself is fine, so write_error records which side it
    // was and is checked before the reader's result.
    auto read = internal::ReadWithHoles(in.get(), INT64_MAX, [&](const char* data, size_t size) -> Result<void> {
      if (archive_write_data(w, data, size) >= 0) return {};
      write_error = fmt::format("computing a layer: writing {}: {}", name, archive_error_string(w));
      return Fail(write_error);
    });
    if (!write_error.empty()) return fail(Error{write_error});
    if (!read) return fail(Wrap(read.error(), fmt::format("computing a layer: reading {}: {}", c.data_file, read.error().message)));
  }

  // Closing the archive writes its trailer into the sink, so the sink can be finished only
  // afterwards. An error in the sink is reported first, as it may be what made the archive fail.
  if (archive_write_close(w) != ARCHIVE_OK || !sink.Finish()) {
    if (sink.err() != 0) return fail(Error{fmt::format("writing {}: {}", tmp, ErrnoText(sink.err()))});
    return fail(Error{fmt::format("computing a layer: {}", archive_error_string(w))});
  }
  // The data is forced to disk before the rename, so that after a crash the final name does not
  // stand for content that was not stored.
  if (::fsync(out.get()) != 0 || !out.Close()) return fail(Error{fmt::format("writing {}: {}", tmp, ErrnoText(errno))});
  if (::rename(tmp.c_str(), blob_path.c_str()) != 0) {
    return fail(Error{fmt::format("computing a layer: moving into {}: {}", blob_path, ErrnoText(errno))});
  }
  DiffedLayer layer;
  // Counts whiteouts and the added parent folders as well as the changes themselves.
  layer.entries = order.size();
  layer.packed.size = sink.compressed_size();
  // diff_id is the digest of the tar before compression, and digest that of the compressed bytes
  // in the file.
  layer.packed.diff_id = "sha256:" + sink.InputDigest();
  layer.packed.digest = "sha256:" + sink.OutputDigest();
  return layer;
}

}  // namespace korvane::snapshot

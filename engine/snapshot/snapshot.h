// Filesystem snapshots of the engine: host-directory copies, image layers unpacked for overlayfs,
// container changes packed into layers, and path resolution that never leaves its root.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"
#include "base/fs_identity.h"

namespace korvane::snapshot {

// A copy of a host directory in the store, named by the digest of its content.
struct HostSnapshot {
  std::string digest;  // "sha256:<hex>" over paths, types, permission bits, link targets, file
                       // contents and hard-link groups; not times or owners, so a touch keeps it
  std::string path;    // the entry in the store: a folder with the whole copy, or a stack file
  std::vector<std::string> layers;  // the folders that make the copy, bottom first, overlay whiteouts
                                    // in the upper (never written after)
};

// Copies host_dir into snapshots_root/<hex>/ without any directory named "node_modules" at any
// depth (a file or symlink of that name is kept). Symlinks are copied as symlinks and never
// followed; modes, owners, mtimes, hard links (within the tree) and empty directories are kept;
// fifos, sockets and devices are left out; the host tree is never written. index_path is a file
// of file metadata (size, mtime, ctime, inode → content digest) from the last snapshot of the
// same directory ("" for none): unchanged files are not read again, and an unchanged tree is not
// copied again. After a change, the changes are written alone as a layer over the last whole copy
// (while they stay a small part of the tree; then a new whole copy shares the unchanged files with
// it). Several engines may snapshot into one root at once: the copy appears by an
// atomic rename, and the first one wins. Folders in also_skip (an engine's state directory, whose
// files come and go while engines work) are left out as well. before_commit, when given, is
// called with a new copy's folder once its files are complete, just before it is renamed into
// place (the store records then when it was written); its error fails the snapshot.
using BeforeCommit = std::function<Result<void>(const std::string& dir)>;
Result<HostSnapshot> SnapshotHostDirectory(const std::string& host_dir, const std::string& snapshots_root,
                                           const std::string& index_path,
                                           const std::vector<std::string>& also_skip = {},
                                           const BeforeCommit& before_commit = {});

// A host directory to snapshot as someone else than the engine: a descriptor of it (O_PATH is
// enough; the directory is opened through it, never by its path), the name it is shown by, and
// the rights every file of it is read with (null: the process's).
struct HostSource {
  std::string name;
  int fd = -1;
  const FsIdentity* reader = nullptr;
};
// The same as above for that directory; the copy in the store is written with the process's rights.
Result<HostSnapshot> SnapshotHostDirectory(const HostSource& source, const std::string& snapshots_root,
                                           const std::string& index_path,
                                           const std::vector<std::string>& also_skip = {},
                                           const BeforeCommit& before_commit = {});

// The layer folders of the host snapshot at path (an entry of the store), bottom first: the path
// itself for a whole copy; for a stack, the copy below and the changes on it, or an error when one
// of them is gone.
Result<std::vector<std::string>> HostSnapshotLayers(const std::string& path);

// Makes dest (which must not exist) the one tree a stack of layer folders (bottom first, overlay
// whiteouts and opaque folders) shows; files are shared with the layers, which are never written.
Result<void> FlattenLayers(const std::vector<std::string>& layers, const std::string& dest);

// For readers that take one folder: where the whole copy of the snapshot at path (a stack) is kept,
// beside it in the store as an entry of its own, and its making from the layers when it is not
// there (files shared with them). before_commit as in SnapshotHostDirectory.
std::string WholeCopyPath(const std::string& path);
Result<void> MakeWholeCopy(const std::string& path, const std::string& dest, const BeforeCommit& before_commit = {});

// Unpacks a layer blob (tar: uncompressed, gzip or zstd) into dest_dir, which must not exist yet; it
// appears by an atomic rename when complete (when another engine's copy got there first, that one
// stays and this is a success). The SHA-256 of the uncompressed tar stream is computed on the way
// and returned as "sha256:<hex>"; when diff_id is given and that digest differs, the layer fails
// with an error naming both and nothing is left. OCI whiteouts become overlayfs ones (".wh.name" →
// a 0/0 character device "name"; ".wh..wh..opq" → the directory's "trusted.overlay.opaque" = "y"),
// so the directory can serve as an overlay lower layer. Owners, modes, mtimes, hard links and
// user.* / security.capability xattrs are kept. Every entry is resolved inside dest_dir as the
// container would see it: a leading "/" is dropped (as tar does), a ".." component fails the
// layer, symlinks on the way are followed only inside dest_dir (one that leads nowhere there
// fails the layer), a hard link's target is looked up the same way; device nodes are skipped, and
// trusted.* xattrs are never taken from the layer. Nothing outside dest_dir is ever written.
Result<std::string> UnpackLayer(const std::string& blob_path, const std::string& dest_dir,
                                const std::string& diff_id = "");

// UnpackLayer into dest_dir, a directory that exists: entries join what is there (a directory
// stays, anything else in an entry's place is replaced), by the same rules. Check the blob first
// (CheckGzipLayer): a blob that fails part way leaves what it unpacked until then.
Result<std::string> UnpackLayerInto(const std::string& blob_path, const std::string& dest_dir,
                                    const std::string& diff_id = "");

// The SHA-256 of a layer blob's uncompressed tar stream ("sha256:<hex>"), without unpacking it.
Result<std::string> LayerDiffId(const std::string& blob_path);

// Checks a layer blob that is to be gzip, without unpacking it: that it is gzip with nothing else
// after its data, that its uncompressed tar has the digest diff_id, and that UnpackLayer takes
// each of its entries on an empty directory (what this accepts, UnpackLayer unpacks; it refuses
// more, such as an entry below a symlink of the layer). With regular_file, the layer must leave a
// regular file at that path. The error says what is wrong; name stands for the blob in it.
Result<void> CheckGzipLayer(const std::string& blob_path, const std::string& diff_id, const std::string& name,
                            const std::string& regular_file = "");

// The bytes of a layer blob as they arrive (from a download, say), for unpacking while they do.
class BlobSource {
 public:
  virtual ~BlobSource() = default;
  // The next piece, valid until the next call; an empty one at the end; an error that stopped the
  // source (the unpack then fails with it).
  virtual Result<std::string_view> Read() = 0;
};

// A blob file as a source.
Result<std::unique_ptr<BlobSource>> OpenBlobFile(const std::string& path);

// A source fed by another thread, a bounded number of pieces in between.
class BlobPipe : public BlobSource {
 public:
  BlobPipe();
  ~BlobPipe() override;
  // Copies a piece in, waiting for room; false once the reader has gone.
  bool Write(std::string_view data);
  // The writer's end: the reader gets the end of the stream, or this error.
  void Close(Result<void> outcome);
  // The reader's end: Write fails from now on.
  void Abandon();
  Result<std::string_view> Read() override;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// UnpackLayer and LayerDiffId reading the blob from a source; name stands for it in errors. The
// source is read to its end, also past the tar's end, before the layer is kept.
Result<std::string> UnpackLayerFrom(BlobSource& blob, const std::string& name, const std::string& dest_dir,
                                    const std::string& diff_id = "");
Result<std::string> LayerDiffIdFrom(BlobSource& blob, const std::string& name);

// A layer made from a directory of changes.
struct PackedLayer {
  std::string digest;   // "sha256:…" of the gzip blob
  std::string diff_id;  // "sha256:…" of the uncompressed tar
  int64_t size = 0;     // bytes of the gzip blob
};

// How a layer is packed.
struct PackOptions {
  // Entry times later than this (seconds since 1970) are written as this, so that the times of
  // the build itself do not reach the layer; the default keeps every time.
  int64_t max_mtime = INT64_MAX;
};

// Packs an overlay upper directory (overlayfs whiteouts and opaque directories) into a gzip tar at
// blob_path with OCI whiteouts, entries sorted by name, numeric owners, modes, mtimes (whole
// seconds, clamped to options.max_mtime) and files' user.* / security.capability xattrs kept, no
// atimes, ctimes or owner names. The same content and options always give the same bytes.
// The blob appears by an atomic rename.
Result<PackedLayer> PackLayer(const std::string& changes_dir, const std::string& blob_path,
                              const PackOptions& options = {});

// One entry of a tree as ListTree finds it.
struct TreeItem {
  std::string path;  // relative to the tree's root: "a/b"
  struct stat st {};
  std::string link;  // a symlink's target
};
// The entries below dir (not dir itself), sorted by path; symlinks are listed, never followed.
Result<std::vector<TreeItem>> ListTree(const std::string& dir);

// Packs the entries of root_dir at paths (relative, in the order given, as ListTree lists them)
// into a gzip tar at blob_path in PackLayer's form (each file packed on its own, hard links
// not kept); an entry that is gone, or below a symlink now, is left out. threads compress (0:
// the copy threads).
Result<PackedLayer> PackPaths(const std::string& root_dir, const std::vector<std::string>& paths,
                              const std::string& blob_path, const PackOptions& options = {}, unsigned threads = 0);

// How a layer is computed from a whole filesystem and the layers it stands on.
struct DiffOptions {
  int64_t max_mtime = INT64_MAX;  // as in PackOptions
  // Absolute paths where empty files or folders were made only to mount something on: when one
  // is new (not in the layers) and empty, it is left out.
  std::vector<std::string> stubs;
};
struct DiffedLayer {
  PackedLayer packed;
  size_t entries = 0;  // 0: nothing changed, and the blob holds an empty tar
};

// Packs what the filesystem in tree_tar (a tar of a whole root) changed over the stack of layer
// blobs base_blobs (bottom first, their whiteouts applied) into a gzip layer at blob_path, in
// PackLayer's form: new and changed entries (type, mode, owner, whole-second mtime, size, content,
// link target) and OCI whiteouts for what is gone (a folder once, not its contents). Hard-linked
// names in the layer link to the first of them, which carries the content (read from the tree
// even when that file did not change). Nothing is unpacked onto the disk.
Result<DiffedLayer> DiffLayer(const std::vector<std::string>& base_blobs, const std::string& tree_tar,
                              const std::string& blob_path, const DiffOptions& options = {});

// Finds path (absolute, inside the container) in a stack of layer directories, top first, as
// overlayfs would show it: the topmost layer that has the path wins, whiteouts and opaque
// directories hide what is below. Every component is resolved inside its layer (symlinks are
// followed as the container would see them, never out of the root). Returns the host path of the
// entry found in its layer, or an error that names the path when there is none.
struct Found {
  std::string host_path;
  bool is_directory = false;
};
Result<Found> FindInLayers(const std::vector<std::string>& layers_top_first, const std::string& path);

// Opens path (relative to root, any form) with openat2(RESOLVE_IN_ROOT) or an equivalent walk, so
// that "..", absolute symlinks and symlinks pointing out cannot leave root. Returns an owned fd;
// a file made by O_CREAT gets mode 0644.
Result<int> OpenInRoot(const std::string& root, const std::string& path, int flags);

// Copies a directory tree (links as links, modes, mtimes, owners, xattrs, fifos and device nodes
// kept) to dest, which must not exist; it appears by an atomic rename.
Result<void> CopyTree(const std::string& src, const std::string& dest);

// Copies a regular file to dest, which must not exist, with its permission bits; holes stay holes.
Result<void> CopyFile(const std::string& src, const std::string& dest);

}  // namespace korvane::snapshot

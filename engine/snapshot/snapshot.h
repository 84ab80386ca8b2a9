// Filesystem snapshots of the engine: host-directory copies, image layers unpacked for overlayfs,
// container changes packed into layers, and path resolution that never leaves its root.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/base.h"

namespace korvane::snapshot {

// A copy of a host directory in the store, named by the digest of its content.
struct HostSnapshot {
  std::string digest;  // "sha256:<hex>" over paths, types, modes, link targets, file contents
  std::string path;    // the directory in the store that holds the copy (never written after)
};

// Copies host_dir into snapshots_root/<hex>/ without any "node_modules" directory at any depth.
// Symlinks are copied as symlinks and never followed; modes, mtimes, hard links (within the tree)
// and empty directories are kept; the host tree is never written. index_path is a file of file
// metadata (size, mtime, ctime, inode → content digest) from the last snapshot of the same
// directory: unchanged files are not read again, and an unchanged tree is not copied again.
// Several engines may snapshot into one root at once: the copy appears by an atomic rename.
Result<HostSnapshot> SnapshotHostDirectory(const std::string& host_dir, const std::string& snapshots_root,
                                           const std::string& index_path);

// Unpacks a layer blob (tar: uncompressed, gzip or zstd) into dest_dir, which must not exist yet; it
// appears by an atomic rename when complete. OCI whiteouts become overlayfs ones (".wh.name" → a
// 0/0 character device "name"; ".wh..wh..opq" → the directory's "trusted.overlay.opaque" = "y"), so
// the directory can serve as an overlay lower layer. Entries are resolved inside dest_dir: absolute
// paths, "..", writes through symlinks and hard links out of the root are rejected, device nodes
// are skipped; nothing outside dest_dir is ever written.
Result<void> UnpackLayer(const std::string& blob_path, const std::string& dest_dir);

// A layer made from a directory of changes.
struct PackedLayer {
  std::string digest;   // "sha256:…" of the gzip blob
  std::string diff_id;  // "sha256:…" of the uncompressed tar
  int64_t size = 0;     // bytes of the gzip blob
};

// Packs an overlay upper directory (overlayfs whiteouts and opaque directories) into a gzip tar at
// blob_path with OCI whiteouts, entries sorted by path, owners, modes and mtimes kept. The same
// directory always gives the same bytes.
Result<PackedLayer> PackLayer(const std::string& changes_dir, const std::string& blob_path);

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
// that "..", absolute symlinks and symlinks pointing out cannot leave root. Returns an owned fd.
Result<int> OpenInRoot(const std::string& root, const std::string& path, int flags);

// Copies a directory tree (links as links, modes, mtimes, owners kept) to dest, which must not exist.
Result<void> CopyTree(const std::string& src, const std::string& dest);

}  // namespace korvane::snapshot

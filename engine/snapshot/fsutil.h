// File-system helpers shared by the snapshot code: tree scans and copies, whiteouts, and path
// resolution that stays inside a root directory.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/base.h"
#include "base/fs_identity.h"

namespace korvane::snapshot::internal {

// The text of an errno value.
std::string ErrnoText(int err);

// The number of worker threads for file copies.
unsigned CopyThreads();
// The threads for work on `items` files of `bytes` in all: one (the caller's) for little work,
// more as there is enough for each, at most CopyThreads().
unsigned ThreadsFor(size_t items, uint64_t bytes);

// A name next to `path` for building it before an atomic rename.
std::string TempSibling(const std::string& path);
// Writes data as the whole of path through a temporary sibling and a rename; errors say
// "writing <what> <path>" (what may be empty).
Result<void> WriteAtomically(const std::string& path, const std::string& data, std::string_view what = {});

// True for an overlayfs whiteout: a character device with device number 0/0.
inline bool IsWhiteout(const struct stat& st) { return S_ISCHR(st.st_mode) && st.st_rdev == 0; }

// True when the directory open as fd carries an overlay opaque marker.
bool IsOpaqueDir(int fd);

// One entry of a scanned tree.
struct TreeEntry {
  std::string rel;  // "" for the root, else "a/b" (no leading or trailing slash)
  struct stat st {};
  std::string link;      // symlink target
  int hardlink_of = -1;  // index of the first entry sharing the inode (regular files only)
  bool opaque = false;   // directory with an overlay opaque marker (when asked for)
};

struct ScanOptions {
  bool skip_node_modules = false;  // leave out directories named node_modules, at any depth
  bool keep_special = false;       // keep fifos and device nodes (sockets are always left out)
  bool read_opaque = false;        // fill TreeEntry::opaque
  std::vector<std::pair<dev_t, ino_t>> skip_dirs;  // directories left out (e.g. the store itself)
  const FsIdentity* reader = nullptr;  // the directories are read with these rights; null: the process's
};

// Lists the tree under root_fd (never following symlinks below it), sorted by path, parents
// before children, with hard links within the tree grouped.
Result<std::vector<TreeEntry>> ScanTree(int root_fd, const std::string& root_name, const ScanOptions& options);

// Opens path inside the directory root_fd as if root_fd were "/": "..", absolute paths and
// symlinks never leave it. Returns a descriptor or -errno.
int OpenInRootRaw(int root_fd, std::string_view path, int flags, mode_t mode = 0);
// The same by a component walk with O_NOFOLLOW, for kernels without openat2.
int OpenInRootWalk(int root_fd, std::string_view path, int flags, mode_t mode = 0);
// Opens path strictly beneath root_fd with no symlink in any component. Returns an fd or -errno.
int OpenBeneathNoSymlinks(int root_fd, std::string_view path, int flags);

// Splits a path into its non-empty components ("." kept out).
std::vector<std::string> SplitPath(std::string_view path);

// OCI whiteouts in a layer: ".wh.<name>" hides name, this one makes its directory opaque.
inline constexpr std::string_view kWhiteoutPrefix = ".wh.";
inline constexpr std::string_view kOpaqueMarker = ".wh..wh..opq";

// Normalizes a layer entry's name to "a/b/c": leading "/" and "./" are dropped as tar does; a ".."
// component is refused.
Result<std::string> CleanName(const char* raw);

// A finished copy whose files may be shared (hard-linked) by a new copy: a file marked in
// `candidates` is linked from `root_fd` when the file there has the same path, size, mode, owner
// and mtime, instead of being copied. Only for trees that are never written after.
struct ReuseFrom {
  int root_fd = -1;
  const std::vector<char>* candidates = nullptr;
};

// What the index of a host directory remembers of one regular file: its metadata when it was
// hashed, and the digest.
struct IndexRecord {
  int64_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  uint64_t ino = 0;
  std::string digest;  // hex
};
// Records sorted by path, as a scan lists the tree, so that the two are merged in one pass.
using Index = std::vector<std::pair<std::string, IndexRecord>>;
struct LoadedIndex {
  Index records;
  std::string snapshot;  // the hex of the last snapshot; empty for no index
  size_t whole_bytes = 0, update_bytes = 0, file_bytes = 0;
  uint64_t ino = 0;
};
// A missing, foreign or damaged index is an empty one (every file is read again).
LoadedIndex LoadIndex(const std::string& path);
// Writes the index of snapshot: index's records, where unchanged[i] tells that record i is the one
// old (the index read before) had. What changed is appended to the file old was read from while
// that stays small; else the file is written whole.
Result<void> SaveIndex(const std::string& path, const std::string& snapshot, const Index& index,
                       const std::vector<char>& unchanged, const LoadedIndex& old);

// What a host snapshot's last plain copy held, entry by entry, sorted by path: the next snapshot
// compares the tree with it to find what to stack on it.
struct BaseRecord {
  std::string rel;
  char type = 0;  // 'd', 'l', 'h' (a hard link to an earlier entry) or 'f'
  uint32_t mode = 0, uid = 0, gid = 0;
  int64_t mtime_ns = 0;
  std::string payload;  // a file's hex digest, a link's target, a hard link's first path
};
struct BaseListing {
  std::string hex;  // the plain copy's; empty when there is none
  std::vector<BaseRecord> records;
};
// A missing or damaged listing is an empty one.
BaseListing LoadBaseListing(const std::string& path);
Result<void> SaveBaseListing(const std::string& path, const std::string& hex, const std::vector<TreeEntry>& entries,
                             const std::vector<std::string>& digests);

// The tree against the listing: same[i] tells that entry i is in the copy as it is now (a
// candidate to share); when stackable, entries is the layer of changes (changed entries, the
// folders above them, and whiteouts, 0/0 character devices, for names gone), sorted by path.
struct Delta {
  std::vector<char> same;
  bool stackable = false;
  std::vector<TreeEntry> entries;
  std::vector<ptrdiff_t> origin;  // per entry of the layer, its index in the tree (-1: a whiteout)
};
Delta CompareWithBase(const std::vector<TreeEntry>& entries, const std::vector<std::string>& digests,
                      const BaseListing& base);

// The name in the store of the layer of changes that stacks on base_hex to make hex.
std::string LayerName(const std::string& base_hex, const std::string& hex);
// Writes the layer of changes (from the tree under src_root_fd, read with reader's rights; files
// marked in reuse, by index into delta.entries, may be shared with the last layer), then
// the stack file snapshots_root/hex naming the copy and the layer; each appears by an atomic
// rename, and one another engine made first stays.
Result<void> MakeStack(int src_root_fd, const std::string& src_name, const FsIdentity* reader, const Delta& delta,
                       ReuseFrom reuse, const std::string& snapshots_root, const std::string& base_hex,
                       const std::string& hex, const std::function<Result<void>(const std::string&)>& before_commit);

// Recreates the scanned entries of the tree under src_root_fd in dest, which must not exist:
// directories, files (content copied in the kernel where it can), symlinks as symlinks, hard
// links as hard links, fifos and devices when scanned, with owners, modes and mtimes. Source files
// are opened with src_reader's rights (null: the process's); dest is written with the process's.
Result<void> CopyEntries(int src_root_fd, const std::string& src_name, const std::vector<TreeEntry>& entries,
                         const std::string& dest, bool copy_xattrs, ReuseFrom reuse = {},
                         const FsIdentity* src_reader = nullptr);

// Copies the content of src_fd (from its start) to the new file dst_fd: a reflink where the file
// system has them, else the data alone, so that holes stay holes.
Result<void> CopyFileContent(int src_fd, int dst_fd, off_t size);

// Hands the first `limit` bytes of fd (fewer when it is shorter) to sink in order; the holes come
// as zeros from memory, never read from the disk.
Result<void> ReadWithHoles(int fd, int64_t limit, const std::function<Result<void>(const char*, size_t)>& sink);

// Writes a new file front to back, leaving long runs of zeros as holes.
class SparseWriter {
 public:
  explicit SparseWriter(int fd) : fd_(fd) {}
  // The bytes at offset, at or after the end of what came before (a gap is zeros).
  Result<void> Write(int64_t offset, const char* data, size_t size);
  // Ends the file at size (-1: at the end of what was written).
  Result<void> Finish(int64_t size = -1);

 private:
  static constexpr int64_t kBlock = 4096;
  static constexpr int64_t kMinHole = 32 << 10;  // shorter runs are written: fewer extents
  Result<void> FlushZeros();
  Result<void> WriteZeros(int64_t from, int64_t to);
  Result<void> WriteAt(int64_t offset, const char* data, size_t size);
  int fd_;
  int64_t end_ = 0;         // the end of what was handed in
  int64_t written_ = 0;     // the end of what is in the file
  int64_t zeros_from_ = -1; // zeros from here to end_ not written yet
};

// Writes all bytes at the current offset; returns false with errno set on failure.
bool WriteFull(int fd, const void* data, size_t size);

}  // namespace korvane::snapshot::internal

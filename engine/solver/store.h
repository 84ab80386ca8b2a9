// The engine's state directory: where each kind of result lives, temporary folders, and locks.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/base.h"
#include "base/unique_fd.h"
#include "engine/snapshot/snapshot.h"

namespace korvane::solver {

// Holds an exclusive flock on a file until destroyed.
class FileLock {
 public:
  static Result<FileLock> Acquire(const std::string& path);
  FileLock(FileLock&& other) noexcept = default;
  FileLock& operator=(FileLock&&) = delete;

 private:
  explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

class Store {
 public:
  // Creates the layout under root (a new root is made 0700) and removes what engines that are
  // provably gone left behind. Refuses a root or layout folder that is a symlink, is owned by
  // another user than the engine's effective one, or is writable by group or others.
  static Result<Store> Open(const std::string& root);

  const std::string& root() const { return root_; }
  std::string LayerDir(const std::string& diff_id) const;     // unpacked image layers
  // True when the layer diff_id is unpacked and blob_digest was checked to hold exactly it.
  bool HasLayer(const std::string& diff_id, const std::string& blob_digest) const;
  // Makes LayerDir(diff_id) from the layer blob at blob_path (digest blob_digest), checking that
  // the blob's uncompressed tar has digest diff_id; on a mismatch nothing is kept. When the layer
  // is already there (from another blob of the same content), the blob is only checked.
  Result<void> UnpackLayer(const std::string& blob_path, const std::string& blob_digest,
                           const std::string& diff_id) const;
  // The same for a blob being downloaded, unpacked while it arrives: fetch hands the blob's bytes
  // to its argument (whose false asks it to stop) and returns once the blob is in the content
  // store or has failed. The layer is kept only when fetch succeeded and the bytes hold diff_id;
  // a failed fetch is the error (the fetch goes on to its end when the unpack fails first). name
  // stands for the blob in errors.
  using BlobSink = std::function<bool(std::string_view)>;
  Result<void> UnpackLayerWhileFetched(const std::string& name, const std::string& blob_digest,
                                       const std::string& diff_id,
                                       const std::function<Result<void>(const BlobSink&)>& fetch) const;
  std::string SnapshotsRoot() const;                          // host snapshots
  std::string SnapshotIndex(const std::string& host_dir) const;
  std::string ExecDir(const std::string& key) const;          // committed exec results
  // The packed forms of a layer, a record "<max_mtime>.json" for each file-time limit; removed
  // as one with the layer's exec result.
  std::string PackedRecords(const std::string& layer_key) const;
  std::string CacheDir(const std::string& key) const;         // cache volumes
  std::string RunsRoot() const;
  std::string LockPath(const std::string& key) const;
  // An empty, read-only directory: the root layer of a container that has none. Made when missing.
  Result<std::string> EmptyLayer() const;

  // A new empty folder under tmp/ for this process; committed by rename, or removed.
  Result<std::string> MakeTempDir() const;
  // Stamps a finished temporary folder (StampNewEntry) and renames it to dest; when dest already
  // exists (another engine finished first) the temporary folder is removed and dest is kept.
  Result<void> CommitDir(const std::string& temp_dir, const std::string& dest) const;

  // The files of entries are written without a sync, so a power cut can leave a committed entry
  // with files the kernel never wrote. Each new entry (unpacked layer, host snapshot, exec result)
  // gets, just before it is renamed into place, the attribute user.korvane.written = "<boot id>
  // <CLOCK_BOOTTIME ns>", and the boot is listed as boots/<boot id>.pending; MarkDurable syncs the
  // file system and writes boots/<boot id> = "<ns>": every entry of the boot stamped before then is
  // on the disk. Open removes the entries of an earlier boot that no mark covers. An entry
  // without the attribute (made before boots were recorded, or synced before it appeared where
  // the file system keeps no attributes) counts as on the disk.
  Result<void> StampNewEntry(const std::string& dir) const;
  // Syncs the state directory's file system and marks this boot's entries until now as on the
  // disk; nothing when this process stamped no entry since its last mark.
  Result<void> MarkDurable() const;
  // Writes a file atomically (temporary file, fsync, rename).
  Result<void> WriteFileAtomic(const std::string& path, const std::string& content) const;

 private:
  explicit Store(std::string root) : root_(std::move(root)) {}
  std::string BlobDiffRecord(const std::string& blob_digest) const;  // the diff_id a blob was checked to hold
  Result<void> DropUnsyncedEntries() const;
  Result<void> UnpackFrom(snapshot::BlobSource& blob, const std::string& name, const std::string& blob_digest,
                          const std::string& diff_id) const;
  std::string root_;
};

}  // namespace korvane::solver

// Image layers in the state directory: unpacked once per diff_id, each blob checked against the
// diff_id its image gives for it before its content is used.
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "base/remove_tree.h"
#include "engine/snapshot/snapshot.h"
#include "engine/solver/store.h"

namespace korvane::solver {

namespace {

bool IsDirectory(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

bool Store::HasLayer(const std::string& diff_id, const std::string& blob_digest) const {
  if (!IsDirectory(LayerDir(diff_id))) return false;
  auto checked = ReadFile(BlobDiffRecord(blob_digest));
  return checked && *checked == diff_id;
}

Result<void> Store::UnpackFrom(snapshot::BlobSource& blob, const std::string& name, const std::string& blob_digest,
                               const std::string& diff_id) const {
  const std::string dest = LayerDir(diff_id);
  if (IsDirectory(dest)) {
    // Unpacked from another blob: this one must hold the same content to share it.
    auto actual = snapshot::LayerDiffIdFrom(blob, name);
    if (!actual) return Forward(actual);
    if (*actual != diff_id) {
      return Failf("layer {}: its uncompressed content has digest {}, not the diff_id {} the image gives for it",
                   name, *actual, diff_id);
    }
  } else {
    // Unpacked inside a temporary folder of this engine, so that a kill leaves nothing a later
    // engine would not remove.
    auto temp = MakeTempDir();
    if (!temp) return Forward(temp);
    auto unpacked = snapshot::UnpackLayerFrom(blob, name, *temp + "/layer", diff_id);
    if (!unpacked) {
      (void)RemoveTreeNoFollow(*temp);
      return Forward(unpacked);
    }
    auto committed = CommitDir(*temp + "/layer", dest);
    (void)RemoveTreeNoFollow(*temp);
    if (!committed) return committed;
  }
  return WriteFileAtomic(BlobDiffRecord(blob_digest), diff_id);
}

Result<void> Store::UnpackLayer(const std::string& blob_path, const std::string& blob_digest,
                                const std::string& diff_id) const {
  auto file = snapshot::OpenBlobFile(blob_path);
  if (!file) return Forward(file);
  return UnpackFrom(**file, blob_path, blob_digest, diff_id);
}

Result<void> Store::UnpackLayerWhileFetched(const std::string& name, const std::string& blob_digest,
                                            const std::string& diff_id,
                                            const std::function<Result<void>(const BlobSink&)>& fetch) const {
  snapshot::BlobPipe channel;
  Result<void> fetched;
  std::thread download([&] {
    fetched = fetch([&](std::string_view data) { return channel.Write(data); });
    channel.Close(fetched);
  });
  // The unpack reads to the channel's end, which comes only after the blob's digest was checked.
  auto unpacked = UnpackFrom(channel, name, blob_digest, diff_id);
  // A failed unpack still lets the download end: a blob that is not what was asked for is named
  // as that, rather than by what its bytes did to the unpack.
  for (;;) {
    auto rest = channel.Read();
    if (!rest || rest->empty()) break;
  }
  download.join();
  if (!fetched) return fetched;
  return unpacked;
}

}  // namespace korvane::solver

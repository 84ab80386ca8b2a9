// Image layers in the state directory: unpacked once per diff_id, each blob checked against the
// diff_id its image gives for it before its content is used.
#include <sys/stat.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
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

// Bytes passed from a download thread to an unpack, a bounded number of pieces in between.
class ByteChannel : public snapshot::BlobSource {
 public:
  // Copies a piece in, waiting for room; false once the reader has gone.
  bool Write(std::string_view data) {
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return abandoned_ || pieces_.size() < kMaxPieces; });
    if (abandoned_) return false;
    pieces_.emplace_back(data);
    ready_.notify_one();
    return true;
  }
  // The writer's end: the reader gets the end of the stream, or this error.
  void Close(Result<void> outcome) {
    std::lock_guard lock(mu_);
    closed_ = true;
    outcome_ = std::move(outcome);
    ready_.notify_one();
  }
  // The reader's end: the writer's next Write fails.
  void Abandon() {
    std::lock_guard lock(mu_);
    abandoned_ = true;
    pieces_.clear();
    room_.notify_all();
  }
  Result<std::string_view> Read() override {
    std::unique_lock lock(mu_);
    ready_.wait(lock, [&] { return closed_ || !pieces_.empty(); });
    if (pieces_.empty()) {
      if (!outcome_) return std::unexpected(outcome_.error());
      return std::string_view();
    }
    current_ = std::move(pieces_.front());
    pieces_.pop_front();
    room_.notify_one();
    return std::string_view(current_);
  }

 private:
  static constexpr size_t kMaxPieces = 256;  // of at most curl's buffer (256 KiB) each
  std::mutex mu_;
  std::condition_variable ready_, room_;
  std::deque<std::string> pieces_;
  std::string current_;
  bool closed_ = false, abandoned_ = false;
  Result<void> outcome_;
};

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
  ByteChannel channel;
  Result<void> fetched;
  std::thread download([&] {
    fetched = fetch([&](std::string_view data) { return channel.Write(data); });
    channel.Close(fetched);
  });
  // The unpack reads to the channel's end, which comes only after the blob's digest was checked.
  auto unpacked = UnpackFrom(channel, name, blob_digest, diff_id);
  channel.Abandon();
  download.join();
  if (!fetched) return fetched;
  return unpacked;
}

}  // namespace korvane::solver

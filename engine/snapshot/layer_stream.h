// The uncompressed stream of a layer blob, hashed as it is read: gzip through ISA-L's inflater,
// anything else libarchive knows (zstd, xz, none) through libarchive.
#pragma once

#include <archive.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"
#include "digest/digest.h"
#include "engine/snapshot/snapshot.h"

struct inflate_state;

namespace korvane::snapshot::internal {

// A blob file read in large pieces.
class FileSource : public BlobSource {
 public:
  explicit FileSource(std::string path);
  ~FileSource() override;
  Result<void> Open();
  Result<std::string_view> Read() override;

 private:
  std::string path_;
  int fd_ = -1;
  std::vector<char> buffer_;
};

class LayerStream {
 public:
  // name stands for the blob in errors; without hash, Finish gives "" (the reader hashes).
  LayerStream(BlobSource& source, std::string name, bool hash = true);
  ~LayerStream();
  LayerStream(const LayerStream&) = delete;
  LayerStream& operator=(const LayerStream&) = delete;

  // Reads the first piece to tell the compression.
  Result<void> Open();
  // The next block of the uncompressed stream; an empty one at its end.
  Result<std::string_view> Next();
  // Reads what a consumer left, to the source's end, and gives the digest of the whole stream.
  Result<std::string> Finish();
  // Whether bytes that are not gzip followed the last gzip member (skipped, as gzip does).
  bool TrailingBytes() const { return trailing_bytes_; }

 private:
  Result<std::string_view> Inflate();
  Result<std::string_view> Unfilter();
  Result<bool> Refill();  // the next compressed piece into in_; false at the source's end
  static la_ssize_t ReadCompressed(archive* a, void* self, const void** buf);

  BlobSource& source_;
  std::string name_;
  std::string head_;          // the start, read by Open
  std::string_view in_;       // compressed bytes not yet consumed
  bool source_done_ = false;  // the source gave its end
  std::optional<Error> source_error_;
  // gzip
  std::unique_ptr<inflate_state> inflater_;
  bool member_done_ = false;  // between gzip members, or after the last
  bool trailing_bytes_ = false;
  std::vector<unsigned char> out_;
  // other compressions
  std::unique_ptr<archive, decltype(&archive_read_free)> raw_;
  bool first_given_ = false;  // the piece read by Open was handed to libarchive
  int64_t read_ = 0;
  bool hash_;
  digest::Sha256 sha_;
};

}  // namespace korvane::snapshot::internal

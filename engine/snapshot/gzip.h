// A gzip writer that compresses fixed-size pieces of its input on several threads and writes
// one standard gzip stream, hashing the input and the output on the way.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/base.h"
#include "base/mutex.h"
#include "digest/digest.h"
#include "engine/snapshot/fsutil.h"

struct archive;

namespace korvane::snapshot::internal {

// zlib level 1: layer packing is on the build's critical path, and level 6 buys only a few
// percent on binaries for several times the CPU (see bench/snapshot).
inline constexpr int kLayerGzipLevel = 1;

class ParallelGzip {
 public:
  // Writes to fd. The bytes depend only on the input and the level, never on the threads.
  ParallelGzip(int fd, int level, unsigned threads);
  ~ParallelGzip();
  ParallelGzip(const ParallelGzip&) = delete;
  ParallelGzip& operator=(const ParallelGzip&) = delete;

  bool Write(const void* data, size_t size);
  bool Finish();  // the last piece, the gzip trailer; Write may not be called afterwards

  int err() const { return err_; }  // errno of a failed write
  int64_t compressed_size() const { return out_size_; }
  std::string InputDigest() { return in_sha_.Hex(); }
  std::string OutputDigest() { return out_sha_.Hex(); }

 private:
  struct Piece;
  void Submit(bool last);
  bool WriteFront();
  bool Emit(const void* data, size_t size);
  void Work();

  const int fd_;
  const int level_;
  std::string pending_;  // input not yet handed to a worker
  std::string dict_;     // the last 32 KiB of the previous piece
  std::deque<std::shared_ptr<Piece>> in_order_;
  Mutex mu_;
  CondVar work_cv_;  // a job is queued, or stop
  CondVar done_cv_;  // a piece is compressed
  std::deque<std::shared_ptr<Piece>> jobs_ KORVANE_GUARDED_BY(mu_);
  bool stop_ KORVANE_GUARDED_BY(mu_) = false;
  std::vector<std::thread> workers_;
  uint32_t crc_ = 0;
  uint64_t in_size_ = 0;
  int64_t out_size_ = 0;
  int err_ = 0;
  bool failed_ = false;
  digest::Sha256 in_sha_;
  digest::Sha256 out_sha_;
};

using ArchiveWriter = std::unique_ptr<archive, int (*)(archive*)>;
// A tar writer in the layers' format (pax, no padding of the last block) into sink; the error is
// libarchive's message.
Result<ArchiveWriter> OpenLayerWriter(ParallelGzip& sink);

}  // namespace korvane::snapshot::internal

#include "engine/snapshot/gzip.h"

#include <archive.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace korvane::snapshot::internal {

namespace {
// Input bytes per piece: small enough that the last piece, which is compressed after all input
// has come, takes little time; primed with the piece before, a piece costs next to nothing in size.
constexpr size_t kPiece = 256 << 10;
constexpr size_t kWindow = 32768;   // deflate's window: each piece is primed with the one before
}  // namespace

struct ParallelGzip::Piece {
  std::string in;
  std::string dict;
  bool last = false;
  std::string out;
  bool ok = false;
  bool done = false;
};

ParallelGzip::ParallelGzip(int fd, int level, unsigned threads) : fd_(fd), level_(level) {
  threads = std::max(1u, threads);
  for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { Work(); });
  // The header: no name, no mtime, so the same input always gives the same bytes.
  static const unsigned char kHeader[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};
  Emit(kHeader, sizeof kHeader);
}

ParallelGzip::~ParallelGzip() {
  {
    MutexLock lock(mu_);
    stop_ = true;
  }
  work_cv_.NotifyAll();
  for (auto& t : workers_) t.join();
}

bool ParallelGzip::Write(const void* data, size_t size) {
  if (failed_) return false;
  in_sha_.Update(data, size);
  crc_ = static_cast<uint32_t>(crc32(crc_, static_cast<const Bytef*>(data), static_cast<uInt>(size)));
  in_size_ += size;
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    size_t n = std::min(size, kPiece - pending_.size());
    pending_.append(p, n);
    p += n;
    size -= n;
    if (pending_.size() == kPiece) Submit(false);
    // Keep a bounded number of pieces in memory: write out the oldest when too many wait.
    while (in_order_.size() > 2 * workers_.size()) {
      if (!WriteFront()) return false;
    }
  }
  return !failed_;
}

bool ParallelGzip::Finish() {
  if (failed_) return false;
  Submit(true);
  while (!in_order_.empty()) {
    if (!WriteFront()) return false;
  }
  unsigned char trailer[8];
  for (int i = 0; i < 4; ++i) trailer[i] = static_cast<unsigned char>(crc_ >> (8 * i));
  for (int i = 0; i < 4; ++i) trailer[4 + i] = static_cast<unsigned char>(in_size_ >> (8 * i));
  return Emit(trailer, sizeof trailer);
}

void ParallelGzip::Submit(bool last) {
  auto piece = std::make_shared<Piece>();
  piece->in = std::move(pending_);
  pending_.clear();
  pending_.reserve(kPiece);
  piece->dict = std::move(dict_);
  piece->last = last;
  if (!last) dict_.assign(piece->in, piece->in.size() - std::min(piece->in.size(), kWindow), kWindow);
  in_order_.push_back(piece);
  {
    MutexLock lock(mu_);
    jobs_.push_back(std::move(piece));
  }
  work_cv_.NotifyOne();
}

bool ParallelGzip::WriteFront() {
  std::shared_ptr<Piece> piece = in_order_.front();
  {
    MutexLock lock(mu_);
    while (!piece->done) done_cv_.Wait(mu_);
  }
  in_order_.pop_front();
  if (!piece->ok) {
    failed_ = true;
    return false;
  }
  return Emit(piece->out.data(), piece->out.size());
}

bool ParallelGzip::Emit(const void* data, size_t size) {
  if (failed_) return false;
  out_sha_.Update(data, size);
  if (!WriteFull(fd_, data, size)) {
    err_ = errno;
    failed_ = true;
    return false;
  }
  out_size_ += static_cast<int64_t>(size);
  return true;
}

void ParallelGzip::Work() {
  for (;;) {
    std::shared_ptr<Piece> piece;
    {
      MutexLock lock(mu_);
      while (!stop_ && jobs_.empty()) work_cv_.Wait(mu_);
      if (jobs_.empty()) return;
      piece = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Raw deflate, primed with the previous piece's tail; a piece ends on a byte boundary
    // (sync flush) so the pieces join into one stream, and only the last one is final.
    z_stream z{};
    bool ok = deflateInit2(&z, level_, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    if (ok && !piece->dict.empty()) {
      ok = deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(piece->dict.data()),
                                static_cast<uInt>(piece->dict.size())) == Z_OK;
    }
    if (ok) {
      piece->out.resize(deflateBound(&z, piece->in.size()) + 64);
      z.next_in = reinterpret_cast<Bytef*>(piece->in.data());
      z.avail_in = static_cast<uInt>(piece->in.size());
      const int flush = piece->last ? Z_FINISH : Z_SYNC_FLUSH;
      for (;;) {
        z.next_out = reinterpret_cast<Bytef*>(piece->out.data()) + z.total_out;
        z.avail_out = static_cast<uInt>(piece->out.size() - z.total_out);
        int rc = deflate(&z, flush);
        if (rc == Z_STREAM_ERROR) {
          ok = false;
          break;
        }
        if (piece->last ? rc == Z_STREAM_END : (z.avail_in == 0 && z.avail_out != 0)) break;
        piece->out.resize(piece->out.size() * 2);
      }
      piece->out.resize(z.total_out);
    }
    deflateEnd(&z);
    std::string().swap(piece->in);
    std::string().swap(piece->dict);
    {
      MutexLock lock(mu_);
      piece->ok = ok;
      piece->done = true;
    }
    done_cv_.NotifyAll();
  }
}

Result<ArchiveWriter> OpenLayerWriter(ParallelGzip& sink) {
  ArchiveWriter w(archive_write_new(), archive_write_free);
  archive_write_set_format_pax_restricted(w.get());
  archive_write_set_bytes_in_last_block(w.get(), 1);
  auto write = [](archive*, void* ctx, const void* buf, size_t size) -> la_ssize_t {
    return static_cast<ParallelGzip*>(ctx)->Write(buf, size) ? static_cast<la_ssize_t>(size) : -1;
  };
  if (archive_write_open(w.get(), &sink, nullptr, write, nullptr) != ARCHIVE_OK) {
    const char* message = archive_error_string(w.get());
    return Fail(message ? message : "cannot start the archive");
  }
  return w;
}

}  // namespace korvane::snapshot::internal

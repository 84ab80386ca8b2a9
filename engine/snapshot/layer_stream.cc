/*
 * Turns a compressed layer blob into its uncompressed bytes, block by block, digesting them on the
 * way. Refill pulls compressed pieces from a BlobSource into in_; Open sets up ISA-L or libarchive
 * from the first two bytes, and Next takes the matching path. Open must succeed before Next or
 * Finish is called. An empty view means the end, so an empty block in mid-stream must never be
 * passed on.
 */
#include "engine/snapshot/layer_stream.h"

#include <fcntl.h>
#include <isa-l/igzip_lib.h>
#include <unistd.h>

#include <cerrno>

#include "engine/snapshot/fsutil.h"

namespace korvane::snapshot::internal {

namespace {

constexpr size_t kPiece = 1 << 20;  // bytes read from a file, and inflated, per call

std::string InflateError(int rc) {
  switch (rc) {
    case ISAL_INCORRECT_CHECKSUM: return "the gzip checksum does not match the data";
    case ISAL_INVALID_WRAPPER: return "an invalid gzip header";
    case ISAL_UNSUPPORTED_METHOD: return "a gzip member that is not deflate";
    default: return fmt::format("corrupt gzip data (inflate error {})", rc);
  }
}

}  // namespace

FileSource::FileSource(std::string path) : path_(std::move(path)) {}

FileSource::~FileSource() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void> FileSource::Open() {
  fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) return Failf("reading layer {}: {}", path_, ErrnoText(errno));
  (void)::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
  buffer_.resize(kPiece);
  return {};
}

// The view points into buffer_, so the next call overwrites it. At the end of the file read gives
// 0, which becomes the empty view that callers take as the end.
Result<std::string_view> FileSource::Read() {
  for (;;) {
    ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
    if (n >= 0) return std::string_view(buffer_.data(), static_cast<size_t>(n));
    if (errno != EINTR) return Failf("reading layer {}: {}", path_, ErrnoText(errno));
  }
}

LayerStream::LayerStream(BlobSource& source, std::string name, bool hash)
    : source_(source), name_(std::move(name)), raw_(nullptr, archive_read_free), hash_(hash) {}

// Defined here because the header only declares inflate_state, and its unique_ptr needs the
// complete type to delete it.
LayerStream::~LayerStream() = default;

// Once the source has ended it is not read again. An error is also kept in source_error_, since
// libarchive's callback can hand back only a code and a message.
Result<bool> LayerStream::Refill() {
  in_ = {};
  if (source_done_) return false;
  auto piece = source_.Read();
  if (!piece) {
    source_error_ = piece.error();
    return Forward(piece);
  }
  if (piece->empty()) {
    source_done_ = true;
    return false;
  }
  in_ = *piece;
  return true;
}

Result<void> LayerStream::Open() {
  // Enough of the start to see gzip's magic number.
  while (head_.size() < 2) {
    auto more = Refill();
    if (!more) return Forward(more);
    if (!*more) break;
    // Copied, because the next Read may reuse the memory behind in_. Pieces of one byte each, 1f
    // then 8b, are still recognised as gzip.
    head_.append(in_);
  }
  in_ = head_;
  if (head_.size() >= 2 && static_cast<unsigned char>(head_[0]) == 0x1f && static_cast<unsigned char>(head_[1]) == 0x8b) {
    inflater_ = std::make_unique<inflate_state>();
    isal_inflate_init(inflater_.get());
    inflater_->crc_flag = ISAL_GZIP;
    out_.resize(kPiece);
    return {};
  }
  raw_.reset(archive_read_new());
  archive_read_support_filter_all(raw_.get());
  archive_read_support_format_raw(raw_.get());
  archive_entry* entry = nullptr;
  if (archive_read_open(raw_.get(), this, nullptr, &LayerStream::ReadCompressed, nullptr) != ARCHIVE_OK ||
      archive_read_next_header(raw_.get(), &entry) < ARCHIVE_WARN) {
    if (source_error_) return std::unexpected(*source_error_);
    return Failf("reading layer {}: {}", name_, archive_error_string(raw_.get()));
  }
  return {};
}

Result<std::string_view> LayerStream::Inflate() {
  inflate_state& z = *inflater_;
  for (;;) {
    if (in_.empty() && !source_done_) {
      auto more = Refill();
      if (!more) return Forward(more);
    }
    if (member_done_) {
      // Another gzip member may follow; other bytes after the last one are ignored, as gzip does.
      if (in_.empty()) return std::string_view();
      // A first byte of 0x1f starts another member. Anything else is drained to the source's end,
      // with member_done_ left set so that later calls give the end again.
      if (static_cast<unsigned char>(in_[0]) != 0x1f) {
        trailing_bytes_ = true;
        for (;;) {
          auto more = Refill();
          if (!more) return Forward(more);
          if (!*more) return std::string_view();
        }
      }
      isal_inflate_reset(&z);
      z.crc_flag = ISAL_GZIP;
      member_done_ = false;
    }
    z.next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(in_.data()));
    z.avail_in = static_cast<uint32_t>(in_.size());
    z.next_out = out_.data();
    z.avail_out = static_cast<uint32_t>(out_.size());
    const size_t before = in_.size();
    int rc = isal_inflate(&z);
    // What the inflater left unread stays in in_, as it may be the start of the next member.
    in_ = std::string_view(reinterpret_cast<const char*>(z.next_in), z.avail_in);
    if (rc < 0) return Failf("reading layer {}: {}", name_, InflateError(rc));
    const size_t produced = out_.size() - z.avail_out;
    if (z.block_state == ISAL_BLOCK_FINISH) member_done_ = true;
    // A member that inflates to nothing goes round the loop instead, as returning its empty block
    // would look like the end.
    if (produced > 0) return std::string_view(reinterpret_cast<const char*>(out_.data()), produced);
    // Without output, the data is cut short if the source has ended with no input left, or if a
    // call consumed none of its input, which would otherwise repeat forever.
    if (!member_done_ && (source_done_ ? in_.empty() : in_.size() == before && before > 0)) {
      return Failf("reading layer {}: the gzip data ends early", name_);
    }
  }
}

Result<std::string_view> LayerStream::Unfilter() {
  for (;;) {
    const void* buf = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    int rc = archive_read_data_block(raw_.get(), &buf, &size, &offset);
    if (rc == ARCHIVE_EOF) return std::string_view();
    if (rc < ARCHIVE_WARN) {
      if (source_error_) return std::unexpected(*source_error_);
      return Failf("reading layer {}: {}", name_,
                   archive_error_string(raw_.get()) ? archive_error_string(raw_.get()) : "a read error");
    }
    // read_ counts the bytes Next has given out: after 65536 of them the next block must start at
    // offset 65536, or the digest would miss the hole.
    if (offset != read_) return Failf("reading layer {}: a gap in the uncompressed data", name_);
    if (size == 0) continue;
    return std::string_view(static_cast<const char*>(buf), size);
  }
}

Result<std::string_view> LayerStream::Next() {
  auto block = inflater_ ? Inflate() : Unfilter();
  if (!block) return block;
  read_ += static_cast<int64_t>(block->size());
  if (hash_) sha_.Update(block->data(), block->size());
  return block;
}

Result<std::string> LayerStream::Finish() {
  for (;;) {
    auto block = Next();
    if (!block) return Forward(block);
    if (block->empty()) break;
  }
  // What follows the compressed stream is read too, so that a download behind the source ends.
  while (!source_done_) {
    auto more = Refill();
    if (!more) return Forward(more);
  }
  return hash_ ? sha_.Digest() : std::string();
}

la_ssize_t LayerStream::ReadCompressed(archive* a, void* self, const void** buf) {
  auto* stream = static_cast<LayerStream*>(self);
  if (!stream->first_given_) {
    stream->first_given_ = true;
    *buf = stream->in_.data();
    return static_cast<la_ssize_t>(stream->in_.size());
  }
  // At the source's end Refill leaves in_ empty, so the 0 returned below tells libarchive that the
  // input is over.
  auto more = stream->Refill();
  if (!more) {
    archive_set_error(a, EIO, "%s", more.error().message.c_str());
    return -1;
  }
  *buf = stream->in_.data();
  return static_cast<la_ssize_t>(stream->in_.size());
}

}  // namespace korvane::snapshot::internal

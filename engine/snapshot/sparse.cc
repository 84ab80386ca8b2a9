// Files with holes: copied, read and written so that a hole stays a hole and is never read from
// the disk.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>

#include "base/unique_fd.h"
#include "engine/snapshot/fsutil.h"
#include "engine/snapshot/snapshot.h"

namespace korvane::snapshot {
namespace internal {

namespace {

// Zeros to hash or write for a hole; never written to.
constexpr size_t kZeroSize = 1 << 20;
alignas(4096) const char kZeros[kZeroSize] = {};

// Comparing the bytes with themselves shifted by one shows that neighbours are equal throughout,
// so a zero first byte makes them all zero. For n = 1 the memcmp covers 0 bytes and p[0] decides;
// for n = 0, p is not read.
bool AllZero(const char* p, size_t n) { return n == 0 || (p[0] == 0 && std::memcmp(p, p + 1, n - 1) == 0); }

// These errors mean that the call is not available here, not that the data is bad; CopyRange and
// NextData fall back on them instead of failing.
bool Unsupported(int err) { return err == EINVAL || err == EOPNOTSUPP || err == ENOSYS || err == ENOTTY; }

// Copies [from, to) of src to the same place in dst, or up to src's end when it is shorter.
// Returns the end reached.
Result<off_t> CopyRange(int src, int dst, off_t from, off_t to) {
  off_t pos = from;
  bool kernel_copy = true;
  while (kernel_copy && pos < to) {
    loff_t in_off = pos, out_off = pos;
    // Explicit offsets keep the copy apart from the descriptors' own positions, which NextData
    // moves with lseek. A request is capped at 1 GiB, since to can be INT64_MAX; a short count
    // goes round again.
    ssize_t n = ::copy_file_range(src, &in_off, dst, &out_off, static_cast<size_t>(std::min<off_t>(to - pos, 1 << 30)), 0);
    if (n > 0) {
      pos += n;
      continue;
    }
    if (n == 0) return pos;
    if (errno == EINTR) continue;
    // The loop below goes on from pos, so what the kernel has already copied is not copied twice.
    if (errno == EXDEV || Unsupported(errno)) {
      kernel_copy = false;
      break;
    }
    return Fail(ErrnoText(errno));
  }
  constexpr size_t kBuf = 1 << 20;
  std::unique_ptr<char[]> buf;
  while (pos < to) {
    if (!buf) buf.reset(new char[kBuf]);
    ssize_t n = ::pread(src, buf.get(), static_cast<size_t>(std::min<off_t>(to - pos, kBuf)), pos);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoText(errno));
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::pwrite(dst, buf.get() + done, static_cast<size_t>(n - done), pos + done);
      if (w < 0) {
        if (errno == EINTR) continue;
        return Fail(ErrnoText(errno));
      }
      done += w;
    }
    pos += n;
  }
  return pos;
}

// The next data at or after pos: {data, hole after it}; {-1, -1} when only a hole follows up to the
// end; an error with errno of a file system that cannot tell (the caller then treats it all as data).
struct Extent {
  off_t data = -1;
  off_t hole = -1;
};
Result<Extent> NextData(int fd, off_t pos, int* unsupported) {
  off_t data = ::lseek(fd, pos, SEEK_DATA);
  if (data < 0) {
    // ENXIO covers a trailing hole as well as a pos at or past the end of the file.
    if (errno == ENXIO) return Extent{};
    if (Unsupported(errno)) {
      *unsupported = errno;
      return Extent{pos, INT64_MAX};
    }
    return Fail(ErrnoText(errno));
  }
  off_t hole = ::lseek(fd, data, SEEK_HOLE);
  if (hole < 0) {
    if (Unsupported(errno)) {
      *unsupported = errno;
      return Extent{data, INT64_MAX};
    }
    return Fail(ErrnoText(errno));
  }
  return Extent{data, hole};
}

}  // namespace

Result<void> CopyFileContent(int src_fd, int dst_fd, off_t size) {
  // A clone shares the blocks of the whole file and leaves nothing to copy. Its failure is not
  // reported, because the copy below does not depend on it.
  if (size > 0 && ::ioctl(dst_fd, FICLONE, src_fd) == 0) return {};
  // Only the data is copied; the holes between stay holes in the copy.
  off_t pos = 0;
  for (;;) {
    int unsupported = 0;
    auto extent = NextData(src_fd, pos, &unsupported);
    if (!extent) return Forward(extent);
    if (extent->data < 0) break;
    auto end = CopyRange(src_fd, dst_fd, extent->data, extent->hole);
    if (!end) return Forward(end);
    // For an extent that runs to INT64_MAX this is the normal way out: a file of 5000 bytes gives
    // an end of 5000.
    if (*end < extent->hole) break;  // the file ends there
    pos = extent->hole;
  }
  struct stat src, dst;
  if (::fstat(src_fd, &src) != 0 || ::fstat(dst_fd, &dst) != 0) return Fail(ErrnoText(errno));
  // Copying stops after the last data, so dst is short when src ends in a hole. With 4096 bytes of
  // data in a 1 MiB src, dst grows from 4096 bytes to 1 MiB and the added part is a hole.
  if (dst.st_size != src.st_size && ::ftruncate(dst_fd, src.st_size) != 0) return Fail(ErrnoText(errno));
  return {};
}

// Feeds sink the content from 0 to limit or to the file's end, whichever comes first. The next
// pread on this thread refills the same buffer, so sink has to be done with its bytes when it
// returns.
Result<void> ReadWithHoles(int fd, int64_t limit, const std::function<Result<void>(const char*, size_t)>& sink) {
  constexpr size_t kBuf = 1 << 20;
  thread_local std::unique_ptr<char[]> buf(new char[kBuf]);
  auto zeros = [&](off_t from, off_t to) -> Result<void> {
    for (off_t pos = from; pos < to;) {
      const size_t n = static_cast<size_t>(std::min<off_t>(to - pos, kZeroSize));
      if (auto ok = sink(kZeros, n); !ok) return ok;
      pos += static_cast<off_t>(n);
    }
    return {};
  };
  off_t pos = 0;
  while (pos < limit) {
    int unsupported = 0;
    auto extent = NextData(fd, pos, &unsupported);
    if (!extent) return Forward(extent);
    if (extent->data < 0) {  // a hole up to the end
      struct stat st;
      if (::fstat(fd, &st) != 0) return Fail(ErrnoText(errno));
      return zeros(pos, std::min<off_t>(st.st_size, limit));
    }
    // The data may start past limit: with limit 100 and data at 4096, zeros are given up to 100,
    // then pos is 4096 and both loops end.
    if (auto ok = zeros(pos, std::min<off_t>(extent->data, limit)); !ok) return ok;
    pos = extent->data;
    const off_t to = std::min<off_t>(extent->hole, limit);
    while (pos < to) {
      ssize_t n = ::pread(fd, buf.get(), static_cast<size_t>(std::min<off_t>(to - pos, kBuf)), pos);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(ErrnoText(errno));
      }
      if (n == 0) return {};  // the file ends here
      if (auto ok = sink(buf.get(), static_cast<size_t>(n)); !ok) return ok;
      pos += n;
    }
  }
  return {};
}

// Zeros are held back as the range from zeros_from_ to end_, which can grow over several calls
// until data follows or Finish drops it. Data is written before the return, since the caller owns
// the buffer.
Result<void> SparseWriter::Write(int64_t offset, const char* data, size_t size) {
  if (offset < end_) {  // out of order: written as it comes
    // Zeros still pending have to be settled first; flushed later, they could overwrite what is
    // written here.
    if (auto ok = FlushZeros(); !ok) return ok;
    if (auto ok = WriteAt(offset, data, size); !ok) return ok;
    end_ = std::max<int64_t>(end_, offset + static_cast<int64_t>(size));
    return {};
  }
  if (offset > end_) {  // a gap is zeros
    if (zeros_from_ < 0) zeros_from_ = end_;
    end_ = offset;
  }
  const char* run = nullptr;  // data not yet written, ending at end_
  auto flush_run = [&]() -> Result<void> {
    if (run == nullptr) return {};
    const size_t n = static_cast<size_t>(data - run);
    auto ok = WriteAt(end_ - static_cast<int64_t>(n), run, n);
    run = nullptr;
    return ok;
  };
  while (size > 0) {
    // Pieces end at block boundaries of the file, not of the buffer: if kBlock is 4096 and end_ is
    // 1000, the first piece has at most 3096 bytes.
    const size_t piece = std::min<size_t>(size, kBlock - static_cast<size_t>(end_ % kBlock));
    if (AllZero(data, piece)) {
      // A run ends at end_, and flush_run works out its offset from that, so it must go out before
      // end_ moves on over the zeros.
      if (auto ok = flush_run(); !ok) return ok;
      if (zeros_from_ < 0) zeros_from_ = end_;
    } else {
      if (auto ok = FlushZeros(); !ok) return ok;
      if (run == nullptr) run = data;
    }
    data += piece;
    size -= piece;
    end_ += static_cast<int64_t>(piece);
  }
  return flush_run();
}

Result<void> SparseWriter::Finish(int64_t size) {
  // Zeros at the end are left to the file's size.
  const int64_t final_size = size >= 0 ? size : end_;
  zeros_from_ = -1;
  // written_ is the furthest end of a write. It is below final_size when the tail was zeros and
  // above it when size cuts the data short; ftruncate handles both.
  if (written_ != final_size && ::ftruncate(fd_, final_size) != 0) return Fail(ErrnoText(errno));
  written_ = final_size;
  return {};
}

Result<void> SparseWriter::FlushZeros() {
  if (zeros_from_ < 0) return {};
  const int64_t from = zeros_from_, to = end_;
  zeros_from_ = -1;
  // The hole is shrunk inwards to whole blocks and the edges are written as zeros. If kBlock is
  // 4096, zeros from 1000 to 20000 leave a hole from 4096 to 16384. A range inside one block gives
  // a negative length and so is written out.
  const int64_t hole_from = (from + kBlock - 1) / kBlock * kBlock, hole_to = to / kBlock * kBlock;
  if (hole_to - hole_from < kMinHole) return WriteZeros(from, to);
  if (auto ok = WriteZeros(from, hole_from); !ok) return ok;
  return WriteZeros(hole_to, to);
}

Result<void> SparseWriter::WriteZeros(int64_t from, int64_t to) {
  for (int64_t pos = from; pos < to;) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(to - pos, kZeroSize));
    if (auto ok = WriteAt(pos, kZeros, n); !ok) return ok;
    pos += static_cast<int64_t>(n);
  }
  return {};
}

Result<void> SparseWriter::WriteAt(int64_t offset, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::pwrite(fd_, data, size, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoText(errno));
    }
    data += n;
    size -= static_cast<size_t>(n);
    offset += n;
  }
  written_ = std::max(written_, offset);
  return {};
}

}  // namespace internal

Result<void> CopyFile(const std::string& src, const std::string& dest) {
  UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return Failf("copying {}: {}", src, internal::ErrnoText(errno));
  struct stat st;
  if (::fstat(in.get(), &st) != 0) return Failf("copying {}: {}", src, internal::ErrnoText(errno));
  if (!S_ISREG(st.st_mode)) return Failf("copying {}: not a regular file", src);
  UniqueFd out(::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777));
  if (!out.valid()) return Failf("copying {} to {}: {}", src, dest, internal::ErrnoText(errno));
  auto copied = internal::CopyFileContent(in.get(), out.get(), st.st_size);
  // The umask may have taken bits off the mode given to open, so it is set again. O_EXCL above
  // ensures that the unlink after a failure removes a file created here.
  if (copied && ::fchmod(out.get(), st.st_mode & 07777) != 0) copied = Fail(internal::ErrnoText(errno));
  if (!copied) {
    ::unlink(dest.c_str());
    return Wrapf(copied.error(), "copying {} to {}: {}", src, dest, copied.error().message);
  }
  return {};
}

}  // namespace korvane::snapshot

/*
 * Builds file trees and tar archives on disk for tests, and turns trees and archives back into
 * strings that tests can compare. The tree listing digests regular files through the file reader
 * and the SHA-256 helper, while the two archive readers can take what the tar writer produced. No
 * state is shared between calls. A fatal ASSERT_ returns only from the helper it stands in, so the
 * calling test keeps running unless it checks for the failure.
 */
#include "tests/engine/snapshot/testutil.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace korvane::snapshot::testing {

namespace fs = std::filesystem;

void MakeDirs(const std::string& path, mode_t mode) {
  // The umask applies to directories created here, hence the explicit chmod. Only the last
  // component gets the mode; parents keep the default.
  fs::create_directories(path);
  ::chmod(path.c_str(), mode);
}

void WriteFile(const std::string& path, const std::string& content, mode_t mode) {
  fs::create_directories(fs::path(path).parent_path());
  {
    // The inner block destroys the stream, which flushes the content before the mode is set.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
  }
  ::chmod(path.c_str(), mode);
}

std::string ReadFile(const std::string& path) {
  // A file that can't be opened yields an empty string, the same as an empty file.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void MakeSparseFile(const std::string& path, int64_t size, const std::vector<std::pair<int64_t, std::string>>& data) {
  fs::create_directories(fs::path(path).parent_path());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  for (const auto& [offset, bytes] : data) {
    // Ranges skipped between writes are left as holes where the filesystem supports them.
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), offset), static_cast<ssize_t>(bytes.size())) << path;
  }
  // Sets the final length: one byte written at offset 4096 makes 4097 bytes, which a size of
  // 1048576 extends with a trailing hole. Data past the size is cut off.
  ASSERT_EQ(::ftruncate(fd, size), 0) << path;
  ::close(fd);
  ::chmod(path.c_str(), 0644);
}

int64_t AllocatedBytes(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  // st_blocks counts 512-byte units whatever the filesystem's block size, so 8 blocks mean 4096
  // bytes.
  return int64_t{st.st_blocks} * 512;
}

void SetMtime(const std::string& path, int64_t seconds, long nanos) {
  // UTIME_OMIT leaves the access time alone; the second slot is the modification time.
  timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), nanos}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

std::string Sha256Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

std::vector<std::string> Listing(const std::string& root, const std::string& skip_dir_name, bool with_mtime) {
  std::vector<std::string> out;
  std::map<std::pair<dev_t, ino_t>, std::string> first_path;
  std::vector<std::string> paths;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::error_code ec;
    // is_directory follows symlinks, so the symlink test keeps a link of that name in the listing.
    // A real directory is pruned at any depth, contents included.
    if (!skip_dir_name.empty() && it->is_directory(ec) && !it->is_symlink(ec) &&
        it->path().filename() == skip_dir_name) {
      it.disable_recursion_pending();
      continue;
    }
    paths.push_back(it->path().lexically_relative(root).string());
  }
  // The iterator never yields the root itself, so it is added by hand.
  paths.push_back(".");
  // Iteration order is unspecified; sorting makes listings comparable and fixes which name of a
  // hard-link group comes first.
  std::sort(paths.begin(), paths.end());
  // Hard-link groups are told within the listed tree only.
  std::map<std::pair<dev_t, ino_t>, int> links_inside;
  // st_nlink would also count names in skipped directories or outside the root, so links are
  // counted over the collected paths.
  for (const auto& rel : paths) {
    struct stat st;
    if (::lstat((root + "/" + rel).c_str(), &st) == 0 && S_ISREG(st.st_mode)) ++links_inside[{st.st_dev, st.st_ino}];
  }
  for (const auto& rel : paths) {
    std::string full = root + "/" + rel;
    struct stat st;
    if (::lstat(full.c_str(), &st) != 0) continue;
    // The mode includes the file type bits: a regular file with 0644 prints as 100644.
    std::string line = fmt::format("{} mode={:o} owner={}:{}", rel, st.st_mode, st.st_uid, st.st_gid);
    if (with_mtime && !S_ISLNK(st.st_mode) && !(S_ISDIR(st.st_mode) && rel == ".")) {
      line += fmt::format(" mtime={}.{:09}", st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    }
    if (S_ISLNK(st.st_mode)) {
      line += " -> " + fs::read_symlink(full).string();
    } else if (S_ISREG(st.st_mode)) {
      line += " sha=" + Sha256Hex(ReadFile(full)).substr(0, 16);
      if (links_inside[{st.st_dev, st.st_ino}] > 1) {
        // Every member shows the group's first sorted name, itself included: linked files a and b
        // both end in link=a.
        auto [it, inserted] = first_path.try_emplace({st.st_dev, st.st_ino}, rel);
        line += " link=" + it->second;
      }
    } else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
      line += fmt::format(" rdev={}:{}", major(st.st_rdev), minor(st.st_rdev));
    } else if (S_ISDIR(st.st_mode)) {
      char v[8];
      // Reading trusted.* attributes needs CAP_SYS_ADMIN; without it, or when the value is absent
      // or exceeds 8 bytes, no suffix appears.
      ssize_t n = ::lgetxattr(full.c_str(), "trusted.overlay.opaque", v, sizeof v);
      if (n > 0) line += " opaque=" + std::string(v, static_cast<size_t>(n));
    }
    out.push_back(line);
  }
  return out;
}

void WriteTar(const std::string& path, const std::vector<TarEntry>& entries, const std::string& compression) {
  archive* a = archive_write_new();
  archive_write_set_format_pax(a);
  // Filters must be added before the archive is opened. Any other compression string leaves the
  // tar uncompressed.
  if (compression == "gzip") archive_write_add_filter_gzip(a);
  if (compression == "zstd") archive_write_add_filter_zstd(a);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK) << archive_error_string(a);
  for (const auto& t : entries) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, t.name.c_str());
    archive_entry_set_perm(e, t.mode);
    archive_entry_set_uid(e, t.uid);
    archive_entry_set_gid(e, t.gid);
    archive_entry_set_mtime(e, t.mtime, 0);
    for (const auto& [k, v] : t.xattrs) archive_entry_xattr_add_entry(e, k.c_str(), v.data(), v.size());
    switch (t.type) {
      case 'd': archive_entry_set_filetype(e, AE_IFDIR); break;
      case 'l':
        archive_entry_set_filetype(e, AE_IFLNK);
        archive_entry_set_symlink(e, t.link.c_str());
        break;
      case 'h':
        // A hard link carries no size or data of its own, only the name of its target.
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_hardlink(e, t.link.c_str());
        break;
      case 'c': archive_entry_set_filetype(e, AE_IFCHR); archive_entry_set_rdev(e, t.rdev); break;
      case 'b': archive_entry_set_filetype(e, AE_IFBLK); archive_entry_set_rdev(e, t.rdev); break;
      case 'p': archive_entry_set_filetype(e, AE_IFIFO); break;
      default:
        archive_entry_set_filetype(e, AE_IFREG);
        // The size goes into the header, so it must be set before the header is written.
        archive_entry_set_size(e, static_cast<la_int64_t>(t.data.size()));
    }
    // libarchive's statuses fall below zero as they worsen, so this accepts warnings and rejects
    // failed or fatal results.
    ASSERT_GE(archive_write_header(a, e), ARCHIVE_WARN) << t.name << ": " << archive_error_string(a);
    if (t.type == 'f' && !t.data.empty()) archive_write_data(a, t.data.data(), t.data.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
}

std::vector<std::string> TarNames(const std::string& path) {
  std::vector<std::string> out;
  archive* a = archive_read_new();
  archive_read_support_filter_all(a);
  archive_read_support_format_all(a);
  EXPECT_EQ(archive_read_open_filename(a, path.c_str(), 1 << 16), ARCHIVE_OK);
  archive_entry* e;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    std::string line = archive_entry_pathname(e);
    // A hard link b to a is listed as "b => a", a symlink as "b -> a".
    if (archive_entry_hardlink(e) != nullptr) line += std::string(" => ") + archive_entry_hardlink(e);
    if (archive_entry_symlink(e) != nullptr) line += std::string(" -> ") + archive_entry_symlink(e);
    out.push_back(line);
  }
  // The reader owns the entry it hands out, so only the reader is freed, unlike the entries made
  // in WriteTar.
  archive_read_free(a);
  return out;
}

std::string Decompress(const std::string& path) {
  archive* a = archive_read_new();
  archive_read_support_filter_all(a);
  // The raw format presents the whole decompressed stream as one entry, so a compressed tar comes
  // back as plain tar bytes.
  archive_read_support_format_raw(a);
  std::string out;
  // A failed open returns an empty string without failing the test.
  if (archive_read_open_filename(a, path.c_str(), 1 << 16) == ARCHIVE_OK) {
    archive_entry* e;
    if (archive_read_next_header(a, &e) == ARCHIVE_OK) {
      char buf[65536];
      la_ssize_t n;
      while ((n = archive_read_data(a, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    }
  }
  archive_read_free(a);
  return out;
}

}  // namespace korvane::snapshot::testing

// Fixture helpers for the snapshot tests: temporary trees, full listings and tar files.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/support.h"

namespace korvane::snapshot::testing {

using TempDir = ::korvane::testsupport::TempDir;

// Creates the parents of path, then the file with content and mode.
void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644);
std::string ReadFile(const std::string& path);
// A file of `size` bytes that holds `data` at the offsets given and holes everywhere else.
void MakeSparseFile(const std::string& path, int64_t size, const std::vector<std::pair<int64_t, std::string>>& data);
// The bytes the file takes on the disk (st_blocks).
int64_t AllocatedBytes(const std::string& path);
void MakeDirs(const std::string& path, mode_t mode = 0755);
void SetMtime(const std::string& path, int64_t seconds, long nanos = 0);

// One line per entry under root, sorted: path, type, mode, owner, mtime, link target or
// content digest, hard-link group (within the tree) and overlay opaque marker. skip names directories left out.
std::vector<std::string> Listing(const std::string& root, const std::string& skip_dir_name = "",
                                 bool with_mtime = true);

// One entry of a tar fixture. type: 'f' file, 'd' directory, 'l' symlink, 'h' hard link,
// 'c' / 'b' device, 'p' fifo.
struct TarEntry {
  std::string name;
  char type = 'f';
  std::string data;
  std::string link;  // symlink or hard-link target
  mode_t mode = 0644;
  int64_t uid = 0;
  int64_t gid = 0;
  int64_t mtime = 1'600'000'000;
  dev_t rdev = 0;
  std::vector<std::pair<std::string, std::string>> xattrs;
};

// Writes a pax tar of entries at path; compression is "none", "gzip" or "zstd".
void WriteTar(const std::string& path, const std::vector<TarEntry>& entries, const std::string& compression);

// Reads a tar (any compression): entry names in order, with "-> target" for links.
std::vector<std::string> TarNames(const std::string& path);
// The decompressed bytes of a compressed file.
std::string Decompress(const std::string& path);
std::string Sha256Hex(const std::string& data);

}  // namespace korvane::snapshot::testing

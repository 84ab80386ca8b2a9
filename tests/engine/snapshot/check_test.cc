// Checking a gzip layer without unpacking it: what the check takes, the unpacker unpacks; what
// the unpacker refuses, the check refuses; and a layer packed here always passes.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/snapshot/snapshot.h"
#include "tests/engine/snapshot/testutil.h"

namespace korvane::snapshot {
namespace {

namespace fs = std::filesystem;
using testing::Decompress;
using testing::MakeDirs;
using testing::Sha256Hex;
using testing::TarEntry;
using testing::TempDir;
using testing::WriteFile;
using testing::WriteTar;

// The digest is taken from the file as written, unpacked by the test helper and not by the code
// under test, so a row that passes it can't be refused for a wrong diff_id.
std::string DiffIdOf(const std::string& gzip_path) { return "sha256:" + Sha256Hex(Decompress(gzip_path)); }

// Each layer goes through both CheckGzipLayer and UnpackLayer. The rule tested between them runs
// one way: what the check takes must unpack. A check stricter than the unpacker shows up only in
// the rows with an empty refusal.
TEST(CheckGzipLayer, TakesOnlyWhatTheUnpackerTakes) {
  struct Case {
    const char* name;
    std::vector<TarEntry> entries;
    const char* refusal;  // part of the check's error, "" when it takes the layer
  };
  // Entries stand in archive order, and each is judged against what the earlier ones left. With
  // a/t and then a as a hard link to a/t, the folder a gives way to the link and takes a/t with
  // it, so the target is gone. In a/.wh... the prefix .wh. comes off and leaves "..", which a
  // whiteout must not name.
  const std::vector<Case> cases = {
      {"every kind of entry",
       {{.name = "app/", .type = 'd', .mode = 0755},
        {.name = "app/bin", .data = "#!/bin/sh\n", .mode = 0755},
        {.name = "app/hard", .type = 'h', .link = "app/bin"},
        {.name = "app/run", .type = 'l', .link = "bin"},
        {.name = "app/link-to-link", .type = 'h', .link = "app/run"},
        {.name = "app/fifo", .type = 'p'},
        {.name = "dev/null", .type = 'c', .rdev = makedev(1, 3)},
        {.name = "etc/.wh.removed", .data = ""},
        {.name = "var/cache/.wh..wh..opq", .data = ""},
        {.name = "/abs/file", .data = "kept inside"},
        {.name = "./dot/file", .data = "x"}},
       ""},
      {"a file replaced by a folder and back",
       {{.name = "x", .data = "1"}, {.name = "x/", .type = 'd'}, {.name = "x/y", .data = "2"}, {.name = "x", .data = "3"},
        {.name = "x/", .type = 'd'}},
       ""},
      {"file over a link", {{.name = "f", .type = 'l', .link = "/etc/passwd"}, {.name = "f", .data = "plain"}}, ""},
      {"dot-dot", {{.name = "../escaped", .data = "evil"}}, "a \"..\" component"},
      {"dot-dot inside", {{.name = "a/../../escaped", .data = "evil"}}, "a \"..\" component"},
      {"entry below a file", {{.name = "f", .data = "x"}, {.name = "f/g", .data = "y"}}, "directory f: not a directory"},
      {"entry through a link out", {{.name = "l", .type = 'l', .link = "/etc"}, {.name = "l/new", .data = "evil"}},
       "directory l: a symlink"},
      {"folder swapped for a link",
       {{.name = "d/", .type = 'd'}, {.name = "d", .type = 'l', .link = "/tmp"}, {.name = "d/y", .data = "evil"}},
       "directory d: a symlink"},
      {"whiteout through a link", {{.name = "w", .type = 'l', .link = "/etc"}, {.name = "w/.wh.passwd", .data = ""}},
       "directory w: a symlink"},
      {"whiteout of dot-dot", {{.name = "a/.wh...", .data = ""}}, "a whiteout of \"..\""},
      {"hard link out", {{.name = "pw", .type = 'h', .link = "/etc/passwd"}}, "hard link target etc/passwd"},
      {"hard link out by dot-dot", {{.name = "h", .type = 'h', .link = "../x"}}, "a \"..\" component"},
      {"hard link to the root", {{.name = "h", .type = 'h', .link = "/"}}, "a hard link to the root"},
      {"hard link before its target", {{.name = "h", .type = 'h', .link = "t"}, {.name = "t", .data = "x"}},
       "hard link to t: no such entry"},
      {"hard link to a folder", {{.name = "d/", .type = 'd'}, {.name = "h", .type = 'h', .link = "d"}},
       "hard link to d: a directory"},
      {"hard link to what it replaces", {{.name = "a/t", .data = "x"}, {.name = "a", .type = 'h', .link = "a/t"}},
       "hard link to a/t: no such entry"},
      {"hard link through a link",
       {{.name = "d/t", .data = "x"}, {.name = "s", .type = 'l', .link = "d"}, {.name = "h", .type = 'h', .link = "s/t"}},
       "hard link target s/t: no such directory"},
      {"a component past NAME_MAX", {{.name = std::string(256, 'n'), .data = "x"}}, "a component of 256 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each row, so that nothing unpacked from one layer is there when the next is
    // unpacked.
    TempDir work;
    WriteTar(work / "layer", c.entries, "gzip");
    // The diff_id is right for every row, so a refusal has to come from the entries. The last
    // argument is the label that error messages carry.
    auto checked = CheckGzipLayer(work / "layer", DiffIdOf(work / "layer"), "sha256:layer");
    auto unpacked = UnpackLayer(work / "layer", work / "root");
    // Looks at the first character because refusal is a plain char pointer; comparing it with ""
    // would compare addresses.
    if (*c.refusal == '\0') {
      EXPECT_TRUE(checked) << checked.error().message;
    } else {
      // ASSERT and not EXPECT, since the lines below read error(), which a taken layer doesn't
      // have. A failure here ends the whole test, later rows included.
      ASSERT_FALSE(checked);
      EXPECT_NE(checked.error().message.find("layer sha256:layer: "), std::string::npos) << checked.error().message;
      EXPECT_NE(checked.error().message.find(c.refusal), std::string::npos) << checked.error().message;
    }
    // Stands outside the branches so that a layer taken against the table's expectation is still
    // held to the rule.
    if (checked) {
      EXPECT_TRUE(unpacked) << "the unpacker refuses what the check took: " << unpacked.error().message;
    }
  }
}

TEST(CheckGzipLayer, RefusesOtherCompressionsAndWrongDigests) {
  TempDir work;
  const std::vector<TarEntry> entries = {{.name = "file", .data = std::string(100000, 'x')}};
  WriteTar(work / "plain", entries, "none");
  WriteTar(work / "zstd", entries, "zstd");
  WriteTar(work / "gzip", entries, "gzip");
  // The rows for damaged or differently packed files reuse this digest, so their refusal must come
  // from the file's form and not from a digest made up for them.
  const std::string diff_id = DiffIdOf(work / "gzip");
  const std::string gzip = testing::ReadFile(work / "gzip");
  // Half the file still starts with a gzip header, so it gets past the format test and fails while
  // its data is read.
  WriteFile(work / "cut", gzip.substr(0, gzip.size() / 2));
  // The gzip data before the extra bytes is whole and unpacks to the expected digest, so only the
  // leftover bytes can cause the refusal.
  WriteFile(work / "trailing", gzip + "more");
  WriteFile(work / "empty", "");
  // The plain row gives the digest of the tar itself: a match there must not make up for the
  // missing gzip layer. In the wrong-digest row, substr(0, 20) keeps "sha256:" and 13 hex digits,
  // enough to show that the message gives the digest found.
  struct Case {
    const char* file;
    std::string diff_id;
    std::string refusal;  // "" when it is taken
  } cases[] = {
      {"gzip", diff_id, ""},
      {"plain", "sha256:" + Sha256Hex(testing::ReadFile(work / "plain")), "is not gzip"},
      {"zstd", diff_id, "is not gzip"},
      {"empty", diff_id, "is not gzip"},
      {"gzip", "sha256:" + std::string(64, '0'), "its uncompressed content has digest " + diff_id.substr(0, 20)},
      {"cut", diff_id, "reading layer sha256:layer"},
      {"trailing", diff_id, "layer sha256:layer: bytes that are not gzip follow its gzip data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto checked = CheckGzipLayer(work / c.file, c.diff_id, "sha256:layer");
    if (c.refusal.empty()) {
      EXPECT_TRUE(checked) << checked.error().message;
    } else {
      ASSERT_FALSE(checked);
      EXPECT_NE(checked.error().message.find(c.refusal), std::string::npos) << checked.error().message;
    }
  }
  // With no file to open, the message must name the path.
  auto missing = CheckGzipLayer(work / "missing", diff_id, "sha256:layer");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find(work / "missing"), std::string::npos) << missing.error().message;
}

// A mounted file's output is read as one regular file: anything else in its place is refused.
TEST(CheckGzipLayer, AFilesLayerMustLeaveARegularFile) {
  // Only what stands at "file" after the last entry counts, so a regular file that is later whited
  // out or replaced by a folder is refused. A hard link passes, as it is another name for a
  // regular file.
  struct Case {
    const char* name;
    std::vector<TarEntry> entries;
    bool taken;
  } cases[] = {
      {"a file", {{.name = "file", .data = "x"}}, true},
      {"a hard link to a file", {{.name = "other", .data = "x"}, {.name = "file", .type = 'h', .link = "other"}}, true},
      {"nothing", {}, false},
      {"a symlink", {{.name = "file", .type = 'l', .link = "/etc/passwd"}}, false},
      {"a folder", {{.name = "file/", .type = 'd'}}, false},
      {"a fifo", {{.name = "file", .type = 'p'}}, false},
      {"a file then its whiteout", {{.name = "file", .data = "x"}, {.name = ".wh.file", .data = ""}}, false},
      {"a file replaced by a folder", {{.name = "file", .data = "x"}, {.name = "file/", .type = 'd'}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir work;
    WriteTar(work / "layer", c.entries, "gzip");
    // The fourth argument names the path that must end up a regular file. Without it, symlinks,
    // folders and fifos are fine, as the first test shows.
    auto checked = CheckGzipLayer(work / "layer", DiffIdOf(work / "layer"), "sha256:layer", "file");
    if (c.taken) {
      EXPECT_TRUE(checked) << checked.error().message;
    } else {
      ASSERT_FALSE(checked);
      EXPECT_NE(checked.error().message.find("layer sha256:layer: "), std::string::npos) << checked.error().message;
    }
  }
}

// What PackLayer writes from a directory of changes passes, with the diff_id it gives.
TEST(CheckGzipLayer, TakesWhatPackLayerWrites) {
  TempDir work;
  const std::string upper = work / "upper";
  WriteFile(upper + "/app/bin/server", std::string(200000, 's'), 0755);
  // Two names for one inode, so the packed layer has to keep any hard link entry after its target
  // to pass the check.
  ASSERT_EQ(::link((upper + "/app/bin/server").c_str(), (upper + "/app/bin/server-hard").c_str()), 0);
  fs::create_symlink("bin/server", upper + "/app/run");
  MakeDirs(upper + "/etc");
  // A character device with number 0/0 is how overlayfs marks a deleted file in an upper
  // directory. Making one needs the right to create device nodes.
  ASSERT_EQ(::mknod((upper + "/etc/removed.conf").c_str(), S_IFCHR | 0600, 0), 0);
  MakeDirs(upper + "/var/cache");
  // This attribute makes the folder opaque to overlayfs: what lower layers hold in it is hidden,
  // while the file written into it next stays visible. Setting a trusted attribute needs
  // administrator rights.
  ASSERT_EQ(::setxattr((upper + "/var/cache").c_str(), "trusted.overlay.opaque", "y", 1, 0), 0);
  WriteFile(upper + "/var/cache/fresh", "new");
  ASSERT_EQ(::mkfifo((upper + "/app/fifo").c_str(), 0644), 0);
  // The archive goes beside upper and not into it, so it can't become part of what is packed.
  auto packed = PackLayer(upper, work / "layer.tar.gz");
  ASSERT_TRUE(packed) << packed.error().message;
  // Uses the diff_id PackLayer returned instead of DiffIdOf, so a wrong value from PackLayer fails
  // here too.
  auto checked = CheckGzipLayer(work / "layer.tar.gz", packed->diff_id, packed->digest);
  EXPECT_TRUE(checked) << checked.error().message;
}

}  // namespace
}  // namespace korvane::snapshot

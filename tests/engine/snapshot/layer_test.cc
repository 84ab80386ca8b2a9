/*
 * Tests that turn layer blobs into directory trees and back. Most cases build a tree or tar inside
 * a temporary directory, run it through UnpackLayer, UnpackLayerFrom, UnpackLayerInto, PackLayer
 * or PackPaths, and then inspect the result with raw lstat, xattr and digest checks. Failure cases
 * also check what is left on disk, often by counting the names beside the target, so a helper file
 * added to such a test changes the expected count. The tests make device nodes, foreign owners and
 * trusted.* attributes, which on Linux takes root's capabilities.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "engine/snapshot/snapshot.h"
#include "tests/engine/snapshot/testutil.h"

namespace korvane::snapshot {
namespace {

namespace fs = std::filesystem;
using testing::AllocatedBytes;
using testing::Decompress;
using testing::Listing;
using testing::MakeDirs;
using testing::MakeSparseFile;
using testing::ReadFile;
using testing::Sha256Hex;
using testing::TarEntry;
using testing::TarNames;
using testing::TempDir;
using testing::WriteFile;
using testing::SetMtime;
using testing::WriteTar;

std::string Xattr(const std::string& path, const char* name) {
  char buf[256];
  ssize_t n = ::lgetxattr(path.c_str(), name, buf, sizeof buf);
  return n < 0 ? std::string("<none>") : std::string(buf, static_cast<size_t>(n));
}

// Describes a symlink rather than its target. A failed lstat is recorded without stopping the test
// and the zeroed struct is returned, so the comparisons that follow it fail too.
struct stat Lstat(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Looks at the name itself, so a dangling symlink counts as existing. With fs::exists on the plain
// path, a leftover link with a missing target would go unnoticed.
bool Exists(const std::string& path) { return fs::exists(fs::symlink_status(path)); }

// The order matters. etc/ comes before its child, so its mtime has to survive a later write into
// it, and bin/su comes before the hard link that names it. bin, run, dev, var/lib and opt have no
// entries of their own, so the unpacker has to create those parents. opt/kept follows the opaque
// marker to show that the marker does not hide files of its own layer.
std::vector<TarEntry> LayerWithEverything() {
  return {
      {.name = "./", .type = 'd', .mode = 0755},
      {.name = "etc/", .type = 'd', .mode = 0750, .uid = 1000, .gid = 1001, .mtime = 1'500'000'000},
      {.name = "etc/config", .data = "key=value\n", .mode = 0640, .uid = 1000, .gid = 1001, .mtime = 1'400'000'000,
       .xattrs = {{"user.note", "hello"}}},
      {.name = "bin/su", .data = "binary", .mode = 04755},
      {.name = "bin/su-link", .type = 'h', .link = "bin/su"},
      {.name = "bin/sh", .type = 'l', .link = "/bin/busybox"},
      {.name = "run/pipe", .type = 'p', .mode = 0600},
      {.name = "dev/null", .type = 'c', .rdev = makedev(1, 3)},
      {.name = "dev/sda", .type = 'b', .rdev = makedev(8, 0)},
      {.name = "var/lib/.wh.removed", .data = ""},
      {.name = "opt/.wh..wh..opq", .data = ""},
      {.name = "opt/kept", .data = "in this layer"},
      {.name = "/abs/file", .data = "absolute"},
      {.name = "spoof/", .type = 'd', .xattrs = {{"trusted.overlay.opaque", "y"}}},
  };
}

TEST(UnpackLayer, AppliesEveryEntryKindForEachCompression) {
  for (const std::string compression : {"none", "gzip", "zstd"}) {
    SCOPED_TRACE(compression);
    // Each compression gets its own directory because UnpackLayer refuses a target that already
    // exists.
    TempDir dir;
    WriteTar(dir / "layer", LayerWithEverything(), compression);
    std::string root = dir / "root";
    auto r = UnpackLayer(dir / "layer", root);
    ASSERT_TRUE(r) << r.error().message;

    auto etc = Lstat(root + "/etc");
    EXPECT_EQ(etc.st_mode & 07777, 0750u);
    EXPECT_EQ(etc.st_uid, 1000u);
    EXPECT_EQ(etc.st_gid, 1001u);
    // Creating etc/config changes the mtime of etc, so the value from the tar can only be seen
    // here if directory times are applied after the children are written.
    EXPECT_EQ(etc.st_mtim.tv_sec, 1'500'000'000);
    auto config = Lstat(root + "/etc/config");
    EXPECT_EQ(config.st_mode, S_IFREG | 0640u);
    EXPECT_EQ(config.st_uid, 1000u);
    EXPECT_EQ(config.st_mtim.tv_sec, 1'400'000'000);
    EXPECT_EQ(ReadFile(root + "/etc/config"), "key=value\n");
    EXPECT_EQ(Xattr(root + "/etc/config", "user.note"), "hello");
    // On Linux a change of owner clears the set-user-id bit of an executable, so 04755 survives
    // only if the mode is applied after the owner.
    EXPECT_EQ(Lstat(root + "/bin/su").st_mode & 07777, 04755u);
    // Equal inode numbers prove a real hard link; a copy with the same bytes would have its own
    // inode.
    EXPECT_EQ(Lstat(root + "/bin/su").st_ino, Lstat(root + "/bin/su-link").st_ino);
    EXPECT_EQ(fs::read_symlink(root + "/bin/sh"), "/bin/busybox");
    EXPECT_TRUE(S_ISFIFO(Lstat(root + "/run/pipe").st_mode));
    EXPECT_FALSE(Exists(root + "/dev/null"));  // device nodes are not taken from images
    EXPECT_FALSE(Exists(root + "/dev/sda"));
    // The .wh. entry of the tar becomes overlayfs's own form of a whiteout, a character device
    // numbered 0:0 under the plain name, and the marker file itself must not appear.
    auto wh = Lstat(root + "/var/lib/removed");
    EXPECT_TRUE(S_ISCHR(wh.st_mode));
    EXPECT_EQ(wh.st_rdev, makedev(0, 0));
    EXPECT_FALSE(Exists(root + "/var/lib/.wh.removed"));
    EXPECT_EQ(Xattr(root + "/opt", "trusted.overlay.opaque"), "y");
    EXPECT_FALSE(Exists(root + "/opt/.wh..wh..opq"));
    EXPECT_EQ(ReadFile(root + "/opt/kept"), "in this layer");
    EXPECT_EQ(ReadFile(root + "/abs/file"), "absolute");  // the leading "/" is dropped, as tar does
    EXPECT_EQ(Xattr(root + "/spoof", "trusted.overlay.opaque"), "<none>");  // not from an image
    // Nothing but the layer's directory is left next to it.
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"layer", "root"}));
  }
}

// Layers written by GNU tar (long names as ././@LongLink records, old-style headers) and by
// GNU tar in POSIX mode unpack to the tree they were made from.
TEST(UnpackLayer, ReadsWhatGnuTarWrites) {
  for (const char* format : {"gnu", "posix", "ustar"}) {
    SCOPED_TRACE(format);
    TempDir dir;
    const std::string src = dir / "src";
    WriteFile(src + "/usr/bin/tool", "tool", 0755);
    // Relative to src this path has 10 + 90 + 1 + 60 = 161 characters, more than the 100-byte name
    // field of a tar header, so the formats need their extra means of storing it.
    WriteFile(src + "/usr/share/" + std::string(90, 'n') + "/" + std::string(60, 'm'), "long", 0600);
    fs::create_symlink("usr/bin", src + "/bin");
    ASSERT_EQ(::link((src + "/usr/bin/tool").c_str(), (src + "/usr/bin/tool2").c_str()), 0);
    MakeDirs(src + "/var/empty", 0711);
    ::chown((src + "/usr/bin/tool").c_str(), 33, 44);
    std::string cmd = fmt::format("tar --format={} -C {} -czf {} --numeric-owner . 2>/dev/null", format, src,
                                  dir / "layer.tgz");
    // Swaps the single member "." for three named ones, so nothing under usr/share is archived.
    // usr then has no entry of its own, only usr/bin has, and the unpacker must create it as a
    // parent.
    if (std::string(format) == "ustar") cmd.replace(cmd.find(" . "), 3, " usr/bin bin var ");
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    auto r = UnpackLayer(dir / "layer.tgz", dir / "root");
    ASSERT_TRUE(r) << r.error().message;
    auto expected = Listing(src, "", false);
    auto got = Listing(dir / "root", "", false);
    if (std::string(format) == "ustar") {  // ustar cannot hold the long name: it was left out
      // Relies on each Listing line starting with the path relative to the listed directory.
      std::erase_if(expected, [](const std::string& l) { return l.starts_with("usr/share"); });
    }
    EXPECT_EQ(got, expected);
  }
}

// Each name tests one kind of replacement: x goes from file to link to file, d from a directory
// with content to a file, e from a link to a directory into a real directory, and m is a directory
// named twice. The repeated directory is the one case that merges: it takes the metadata of the
// last entry but keeps the m/f written in between.
TEST(UnpackLayer, LaterEntriesReplaceEarlierOnes) {
  TempDir dir;
  WriteFile(dir / "outside", "outside");
  WriteTar(dir / "layer",
           {
               {.name = "x", .data = "first"},
               {.name = "x", .type = 'l', .link = dir / "outside"},
               {.name = "x", .data = "second"},  // replaces the link; never writes through it
               {.name = "d/inner", .data = "gone"},
               {.name = "d", .data = "now a file"},
               {.name = "e", .type = 'l', .link = "."},
               {.name = "e/", .type = 'd', .mode = 0700},
               {.name = "m/", .type = 'd', .mode = 0755, .mtime = 1'000'000'000},
               {.name = "m/f", .data = "in m"},
               {.name = "m/", .type = 'd', .mode = 0711, .mtime = 1'100'000'000},
           },
           "gzip");
  auto r = UnpackLayer(dir / "layer", dir / "root");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(ReadFile(dir / "root/x"), "second");
  EXPECT_EQ(ReadFile(dir / "outside"), "outside");
  EXPECT_EQ(ReadFile(dir / "root/d"), "now a file");
  // The link e pointed at ".", which is a directory too, so the status is taken without following
  // links. Otherwise a link left in place would pass.
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(dir / "root/e")));
  auto m = Lstat(dir / "root/m");
  EXPECT_EQ(m.st_mode & 07777, 0711u);
  EXPECT_EQ(m.st_mtim.tv_sec, 1'100'000'000);
  EXPECT_EQ(ReadFile(dir / "root/m/f"), "in m");
}

TEST(UnpackLayer, BadInputsFailAndLeaveNothing) {
  TempDir dir;
  WriteTar(dir / "good", {{.name = "a", .data = std::string(100000, 'a')}}, "gzip");
  std::string good = ReadFile(dir / "good");
  // Half of the gzip blob still starts with a valid header, so the failure comes in the middle of
  // unpacking, when some output may already exist.
  WriteFile(dir / "truncated", good.substr(0, good.size() / 2));
  WriteFile(dir / "garbage", "this is not a tar file at all, not even close........");
  // "missing" is never created, which covers a blob that cannot be opened. The three share one
  // target name because each failure has to leave that name free for the next.
  for (const char* blob : {"truncated", "garbage", "missing"}) {
    SCOPED_TRACE(blob);
    auto r = UnpackLayer(dir / blob, dir / "root");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find(dir / blob), std::string::npos) << r.error().message;
    EXPECT_FALSE(Exists(dir / "root"));
  }
  // Even an empty directory at the target is refused, and this time the blob is a good one, so the
  // existing target is the only reason to fail.
  MakeDirs(dir / "root");
  auto exists = UnpackLayer(dir / "good", dir / "root");
  ASSERT_FALSE(exists);
  EXPECT_NE(exists.error().message.find("exists"), std::string::npos) << exists.error().message;
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  // The four names are good, truncated, garbage and the root made just above.
  EXPECT_EQ(names.size(), 4u);  // no temporary directories left behind
}

// The diff_id is the digest of the whole uncompressed stream, also of what follows the tar's end;
// a layer whose stream has another digest is not kept, and nothing of it is left.
TEST(UnpackLayer, KeepsALayerOnlyWhenItsDiffIdMatches) {
  TempDir dir;
  WriteTar(dir / "plain", {{.name = "etc/passwd", .data = "root:x:0:0::/root:/bin/sh\n"}}, "none");
  const std::string tar = ReadFile(dir / "plain");
  WriteFile(dir / "padded", tar + std::string(8192, '\0'));  // more zero blocks after the end marker
  // The operator / binds tighter than +, so each path is joined before it is added to the command.
  // The -n option keeps the file name and time out of the gzip header.
  ASSERT_EQ(std::system(("gzip -n -c " + dir / "padded" + " > " + dir / "padded.gz").c_str()), 0);
  WriteTar(dir / "zstd", {{.name = "etc/passwd", .data = "forged\n"}}, "zstd");
  const std::string plain_id = "sha256:" + Sha256Hex(tar);
  const std::string padded_id = "sha256:" + Sha256Hex(tar + std::string(8192, '\0'));
  const std::string zstd_id = "sha256:" + Sha256Hex(Decompress(dir / "zstd"));
  struct Case {
    const char* blob;
    std::string diff_id;  // given
    std::string actual;   // of the stream
  };
  const Case cases[] = {
      {"plain", plain_id, plain_id},     {"padded.gz", padded_id, padded_id}, {"zstd", zstd_id, zstd_id},
      {"padded.gz", plain_id, padded_id},  // the tar part alone is not the layer's content
      {"zstd", plain_id, zstd_id},         // another layer's diff_id
  };
  // Take padded.gz given plain_id: the tar ends 8192 bytes before the stream does. A reader that
  // stopped hashing at the tar's end would compute plain_id and accept the layer; the expected
  // digest covers the zeros as well, so the layer must be refused.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.blob) + " given " + c.diff_id);
    const std::string root = dir / "root";
    // LayerDiffId works from the blob alone, so it reports the same digest whether or not the
    // case's given diff_id is right, and must agree with what UnpackLayer returns or names in its
    // error.
    auto id = LayerDiffId(dir / c.blob);
    ASSERT_TRUE(id) << id.error().message;
    EXPECT_EQ(*id, c.actual);
    auto r = UnpackLayer(dir / c.blob, root, c.diff_id);
    if (c.diff_id == c.actual) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(*r, c.actual);
      EXPECT_TRUE(Exists(root + "/etc/passwd"));
    } else {
      ASSERT_FALSE(r);
      // The whole message is compared, so a change to its wording has to be made here too.
      EXPECT_EQ(r.error().message, "layer " + dir / c.blob + ": its uncompressed content has digest " + c.actual +
                                       ", not the diff_id " + c.diff_id + " the image gives for it");
      EXPECT_FALSE(Exists(root));
    }
    // Frees the target name for the next case and keeps it out of the count below, which expects
    // just plain, padded, padded.gz and zstd.
    fs::remove_all(root);
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names.size(), 4u) << "a temporary directory was left behind";
  }
  // Without a diff_id the digest is only reported.
  auto any = UnpackLayer(dir / "padded.gz", dir / "any");
  ASSERT_TRUE(any) << any.error().message;
  EXPECT_EQ(*any, padded_id);
}

// A source that hands out a blob in pieces of a given size, and fails after `fail_after` bytes
// when that is set.
class PieceSource : public BlobSource {
 public:
  // With the default of npos the failure point is never reached, and the source ends normally.
  PieceSource(std::string bytes, size_t piece, size_t fail_after = std::string::npos)
      : bytes_(std::move(bytes)), piece_(piece), fail_after_(fail_after) {}
  // Returns the next piece as a view into bytes_, usable only while the source lives. Ten bytes in
  // pieces of 4 with fail_after 6 come out as 4 bytes, then 2, then the error. Without a failure
  // point, every read after the last byte returns an empty view, which is how the end is told.
  Result<std::string_view> Read() override {
    // Tested before the end of the data, so a fail_after equal to the blob's size delivers every
    // byte and then fails where the end would have been reported.
    if (at_ >= fail_after_) return Fail("the download broke off");
    // Neither subtraction can wrap: at_ grows by no more than the smallest of the three, so it
    // never passes the size or the failure point.
    size_t n = std::min({piece_, bytes_.size() - at_, fail_after_ - at_});
    std::string_view out(bytes_.data() + at_, n);
    at_ += n;
    return out;
  }
  // True once every byte has been handed out, even if the reader has not yet asked for the empty
  // piece that marks the end.
  bool drained() const { return at_ == bytes_.size(); }

 private:
  std::string bytes_;
  size_t piece_, at_ = 0, fail_after_;
};

// gzip layers in the shapes writers make: several members, bytes after the last one, and pieces
// of any size as a download delivers them; damage anywhere fails the layer and leaves nothing.
TEST(UnpackLayer, GzipStreamsInEveryShape) {
  TempDir dir;
  const std::string big(3 << 20, 'b');  // more than one inflate block of output
  WriteTar(dir / "plain", {{.name = "etc/passwd", .data = "root:x:0:0::/root:/bin/sh\n"}, {.name = "big", .data = big}},
           "none");
  const std::string tar = ReadFile(dir / "plain");
  const std::string diff_id = "sha256:" + Sha256Hex(tar);
  // Overwrites in and in.gz on every call. Together with plain they are the three names counted at
  // the end of the test.
  auto gzip = [&](const std::string& data, const char* level) {
    WriteFile(dir / "in", data);
    EXPECT_EQ(std::system(fmt::format("gzip -n -{} -c {} > {}", level, dir / "in", dir / "in.gz").c_str()), 0);
    return ReadFile(dir / "in.gz");
  };
  const std::string whole = gzip(tar, "6");
  // Gzip members placed one after another decompress to their joined contents. Byte 5000 is 392
  // bytes into a 512-byte tar block (9 * 512 = 4608), so a block has to be put together from the
  // output of both members.
  const std::string two_members = gzip(tar.substr(0, 5000), "1") + gzip(tar.substr(5000), "9");
  std::string bad_crc = whole;
  // A gzip member ends with a 4-byte CRC-32 and a 4-byte length. The sixth byte from the end lies
  // in the CRC, so the data still inflates and only the checksum comparison can fail.
  bad_crc[bad_crc.size() - 6] ^= 1;
  std::string bad_data = whole;
  // Depending on where the flipped bits fall, the inflater may reject the data or the checksum
  // may, so the case below looks only for the general part of the message.
  bad_data[bad_data.size() / 2] ^= 0x55;
  struct Case {
    const char* name;
    std::string blob;
    const char* error;  // part of the error, nullptr: the layer unpacks
  };
  // The two cuts end in different places. Dropping 100 bytes loses the 8-byte trailer and 92 bytes
  // of compressed data, while dropping 3 leaves all the data and 5 bytes of the trailer. Both must
  // be reported as an early end, not as a bad checksum.
  const Case cases[] = {
      {"one member", whole, nullptr},
      {"two members", two_members, nullptr},
      {"zero bytes after the last member", whole + std::string(1000, '\0'), nullptr},
      {"cut short", whole.substr(0, whole.size() - 100), "the gzip data ends early"},
      {"cut in the trailer", whole.substr(0, whole.size() - 3), "the gzip data ends early"},
      {"a wrong checksum", bad_crc, "the gzip checksum does not match"},
      {"damaged data", bad_data, "reading layer"},
  };
  for (const auto& c : cases) {
    // A piece of 1 MiB holds the whole blob, since 3 MiB of one letter shrinks to a few kilobytes.
    // Pieces of 7 and 1 split the header, the trailer and the border between members across reads,
    // so the decoder has to keep its state from one read to the next.
    for (size_t piece : {size_t{1} << 20, size_t{7}, size_t{1}}) {
      SCOPED_TRACE(fmt::format("{}, pieces of {}", c.name, piece));
      // A source can be read through only once, so every run needs a new one.
      PieceSource source(c.blob, piece);
      const std::string root = dir / "root";
      auto r = UnpackLayerFrom(source, "the-blob", root, diff_id);
      if (c.error == nullptr) {
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(*r, diff_id);
        EXPECT_EQ(ReadFile(root + "/big"), big);
        // The tar is complete before the zero bytes after the last member, so this holds only if
        // the unpacker reads the blob to its end.
        EXPECT_TRUE(source.drained());
      } else {
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().message.find(c.error), std::string::npos) << r.error().message;
        // The source has no path, so the name passed in is what identifies the blob in errors.
        EXPECT_NE(r.error().message.find("the-blob"), std::string::npos) << r.error().message;
        EXPECT_FALSE(Exists(root));
      }
      fs::remove_all(root);
    }
  }
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names.size(), 3u) << "a temporary directory was left behind";
}

// A source that breaks off fails the layer with the source's own error, for every compression.
TEST(UnpackLayer, ASourceThatBreaksOffFailsWithItsError) {
  TempDir dir;
  for (const std::string compression : {"none", "gzip", "zstd"}) {
    SCOPED_TRACE(compression);
    WriteTar(dir / "layer", {{.name = "data", .data = std::string(200000, 'x')}}, compression);
    const std::string blob = ReadFile(dir / "layer");
    // A cut at 0 fails the first read. A cut at the full size hands over a complete layer and
    // fails the read after it, so the unpacker must not take a finished tar as success before the
    // source has reported its end.
    for (size_t cut : {size_t{0}, size_t{1}, blob.size() / 2, blob.size()}) {
      PieceSource source(blob, 4096, cut);
      auto r = UnpackLayerFrom(source, "the-blob", dir / "root");
      ASSERT_FALSE(r) << "cut at " << cut;
      EXPECT_NE(r.error().message.find("the download broke off"), std::string::npos) << r.error().message;
      EXPECT_FALSE(Exists(dir / "root"));
    }
  }
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  // Every round rewrites the same blob, so one name remains.
  EXPECT_EQ(names, std::vector<std::string>{"layer"});
}

// Every hostile layer is unpacked next to a sentinel directory (and with links aimed at it and at
// the host's /etc); afterwards the sentinel and /etc/passwd are unchanged, nothing new exists
// outside the layer's root, and the layer either failed or holds the entry inside its root.
TEST(UnpackLayer, HostileLayersStayInsideTheirRoot) {
  TempDir dir;
  const std::string sentinel = dir / "sentinel";
  WriteFile(sentinel + "/file", "sentinel");
  struct Case {
    const char* name;
    std::vector<TarEntry> entries;
    bool fails;
    const char* contained;  // a path inside the root that the layer may create, or ""
  };
  // Links are expected to resolve as if the layer's root were "/": through r, which points to "/",
  // the file lands at etc/owned inside the root. A hard link to a symlink is expected to work,
  // since it can name the link itself. Device nodes are skipped without failing the layer. For the
  // whiteout of dot-dot, taking the ".wh." prefix off ".wh..." leaves "..", which must not be
  // accepted as a name to hide.
  const std::vector<Case> cases = {
      {"absolute path", {{.name = "/etc/passwd", .data = "root::0:0::/:/bin/sh\n"}}, false, "etc/passwd"},
      {"dot-dot", {{.name = "../sentinel/file", .data = "evil"}}, true, ""},
      {"dot-dot inside", {{.name = "a/../../sentinel/new", .data = "evil"}}, true, ""},
      {"write through absolute link",
       {{.name = "link", .type = 'l', .link = sentinel}, {.name = "link/new", .data = "evil"}}, true, ""},
      {"write through relative link",
       {{.name = "up", .type = 'l', .link = "../../../../../sentinel"}, {.name = "up/new", .data = "evil"}}, true,
       ""},
      {"write through link to root",
       {{.name = "r", .type = 'l', .link = "/"}, {.name = "r/etc/owned", .data = "inside"}}, false, "etc/owned"},
      {"file over a link", {{.name = "f", .type = 'l', .link = sentinel + "/file"}, {.name = "f", .data = "evil"}},
       false, "f"},
      {"hard link to /etc/passwd", {{.name = "pw", .type = 'h', .link = "/etc/passwd"}}, true, ""},
      {"hard link out by dot-dot", {{.name = "h", .type = 'h', .link = "../sentinel/file"}}, true, ""},
      {"hard link through a link",
       {{.name = "sd", .type = 'l', .link = sentinel}, {.name = "h", .type = 'h', .link = "sd/file"}}, true, ""},
      {"hard link to a link", {{.name = "s", .type = 'l', .link = "/etc/passwd"}, {.name = "h", .type = 'h', .link = "s"}},
       false, "h"},
      {"device nodes",
       {{.name = "dev/mem", .type = 'c', .rdev = makedev(1, 1)}, {.name = "sda", .type = 'b', .rdev = makedev(8, 0)}},
       false, ""},
      {"symlink loop",
       {{.name = "l1", .type = 'l', .link = "l2"}, {.name = "l2", .type = 'l', .link = "l1"},
        {.name = "l1/x", .data = "x"}},
       true, ""},
      {"whiteout of dot-dot", {{.name = "a/.wh...", .data = ""}}, true, ""},
      {"directory swapped for a link",
       {{.name = "d/", .type = 'd'}, {.name = "d/x", .data = "x"}, {.name = "d", .type = 'l', .link = sentinel},
        {.name = "d/y", .data = "evil"}},
       true, ""},
      {"whiteout through a link",
       {{.name = "w", .type = 'l', .link = sentinel}, {.name = "w/.wh.file", .data = ""}}, true, ""},
      {"opaque marker through a link",
       {{.name = "o", .type = 'l', .link = sentinel}, {.name = "o/.wh..wh..opq", .data = ""}}, true, ""},
  };
  const auto sentinel_before = Listing(sentinel);
  // Besides the text, the inode and link count are compared later: a replaced file would have
  // another inode, and a hard link made to it would raise the count without changing a byte.
  struct stat passwd_before = Lstat("/etc/passwd");
  const std::string passwd_text = ReadFile("/etc/passwd");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir work;
    WriteTar(work / "layer", c.entries, "none");
    std::string root = work / "root";
    auto r = UnpackLayer(work / "layer", root);
    // The message prints the error when a layer fails that should unpack, and "unpacked" in the
    // opposite case.
    EXPECT_EQ(!r, c.fails) << (r ? "unpacked" : r.error().message);
    if (!r) {
      EXPECT_NE(r.error().message.find(work / "layer"), std::string::npos) << r.error().message;
      EXPECT_FALSE(Exists(root));
    } else if (*c.contained != '\0') {
      EXPECT_TRUE(Exists(root + "/" + c.contained));
    }
    if (r) {
      for (auto& e : fs::recursive_directory_iterator(root)) {
        struct stat st = Lstat(e.path().string());
        // A character device numbered 0 is a whiteout and may appear; any other character device
        // and every block device may not. For the device-node case, which names no contained path,
        // this loop is the check that the nodes were left out.
        EXPECT_FALSE(S_ISBLK(st.st_mode) || (S_ISCHR(st.st_mode) && st.st_rdev != 0)) << e.path();
      }
    }
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(work.path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    // An entry such as ../sentinel/file, if followed, would land in work beside root, and would
    // show up here as an extra name.
    const std::vector<std::string> want_names =
        r ? std::vector<std::string>{"layer", "root"} : std::vector<std::string>{"layer"};
    EXPECT_EQ(names, want_names);
    EXPECT_EQ(Listing(sentinel), sentinel_before);
  }
  struct stat passwd_after = Lstat("/etc/passwd");
  EXPECT_EQ(passwd_after.st_nlink, passwd_before.st_nlink);
  EXPECT_EQ(passwd_after.st_ino, passwd_before.st_ino);
  EXPECT_EQ(ReadFile("/etc/passwd"), passwd_text);
  // An opaque marker followed through the link o would set this attribute on the sentinel
  // directory itself.
  EXPECT_EQ(Xattr(sentinel, "trusted.overlay.opaque"), "<none>");
}

// An overlay upper directory as a container leaves it: new files, a whiteout, an opaque directory.
void BuildUpper(const std::string& upper) {
  WriteFile(upper + "/app/bin/server", std::string(200000, 's'), 0755);
  ::link((upper + "/app/bin/server").c_str(), (upper + "/app/bin/server-hard").c_str());
  fs::create_symlink("bin/server", upper + "/app/run");
  WriteFile(upper + "/etc/app.conf", "port=8080\n", 0640);
  ::chown((upper + "/etc/app.conf").c_str(), 100, 200);
  // Makes a whiteout in overlayfs form, device number 0. A failed ASSERT returns only from
  // BuildUpper, not from the test that called it, so that test goes on with a partial tree.
  ASSERT_EQ(::mknod((upper + "/etc/removed.conf").c_str(), S_IFCHR | 0600, 0), 0);
  MakeDirs(upper + "/var/cache", 0700);
  ASSERT_EQ(::setxattr((upper + "/var/cache").c_str(), "trusted.overlay.opaque", "y", 1, 0), 0);
  WriteFile(upper + "/var/cache/fresh", "new");
  MakeDirs(upper + "/empty");
  ::mkfifo((upper + "/app/fifo").c_str(), 0644);
  ASSERT_EQ(::setxattr((upper + "/app/bin/server").c_str(), "user.origin", "build", 5, 0), 0);
  // overlayfs keeps its own records in trusted.overlay.* attributes. This one has to stay out of
  // the packed layer, and the round-trip test checks that it does.
  ASSERT_EQ(::setxattr((upper + "/etc/app.conf").c_str(), "trusted.overlay.origin", "x", 1, 0), 0);
  // Times are set last, because creating an entry changes the mtime of its directory. The iterator
  // does not visit upper itself, so that is set separately.
  for (auto& e : fs::recursive_directory_iterator(upper)) testing::SetMtime(e.path().string(), 1'600'000'000);
  testing::SetMtime(upper, 1'600'000'000);
}

TEST(PackLayer, WritesSortedOciEntriesAndBothDigests) {
  TempDir dir;
  BuildUpper(dir / "upper");
  auto packed = PackLayer(dir / "upper", dir / "layer.tar.gz");
  ASSERT_TRUE(packed) << packed.error().message;
  std::string blob = ReadFile(dir / "layer.tar.gz");
  EXPECT_EQ(packed->size, static_cast<int64_t>(blob.size()));
  // The two digests cover different bytes: digest is taken over the compressed blob as stored,
  // diff_id over the tar stream inside it.
  EXPECT_EQ(packed->digest, "sha256:" + Sha256Hex(blob));
  EXPECT_EQ(packed->diff_id, "sha256:" + Sha256Hex(Decompress(dir / "layer.tar.gz")));
  // These are the two magic bytes that open every gzip stream.
  EXPECT_EQ(blob.substr(0, 2), "\x1f\x8b");
  // Entries are sorted by the name written in the tar, not the name on disk: removed.conf would
  // follow app.conf, but as .wh.removed.conf it comes first. For the same reason the opaque marker
  // precedes fresh. Of two hard-linked names, the first in this order carries the data and the
  // later one becomes the link. The root has no entry.
  EXPECT_EQ(TarNames(dir / "layer.tar.gz"), (std::vector<std::string>{
                                                "app/",
                                                "app/bin/",
                                                "app/bin/server",
                                                "app/bin/server-hard => app/bin/server",
                                                "app/fifo",
                                                "app/run -> bin/server",
                                                "empty/",
                                                "etc/",
                                                "etc/.wh.removed.conf",
                                                "etc/app.conf",
                                                "var/",
                                                "var/cache/",
                                                "var/cache/.wh..wh..opq",
                                                "var/cache/fresh",
                                            }));
}

TEST(PackLayer, SameTreeSameBytes) {
  TempDir dir;
  BuildUpper(dir / "upper");
  auto first = PackLayer(dir / "upper", dir / "one.tar.gz");
  ASSERT_TRUE(first) << first.error().message;
  // A copy has other inodes, ctimes, atimes and directory order, but the same content.
  ASSERT_TRUE(CopyTree(dir / "upper", dir / "copy"));
  auto second = PackLayer(dir / "copy", dir / "two.tar.gz");
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(first->digest, second->digest);
  EXPECT_EQ(first->diff_id, second->diff_id);
  EXPECT_EQ(ReadFile(dir / "one.tar.gz"), ReadFile(dir / "two.tar.gz"));
  // The new text has the same length as the old and the file's mtime is put back below, so neither
  // its size nor its time gives the change away.
  WriteFile(dir / "copy/etc/app.conf", "port=8081\n", 0640);
  testing::SetMtime(dir / "copy/etc/app.conf", 1'600'000'000);
  auto third = PackLayer(dir / "copy", dir / "three.tar.gz");
  ASSERT_TRUE(third) << third.error().message;
  EXPECT_NE(third->diff_id, first->diff_id);
}

// Times a build leaves behind (later than the limit) are written as the limit, older ones as
// they are: two builds of the same content at different times give the same bytes.
TEST(PackLayer, TimesPastTheLimitBecomeTheLimit) {
  TempDir dir;
  BuildUpper(dir / "upper");
  // This is the one time below the limit of 1'500'000'000, so it has to come through unchanged.
  testing::SetMtime(dir / "upper/etc/app.conf", 1'200'000'000);
  ASSERT_TRUE(CopyTree(dir / "upper", dir / "later"));
  for (auto& e : fs::recursive_directory_iterator(dir / "later")) {
    // Entries are now at 1'600'000'000 in upper and 1'700'000'000 here. Both lie past the limit
    // and both become 1'500'000'000, which is why the two blobs can be equal.
    if (e.path().filename() != "app.conf") testing::SetMtime(e.path().string(), 1'700'000'000);
  }
  const PackOptions limit{.max_mtime = 1'500'000'000};
  auto first = PackLayer(dir / "upper", dir / "one.tar.gz", limit);
  ASSERT_TRUE(first) << first.error().message;
  auto second = PackLayer(dir / "later", dir / "two.tar.gz", limit);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(ReadFile(dir / "one.tar.gz"), ReadFile(dir / "two.tar.gz"));
  auto kept = PackLayer(dir / "later", dir / "kept.tar.gz");
  ASSERT_TRUE(kept) << kept.error().message;
  EXPECT_NE(kept->diff_id, second->diff_id) << "without a limit the times are kept";

  ASSERT_TRUE(UnpackLayer(dir / "two.tar.gz", dir / "back"));
  // Unpacking shows which times were really written, for directories, a file and a symlink alike;
  // equal blobs alone would not show that the limit was the value used.
  for (const std::string path : {"app", "app/bin/server", "app/run", "etc", "var/cache", "empty"}) {
    EXPECT_EQ(Lstat(dir / ("back/" + path)).st_mtime, 1'500'000'000) << path;
  }
  EXPECT_EQ(Lstat(dir / "back/etc/app.conf").st_mtime, 1'200'000'000);
}

TEST(PackLayer, UnpackOfPackGivesTheTreeBack) {
  TempDir dir;
  BuildUpper(dir / "upper");
  ASSERT_TRUE(PackLayer(dir / "upper", dir / "layer.tar.gz"));
  auto r = UnpackLayer(dir / "layer.tar.gz", dir / "back");
  ASSERT_TRUE(r) << r.error().message;
  auto expected = Listing(dir / "upper");
  auto got = Listing(dir / "back");
  // The root directory is not an entry of a layer, so its own metadata is not carried.
  expected.erase(expected.begin());
  // The first line of a listing is the root directory, so it is dropped from both sides.
  got.erase(got.begin());
  EXPECT_EQ(got, expected);
  EXPECT_EQ(Xattr(dir / "back/app/bin/server", "user.origin"), "build");
  EXPECT_EQ(Xattr(dir / "back/etc/app.conf", "trusted.overlay.origin"), "<none>");
}

// Long runs of zeros in a layer, however the tar holds them (written out, as GNU or pax sparse
// entries, or as PackLayer writes a file with holes), are unpacked as holes; the bytes stay.
TEST(UnpackLayer, ZerosBecomeHoles) {
  constexpr int64_t kMiB = int64_t{1} << 20;
  const int64_t size = 48 * kMiB;
  // The pieces sit at awkward places: one byte just past 16 MiB, "across" with 2 bytes before the
  // 32 MiB line and 4 after it, and a "z" as the very last byte, so the file does not end in a
  // hole.
  const std::vector<std::pair<int64_t, std::string>> data = {
      {0, std::string(70000, 'a')}, {16 * kMiB + 1, "b"}, {32 * kMiB - 2, "across"}, {size - 1, "z"}};
  std::string dense(static_cast<size_t>(size), '\0');
  for (const auto& [offset, bytes] : data) dense.replace(static_cast<size_t>(offset), bytes.size(), bytes);
  const std::string short_zeros = "x" + std::string(5000, '\0') + "y";  // too short to be a hole

  TempDir dir;
  const std::string src = dir / "src";
  MakeSparseFile(src + "/disk.img", size, data);
  WriteFile(src + "/short", short_zeros);
  struct Case {
    const char* name;
    // The value "pack" is not a command either; the loop below calls PackLayer for it.
    std::string make;  // shell command writing the layer at $OUT from the tree at $SRC; "" for pax
  };
  const Case cases[] = {
      {"written out", ""},
      {"GNU sparse", "tar --format=gnu --sparse -C \"$SRC\" -czf \"$OUT\" disk.img short"},
      {"pax sparse", "tar --format=posix --sparse -C \"$SRC\" -cf \"$OUT\" disk.img short"},
      {"PackLayer", "pack"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string layer = dir / (std::string(c.name) + ".tar");
    if (c.make.empty()) {
      WriteTar(layer, {{.name = "disk.img", .data = dense}, {.name = "short", .data = short_zeros}}, "gzip");
    } else if (c.make == "pack") {
      ASSERT_TRUE(PackLayer(src, layer));
    } else {
      // The command stands in single quotes, so the outer shell leaves $SRC and $OUT alone and the
      // inner sh expands them from its environment. A command in the table must therefore contain
      // no single quote. The quotes around the paths are needed because the layer names contain
      // spaces.
      const std::string cmd = fmt::format("SRC='{}' OUT='{}' sh -c '{}'", src, layer, c.make);
      ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
    const std::string root = dir / (std::string(c.name) + ".root");
    auto r = UnpackLayer(layer, root);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(fs::file_size(root + "/disk.img"), uint64_t(size));
    // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 48 MiB.
    EXPECT_TRUE(ReadFile(root + "/disk.img") == dense);
    // With 4 KiB blocks the data needs 18 + 1 + 2 + 1 = 22 blocks, or 88 KiB. The limit of 1 MiB
    // leaves room for coarser holes but is far below the 48 MiB of a file written out in full.
    EXPECT_LE(AllocatedBytes(root + "/disk.img"), 1 * kMiB);
    EXPECT_EQ(ReadFile(root + "/short"), short_zeros);
  }
}

// A file with holes is packed as its dense bytes: the same layer as the file written out.
TEST(PackLayer, HolesPackAsZeros) {
  constexpr int64_t kMiB = int64_t{1} << 20;
  TempDir dir;
  MakeSparseFile(dir / "sparse/disk.img", 64 * kMiB, {{3 * kMiB, "data"}, {64 * kMiB - 4, "end!"}});
  // Reading a hole gives zeros, so the copy is written from all 64 MiB of bytes.
  WriteFile(dir / "dense/disk.img", ReadFile(dir / "sparse/disk.img"));
  for (const char* tree : {"sparse", "dense"}) {
    ::chmod((dir / tree).c_str(), 0755);
    // The file and its directory get the same times in both trees, so the holes are the only
    // difference left that could change the layer.
    SetMtime(dir / tree + "/disk.img", 1'600'000'000);
    SetMtime(dir / tree, 1'600'000'000);
  }
  auto sparse = PackLayer(dir / "sparse", dir / "sparse.tgz");
  auto dense = PackLayer(dir / "dense", dir / "dense.tgz");
  ASSERT_TRUE(sparse) << sparse.error().message;
  ASSERT_TRUE(dense) << dense.error().message;
  EXPECT_EQ(sparse->diff_id, dense->diff_id);
  EXPECT_EQ(sparse->digest, dense->digest);
}

// Several megabytes: the gzip stream is made of many pieces compressed at once, and must still
// be one standard stream that gzip itself accepts, with the same bytes every time.
TEST(PackLayer, LargeLayerIsOneStandardGzipStream) {
  TempDir dir;
  std::string random(3 << 20, '\0');
  // A xorshift generator with a fixed start gives the same hard-to-compress bytes in every run.
  // The start must not be zero, since shifts and xors would keep it at zero.
  uint64_t x = 88172645463325252ull;
  for (auto& c : random) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x);
  }
  WriteFile(dir / "upper/random.bin", random);
  WriteFile(dir / "upper/zeros.bin", std::string(5 << 20, '\0'));
  std::string text;
  while (text.size() < (3u << 20) / 2) text += "func main() { fmt.Println(\"hello\") }\n";
  WriteFile(dir / "upper/src/main.go", text);
  auto first = PackLayer(dir / "upper", dir / "one.tar.gz");
  ASSERT_TRUE(first) << first.error().message;
  auto second = PackLayer(dir / "upper", dir / "two.tar.gz");
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(first->digest, second->digest);
  EXPECT_EQ(ReadFile(dir / "one.tar.gz"), ReadFile(dir / "two.tar.gz"));
  // The inputs total 3 + 5 + 1.5 = 9.5 MiB. The 3 MiB of random bytes hardly shrink, so staying
  // under 5 MiB means that the other 6.5 MiB did.
  EXPECT_LT(first->size, 5 << 20);  // zeros and text compress
  EXPECT_EQ(std::system(("gzip -t " + dir / "one.tar.gz").c_str()), 0);
  EXPECT_EQ(first->diff_id, "sha256:" + Sha256Hex(Decompress(dir / "one.tar.gz")));
  ASSERT_TRUE(UnpackLayer(dir / "one.tar.gz", dir / "back"));
  EXPECT_EQ(ReadFile(dir / "back/random.bin"), random);
  EXPECT_EQ(ReadFile(dir / "back/src/main.go"), text);
  EXPECT_EQ(fs::file_size(dir / "back/zeros.bin"), 5u << 20);
}

// Names past the old tar limits, bytes outside ASCII, spaces and a long link target survive.
TEST(PackLayer, UnusualNamesRoundTrip) {
  TempDir dir;
  const std::string upper = dir / "upper";
  // With the file name added below, the path has 120 + 1 + 101 + 1 + 200 = 423 characters, while
  // each component stays under the usual limit of 255 for a single name.
  const std::string long_dir = std::string(120, 'd') + "/" + std::string(101, 'e');
  WriteFile(upper + "/" + long_dir + "/" + std::string(200, 'f'), "long");
  WriteFile(upper + "/h\xc3\xa9llo w\xc3\xb6rld", "utf-8");
  // The byte 0xe9 on its own is not valid UTF-8, so names have to pass through as raw bytes.
  WriteFile(upper + "/latin1-\xe9", "not utf-8");
  WriteFile(upper + "/new\nline", "newline");
  fs::create_symlink(std::string(300, 't'), upper + "/long-link");
  // "hard" sorts after the directory of d's, so it is the one written as a link, and the
  // 423-character path has to fit as a link target as well as a name.
  ASSERT_EQ(::link((upper + "/" + long_dir + "/" + std::string(200, 'f')).c_str(), (upper + "/hard").c_str()), 0);
  for (auto& e : fs::recursive_directory_iterator(upper)) testing::SetMtime(e.path().string(), 1'600'000'000);
  auto packed = PackLayer(upper, dir / "layer.tar.gz");
  ASSERT_TRUE(packed) << packed.error().message;
  auto r = UnpackLayer(dir / "layer.tar.gz", dir / "back");
  ASSERT_TRUE(r) << r.error().message;
  auto expected = Listing(upper);
  auto got = Listing(dir / "back");
  expected.erase(expected.begin());
  got.erase(got.begin());
  EXPECT_EQ(got, expected);
}

TEST(PackLayer, MissingDirectoryIsAnError) {
  TempDir dir;
  auto r = PackLayer(dir / "nope", dir / "layer.tar.gz");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find(dir / "nope"), std::string::npos) << r.error().message;
  // A failed pack must not leave an output file that could be taken for a layer.
  EXPECT_FALSE(Exists(dir / "layer.tar.gz"));
}

// A tree packed in two runs of its entries and unpacked into one folder is the tree again, with
// a read-only folder that the second run writes into; a path through a symlink is left out, and a
// hostile entry fails without writing outside.
TEST(PackPaths, RunsOfATreeUnpackIntoOneFolder) {
  TempDir dir;
  MakeDirs(dir / "tree/mod@v1/sub");
  WriteFile(dir / "tree/mod@v1/a.go", "package a\n", 0444);
  WriteFile(dir / "tree/mod@v1/sub/b.go", "package sub\n", 0444);
  WriteFile(dir / "tree/zip", std::string(100000, 'z'), 0644);
  fs::create_symlink("mod@v1", (dir / "tree/link").c_str());
  ::chmod((dir / "tree/mod@v1/sub").c_str(), 0555);
  ::chmod((dir / "tree/mod@v1").c_str(), 0555);
  auto items = ListTree(dir / "tree");
  ASSERT_TRUE(items) << items.error().message;
  std::vector<std::string> paths;
  for (const auto& item : *items) paths.push_back(item.path);
  // ListTree gives paths relative to the tree, sorted, parents before children and without the
  // root itself. The split into two runs below depends on this order.
  ASSERT_EQ(paths, (std::vector<std::string>{"link", "mod@v1", "mod@v1/a.go", "mod@v1/sub", "mod@v1/sub/b.go", "zip"}));
  // The second run holds the read-only folder's children, and a path through the link.
  const std::vector<std::string> first(paths.begin(), paths.begin() + 3);
  std::vector<std::string> second(paths.begin() + 3, paths.end());
  second.push_back("link/a.go");
  auto one = PackPaths(dir / "tree", first, dir / "one.tar.gz");
  auto two = PackPaths(dir / "tree", second, dir / "two.tar.gz", {}, 1);
  ASSERT_TRUE(one && two);
  // link/a.go does exist when the link is followed, yet it is dropped without an error; packing it
  // would put an entry below a name that the first run writes as a symlink.
  EXPECT_EQ(TarNames(dir / "two.tar.gz"), (std::vector<std::string>{"mod@v1/sub/", "mod@v1/sub/b.go", "zip"}));
  MakeDirs(dir / "back");
  for (const auto& [blob, packed] : {std::pair{dir / "one.tar.gz", *one}, std::pair{dir / "two.tar.gz", *two}}) {
    // Unlike UnpackLayer, this call takes a folder that already exists and adds to it, which is
    // what lets the second run join the first.
    auto r = UnpackLayerInto(blob, dir / "back", packed.diff_id);
    ASSERT_TRUE(r) << r.error().message;
  }
  auto expected = Listing(dir / "tree", "", false);
  auto got = Listing(dir / "back", "", false);
  expected.erase(expected.begin());
  got.erase(got.begin());
  EXPECT_EQ(got, expected);

  WriteTar(dir / "hostile.tar.gz", {{.name = "../escaped", .data = "out"}}, "gzip");
  EXPECT_FALSE(UnpackLayerInto(dir / "hostile.tar.gz", dir / "back"));
  EXPECT_FALSE(Exists(dir / "escaped"));
  // The blob itself is good and unpacked above; only the diff_id belongs to the other run, so the
  // digest comparison is the only thing that can fail.
  auto wrong = UnpackLayerInto(dir / "one.tar.gz", dir / "back", two->diff_id);
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().message.find("not the diff_id"), std::string::npos) << wrong.error().message;
}

}  // namespace
}  // namespace korvane::snapshot

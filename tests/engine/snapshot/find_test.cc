/*
 * Resolves image paths against unpacked layer directories and against a single root, checking that
 * symlinks, whiteouts and opaque directories act as they would inside the container and that the
 * host's own files are not reached. The fixture lays out three layers on disk, and FindInLayers
 * gets them top first and reports the host path that wins. The second half opens paths under one
 * root by two routes, OpenInRootRaw and OpenInRootWalk, and holds both to one table of results.
 * Setting the trusted.* attribute needs CAP_SYS_ADMIN, so the fixture expects to run as root.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "base/unique_fd.h"
#include "engine/snapshot/fsutil.h"
#include "engine/snapshot/snapshot.h"
#include "tests/engine/snapshot/testutil.h"

namespace korvane::snapshot {
namespace {

namespace fs = std::filesystem;
using testing::MakeDirs;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Overlayfs marks a deleted name with a character device numbered 0/0. The ASSERT leaves only this
// helper, but a fatal failure during SetUp makes gtest skip the test body.
void Whiteout(const std::string& path) {
  fs::create_directories(fs::path(path).parent_path());
  ASSERT_EQ(::mknod(path.c_str(), S_IFCHR | 0600, 0), 0) << path;
}

// With this attribute set to "y", overlayfs shows nothing from lower layers inside the directory.
void Opaque(const std::string& path) {
  MakeDirs(path);
  ASSERT_EQ(::setxattr(path.c_str(), "trusted.overlay.opaque", "y", 1, 0), 0) << path;
}

// Two layers over a base, as an image would unpack them.
class FindInLayersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each path pairs with a row of the table below: app/main is overridden in mid, app/other
    // exists only in base, and gone is whited out in top.
    const std::string top = dir_ / "top", mid = dir_ / "mid", base = dir_ / "base";
    WriteFile(base + "/app/main", "base main");
    WriteFile(base + "/app/other", "base other");
    WriteFile(base + "/gone", "base gone");
    WriteFile(base + "/cache/old", "base old");
    WriteFile(base + "/etc/passwd", "layer passwd");
    WriteFile(base + "/usr/lib/real", "real");
    WriteFile(base + "/usr/bin/tool", "tool");
    fs::create_symlink("usr/bin", base + "/bin");
    WriteFile(base + "/shadowed/file", "base");
    WriteFile(base + "/over", "a base file under a directory of the layer above");

    WriteFile(mid + "/app/main", "mid main");
    // Hides base's cache/old, while cache/new, written into the same directory next, stays
    // visible.
    Opaque(mid + "/cache");
    WriteFile(mid + "/cache/new", "mid new");
    // The types clash in both directions. Here a file covers base's directory, so /shadowed/file
    // must fail; over is the reverse, a directory covering base's file.
    WriteFile(mid + "/shadowed", "a file over the base directory");
    WriteFile(mid + "/over/inner", "mid inner");

    Whiteout(top + "/gone");
    MakeDirs(top + "/app");
    fs::create_symlink("/etc/passwd", top + "/passwd-link");
    // The link has four "..", though app is one level deep. The surplus ones stop at the image's
    // root, which gives /usr/lib/real.
    fs::create_symlink("../../../../usr/lib/real", top + "/app/rel-link");
    fs::create_symlink("loop-b", top + "/loop-a");
    // One half of the loop is relative and the other absolute, so the link limit has to count
    // across both kinds.
    fs::create_symlink("/loop-a", top + "/loop-b");
    fs::create_symlink("/etc", top + "/etc-link");
    fs::create_symlink("/bin/sh", top + "/host-only");  // exists on the host, not in the image
    // Top first, since the first layer that holds a name decides what it is.
    layers_ = {top, mid, base};
  }

  TempDir dir_;
  std::vector<std::string> layers_;
};

TEST_F(FindInLayersTest, ResolvesAsTheMergedViewWould) {
  struct Case {
    const char* path;
    const char* layer;  // "" when the lookup must fail
    const char* rel;
    bool is_dir = false;
  };
  const std::vector<Case> cases = {
      {"/app/main", "mid", "app/main"},
      {"/app/other", "base", "app/other"},
      {"/gone", "", ""},
      {"/cache/new", "mid", "cache/new"},
      {"/cache/old", "", ""},
      {"/passwd-link", "base", "etc/passwd"},
      {"/etc-link/passwd", "base", "etc/passwd"},
      {"/app/rel-link", "base", "usr/lib/real"},
      {"/../../etc/passwd", "base", "etc/passwd"},
      {"/bin/tool", "base", "usr/bin/tool"},
      {"/loop-a", "", ""},
      {"/app/main/x", "", ""},
      {"/shadowed", "mid", "shadowed"},
      {"/shadowed/file", "", ""},
      {"/missing", "", ""},
      {"/host-only", "", ""},
      {"/over/inner", "mid", "over/inner"},
      {"/over", "mid", "over", true},
      {"/app", "top", "app", true},
      {"/cache/", "mid", "cache", true},
      {"/", "top", "", true},
      {"/bin", "base", "usr/bin", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto found = FindInLayers(layers_, c.path);
    if (*c.layer == '\0') {
      ASSERT_FALSE(found) << found->host_path;
      EXPECT_NE(found.error().message.find(c.path), std::string::npos) << found.error().message;
      continue;
    }
    ASSERT_TRUE(found) << found.error().message;
    // For "/" the relative part is empty and no slash is added, so the expected path is the top
    // layer's directory itself.
    std::string want = dir_ / c.layer;
    if (*c.rel != '\0') want += std::string("/") + c.rel;
    EXPECT_EQ(found->host_path, want);
    EXPECT_EQ(found->is_directory, c.is_dir);
  }
  // A missing file fails as well, so the message must also give the loop as the reason.
  auto loop = FindInLayers(layers_, "/loop-a");
  ASSERT_FALSE(loop);
  EXPECT_NE(loop.error().message.find("symbolic links"), std::string::npos) << loop.error().message;
}

TEST_F(FindInLayersTest, OpaqueRootHidesEverythingBelow) {
  // layers_[1] is mid. app/main is still found because mid holds a copy, while base's files
  // disappear, even for a link in top that leads to one.
  ASSERT_EQ(::setxattr(layers_[1].c_str(), "trusted.overlay.opaque", "y", 1, 0), 0);
  EXPECT_TRUE(FindInLayers(layers_, "/app/main"));
  EXPECT_FALSE(FindInLayers(layers_, "/app/other"));
  EXPECT_FALSE(FindInLayers(layers_, "/passwd-link"));  // the base's /etc/passwd is hidden
}

// OpenInRoot and the walk used without openat2 must agree on every path.
TEST(OpenInRoot, NeverLeavesTheRoot) {
  TempDir dir;
  const std::string root = dir / "root";
  WriteFile(root + "/a/b/file", "inside");
  WriteFile(dir / "outside", "outside");
  // An absolute target starts again at root, so abs/file is root/a/b/file.
  fs::create_symlink("/a/b", root + "/abs");
  fs::create_symlink("../../../..", root + "/up");
  // The target exists on the host, but read from root it names a path that is not there. ENOENT
  // therefore shows that the link was resolved inside.
  fs::create_symlink(dir / "outside", root + "/out");
  fs::create_symlink("/etc", root + "/host-etc");
  fs::create_symlink("loop2", root + "/loop1");
  fs::create_symlink("loop1", root + "/loop2");
  struct Case {
    const char* path;
    const char* target;  // what is opened, relative to root; "" for the root; nullptr for an error
    int err = 0;
  };
  const std::vector<Case> cases = {
      {"a/b/file", "a/b/file"},
      {"/a/b/file", "a/b/file"},
      {"../../a/b/file", "a/b/file"},
      {"a/../a/./b//file", "a/b/file"},
      {"abs/file", "a/b/file"},
      {"up/a/b/file", "a/b/file"},
      {"up", ""},
      {"/", ""},
      {"", ""},
      {"a/b/", "a/b"},
      {"a/b/..", "a"},
      {"out", nullptr, ENOENT},
      {"host-etc/passwd", nullptr, ENOENT},
      {"loop1", nullptr, ELOOP},
      {"a/b/file/x", nullptr, ENOTDIR},
  };
  UniqueFd root_fd(::open(root.c_str(), O_PATH | O_DIRECTORY));
  ASSERT_TRUE(root_fd.valid());
  for (const auto& c : cases) {
    for (bool walk : {false, true}) {
      SCOPED_TRACE(std::string(c.path) + (walk ? " (walk)" : " (openat2)"));
      int fd = walk ? internal::OpenInRootWalk(root_fd.get(), c.path, O_RDONLY)
                    : internal::OpenInRootRaw(root_fd.get(), c.path, O_RDONLY);
      if (c.target == nullptr) {
        // Both functions return a descriptor or a negative errno, so the exact reason is compared
        // and not just the failure.
        EXPECT_EQ(fd, -c.err);
        if (fd >= 0) ::close(fd);
        continue;
      }
      ASSERT_GE(fd, 0) << std::strerror(-fd);
      struct stat got, want;
      ASSERT_EQ(::fstat(fd, &got), 0);
      ::close(fd);
      ASSERT_EQ(::stat((root + "/" + c.target).c_str(), &want), 0);
      // Comparing inodes shows that the intended file was opened, also for directories, which have
      // no content to read.
      EXPECT_EQ(got.st_ino, want.st_ino);
    }
  }
  // The public form: an owned descriptor, or an error that names the path and root.
  auto fd = OpenInRoot(root, "abs/file", O_RDONLY);
  ASSERT_TRUE(fd) << fd.error().message;
  char buf[16] = {};
  // "inside" is six bytes, and the zeroed buffer ends the string for the next check.
  EXPECT_EQ(::read(*fd, buf, sizeof buf), 6);
  EXPECT_STREQ(buf, "inside");
  ::close(*fd);
  auto bad = OpenInRoot(root, "out", O_RDONLY);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("out"), std::string::npos);
  EXPECT_NE(bad.error().message.find(root), std::string::npos);
  // O_CREAT creates inside, through an absolute link.
  auto created = OpenInRoot(root, "abs/new", O_WRONLY | O_CREAT | O_EXCL);
  ASSERT_TRUE(created) << created.error().message;
  ::close(*created);
  // O_EXCL ruled out an existing file, so finding it under a/b shows that the link was followed
  // within root.
  EXPECT_TRUE(fs::exists(root + "/a/b/new"));
}

}  // namespace
}  // namespace korvane::snapshot

// Removal takes the tree and never what a symlink in it points to.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/remove_tree.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

class RemoveTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so the pattern has to be a writable
    // array.
    char pattern[] = "/tmp/korvane-remove.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // With an error code remove_all does not throw, so a failed cleanup leaves the test's own
    // result alone.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string dir_;
};

TEST_F(RemoveTreeTest, LeavesSymlinkTargetsAlone) {
  fs::create_directories(dir_ + "/outside/keep");
  std::ofstream(dir_ + "/outside/keep/file") << "kept";
  fs::create_directories(dir_ + "/tree/a/b");
  std::ofstream(dir_ + "/tree/a/b/file") << "gone";
  fs::create_directory_symlink(dir_ + "/outside/keep", dir_ + "/tree/a/to-dir");
  fs::create_symlink(dir_ + "/outside/keep/file", dir_ + "/tree/to-file");
  // Opening a fifo for plain reading blocks until a writer appears, so a removal that opened each
  // entry that way would hang here.
  ASSERT_EQ(::mkfifo((dir_ + "/tree/a/fifo").c_str(), 0600), 0);

  ASSERT_TRUE(RemoveTreeNoFollow(dir_ + "/tree"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ + "/tree")));
  EXPECT_TRUE(fs::exists(dir_ + "/outside/keep/file"));
}

TEST_F(RemoveTreeTest, RemovesASymlinkToADirectoryAsTheLinkOnly) {
  fs::create_directories(dir_ + "/target");
  std::ofstream(dir_ + "/target/file") << "kept";
  fs::create_directory_symlink(dir_ + "/target", dir_ + "/link");
  ASSERT_TRUE(RemoveTreeNoFollow(dir_ + "/link"));
  // symlink_status looks at the link itself; a plain exists would follow it and answer for the
  // target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ + "/link")));
  EXPECT_TRUE(fs::exists(dir_ + "/target/file"));
}

// A path that does not exist counts as removed, and a plain file is taken as readily as a
// directory.
TEST_F(RemoveTreeTest, MissingIsFineAndFailuresNameThePath) {
  EXPECT_TRUE(RemoveTreeNoFollow(dir_ + "/never-made"));
  std::ofstream(dir_ + "/plain") << "x";
  EXPECT_TRUE(RemoveTreeNoFollow(dir_ + "/plain"));
  EXPECT_FALSE(fs::exists(dir_ + "/plain"));

  std::ofstream(dir_ + "/file") << "x";
  // A regular file stands where a directory is needed, so the lookup fails with ENOTDIR, which
  // must be reported rather than treated as a missing path.
  auto r = RemoveTreeNoFollow(dir_ + "/file/below");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "removing " + dir_ + "/file/below: Not a directory");
}

}  // namespace
}  // namespace korvane

// The listing a local directory is sent as: order and Go's file mode bits, which the daemon's
// receiver depends on.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "engine/buildkit/filesync.h"
#include "tests/support/support.h"

namespace korvane::buildkit {
namespace {

// These are Go's os.FileMode bits, which lie elsewhere than in st_mode: setuid is 04000 there and
// 1 << 23 here. Regular files carry no type bit.
constexpr uint32_t kDir = 1u << 31, kSymlink = 1u << 27, kPipe = 1u << 25, kSetuid = 1u << 23,
                   kSetgid = 1u << 22, kSticky = 1u << 20;

TEST(WalkTree, OrderAndModesAreWhatTheReceiverExpects) {
  testsupport::TempDir dir;
  const std::string root = dir.Sub("root");
  auto file = [&](const std::string& name, const std::string& data, mode_t mode) {
    std::ofstream(root + "/" + name, std::ios::binary) << data;
    // The mode is set after creation because the umask takes bits away from the mode a new file
    // gets.
    chmod((root + "/" + name).c_str(), mode);
  };
  dir.Sub("root/sub/deeper");
  chmod((root + "/sub").c_str(), 0755);
  chmod((root + "/sub/deeper").c_str(), 0755);
  file("sub/deeper/b", "bb", 0644);
  file("sub.c", "c", 0644);
  file("Z", "", 0600);
  file("suid", "x", 04755);
  file("sgid", "x", 02755);
  dir.Sub("root/tmp");
  chmod((root + "/tmp").c_str(), 01777);
  ASSERT_EQ(symlink("../sub.c", (root + "/sub/link").c_str()), 0);
  ASSERT_EQ(symlink("/etc", (root + "/etc").c_str()), 0);
  ASSERT_EQ(mkfifo((root + "/fifo").c_str(), 0640), 0);
  // mkfifo applies the umask to its mode too, so the wanted mode is set again.
  chmod((root + "/fifo").c_str(), 0640);

  Result<std::vector<fsutil::types::Stat>> walked = WalkTree(root);
  ASSERT_TRUE(walked.has_value()) << walked.error().message;
  struct Want {
    std::string path;
    uint32_t mode;
    int64_t size;
    std::string link;
  };
  // The order goes by path component, not by the bytes of the whole path. '.' sorts before '/', so
  // a plain string sort would put sub.c ahead of sub/deeper, while here everything under sub comes
  // first. Z precedes the lowercase names because bytes are compared. Directories and links have
  // size 0, and set-id and sticky bits move from the octal part to Go's bits.
  const Want want[] = {
      {"Z", 0600, 0, ""},
      {"etc", kSymlink | 0777, 0, "/etc"},
      {"fifo", kPipe | 0640, 0, ""},
      {"sgid", kSetgid | 0755, 1, ""},
      {"sub", kDir | 0755, 0, ""},
      {"sub/deeper", kDir | 0755, 0, ""},
      {"sub/deeper/b", 0644, 2, ""},
      {"sub/link", kSymlink | 0777, 0, "../sub.c"},
      {"sub.c", 0644, 1, ""},
      {"suid", kSetuid | 0755, 1, ""},
      {"tmp", kDir | kSticky | 0777, 0, ""},
  };
  // The loop indexes walked by the positions of want, so a different count has to stop the test
  // here.
  ASSERT_EQ(walked->size(), std::size(want));
  for (size_t i = 0; i < std::size(want); i++) {
    const fsutil::types::Stat& got = (*walked)[i];
    SCOPED_TRACE(want[i].path);
    EXPECT_EQ(got.path(), want[i].path);
    EXPECT_EQ(got.mode(), want[i].mode) << std::oct << got.mode();
    EXPECT_EQ(got.size(), want[i].size);
    EXPECT_EQ(got.linkname(), want[i].link);
    EXPECT_EQ(got.uid(), getuid());
    EXPECT_GT(got.modtime(), 1'000'000'000'000'000'000);  // nanoseconds, not seconds
  }
}

TEST(WalkTree, AMissingDirectoryIsAnErrorNamingIt) {
  // The message must carry both the path and the system's reason.
  Result<std::vector<fsutil::types::Stat>> walked = WalkTree("/nonexistent/korvane-ctx");
  ASSERT_FALSE(walked.has_value());
  EXPECT_EQ(walked.error().message, "cannot open the directory /nonexistent/korvane-ctx: No such file or directory");
}

}  // namespace
}  // namespace korvane::buildkit

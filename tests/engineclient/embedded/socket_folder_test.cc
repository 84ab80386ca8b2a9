#include "engineclient/embedded/socket_folder.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/support.h"

namespace korvane::engineclient::embedded {
namespace {

namespace fs = std::filesystem;

// A socket file at path: listening (and returned open) or, with listening false, left as a killed
// process leaves it.
int SocketAt(const std::string& path, bool listening) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << path;
  if (listening) {
    EXPECT_EQ(listen(fd, 4), 0);
    return fd;
  }
  close(fd);
  return -1;
}

// Only folders provably left behind go: no lock held, nothing but a socket nobody answers on.
TEST(SocketFolders, OnlyDeadRunsFoldersAreRemoved) {
  testsupport::TempDir tmp;
  const std::string dead = tmp.Sub("korvane-engine-dead01");
  SocketAt(dead + "/engine.sock", false);
  const std::string empty = tmp.Sub("korvane-engine-empty1");
  auto mine = MakeSocketFolder(tmp.path());  // locked while `mine` lives
  ASSERT_TRUE(mine.has_value()) << mine.error().message;
  SocketAt(mine->path + "/engine.sock", false);
  const std::string answering = tmp.Sub("korvane-engine-answer");  // a run without the lock
  int live = SocketAt(answering + "/engine.sock", true);
  const std::string more = tmp.Sub("korvane-engine-more01");
  SocketAt(more + "/engine.sock", false);
  std::ofstream(more + "/notes") << "keep";
  const std::string other_name = tmp.Sub("korvane-engine-longer-name");
  SocketAt(other_name + "/engine.sock", false);
  const std::string target = tmp.Sub("elsewhere");
  SocketAt(target + "/engine.sock", false);
  fs::create_directory_symlink(target, tmp.Path("korvane-engine-link01"));

  RemoveDeadSocketFolders(tmp.path());

  EXPECT_FALSE(fs::exists(dead));
  EXPECT_FALSE(fs::exists(empty));
  for (const std::string& kept : {mine->path, answering, more, other_name, target}) {
    EXPECT_TRUE(fs::exists(kept + "/engine.sock")) << kept;
  }
  EXPECT_TRUE(fs::is_symlink(tmp.Path("korvane-engine-link01")));

  // The folder's owner gone, its dead socket is a leftover like any other.
  mine->lock.Reset();
  RemoveDeadSocketFolders(tmp.path());
  EXPECT_FALSE(fs::exists(mine->path));
  EXPECT_TRUE(fs::exists(answering + "/engine.sock"));
  close(live);
}

TEST(SocketFolders, MadeFoldersArePrivate) {
  testsupport::TempDir tmp;
  auto made = MakeSocketFolder(tmp.path());
  ASSERT_TRUE(made.has_value()) << made.error().message;
  struct stat st;
  ASSERT_EQ(lstat(made->path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(made->path.starts_with(tmp.path() + "/korvane-engine-"));
  EXPECT_TRUE(made->lock.valid());
  auto missing = MakeSocketFolder(tmp.Path("missing"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message.find(tmp.Path("missing")), std::string::npos) << missing.error().message;
}

}  // namespace
}  // namespace korvane::engineclient::embedded

// A whole file is read, bytes unchanged, past one read's worth; a missing file is kNotFound by path.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "base/base.h"

namespace korvane {
namespace {

TEST(ReadFile, ReadsEveryByteOrSaysWhichPathIsMissing) {
  char dir[] = "/tmp/korvane-read-file.XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/data";
  std::string content(200 * 1024, 'x');  // more than one read's buffer
  content[7] = '\0';
  content.back() = '\n';
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(WriteAll(fd, content));
  ::close(fd);

  auto read = ReadFile(path);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read, content);

  ::unlink(path.c_str());
  auto missing = ReadFile(path);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::kNotFound);
  EXPECT_NE(missing.error().message.find(path), std::string::npos) << missing.error().message;

  auto folder = ReadFile(dir);  // a folder opens but cannot be read
  ASSERT_FALSE(folder);
  EXPECT_NE(folder.error().message.find(dir), std::string::npos) << folder.error().message;
  ::rmdir(dir);
}

}  // namespace
}  // namespace korvane

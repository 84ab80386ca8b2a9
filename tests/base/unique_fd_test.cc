// The descriptor is closed exactly when its last owner lets go of it.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <gtest/gtest.h>

#include "base/unique_fd.h"

namespace korvane {
namespace {

// F_GETFD only reads the descriptor's flags, and it fails when the number is not open.
bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesOnceAndOnlyWhenItOwns) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    UniqueFd fd(raw);
    EXPECT_TRUE(fd.valid());
    UniqueFd moved(std::move(fd));
    EXPECT_FALSE(fd.valid());
    EXPECT_EQ(moved.get(), raw);
    UniqueFd assigned;
    assigned = std::move(moved);
    EXPECT_TRUE(IsOpen(raw));
  }
  EXPECT_FALSE(IsOpen(raw));

  raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    UniqueFd fd(raw);
    EXPECT_EQ(fd.release(), raw);
  }
  EXPECT_TRUE(IsOpen(raw));

  int other = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  {
    UniqueFd fd(raw);
    fd.Reset(other);
    EXPECT_FALSE(IsOpen(raw));
    EXPECT_TRUE(IsOpen(other));
  }
  EXPECT_FALSE(IsOpen(other));

  // Close says how the close went, once: a descriptor that is already gone is an error.
  raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  UniqueFd closing(raw);
  EXPECT_TRUE(closing.Close());
  EXPECT_FALSE(closing.valid());
  EXPECT_FALSE(IsOpen(raw));
  EXPECT_TRUE(closing.Close());  // holds nothing
  closing.Reset(raw);  // a number no longer open
  EXPECT_FALSE(closing.Close());
  EXPECT_EQ(errno, EBADF);
}

TEST(UniqueFd, APipeIsTwoOwnedEndsThatCloseOnTheirOwn) {
  int read_end = -1;
  {
    auto pipe = OpenPipe(O_CLOEXEC);
    ASSERT_TRUE(pipe);
    read_end = pipe->read.get();
    EXPECT_EQ(::write(pipe->write.get(), "x", 1), 1);
    pipe->write.Reset();
    char buf[2];
    EXPECT_EQ(::read(read_end, buf, sizeof buf), 1);
    EXPECT_EQ(::read(read_end, buf, sizeof buf), 0);  // the writer is gone
    EXPECT_EQ(::fcntl(read_end, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  }
  EXPECT_FALSE(IsOpen(read_end));
}

}  // namespace
}  // namespace korvane

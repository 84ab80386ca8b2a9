// The descriptor is closed exactly when its last owner lets go of it.
#include <fcntl.h>
#include <unistd.h>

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
    // Two moves have passed ownership on, and neither may close the descriptor.
    EXPECT_TRUE(IsOpen(raw));
  }
  EXPECT_FALSE(IsOpen(raw));

  raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    UniqueFd fd(raw);
    EXPECT_EQ(fd.release(), raw);
  }
  // After release the destructor has nothing to close, so raw stays open and is owned again below.
  EXPECT_TRUE(IsOpen(raw));

  int other = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  {
    UniqueFd fd(raw);
    // Reset closes the descriptor held so far before the scope ends, then owns the new one.
    fd.Reset(other);
    EXPECT_FALSE(IsOpen(raw));
    EXPECT_TRUE(IsOpen(other));
  }
  EXPECT_FALSE(IsOpen(other));
}

}  // namespace
}  // namespace korvane

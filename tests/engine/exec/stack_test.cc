// How many layers a run can stack: the kernel's limit and the length of the overlay's options.
#include <gtest/gtest.h>

#include "engine/exec/exec.h"

namespace korvane::exec {
namespace {

TEST(LayerStack, WithinTheKernelsLimitAndTheMountOptionPage) {
  struct Case {
    int mount;
    size_t layers;
    std::string want_error;  // "" when it fits
  } cases[] = {
      {-1, 1, ""},
      {-1, kMaxLowers, ""},
      {-1, kMaxLowers + 1, "the root filesystem stacks 500 layers; at most 499 can be stacked"},
      {0, kMaxLowers, ""},
      {9, kMaxLowers, ""},
      {120, kMaxLowers, "mount 120 stacks 499 layers, more than its overlay's mount options can name"},
      {120, 100, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.mount << " " << c.layers);
    auto got = CheckLayerStack(c.mount, c.layers);
    EXPECT_EQ(got ? "" : got.error().message, c.want_error);
  }
}

}  // namespace
}  // namespace korvane::exec

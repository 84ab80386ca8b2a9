// An error keeps its text and kind on the way up.
#include <string>

#include <gtest/gtest.h>

#include "base/base.h"

namespace korvane {
namespace {

// Each special text takes a different way of making an error: a kind with plain text, a kind with
// formatted text, and text alone, which the table below expects to come out as kUnknown.
Result<int> Parse(const std::string& text) {
  if (text.empty()) return Fail(ErrorKind::kInvalidArgument, "empty");
  if (text == "?") return Failf(ErrorKind::kNotFound, "no {}", text);
  if (text == "!") return Fail("broken");
  return static_cast<int>(text.size());
}

Result<std::string> Twice(const std::string& text) {
  auto n = Parse(text);
  if (!n) return Forward(n);
  return std::to_string(*n * 2);
}

Result<void> Checked(const std::string& text) {
  // The result is const here and not in Twice, so Forward is exercised on both.
  const auto twice = Twice(text);
  if (!twice) return Forward(twice);
  return {};
}

TEST(Error, ForwardKeepsTextAndKind) {
  struct Case {
    std::string text, message;
    ErrorKind kind;
  };
  const Case cases[] = {
      {"", "empty", ErrorKind::kInvalidArgument},
      {"?", "no ?", ErrorKind::kNotFound},
      {"!", "broken", ErrorKind::kUnknown},
  };
  for (const auto& c : cases) {
    // The error starts in a Result<int> and crosses Result<std::string> to reach Result<void>, two
    // Forward calls in all.
    auto got = Checked(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().message, c.message);
    EXPECT_EQ(got.error().kind, c.kind) << c.text;
  }
  EXPECT_TRUE(Checked("abc").has_value());
  // Three characters, doubled.
  EXPECT_EQ(Twice("abc"), "6");
}

}  // namespace
}  // namespace korvane

// An error keeps its text and kind on the way up.
#include <string>

#include <gtest/gtest.h>

#include "base/base.h"

namespace korvane {
namespace {

// Each special input makes its error another way: a kind with fixed text, a kind with formatted
// text, and text alone, which the tests expect to be kUnknown. Other text gives its length, so
// "abc" gives 3.
Result<int> Parse(const std::string& text) {
  if (text.empty()) return Fail(ErrorKind::kInvalidArgument, "empty");
  if (text == "?") return Failf(ErrorKind::kNotFound, "no {}", text);
  if (text == "!") return Fail("broken");
  return static_cast<int>(text.size());
}

// The error moves from a result of int to one of string here, so forwarding must not depend on the
// value type.
Result<std::string> Twice(const std::string& text) {
  auto n = Parse(text);
  if (!n) return Forward(n);
  return std::to_string(*n * 2);
}

Result<void> Checked(const std::string& text) {
  // Const, unlike the result in Twice, so Forward is used with both.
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
    auto got = Checked(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().message, c.message);
    EXPECT_EQ(got.error().kind, c.kind) << c.text;
  }
  EXPECT_TRUE(Checked("abc").has_value());
  EXPECT_EQ(Twice("abc"), "6");
}

// The wrapped message is written out in full by the caller, so texts nest by hand: "empty" becomes
// "reading a.txt: empty" here and "loading: reading a.txt: empty" in Loaded.
Result<int> Opened(const std::string& path, const std::string& text) {
  auto n = Parse(text);
  if (!n) return Wrapf(n.error(), "reading {}: {}", path, n.error().message);
  return *n;
}

Result<int> Loaded(const std::string& path, const std::string& text) {
  auto n = Opened(path, text);
  if (!n) return Wrapf(n.error(), "loading: {}", n.error().message);
  return *n;
}

TEST(Error, WrapKeepsKindAndCause) {
  struct Case {
    std::string text, message;
    ErrorKind kind;
  };
  const Case cases[] = {
      {"", "loading: reading a.txt: empty", ErrorKind::kInvalidArgument},
      {"?", "loading: reading a.txt: no ?", ErrorKind::kNotFound},
      {"!", "loading: reading a.txt: broken", ErrorKind::kUnknown},
  };
  for (const auto& c : cases) {
    auto got = Loaded("a.txt", c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    const Error& top = got.error();
    EXPECT_EQ(top.message, c.message);
    EXPECT_EQ(top.kind, c.kind) << c.text;
    // The chain leads back, one wrap at a time, to the error first made.
    ASSERT_NE(top.cause, nullptr) << c.text;
    // Cutting the nine characters of "loading: " off the expected text leaves what Opened
    // produced, such as "reading a.txt: no ?".
    EXPECT_EQ(top.cause->message, c.message.substr(std::string("loading: ").size()));
    EXPECT_EQ(top.cause->kind, c.kind);
    // ASSERT rather than EXPECT, because the next lines dereference this pointer.
    ASSERT_NE(top.cause->cause, nullptr);
    EXPECT_EQ(top.cause->cause->message, Parse(c.text).error().message);
    // Two wraps make exactly two links, so the error from Parse ends the chain.
    EXPECT_EQ(top.cause->cause->cause, nullptr);
  }
  // A wrap that sets another kind on purpose keeps the cause, with its own kind.
  Error first{"no such host", ErrorKind::kUnavailable};
  Error changed = Wrap(first, "registry: no such host");
  // Only the outer kind changes, after wrapping; the cause has to hold its own kind to still read
  // kUnavailable below.
  changed.kind = ErrorKind::kInvalidArgument;
  ASSERT_NE(changed.cause, nullptr);
  EXPECT_EQ(changed.cause->kind, ErrorKind::kUnavailable);
  EXPECT_EQ(Loaded("a.txt", "abc"), 3);
}

TEST(Error, KindNamesRoundTrip) {
  const ErrorKind named[] = {ErrorKind::kNotFound, ErrorKind::kInvalidArgument, ErrorKind::kUnavailable,
                             ErrorKind::kPermissionDenied, ErrorKind::kCancelled, ErrorKind::kInternal};
  // kUnknown is left out of the list because its name is empty, which the first check in the loop
  // rejects.
  for (ErrorKind kind : named) {
    EXPECT_FALSE(KindName(kind).empty());
    EXPECT_EQ(KindFromName(KindName(kind)), kind) << KindName(kind);
  }
  EXPECT_EQ(KindName(ErrorKind::kNotFound), "NOT_FOUND");
  EXPECT_EQ(KindName(ErrorKind::kCancelled), "CANCELLED");
  EXPECT_EQ(KindName(ErrorKind::kUnknown), "");
  // A name that is not recognised falls back to kUnknown instead of failing, and so does the empty
  // name, which makes kUnknown round-trip too.
  EXPECT_EQ(KindFromName("SOMETHING_NEW"), ErrorKind::kUnknown);
  EXPECT_EQ(KindFromName(""), ErrorKind::kUnknown);
}

}  // namespace
}  // namespace korvane

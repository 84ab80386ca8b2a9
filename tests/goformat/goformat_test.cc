/*
 * Compares QuoteString and QuoteRune byte for byte with the literals Go writes for the same input.
 * Each test walks a table of input and expected text. Strings are read as UTF-8 bytes and runes as
 * code point numbers, which is why bad input ends differently in the two tables.
 */
#include <string>

#include <gtest/gtest.h>

#include "goformat/goformat.h"

namespace korvane::goformat {
namespace {

TEST(Quote, StringsAsGoQuotesThem) {
  // Bytes that are not valid UTF-8 become one \x escape each, so the two bytes e2 82 give
  // \xe2\x82. The row with a NUL passes its length, 3, since the string would otherwise end at
  // once.
  const struct {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"maybe", R"("maybe")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"'", R"("'")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"\xff", R"("\xff")"},
      {"\xe2\x82", R"("\xe2\x82")"},               // truncated sequence: byte by byte
      {"\xc0\xaf", R"("\xc0\xaf")"},               // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},       // surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // past U+10FFFF
      {"h\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"h\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},         // a real U+FFFD is printable
      {"\xc2\xa0", R"("\u00a0")"},                  // no-break space is not printable
      {"\xc2\x85", R"("\u0085")"},                  // C1 control
      {"\xe2\x80\x8b", R"("\u200b")"},              // zero-width space (format)
      {"\xef\xbb\xbf", R"("\ufeff")"},              // byte-order mark
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},      // language tag
      {"\xf0\x90\x80\x80", "\"\xf0\x90\x80\x80\""},  // U+10000, printable
      {"\xee\x80\x80", R"("\ue000")"},              // private use
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteString(c.in), c.want) << c.want;
}

TEST(Quote, RunesAsGoQuotesThem) {
  // A number that is no valid character, such as 0xd800 or 0x110000, becomes U+FFFD, while 0xc3 is
  // U+00C3, written as the bytes c3 83.
  const struct {
    uint32_t in;
    std::string want;
  } cases[] = {
      {'x', "'x'"},       {'\'', R"('\'')"},  {'"', "'\"'"},       {'\\', R"('\\')"},
      {'\n', R"('\n')"},  {0, R"('\x00')"},   {0x7f, R"('\x7f')"}, {0xc3, "'\xc3\x83'"},
      {0xa0, R"('\u00a0')"}, {0xd800, "'\xef\xbf\xbd'"}, {0x110000, "'\xef\xbf\xbd'"},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteRune(c.in), c.want) << c.want;
}

}  // namespace
}  // namespace korvane::goformat

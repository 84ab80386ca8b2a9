// Both alphabets against the standard's vectors, and what each decoder accepts.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/base64.h"

namespace korvane {
namespace {

TEST(Base64, EncodesTheStandardVectors) {
  struct Case {
    std::string bytes, standard, url;
  };
  // The row \xfb\xff is the bits 111110 111111 1111(00), that is 62, 63 and 60, so it uses both
  // characters in which the alphabets differ. The row with a zero byte gives its length, since a
  // plain literal would end at that byte.
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff", "+/8=", "-_8"},
      {std::string("\0\x01", 2), "AAE=", "AAE"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.bytes), c.standard) << c.standard;
    EXPECT_EQ(Base64UrlEncode(c.bytes), c.url) << c.url;
    EXPECT_EQ(Base64Decode(c.standard), c.bytes) << c.standard;
    EXPECT_EQ(Base64UrlDecode(c.url), c.bytes) << c.url;
  }
}

TEST(Base64, EveryByteRoundTrips) {
  std::string all;
  for (int i = 0; i < 256; i++) all += static_cast<char>(i);
  // 37 leaves 1 when divided by 3, so the lengths 0, 37, 74, 111, 148, 185 and 222 go through each
  // remainder and thus each padding case.
  for (size_t len = 0; len <= all.size(); len += 37) {
    std::string bytes = all.substr(0, len);
    EXPECT_EQ(Base64Decode(Base64Encode(bytes)), bytes);
    EXPECT_EQ(Base64UrlDecode(Base64UrlEncode(bytes)), bytes);
  }
}

TEST(Base64, DecodersDifferInWhatTheyAccept) {
  struct Case {
    std::string text;
    std::optional<std::string> lenient, strict;
  };
  // An empty optional means the decoder refuses the text. In Zm9vY the first four characters give
  // foo and the fifth holds only 6 bits, too few for a byte: the lenient decoder drops it, the
  // strict one refuses the whole text.
  const Case cases[] = {
      {"Zm9v\r\nYmFy", "foobar", std::nullopt},  // line breaks
      {"Zg==", "f", std::nullopt},               // padding
      {"-_8", "\xfb\xff", "\xfb\xff"},           // URL-safe alphabet
      {"+/8", "\xfb\xff", std::nullopt},         // standard alphabet
      {"Zm9v*", std::nullopt, std::nullopt},     // neither
      {"Zm9vY", "foo", std::nullopt},            // a length no encoding has
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Decode(c.text), c.lenient) << c.text;
    EXPECT_EQ(Base64UrlDecode(c.text), c.strict) << c.text;
  }
}

}  // namespace
}  // namespace korvane

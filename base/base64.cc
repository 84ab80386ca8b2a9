/*
 * Turns bytes into base64 text and back for both alphabets through one Encode and one Decode. The
 * four public functions differ in the alphabet, padding and skipped characters they pass. The
 * decoding functions each build their reverse table once, on first use, and share it between
 * calls.
 */
#include "base/base64.h"

#include <array>
#include <cstdint>

namespace korvane {
namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string Encode(std::string_view in, const char* alphabet, bool pad) {
  std::string out;
  // Rounds up to whole groups of four: 4 bytes reserve 8 characters.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  // One byte left gives two characters: "M" (77) is 19 and 16, so "TQ", then "==" if padded.
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

// Decodes the characters that map to a value in `values`; skip are passed over.
std::optional<std::string> Decode(std::string_view in, const std::array<int, 256>& values, std::string_view skip) {
  std::string out;
  out.reserve(in.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  // Bits gather in acc until a byte is full; older bits fall off its top harmlessly, as fewer than
  // 8 are still pending. "TWE" brings 18 bits, yielding "Ma" with 2 dropped.
  for (char c : in) {
    if (skip.find(c) != std::string_view::npos) continue;
    int v = values[static_cast<uint8_t>(c)];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

std::array<int, 256> Values(const char* alphabet) {
  std::array<int, 256> values;
  // -1 marks characters outside the alphabet, which Decode rejects.
  values.fill(-1);
  for (int i = 0; i < 64; i++) values[static_cast<uint8_t>(alphabet[i])] = i;
  return values;
}

}  // namespace

std::string Base64Encode(std::string_view bytes) { return Encode(bytes, kStandard, true); }

std::string Base64UrlEncode(std::string_view bytes) { return Encode(bytes, kUrl, false); }

std::optional<std::string> Base64Decode(std::string_view text) {
  static const std::array<int, 256> values = [] {
    auto v = Values(kStandard);
    v['-'] = 62;
    v['_'] = 63;
    return v;
  }();
  return Decode(text, values, "=\r\n");
}

std::optional<std::string> Base64UrlDecode(std::string_view text) {
  static const std::array<int, 256> values = Values(kUrl);
  // A last group of one character holds 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  return Decode(text, values, "");
}

}  // namespace korvane

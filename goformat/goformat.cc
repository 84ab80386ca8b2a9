/*
 * Quotes strings and single code points the way Go does. QuoteString decodes its input one
 * sequence at a time and writes undecodable bytes as hex, while QuoteRune starts from a code
 * point; both leave the choice between keeping and escaping to AppendEscaped, which asks
 * IsPrintable. The printable table is constant, so there is no changing state.
 */
#include "goformat/goformat.h"

#include <algorithm>
#include <iterator>

namespace korvane::goformat {
namespace {

// Both ends are inclusive.
struct Range {
  uint32_t first, last;
};

// Must stay sorted by first and without overlaps, or the binary search in IsPrintable gives wrong
// answers.
constexpr Range kPrintable[] = {
#include "goformat/printable_table.inc"
};

constexpr uint32_t kMaxRune = 0x10FFFF;
constexpr uint32_t kReplacement = 0xFFFD;

// Expects a valid code point and checks nothing. 0xE9 takes the two-byte branch and becomes C3 A9.
void AppendUtf8(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// Writes exactly that many digits, highest first, padding with zeros: 0x7 with 2 digits is "07".
// Higher bits of a larger value are lost.
void AppendHex(std::string& out, uint32_t value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(value >> shift) & 0xF]);
}

bool ValidRune(uint32_t r) { return r <= kMaxRune && !(r >= 0xD800 && r <= 0xDFFF); }

void AppendEscaped(std::string& out, uint32_t r, char quote) {
  // Comes before the printable test, which would keep these characters bare. Only the quote in use
  // gets a backslash.
  if (r == static_cast<uint32_t>(quote) || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (IsPrintable(r)) {
    AppendUtf8(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    AppendHex(out, r, 2);
  } else {
    // Both callers pass valid code points already, so this matters only to a new one.
    if (!ValidRune(r)) r = kReplacement;
    if (r < 0x10000) {
      out += "\\u";
      AppendHex(out, r, 4);
    } else {
      out += "\\U";
      AppendHex(out, r, 8);
    }
  }
}

// Decodes one UTF-8 sequence at the start of s the way Go does: on any invalid, overlong,
// surrogate or truncated sequence it reports width 0 so the caller escapes one byte.
size_t DecodeRune(std::string_view s, uint32_t* rune) {
  // Reads s[0] at once, so s must not be empty.
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) {
    *rune = b0;
    return 1;
  }
  size_t width;
  uint32_t r, min;
  // C0 and C1 are left out because they could only start overlong forms, and bytes above F4
  // because they would exceed kMaxRune.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    width = 2, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    width = 3, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    width = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < width) return 0;
  for (size_t i = 1; i < width; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b & 0x3F);
  }
  // Catches what the lead byte cannot show: E0 80 80 decodes to 0, below 0x800, and F4 90 80 80 to
  // 0x110000, above kMaxRune.
  if (r < min || !ValidRune(r)) return 0;
  *rune = r;
  return width;
}

}  // namespace

bool IsPrintable(uint32_t rune) {
  // Finds the first range starting after rune; only the one before it can contain rune. With
  // ranges 10-20 and 30-40, 25 steps back to 10-20 and fails there.
  auto it = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), rune,
                             [](uint32_t r, const Range& range) { return r < range.first; });
  if (it == std::begin(kPrintable)) return false;
  return rune <= std::prev(it)->last;
}

std::string QuoteString(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    uint32_t r = 0;
    size_t width = DecodeRune(text, &r);
    // Only one byte is consumed, so decoding resumes at the next: a cut-off E2 82 becomes
    // \xe2\x82.
    if (width == 0) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(text[0]), 2);
      text.remove_prefix(1);
      continue;
    }
    AppendEscaped(out, r, '"');
    text.remove_prefix(width);
  }
  out.push_back('"');
  return out;
}

std::string QuoteRune(uint32_t rune) {
  std::string out = "'";
  // Surrogates and values above kMaxRune are quoted as U+FFFD.
  AppendEscaped(out, ValidRune(rune) ? rune : kReplacement, '\'');
  out.push_back('\'');
  return out;
}

}  // namespace korvane::goformat

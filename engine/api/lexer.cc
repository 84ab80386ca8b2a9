/*
 * Turns GraphQL source text into tokens, one per call to Next, which skips insignificant text and
 * then picks a reader by the first character. Names and numbers keep their source spelling, while
 * strings are decoded into UTF-8 with their escapes resolved. The readers share one position that
 * moves forward through the source, and line starts must be recorded whenever a newline is
 * consumed, or later locations would be wrong. The first malformed token comes back as a located
 * syntax error in place of a token.
 */
#include "engine/api/lexer.h"

#include <algorithm>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace korvane::graphql {
namespace {

// Plain ASCII ranges, independent of the locale and well defined for bytes above 0x7F, which the
// <cctype> functions are not when char is signed.
bool IsNameStart(char c) { return c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsNameContinue(char c) { return IsNameStart(c) || IsDigit(c); }

// Expects a code point up to 0x10FFFF that is not a surrogate; the callers check this. The ranges
// pick the shortest form: U+20AC is below 0x10000, so it becomes the three bytes E2 82 AC.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Gives -1 for a character that is not a hex digit, so callers must test the sign before adding
// the result to an unsigned value.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Needed for escapes alone: surrogates written as raw bytes are already refused by Utf8Length.
bool IsSurrogateLead(uint32_t cp) { return cp >= 0xD800 && cp <= 0xDBFF; }
bool IsSurrogateTrail(uint32_t cp) { return cp >= 0xDC00 && cp <= 0xDFFF; }

// The length of the well-formed UTF-8 sequence at pos (a scalar value, shortest form), else 0.
size_t Utf8Length(std::string_view src, size_t pos) {
  // Reads 0 past the end of the source. Zero is no continuation byte and lies below every lower
  // bound used here, so a sequence cut off by the end counts as malformed without separate length
  // checks.
  auto byte = [&](size_t i) { return pos + i < src.size() ? static_cast<unsigned char>(src[pos + i]) : 0; };
  unsigned char c = byte(0);
  auto tail = [&](size_t i) { return (byte(i) & 0xC0) == 0x80; };
  if (c < 0x80) return 1;
  // Starts at C2 because C0 and C1 could encode nothing but values below 0x80, which have a
  // one-byte form.
  if (c >= 0xC2 && c <= 0xDF) return tail(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    // The second byte alone settles both cases: E0 80 80 would be an overlong zero, and ED A0 80
    // would be U+D800.
    unsigned char lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;  // no overlong, no surrogate
    return byte(1) >= lo && byte(1) <= hi && tail(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    // F4 90 80 80 would be U+110000, one past the last code point.
    unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;  // no overlong, none past U+10FFFF
    return byte(1) >= lo && byte(1) <= hi && tail(2) && tail(3) ? 4 : 0;
  }
  // Reached for a stray continuation byte, for C0 and C1, and for F5 and above.
  return 0;
}

// How a source character is quoted in an error: printable ASCII as itself, others as U+XXXX.
std::string PrintChar(std::string_view src, size_t pos) {
  if (pos >= src.size()) return "<EOF>";
  unsigned char c = static_cast<unsigned char>(src[pos]);
  if (c >= 0x20 && c < 0x7F) return fmt::format("\"{}\"", static_cast<char>(c));
  if (c < 0x80) return fmt::format("U+{:04X}", c);
  // Decode one UTF-8 sequence for the message.
  uint32_t cp = 0;
  // The lead byte tells how many bytes follow, and the mask below drops its length bits. For C3
  // A9, `extra` is 1, C3 & 1F is 3, and 3 << 6 | 29 gives U+00E9.
  int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
  cp = c & (0x3F >> extra);
  for (int i = 1; i <= extra && pos + i < src.size(); i++) {
    cp = (cp << 6) | (static_cast<unsigned char>(src[pos + i]) & 0x3F);
  }
  return fmt::format("U+{:04X}", cp);
}

// The indentation-removal algorithm of block strings.
std::string BlockStringValue(std::string_view raw) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  // CR, LF and CRLF each end one line. The extra step over the LF of a CRLF keeps the pair from
  // producing an empty line in between.
  for (size_t i = 0; i < raw.size(); i++) {
    if (raw[i] == '\n' || raw[i] == '\r') {
      lines.push_back(raw.substr(start, i - start));
      if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') i++;
      start = i + 1;
    }
  }
  // The text after the last newline is added even when empty, so `lines` has at least one entry.
  lines.push_back(raw.substr(start));

  auto indent_of = [](std::string_view line) {
    size_t n = 0;
    while (n < line.size() && (line[n] == ' ' || line[n] == '\t')) n++;
    return n;
  };
  // The first line is left out because it follows the opening quotes directly, so its indentation
  // says nothing about the block. Lines of only spaces and tabs don't count either. For the lines
  // "", "    a", "      b", "  " the common indent is 4 and the result is "a\n  b".
  std::optional<size_t> common;
  for (size_t i = 1; i < lines.size(); i++) {
    size_t indent = indent_of(lines[i]);
    if (indent == lines[i].size()) continue;  // blank line
    if (!common || indent < *common) common = indent;
  }
  if (common) {
    for (size_t i = 1; i < lines.size(); i++) {
      // A blank line may be shorter than the common indent, and removing more than a view holds is
      // undefined.
      lines[i].remove_prefix(std::min(*common, lines[i].size()));
    }
  }
  auto blank = [&](std::string_view line) { return indent_of(line) == line.size(); };
  // Trims blank lines at both ends but keeps those in the middle. If every line is blank, `first`
  // meets `last` and the result is empty.
  size_t first = 0, last = lines.size();
  while (first < last && blank(lines[first])) first++;
  while (last > first && blank(lines[last - 1])) last--;
  std::string out;
  for (size_t i = first; i < last; i++) {
    // Lines are joined with LF whatever newline the source used.
    if (i > first) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace

// Punctuation comes with its quotes included, so callers can paste the result into a message as it
// is. The switch has no default, which lets compilers warn when a new kind is not listed.
const char* KindName(Token::Kind kind) {
  switch (kind) {
    case Token::Kind::kEnd: return "<EOF>";
    case Token::Kind::kBang: return "\"!\"";
    case Token::Kind::kDollar: return "\"$\"";
    case Token::Kind::kAmp: return "\"&\"";
    case Token::Kind::kParenL: return "\"(\"";
    case Token::Kind::kParenR: return "\")\"";
    case Token::Kind::kSpread: return "\"...\"";
    case Token::Kind::kColon: return "\":\"";
    case Token::Kind::kEquals: return "\"=\"";
    case Token::Kind::kAt: return "\"@\"";
    case Token::Kind::kBracketL: return "\"[\"";
    case Token::Kind::kBracketR: return "\"]\"";
    case Token::Kind::kBraceL: return "\"{\"";
    case Token::Kind::kPipe: return "\"|\"";
    case Token::Kind::kBraceR: return "\"}\"";
    case Token::Kind::kName: return "Name";
    case Token::Kind::kInt: return "Int";
    case Token::Kind::kFloat: return "Float";
    case Token::Kind::kString: return "String";
    case Token::Kind::kBlockString: return "BlockString";
  }
  return "?";
}

std::string Token::Describe() const {
  switch (kind) {
    case Kind::kName:
    case Kind::kInt:
    case Kind::kFloat:
      return fmt::format("{} \"{}\"", KindName(kind), value);
    case Kind::kString:
    case Kind::kBlockString:
      // Written as a JSON string so that quotes and newlines in the value appear escaped on one
      // line. The replace handler keeps dump from throwing on text that is not valid UTF-8.
      return fmt::format("{} {}", KindName(kind),
                         nlohmann::json(value).dump(-1, ' ', false,
                                                    nlohmann::json::error_handler_t::replace));
    default:
      return KindName(kind);
  }
}

// Remembers the last position and column, so a later request scans just the bytes in between.
// Counting from the line start each time would make a long one-line query quadratic.
int Lexer::ColumnAt(size_t pos) const {
  // A position behind the remembered one cannot be reached by counting forward, so the count
  // restarts at the beginning of the current line.
  if (pos < column_pos_) {
    column_pos_ = line_start_;
    column_ = 1;
  }
  for (; column_pos_ < pos && column_pos_ < src_.size(); column_pos_++) {
    // Continuation bytes are not counted, so columns are characters: in `éx` the x is in column 2
    // although it is the third byte.
    if ((static_cast<unsigned char>(src_[column_pos_]) & 0xC0) != 0x80) column_++;
  }
  return column_;
}

// The path is null because no field is being executed while the text is read.
std::unexpected<GraphQLError> Lexer::ErrorAt(size_t pos, std::string what) const {
  return std::unexpected(GraphQLError{"Syntax Error: " + what, {LocAt(pos)}, nullptr});
}

void Lexer::SkipIgnored() {
  while (!AtEnd()) {
    char c = Peek();
    if (c == ' ' || c == '\t' || c == ',') {
      Advance();
    } else if (c == '\n') {
      Advance();
      NewLine(pos_);
    } else if (c == '\r') {
      Advance();
      // Consumes the LF of a CRLF before recording the new line, so the pair advances the line
      // number once.
      if (Peek() == '\n') Advance();
      NewLine(pos_);
    } else if (c == '#') {
      while (!AtEnd() && Peek() != '\n' && Peek() != '\r') Advance();
    } else if (src_.substr(pos_, 3) == "\xEF\xBB\xBF") {
      Advance(3);
    } else {
      return;
    }
  }
}

std::expected<Token, GraphQLError> Lexer::Next() {
  SkipIgnored();
  size_t start = pos_;
  Token token;
  // Taken before anything is consumed, because a location refers to the token's first character.
  token.loc = LocAt(start);
  // At the end the token goes back with just its location set, and further calls give the same.
  if (AtEnd()) return token;

  auto punct = [&](Token::Kind kind, size_t len) {
    Advance(len);
    token.kind = kind;
    return token;
  };
  char c = Peek();
  switch (c) {
    case '!': return punct(Token::Kind::kBang, 1);
    case '$': return punct(Token::Kind::kDollar, 1);
    case '&': return punct(Token::Kind::kAmp, 1);
    case '(': return punct(Token::Kind::kParenL, 1);
    case ')': return punct(Token::Kind::kParenR, 1);
    case ':': return punct(Token::Kind::kColon, 1);
    case '=': return punct(Token::Kind::kEquals, 1);
    case '@': return punct(Token::Kind::kAt, 1);
    case '[': return punct(Token::Kind::kBracketL, 1);
    case ']': return punct(Token::Kind::kBracketR, 1);
    case '{': return punct(Token::Kind::kBraceL, 1);
    case '|': return punct(Token::Kind::kPipe, 1);
    case '}': return punct(Token::Kind::kBraceR, 1);
    case '.':
      if (Peek(1) == '.' && Peek(2) == '.') return punct(Token::Kind::kSpread, 3);
      return ErrorAt(start, "Unexpected \".\", did you mean \"...\"?");
    case '"':
      // Three quotes must be tested first; read as an ordinary string, they would give an empty
      // string followed by a stray quote.
      if (Peek(1) == '"' && Peek(2) == '"') return ReadBlockString(start);
      return ReadString(start);
    default:
      break;
  }
  // Words such as `query`, `true` and `null` are plain names here; telling them apart is left to
  // the consumer of the tokens.
  if (IsNameStart(c)) {
    while (!AtEnd() && IsNameContinue(Peek())) Advance();
    token.kind = Token::Kind::kName;
    token.value = std::string(src_.substr(start, pos_ - start));
    return token;
  }
  if (c == '-' || IsDigit(c)) return ReadNumber(start);
  return ErrorAt(start, fmt::format("Unexpected character: {}.", PrintChar(src_, start)));
}

// Checks the shape and keeps the text, so no value can overflow at this stage. A fraction or an
// exponent makes it a Float: `-12` is an Int, while `1.5` and `1e3` are Floats.
std::expected<Token, GraphQLError> Lexer::ReadNumber(size_t start) {
  Token token;
  token.loc = LocAt(start);
  token.kind = Token::Kind::kInt;
  if (Peek() == '-') Advance();
  // Demands at least one digit, which refuses a lone `-`, `1.` and `1e`.
  auto digits = [&]() -> std::expected<void, GraphQLError> {
    if (!IsDigit(Peek())) {
      return ErrorAt(pos_, fmt::format("Invalid number, expected digit but got: {}.",
                                       PrintChar(src_, pos_)));
    }
    while (IsDigit(Peek())) Advance();
    return {};
  };
  // A leading zero must stand alone before the fraction or exponent: `0` and `0.5` pass, `01` is
  // an error.
  if (Peek() == '0') {
    Advance();
    if (IsDigit(Peek())) {
      return ErrorAt(pos_, fmt::format("Invalid number, unexpected digit after 0: {}.",
                                       PrintChar(src_, pos_)));
    }
  } else if (auto ok = digits(); !ok) {
    return std::unexpected(ok.error());
  }
  if (Peek() == '.') {
    token.kind = Token::Kind::kFloat;
    Advance();
    if (auto ok = digits(); !ok) return std::unexpected(ok.error());
  }
  if (Peek() == 'e' || Peek() == 'E') {
    token.kind = Token::Kind::kFloat;
    Advance();
    if (Peek() == '+' || Peek() == '-') Advance();
    if (auto ok = digits(); !ok) return std::unexpected(ok.error());
  }
  // Without this check `123abc` would split into the number 123 and the name abc, and `1.2.3`
  // would fail later with a less fitting message.
  if (Peek() == '.' || IsNameStart(Peek())) {
    return ErrorAt(pos_, fmt::format("Invalid number, expected digit but got: {}.",
                                     PrintChar(src_, pos_)));
  }
  token.value = std::string(src_.substr(start, pos_ - start));
  return token;
}

// Copies one whole sequence or nothing, so the output never ends in half a character. Both string
// readers call it for bytes from 0x80 up.
std::expected<void, GraphQLError> Lexer::TakeUtf8(std::string& out) {
  size_t n = Utf8Length(src_, pos_);
  if (n == 0) {
    return ErrorAt(pos_, fmt::format("Invalid UTF-8 within String: byte 0x{:02X}.",
                                     static_cast<unsigned char>(Peek())));
  }
  out.append(src_.substr(pos_, n));
  Advance(n);
  return {};
}

// Decodes while reading: raw text is copied, and an escape is replaced by the character it names.
// Each error returns at once, so the partly built `out` is never handed on.
std::expected<Token, GraphQLError> Lexer::ReadString(size_t start) {
  Token token;
  token.loc = LocAt(start);
  token.kind = Token::Kind::kString;
  Advance();  // opening quote
  std::string out;
  // Reads \uXXXX or \u{...} starting at the backslash; returns the code point.
  auto read_unicode = [&](size_t esc) -> std::expected<uint32_t, GraphQLError> {
    size_t p = esc + 2;
    uint32_t cp = 0;
    auto bad = [&](size_t end) {
      // Quote the escape up to the offending character, which is shown only when printable.
      std::string shown;
      for (size_t i = esc; i < std::min(end, src_.size()); i++) {
        unsigned char c = static_cast<unsigned char>(src_[i]);
        if (c < 0x20 || c >= 0x7F) break;
        shown += src_[i];
      }
      return ErrorAt(esc, fmt::format("Invalid Unicode escape sequence: \"{}\".", shown));
    };
    if (p < src_.size() && src_[p] == '{') {
      size_t q = p + 1;
      int n = 0;
      while (q < src_.size() && src_[q] != '}' && n <= 8) {
        int h = HexDigit(src_[q]);
        if (h < 0) return bad(q + 1);
        cp = cp * 16 + h;
        q++;
        n++;
      }
      if (q >= src_.size() || src_[q] != '}' || n == 0 || cp > 0x10FFFF) return bad(q + 1);
      // The position moves just on success; after a bad escape it still stands at the backslash.
      pos_ = q + 1;
      return cp;
    }
    for (int i = 0; i < 4; i++) {
      int h = p + i < src_.size() ? HexDigit(src_[p + i]) : -1;
      if (h < 0) return bad(p + i + 1);
      cp = cp * 16 + h;
    }
    pos_ = p + 4;
    return cp;
  };

  while (true) {
    // An ordinary string may not cross a line, so a forgotten quote is reported at the end of its
    // own line instead of swallowing the rest of the document.
    if (AtEnd() || Peek() == '\n' || Peek() == '\r') return ErrorAt(pos_, "Unterminated string.");
    unsigned char c = static_cast<unsigned char>(Peek());
    if (c == '"') {
      Advance();
      token.value = std::move(out);
      return token;
    }
    // Of the control characters below 0x20, only a tab may stand unescaped.
    if (c < 0x20 && c != '\t') {
      return ErrorAt(pos_, fmt::format("Invalid character within String: {}.",
                                       PrintChar(src_, pos_)));
    }
    if (c >= 0x80) {
      if (auto ok = TakeUtf8(out); !ok) return std::unexpected(ok.error());
      continue;
    }
    if (c != '\\') {
      out += static_cast<char>(c);
      Advance();
      continue;
    }
    size_t esc = pos_;
    char e = Peek(1);
    const char* simple = nullptr;
    switch (e) {
      case '"': simple = "\""; break;
      case '\\': simple = "\\"; break;
      case '/': simple = "/"; break;
      case 'b': simple = "\b"; break;
      case 'f': simple = "\f"; break;
      case 'n': simple = "\n"; break;
      case 'r': simple = "\r"; break;
      case 't': simple = "\t"; break;
      default: break;
    }
    if (simple != nullptr) {
      out += simple;
      Advance(2);
      continue;
    }
    if (e != 'u') {
      // Made unsigned so that a byte above 0x7F does not compare as negative. Unprintable
      // characters are described by code point instead of being copied into the message.
      unsigned char shown = static_cast<unsigned char>(e);
      std::string what = shown >= 0x20 && shown < 0x7F ? fmt::format("\"\\{}\"", e)
                                                       : "\"\\\" followed by " + PrintChar(src_, pos_ + 1);
      return ErrorAt(esc, fmt::format("Invalid character escape sequence: {}.", what));
    }
    auto cp = read_unicode(esc);
    if (!cp) return std::unexpected(cp.error());
    if (IsSurrogateLead(*cp)) {
      // A lead surrogate must be followed by an escaped trail surrogate.
      if (Peek() == '\\' && Peek(1) == 'u') {
        size_t esc2 = pos_;
        auto trail = read_unicode(esc2);
        // When the second escape is malformed or no trail surrogate, its own error is dropped and
        // the lead surrogate is reported as the culprit.
        if (trail && IsSurrogateTrail(*trail)) {
          AppendUtf8(out, 0x10000 + ((*cp - 0xD800) << 10) + (*trail - 0xDC00));
          continue;
        }
      }
      return ErrorAt(esc, fmt::format("Invalid Unicode escape sequence: \"{}\".",
                                      src_.substr(esc, 6)));
    }
    // A trail surrogate with no lead before it is no character and has no valid UTF-8 form. The
    // position is already past the escape, so the message quotes exactly its text.
    if (IsSurrogateTrail(*cp)) {
      return ErrorAt(esc, fmt::format("Invalid Unicode escape sequence: \"{}\".",
                                      src_.substr(esc, pos_ - esc)));
    }
    AppendUtf8(out, *cp);
  }
}

// Collects the raw text up to the closing quotes and strips the indentation at the end, since the
// common indent is known only once all lines have been read. Backslashes are ordinary text except
// before three quotes, so `\n` stays two characters.
std::expected<Token, GraphQLError> Lexer::ReadBlockString(size_t start) {
  Token token;
  token.loc = LocAt(start);
  token.kind = Token::Kind::kBlockString;
  Advance(3);
  std::string raw;
  while (true) {
    if (AtEnd()) return ErrorAt(pos_, "Unterminated string.");
    char c = Peek();
    if (c == '"' && Peek(1) == '"' && Peek(2) == '"') {
      Advance(3);
      token.value = BlockStringValue(raw);
      return token;
    }
    // The one escape of block strings, and the way to write three quotes inside one; the backslash
    // is dropped.
    if (c == '\\' && src_.substr(pos_, 4) == "\\\"\"\"") {
      raw += "\"\"\"";
      Advance(4);
      continue;
    }
    unsigned char u = static_cast<unsigned char>(c);
    // Newlines are kept as written, since BlockStringValue does the splitting. NewLine must still
    // be called for each, or the tokens after a multi-line string would get wrong lines and
    // columns.
    if (c == '\n' || c == '\r') {
      raw += c;
      Advance();
      if (c == '\r' && Peek() == '\n') {
        raw += '\n';
        Advance();
      }
      NewLine(pos_);
      continue;
    }
    if (u < 0x20 && c != '\t') {
      return ErrorAt(pos_, fmt::format("Invalid character within String: {}.",
                                       PrintChar(src_, pos_)));
    }
    if (u >= 0x80) {
      if (auto ok = TakeUtf8(raw); !ok) return std::unexpected(ok.error());
      continue;
    }
    raw += c;
    Advance();
  }
}

}  // namespace korvane::graphql

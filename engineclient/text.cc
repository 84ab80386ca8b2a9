#include "engineclient/text.h"

#include <cctype>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "goformat/goformat.h"

namespace korvane::engineclient {

namespace {

// Decodes one UTF-8 sequence at text[i]; answers the code point and its length, or nothing
// for an invalid, overlong or surrogate sequence.
std::optional<std::pair<char32_t, size_t>> DecodeUtf8(std::string_view text, size_t i) {
  // The lead byte gives the length, its payload bits and the smallest code point that needs that
  // length; each further byte adds six bits. E2 82 AC goes 0x2, 0x82, 0x20AC.
  unsigned char c = static_cast<unsigned char>(text[i]);
  if (c < 0x80) return std::pair<char32_t, size_t>{c, 1};
  size_t len;
  char32_t cp;
  char32_t min;
  if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; min = 0x80; }
  else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; min = 0x800; }
  else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; min = 0x10000; }
  else return std::nullopt;
  if (i + len > text.size()) return std::nullopt;
  for (size_t k = 1; k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(text[i + k]);
    if ((cc & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // min catches overlong forms: C0 80 decodes to 0, below the 0x80 a two-byte sequence must reach.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return std::pair<char32_t, size_t>{cp, len};
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Needs a character IsHex accepts; anything else would fall through to the upper-case arithmetic.
int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Which part of the URL is being unescaped. Only kHost and kZone add checks in Unescape; the other
// modes behave alike.
enum class Mode { kPath, kHost, kZone, kUserPassword, kFragment };

// Go's shouldEscape, for the modes unescaping needs (host names).
bool ShouldEscapeInHost(char c) {
  if (IsAlnum(c)) return false;
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
    case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
    case '-': case '_': case '.': case '~':
      return false;
    default:
      return true;
  }
}

Result<std::string> Unescape(std::string_view s, Mode mode) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // An escape needs two hex digits after the '%', so "%4" at the end of the text fails here
      // before s[i + 2] is read.
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return Failf("invalid URL escape {}", goformat::QuoteString(s.substr(i, 3)));
      }
      // A first digit below 8 means an ASCII byte, which a host may not escape, except for '%'
      // itself: "%41" is refused, "%C3" is decoded.
      if (mode == Mode::kHost && Unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return Failf("invalid URL escape {}", goformat::QuoteString(s.substr(i, 3)));
      }
      out.push_back(static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2])));
      i += 2;
      continue;
    }
    // Bytes from 0x80 up pass unescaped, so a host may hold raw UTF-8.
    if ((mode == Mode::kHost || mode == Mode::kZone) && static_cast<unsigned char>(c) < 0x80 &&
        ShouldEscapeInHost(c)) {
      return Failf("invalid character {} in host name", goformat::QuoteString(s.substr(i, 1)));
    }
    out.push_back(c);
  }
  return out;
}

// Takes the port with its colon: "", ":" and ":80" pass. The number's range is not checked.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The result keeps the brackets and the port: "[fe80::1%25en0]:80" is unescaped as "[fe80::1",
// "%25en0" and "]:80", giving "[fe80::1%en0]:80".
Result<std::string> ParseHost(std::string_view host) {
  if (host.starts_with('[')) {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Fail("missing ']' in host");
    std::string_view port = host.substr(close + 1);
    if (!ValidOptionalPort(port)) return Failf("invalid port {} after host", goformat::QuoteString(port));
    // The zone is handled apart because it may hold escaped ASCII, which kHost refuses.
    size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      auto h1 = Unescape(host.substr(0, zone), Mode::kHost);
      if (!h1) return h1;
      auto h2 = Unescape(host.substr(zone, close - zone), Mode::kZone);
      if (!h2) return h2;
      auto h3 = Unescape(host.substr(close), Mode::kHost);
      if (!h3) return h3;
      return *h1 + *h2 + *h3;
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view port = host.substr(colon);
    if (!ValidOptionalPort(port)) return Failf("invalid port {} after host", goformat::QuoteString(port));
  }
  return Unescape(host, Mode::kHost);
}

// Runs on the text before unescaping, which is why '%' is accepted.
bool ValidUserinfo(std::string_view s) {
  for (char c : s) {
    if (IsAlnum(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
      case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

Result<Url> ParseWithoutFragment(std::string_view raw) {
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      return Fail("net/url: invalid control character in URL");
    }
  }
  Url url;
  std::string_view rest = raw;
  // The scheme: a letter, then letters, digits, '+', '-' or '.', up to the first ':'.
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // No scheme can start this way, so "1a:b" stays whole in rest and then fails the colon check
      // below.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail("missing protocol scheme");
      for (char s : raw.substr(0, i)) url.scheme.push_back(static_cast<char>(std::tolower(s)));
      rest = raw.substr(i + 1);
    }
    break;
  }
  // Both branches drop the query, for which Url has no member: "/a?b?c" leaves "/a".
  if (rest.ends_with('?') && rest.find('?') == rest.size() - 1) {
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with('/')) {
    if (!url.scheme.empty()) return url;  // opaque: "scheme:rest" has no path
    size_t slash = rest.find('/');
    if (rest.substr(0, slash).find(':') != std::string_view::npos) {
      return Fail("first path segment in URL cannot contain colon");
    }
  }
  // Without a scheme, three slashes start a plain path; with one, they mean an empty authority
  // followed by a path.
  if ((!url.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    // The last '@' ends the user info, so "a@b@h" has host "h" and user info "a@b".
    size_t at = authority.rfind('@');
    auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
    if (!host) return Forward(host);
    if (at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      if (!ValidUserinfo(userinfo)) return Fail("net/url: invalid userinfo");
      size_t colon = userinfo.find(':');
      // User and password are unescaped only to report bad escapes; neither is stored in url.
      auto user = Unescape(userinfo.substr(0, colon), Mode::kUserPassword);
      if (!user) return Forward(user);
      if (colon != std::string_view::npos) {
        auto password = Unescape(userinfo.substr(colon + 1), Mode::kUserPassword);
        if (!password) return Forward(password);
      }
    }
    url.host = *host;
  }
  auto path = Unescape(rest, Mode::kPath);
  if (!path) return Forward(path);
  url.path = *path;
  return url;
}

}  // namespace

// The loop has no step of its own, so each branch must advance i past what it consumed.
std::string QuoteGraphQL(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\b': out += "\\b"; ++i; continue;
      case '\f': out += "\\f"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{:04x}", c);
      ++i;
      continue;
    }
    // A bad byte moves i by one only, so the cut-off sequence E2 82 yields two replacement
    // escapes.
    auto decoded = DecodeUtf8(text, i);
    if (!decoded) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    out.append(text.substr(i, decoded->second));
    i += decoded->second;
  }
  out.push_back('"');
  return out;
}


Result<Url> ParseUrl(std::string_view raw) {
  size_t hash = raw.find('#');
  std::string_view without = raw.substr(0, hash);
  auto url = ParseWithoutFragment(without);
  if (!url) return Wrapf(url.error(), "parse {}: {}", goformat::QuoteString(without), url.error().message);
  if (hash != std::string_view::npos) {
    auto fragment = Unescape(raw.substr(hash + 1), Mode::kFragment);
    if (!fragment) return Wrapf(fragment.error(), "parse {}: {}", goformat::QuoteString(raw), fragment.error().message);
  }
  return url;
}

}  // namespace korvane::engineclient

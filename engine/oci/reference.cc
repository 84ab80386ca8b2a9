/*
 * Turns the text of an image reference into registry, repository, tag and digest, and back into
 * text. ParseReference works from the right: it cuts off the digest, then the tag, then looks for
 * a registry host at the front, and what is left is the repository. The pieces go through the
 * character checks above it, which work on views of the input and share no state. Defaults for
 * registry, namespace and tag are filled in during the parse, so a short name comes out in its
 * full form.
 */
#include <cctype>
#include <string_view>

#include "engine/oci/oci.h"

namespace korvane::oci {

namespace {

bool IsLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool IsAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }
bool IsWord(char c) { return IsAlnum(c) || c == '_'; }
bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// alnum+ (separator alnum+)*, separator one of "." "_" "__" "-"+.
bool ValidPathComponent(std::string_view s) {
  size_t i = 0;
  auto alnum_run = [&] {
    size_t start = i;
    while (i < s.size() && IsLowerAlnum(s[i])) i++;
    return i > start;
  };
  // A run is needed here and again after each separator, so "-a", "a-" and "a.-b" fail. "a__b" and
  // "a---b" pass, but "a___b" fails: at most two underscores are taken, and the third cannot start
  // a run.
  if (!alnum_run()) return false;
  while (i < s.size()) {
    if (s[i] == '.') {
      i++;
    } else if (s[i] == '_') {
      i++;
      if (i < s.size() && s[i] == '_') i++;
    } else if (s[i] == '-') {
      while (i < s.size() && s[i] == '-') i++;
    } else {
      return false;
    }
    if (!alnum_run()) return false;
  }
  return true;
}

// Host labels (letters, digits, inner hyphens) joined by dots, or a bracketed IPv6 address,
// optionally followed by ":port".
bool ValidDomain(std::string_view s) {
  std::string_view host = s;
  size_t colon = std::string_view::npos;
  if (!s.empty() && s[0] == '[') {
    size_t close = s.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    for (char c : s.substr(1, close - 1)) {
      if (!IsHex(c) && c != ':') return false;
    }
    host = {};
    // Only a port may follow the closing bracket; "[::1]x" is refused.
    if (close + 1 < s.size()) {
      if (s[close + 1] != ':') return false;
      colon = close + 1;
    }
  } else {
    colon = s.find(':');
    host = s.substr(0, colon);
    if (host.empty()) return false;
    size_t start = 0;
    // The bound includes host.size() so that a trailing dot is seen: for "a." the second round
    // starts at 2, finds an empty label and refuses the host.
    while (start <= host.size()) {
      size_t dot = host.find('.', start);
      std::string_view label = host.substr(start, dot == std::string_view::npos ? dot : dot - start);
      if (label.empty() || label.front() == '-' || label.back() == '-') return false;
      for (char c : label) {
        if (!IsAlnum(c) && c != '-') return false;
      }
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
  }
  if (colon != std::string_view::npos) {
    std::string_view port = s.substr(colon + 1);
    if (port.empty() || port.size() > 5) return false;
    for (char c : port) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
  }
  return true;
}

bool ValidTag(std::string_view s) {
  if (s.empty() || s.size() > 128 || !IsWord(s[0])) return false;
  for (char c : s) {
    if (!IsWord(c) && c != '.' && c != '-') return false;
  }
  return true;
}

// algorithm ":" hex, with sha256 held to its exact form.
bool ValidDigest(std::string_view s) {
  size_t colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view algorithm = s.substr(0, colon), hex = s.substr(colon + 1);
  if (!std::isalpha(static_cast<unsigned char>(algorithm[0]))) return false;
  for (char c : algorithm) {
    if (!IsAlnum(c) && c != '+' && c != '.' && c != '_' && c != '-') return false;
  }
  if (hex.size() < 32) return false;
  for (char c : hex) {
    if (!IsHex(c)) return false;
  }
  // Other algorithms need only 32 or more hex digits of either case.
  if (algorithm == "sha256") {
    if (hex.size() != 64) return false;
    for (char c : hex) {
      if (c >= 'A' && c <= 'F') return false;
    }
  }
  return true;
}

}  // namespace

// The tag goes before the digest, the order in which ParseReference takes them off again.
std::string Reference::String() const {
  std::string text = registry + "/" + repository;
  if (!tag.empty()) text += ":" + tag;
  if (!digest.empty()) text += "@" + digest;
  return text;
}

Result<Reference> ParseReference(const std::string& text) {
  auto invalid = [&](std::string_view why) {
    return Failf(ErrorKind::kInvalidArgument, "invalid reference \"{}\": {}", text, why);
  };
  if (text.empty()) return invalid("empty reference");

  Reference ref;
  std::string_view rest = text;
  // The digest has to go first: its own colon would otherwise be taken for the one before a tag.
  if (size_t at = rest.find('@'); at != std::string_view::npos) {
    std::string_view digest = rest.substr(at + 1);
    if (!ValidDigest(digest)) return invalid("invalid digest");
    ref.digest = std::string(digest);
    rest = rest.substr(0, at);
  }
  size_t last_slash = rest.rfind('/');
  size_t last_colon = rest.rfind(':');
  // A colon before the last slash belongs to a port, so "localhost:5000/app" has no tag. Without a
  // slash it starts a tag: "localhost:5000" is repository "localhost" with tag "5000".
  if (last_colon != std::string_view::npos &&
      (last_slash == std::string_view::npos || last_colon > last_slash)) {
    std::string_view tag = rest.substr(last_colon + 1);
    if (!ValidTag(tag)) return invalid("invalid tag");
    ref.tag = std::string(tag);
    rest = rest.substr(0, last_colon);
  }
  if (rest.empty()) return invalid("missing repository name");

  std::string_view path = rest;
  size_t first_slash = rest.find('/');
  if (first_slash != std::string_view::npos) {
    std::string_view first = rest.substr(0, first_slash);
    // The first component is a host only if it has a dot or a colon, or is "localhost". "team/app"
    // therefore stays whole as a repository on docker.io.
    if (first.find('.') != std::string_view::npos || first.find(':') != std::string_view::npos ||
        first == "localhost") {
      if (!ValidDomain(first)) return invalid("invalid registry host");
      ref.registry = std::string(first);
      path = rest.substr(first_slash + 1);
    }
  }
  if (ref.registry.empty()) ref.registry = "docker.io";
  if (ref.registry == "index.docker.io" || ref.registry == "registry-1.docker.io") ref.registry = "docker.io";

  // ValidPathComponent would refuse capitals too; this check comes first to give a clearer reason.
  for (char c : path) {
    if (c >= 'A' && c <= 'Z') return invalid("repository name must be lowercase");
  }
  size_t start = 0;
  // A leading, doubled or trailing slash yields an empty component, which fails the check.
  for (;;) {
    size_t slash = path.find('/', start);
    std::string_view component = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (!ValidPathComponent(component)) return invalid("invalid repository name");
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  ref.repository = std::string(path);
  // Together with the tag default below, "ubuntu" becomes docker.io/library/ubuntu:latest.
  if (ref.registry == "docker.io" && ref.repository.find('/') == std::string::npos) {
    ref.repository = "library/" + ref.repository;
  }
  if (ref.registry.size() + 1 + ref.repository.size() > 255) return invalid("repository name too long");
  // A reference with only a digest keeps its tag empty, as the digest already names the content.
  if (ref.tag.empty() && ref.digest.empty()) ref.tag = "latest";
  return ref;
}

}  // namespace korvane::oci

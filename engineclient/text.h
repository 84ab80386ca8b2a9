// Text helpers of the client: string literals for queries and URL parsing for DAGGER_HOST.
#pragma once

#include <string>
#include <string_view>

#include "base/base.h"

namespace korvane::engineclient {

// A GraphQL string literal: "\"", "\\", "\n" and the like escaped, other control characters as
// \u00XX, valid UTF-8 kept, each invalid byte replaced by \ufffd.
std::string QuoteGraphQL(std::string_view text);

// The parts of a URL that connecting needs, parsed with the rules of Go's net/url.
struct Url {
  std::string scheme;  // lower case; empty when there is none
  std::string host;
  std::string path;    // unescaped
};

// Errors read like Go's: parse "unix://%zz": invalid URL escape "%zz".
Result<Url> ParseUrl(std::string_view raw);

}  // namespace korvane::engineclient

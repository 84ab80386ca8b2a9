// Base64 in its two alphabets: standard (padded, for HTTP Basic credentials) and URL-safe (unpadded,
// for texts that travel in URLs and JSON, such as engine IDs).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvane {

// Standard alphabet ("+/"), padded with "=", no line breaks.
std::string Base64Encode(std::string_view bytes);
// Lenient: either alphabet, padding and line breaks skipped. Nothing on a character outside them.
std::optional<std::string> Base64Decode(std::string_view text);

// URL-safe alphabet ("-_"), no padding.
std::string Base64UrlEncode(std::string_view bytes);
// Strict: only the URL-safe alphabet, no padding, no length that no encoding has.
std::optional<std::string> Base64UrlDecode(std::string_view text);

}  // namespace korvane

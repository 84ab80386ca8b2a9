// Go-style quoting of texts and characters, as the program's messages show them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvane::goformat {

// Double-quoted with Go's %q rules: printable UTF-8 kept, \" \\ \a \b \f \n \r \t \v,
// \xHH for other control bytes and for bytes that are not valid UTF-8, \uHHHH or \UHHHHHHHH
// for other characters that are not printable.
std::string QuoteString(std::string_view text);

// A code point in single quotes by the same rules, with \' for a quote.
std::string QuoteRune(uint32_t rune);

// True for the code points Go's strconv.IsPrint accepts.
bool IsPrintable(uint32_t rune);

}  // namespace korvane::goformat

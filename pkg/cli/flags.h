// The root command's flag set: its one boolean help flag, parsed as a Go flag library does.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::cli {

// The outcome of parsing arguments left to right; parsing stops at the first bad argument.
struct FlagParse {
  std::optional<std::string> error;  // the first flag error's text
  bool help = false;                  // the help flag's value, last occurrence winning
  bool help_changed = false;          // the help flag was given at all
  std::vector<std::string> args;      // positional arguments met before any error
};

FlagParse ParseFlags(const std::vector<std::string>& args);

// Go's strconv.ParseBool; on a bad value returns false and sets *error to its text.
bool ParseBool(std::string_view value, bool* result, std::string* error);

// The flag section line for the help flag of a command called name.
std::string HelpFlagUsage(std::string_view name);

}  // namespace korvane::cli

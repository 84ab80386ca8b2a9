/*
 * Walks the arguments once, left to right, sorting each into a positional word, a long flag or a
 * shorthand group, and stops at the first bad one. Both flag forms end in SetHelp, so "--help" and
 * "-h" share one boolean check and one error text. The outcome collects in a single FlagParse,
 * which keeps what was parsed before an error.
 */
#include "pkg/cli/flags.h"

#include <fmt/format.h>

#include "goformat/goformat.h"

namespace korvane::cli {
namespace {

constexpr std::string_view kHelpName = "help";
constexpr char kHelpShorthand = 'h';
constexpr std::string_view kHelpFlagName = "-h, --help";

// Sets the help flag from a textual value; returns false with *error set on a bad value.
bool SetHelp(FlagParse& p, std::string_view value, std::string* error) {
  bool b = false;
  std::string why;
  // A bad value leaves p as earlier flags set it, since both fields are written only after the
  // parse succeeds.
  if (!ParseBool(value, &b, &why)) {
    *error = fmt::format("invalid argument {} for {} flag: {}", goformat::QuoteString(value),
                         goformat::QuoteString(kHelpFlagName), why);
    return false;
  }
  p.help = b;
  p.help_changed = true;
  return true;
}

// "--name" or "--name=value".
bool ParseLong(FlagParse& p, std::string_view arg, std::string* error) {
  std::string_view name = arg.substr(2);
  // Rejects forms such as "---x" and "--=x"; a bare "--" is handled by ParseFlags before this is
  // reached.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    *error = fmt::format("bad flag syntax: {}", arg);
    return false;
  }
  std::optional<std::string_view> value;
  if (size_t eq = name.find('='); eq != std::string_view::npos) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
  }
  if (name != kHelpName) {
    *error = fmt::format("unknown flag: --{}", name);
    return false;
  }
  // A missing "=" means true, whereas "--help=" passes an empty value, which ParseBool rejects.
  return SetHelp(p, value.value_or("true"), error);
}

// A group of shorthands such as "-h", "-hh" or "-h=false".
bool ParseShort(FlagParse& p, std::string_view arg, std::string* error) {
  std::string_view shorthands = arg.substr(1);
  while (!shorthands.empty()) {
    // Go test binaries' own flags (-test.v) pass through unparsed.
    if (shorthands.starts_with("test.")) return true;
    const char c = shorthands[0];
    if (c != kHelpShorthand) {
      *error = fmt::format("unknown shorthand flag: {} in -{}",
                           goformat::QuoteRune(static_cast<unsigned char>(c)), shorthands);
      return false;
    }
    std::string_view value = "true";
    // Needs at least one character after "=": "-h=false" sets false and ends the group, but "-h="
    // first sets true and then fails on "=" as an unknown shorthand.
    if (shorthands.size() > 2 && shorthands[1] == '=') {
      value = shorthands.substr(2);
      shorthands = {};
    } else {
      shorthands.remove_prefix(1);
    }
    if (!SetHelp(p, value, error)) return false;
  }
  return true;
}

}  // namespace

bool ParseBool(std::string_view value, bool* result, std::string* error) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (value == t) {
      *result = true;
      return true;
    }
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (value == f) {
      *result = false;
      return true;
    }
  }
  *error = fmt::format("strconv.ParseBool: parsing {}: invalid syntax", goformat::QuoteString(value));
  return false;
}

FlagParse ParseFlags(const std::vector<std::string>& args) {
  FlagParse p;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view s = args[i];
    // A lone "-" and an empty string are positional; the size test also keeps s[1] below in range.
    if (s.size() < 2 || s[0] != '-') {
      p.args.emplace_back(s);
      continue;
    }
    // The terminator is dropped and the rest taken verbatim, so {"--", "-h"} yields the positional
    // "-h" and leaves help untouched.
    if (s == "--") {
      p.args.insert(p.args.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    std::string error;
    bool ok = s[1] == '-' ? ParseLong(p, s, &error) : ParseShort(p, s, &error);
    if (!ok) {
      p.error = std::move(error);
      break;
    }
  }
  return p;
}

std::string HelpFlagUsage(std::string_view name) {
  return fmt::format("  -{}, --{}   help for {}", kHelpShorthand, kHelpName, name);
}

}  // namespace korvane::cli

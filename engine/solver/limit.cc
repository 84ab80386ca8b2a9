// The state directory's size limit as the user writes it, and sizes as people read them.
#include <sys/statvfs.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "engine/solver/gc.h"

namespace korvane::solver {

namespace {

// Turns the limit a user sets for the state directory into a number of bytes, and byte counts into
// short text. An empty setting takes a default share of the file system, and other text is read as
// a number and a unit, with percentages measured against the same file system. Units read from the
// user are powers of 1024, while sizes shown to people are powers of 1000, so a limit does not
// read back as it was typed.
constexpr char kSetting[] = "KORVANE_STATE_MAX";
constexpr double kDefaultPercent = 10;

// The size of the file system that holds path, or of its nearest existing parent.
Result<uint64_t> FileSystemSize(const std::string& path) {
  std::filesystem::path p = std::filesystem::absolute(path);
  for (;;) {
    struct statvfs vfs;
    // f_blocks counts units of f_frsize, not f_bsize. The cast makes the product 64 bits wide.
    if (::statvfs(p.c_str(), &vfs) == 0) return static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
    // Only a missing path sends the search to its parent; other errors end it. The path was made
    // absolute, so the climb ends at the root, which has no relative part.
    if (errno != ENOENT || !p.has_relative_path()) {
      return Failf("cannot measure the file system of {}: {}", path, std::strerror(errno));
    }
    p = p.parent_path();
  }
}

Result<uint64_t> Percent(double percent, const std::string& state_dir) {
  auto total = FileSystemSize(state_dir);
  if (!total) return Forward(total);
  return static_cast<uint64_t>(static_cast<double>(*total) * percent / 100);
}

}  // namespace

Result<uint64_t> ParseStateLimit(std::string_view text, const std::string& state_dir, std::string_view setting) {
  auto bad = [&](std::string_view why) { return Failf("{} \"{}\": {}", setting, text, why); };
  constexpr std::string_view kForm =
      "not a size (give bytes, a number with K, M, G or T, or a percentage such as 10%)";
  size_t i = 0;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) i++;
  // whole marks where the digits before the point end. Zero refuses ".5", and a later difference
  // from i means a fraction was written.
  size_t whole = i;
  if (i < text.size() && text[i] == '.') {
    i++;
    size_t fraction = i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) i++;
    if (i == fraction) return bad(kForm);
  }
  if (whole == 0) return bad(kForm);
  // strtod sees only the characters scanned above, so it cannot take an exponent: "1e5" leaves
  // "E5" as the unit, which is refused.
  double number = std::strtod(std::string(text.substr(0, i)).c_str(), nullptr);
  std::string unit(text.substr(i));
  for (char& c : unit) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  if (unit == "%") {
    if (number <= 0 || number > 100) return bad("a percentage must be more than 0 and at most 100");
    auto limit = Percent(number, state_dir);
    if (!limit) return bad(limit.error().message);
    return limit;
  }
  int power = -1;
  if (unit.empty() || unit == "B") power = 0;
  // The letter's position gives the power of 1024, and K, KB and KiB mean the same. "1.5g" has
  // power 3 and gives 1610612736 bytes.
  for (int p = 1; p <= 4 && power < 0; p++) {
    std::string letter(1, "KMGT"[p - 1]);
    if (unit == letter || unit == letter + "B" || unit == letter + "IB") power = p;
  }
  if (power < 0) return bad(kForm);
  if (power == 0 && whole != i) return bad("a number of bytes must be whole");
  double bytes = number * std::pow(1024.0, power);
  // The bound lies just under 2^64, about 1.845e19, so the cast below stays in range. An infinite
  // value fails the comparison too.
  if (!(bytes < 1.8e19)) return bad("too large");
  return static_cast<uint64_t>(bytes);
}

Result<uint64_t> StateLimitFrom(std::string_view setting, const std::string& state_dir) {
  if (setting.empty()) return Percent(kDefaultPercent, state_dir);
  return ParseStateLimit(setting, state_dir, kSetting);
}

std::string HumanSize(uint64_t bytes) {
  static const char* kUnits[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB"};
  double value = static_cast<double>(bytes);
  int unit = 0;
  while (value >= 999.95 && unit < 6) {
    value /= 1000;
    unit++;
  }
  if (unit == 0) return fmt::format("{} B", bytes);
  // From 9.95 up the decimal is dropped, since it would round to "10.0": 1536 shows as "1.5 kB"
  // and 12345 as "12 kB".
  return value < 9.95 ? fmt::format("{:.1f} {}", value, kUnits[unit]) : fmt::format("{:.0f} {}", value, kUnits[unit]);
}

std::string PruneReport::Summary() const {
  std::string volumes;
  if (freed_volumes > 0) volumes = fmt::format(" ({} cache volume{})", freed_volumes, freed_volumes == 1 ? "" : "s");
  return fmt::format("freed {} {}{}, {}", freed_entries, freed_entries == 1 ? "entry" : "entries", volumes,
                     HumanSize(freed_bytes));
}

}  // namespace korvane::solver

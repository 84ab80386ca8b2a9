/*
 * Turns a user string such as "app:staff" into numeric ids, a home directory and extra groups,
 * working only on the text passed in. ForEachEntry splits a database into entries and hands each
 * to a callback in ResolveUser, whose return value decides whether the walk goes on. The user is
 * settled first, then the group override, then the extra groups, because that last step needs both
 * the user's name and the final gid.
 */
#include "engine/exec/user.h"

#include <charconv>
#include <optional>

namespace korvane::exec {
namespace {

// Empty fields are kept so that positions hold: "a::b" gives "a", "" and "b". The results are
// views into line and live only as long as its text.
std::vector<std::string_view> Fields(std::string_view line, char sep) {
  std::vector<std::string_view> out;
  size_t i = 0;
  for (;;) {
    size_t j = line.find(sep, i);
    out.push_back(line.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) return out;
    i = j + 1;
  }
}

// The whole string has to be a decimal number that fits 32 bits: "12x", "-1" and "4294967296" all
// give nullopt.
std::optional<uint32_t> Number(std::string_view s) {
  uint32_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Calls fn with the fields of each well-formed line of a colon-separated database until it returns true.
template <class Fn>
void ForEachEntry(std::string_view text, size_t min_fields, Fn fn) {
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find('\n', i);
    if (j == std::string_view::npos) j = text.size();
    std::string_view line = text.substr(i, j - i);
    i = j + 1;
    if (line.empty() || line.front() == '#') continue;
    auto f = Fields(line, ':');
    if (f.size() >= min_fields && fn(f)) return;
  }
}

}  // namespace

Result<ProcessUser> ResolveUser(std::string_view user, std::string_view passwd, std::string_view group) {
  std::string_view user_part = user;
  std::string_view group_part;
  bool has_group = false;
  if (size_t colon = user.find(':'); colon != std::string_view::npos) {
    user_part = user.substr(0, colon);
    group_part = user.substr(colon + 1);
    has_group = true;
  }
  if (user_part.empty()) user_part = "0";

  ProcessUser out;
  std::string name;
  std::optional<uint32_t> uid = Number(user_part);
  bool found = false;
  ForEachEntry(passwd, 7, [&](const std::vector<std::string_view>& f) {
    std::optional<uint32_t> entry_uid = Number(f[2]);
    std::optional<uint32_t> entry_gid = Number(f[3]);
    if (!entry_uid || !entry_gid) return false;
    // A numeric user is matched by uid alone, anything else by name, and the first match wins. The
    // name is recorded either way, since group membership is listed by name.
    if (uid ? *entry_uid != *uid : f[0] != user_part) return false;
    name = f[0];
    out.uid = *entry_uid;
    out.gid = *entry_gid;
    out.home = f[5].empty() ? "/" : std::string(f[5]);
    found = true;
    return true;
  });
  if (!found) {
    if (!uid) return Failf("unable to find user {}: no matching entries in passwd file", user_part);
    // A uid without an entry keeps gid 0, home "/" and an empty name, so it gets no extra groups.
    out.uid = *uid;
  }

  // "app:" has an empty group part and keeps the gid from passwd.
  if (has_group && !group_part.empty()) {
    std::optional<uint32_t> gid = Number(group_part);
    bool group_found = false;
    if (!gid) {
      ForEachEntry(group, 3, [&](const std::vector<std::string_view>& f) {
        std::optional<uint32_t> entry_gid = Number(f[2]);
        if (!entry_gid || f[0] != group_part) return false;
        gid = entry_gid;
        group_found = true;
        return true;
      });
      if (!group_found) return Failf("unable to find group {}: no matching entries in group file", group_part);
    }
    out.gid = *gid;
  }

  if (!name.empty()) {
    ForEachEntry(group, 4, [&](const std::vector<std::string_view>& f) {
      std::optional<uint32_t> entry_gid = Number(f[2]);
      if (!entry_gid || *entry_gid == out.gid) return false;
      for (std::string_view member : Fields(f[3], ',')) {
        if (member == name) {
          out.additional_gids.push_back(*entry_gid);
          break;
        }
      }
      // Returning false here keeps the walk going, as a user can be listed in several groups.
      return false;
    });
  }
  return out;
}

}  // namespace korvane::exec

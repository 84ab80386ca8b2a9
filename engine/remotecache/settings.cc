// Which repositories the shared cache reads and writes, from the engine's environment.
#include "engine/remotecache/remotecache.h"

namespace korvane::remotecache {

// Whether a tag was given is judged from the raw text, not from the parsed reference. Whatever tag
// the parse left is then cleared, so a caller such as LookupVolume can set its own.
Result<oci::Reference> ParseRepository(const std::string& text) {
  auto ref = oci::ParseReference(text);
  if (!ref) return Forward(ref);
  size_t slash = text.rfind('/');
  size_t colon = text.rfind(':');
  // A colon before the last slash belongs to a registry port. In "localhost:5000/cache" the colon
  // is at 9 and the slash at 14, so there is no tag; "localhost:5000/cache:v1" has its last colon
  // after the slash and is refused.
  bool tagged = colon != std::string::npos && (slash == std::string::npos || colon > slash);
  if (tagged || !ref->digest.empty()) {
    return Failf(ErrorKind::kInvalidArgument, "\"{}\" names an image, not a repository: leave out the tag or digest", text);
  }
  ref->tag.clear();
  return *ref;
}

std::string RepositoryName(const oci::Reference& repository) { return repository.registry + "/" + repository.repository; }

Result<Settings> ParseSettings(const std::string& from, const std::string& to) {
  Settings settings;
  size_t start = 0;
  // Reaching size() is allowed: substr there yields an empty item, which is skipped, so "a,,b,"
  // gives two repositories and an empty list gives none.
  while (start <= from.size()) {
    size_t comma = from.find(',', start);
    if (comma == std::string::npos) comma = from.size();
    std::string item = from.substr(start, comma - start);
    while (!item.empty() && item.front() == ' ') item.erase(0, 1);
    while (!item.empty() && item.back() == ' ') item.pop_back();
    if (!item.empty()) {
      auto repo = ParseRepository(item);
      if (!repo) return Wrapf(ErrorKind::kInvalidArgument, repo.error(), "KORVANE_CACHE_FROM: {}", repo.error().message);
      settings.from.push_back(*repo);
    }
    start = comma + 1;
  }
  // An empty value leaves settings.to unset, and StoreVolume then stores nothing.
  if (!to.empty()) {
    auto repo = ParseRepository(to);
    if (!repo) return Wrapf(ErrorKind::kInvalidArgument, repo.error(), "KORVANE_CACHE_TO: {}", repo.error().message);
    settings.to = *repo;
  }
  return settings;
}

Result<Settings> SettingsFrom(const EnvLookup& lookup) {
  return ParseSettings(lookup("KORVANE_CACHE_FROM").value_or(""), lookup("KORVANE_CACHE_TO").value_or(""));
}

}  // namespace korvane::remotecache

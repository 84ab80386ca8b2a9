// Removing old entries of a cache repository (steps and cache volumes), by the creation time their
// configs give.
#include <ctime>
#include <map>
#include <optional>

#include "digest/digest.h"
#include "engine/remotecache/remotecache.h"

namespace korvane::remotecache {

Result<std::chrono::seconds> ParseDuration(const std::string& text) {
  auto invalid = [&] {
    return Failf(ErrorKind::kInvalidArgument, "\"{}\" is not a duration: use whole numbers with d, h, m or s, such as 7d or 1h30m", text);
  };
  if (text.empty()) return invalid();
  int64_t total = 0;
  size_t i = 0;
  while (i < text.size()) {
    size_t start = i;
    int64_t n = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      // Checked before each digit is added, so n ends at 10,000,000,009 at most and n times 86400
      // still fits in int64_t.
      if (n > 1'000'000'000) return invalid();
      n = n * 10 + (text[i] - '0');
      i++;
    }
    // Refuses a unit with no digits before it ("h") and a number with no unit after it ("30").
    if (i == start || i == text.size()) return invalid();
    int64_t unit = 0;
    switch (text[i]) {
      case 'd': unit = 86400; break;
      case 'h': unit = 3600; break;
      case 'm': unit = 60; break;
      case 's': unit = 1; break;
      default: return invalid();
    }
    // Parts add up in any order, and a unit may repeat: "1h30m" is 3600 + 1800 = 5400 seconds.
    total += n * unit;
    i++;
  }
  return std::chrono::seconds(total);
}

Result<PruneReport> Prune(oci::RegistryClient& client, const oci::Reference& repository,
                          std::chrono::seconds older_than, std::chrono::system_clock::time_point now) {
  auto tags = client.ListTags(repository);
  if (!tags) return Forward(tags);
  const int64_t cutoff =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() - older_than.count();
  PruneReport report;
  // The registry deletes a manifest with every tag on it: each tag's manifest is read first, and
  // a manifest goes only when each of its tags is an expired entry of this cache.
  struct Tagged {
    std::string tag;
    bool expired = false;  // an entry of this cache created before the cutoff
  };
  std::map<std::string, std::vector<Tagged>> by_digest;
  std::map<std::string, int64_t> entry_bytes;  // of expired entries, by manifest digest
  for (const std::string& tag : *tags) {
    if (IsImageConfigTag(tag)) continue;  // a copy of a base image's configuration: kept, a few KB
    oci::Reference ref = repository;
    ref.tag = tag;
    std::optional<oci::Image> image;
    const bool volume = IsVolumeTag(tag);  // a cache volume's entry; else a step's, tagged by its key
    if (digest::IsSha256Hex(tag) || volume) {
      auto resolved = client.Resolve(ref);
      if (!resolved && resolved.error().kind == ErrorKind::kNotFound) continue;  // removed meanwhile
      if (!resolved && resolved.error().kind == ErrorKind::kUnavailable) return Forward(resolved);
      if (resolved) image = std::move(*resolved);  // else unreadable: a tag of another writer
    }
    std::optional<int64_t> created;
    // An entry is one manifest (an index that leads to one is not an entry), with a config of ours.
    if (image && image->reference.digest == image->manifest_digest &&
        image->config_descriptor.media_type == (volume ? kVolumeConfigType : kConfigType) &&
        image->config.contains("created") && image->config["created"].is_string()) {
      created = ParseRfc3339Utc(image->config["created"].get<std::string>());
    }
    if (!created) {  // not provably an entry of this cache
      report.foreign++;
      auto digest = image ? Result<std::string>(image->reference.digest) : client.ManifestDigest(ref);
      if (!digest && digest.error().kind == ErrorKind::kNotFound) continue;
      if (!digest) {
        return Failf("tag {} of {}: {}; not knowing whether it names an entry's manifest, nothing was removed", tag,
                     RepositoryName(repository), digest.error().message);
      }
      by_digest[*digest].push_back({tag});
      continue;
    }
    if (*created >= cutoff) {
      report.kept++;
      by_digest[image->manifest_digest].push_back({tag});
      continue;
    }
    by_digest[image->manifest_digest].push_back({tag, true});
    int64_t bytes = image->config_descriptor.size;
    for (const auto& layer : image->layers) bytes += layer.size;
    entry_bytes[image->manifest_digest] = bytes;
  }
  for (const auto& [digest, tagged] : by_digest) {
    if (!entry_bytes.contains(digest)) continue;  // no expired entry on it
    std::vector<std::string> others;
    for (const Tagged& t : tagged) {
      if (!t.expired) others.push_back(t.tag);
    }
    if (!others.empty()) {
      for (const Tagged& t : tagged) {
        if (!t.expired) continue;
        report.kept++;
        report.shared.push_back({.tag = t.tag, .other_tags = others});
      }
      continue;
    }
    oci::Reference ref = repository;
    ref.digest = digest;
    if (auto removed = client.DeleteManifest(ref); !removed) return Forward(removed);
    report.removed += tagged.size();
    report.removed_bytes += entry_bytes[digest];
  }
  return report;
}

}  // namespace korvane::remotecache

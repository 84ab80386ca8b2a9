// Removing old entries of a cache repository, by the creation time their configs give.
#include <ctime>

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
      if (n > 1'000'000'000) return invalid();
      n = n * 10 + (text[i] - '0');
      i++;
    }
    if (i == start || i == text.size()) return invalid();
    int64_t unit = 0;
    switch (text[i]) {
      case 'd': unit = 86400; break;
      case 'h': unit = 3600; break;
      case 'm': unit = 60; break;
      case 's': unit = 1; break;
      default: return invalid();
    }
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
  for (const std::string& tag : *tags) {
    if (!digest::IsSha256Hex(tag)) {
      report.foreign++;
      continue;
    }
    oci::Reference ref = repository;
    ref.tag = tag;
    auto image = client.Resolve(ref);
    if (!image) {
      if (image.error().kind == ErrorKind::kNotFound) continue;  // removed meanwhile
      if (image.error().kind == ErrorKind::kUnavailable) return Forward(image);
      report.foreign++;  // unreadable: not provably an entry of this cache
      continue;
    }
    auto created = image->config_descriptor.media_type == kConfigType && image->config.contains("created") &&
                           image->config["created"].is_string()
                       ? ParseRfc3339Utc(image->config["created"].get<std::string>())
                       : std::nullopt;
    if (!created) {
      report.foreign++;
      continue;
    }
    if (*created >= cutoff) {
      report.kept++;
      continue;
    }
    ref.tag.clear();
    ref.digest = image->manifest_digest;
    if (auto removed = client.DeleteManifest(ref); !removed) return Forward(removed);
    report.removed++;
    report.removed_bytes += image->config_descriptor.size;
    for (const auto& layer : image->layers) report.removed_bytes += layer.size;
  }
  return report;
}

}  // namespace korvane::remotecache

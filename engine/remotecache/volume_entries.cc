// Cache volumes in the cache repositories: one entry per volume key, its chunks as layers, the
// manifest pushed after them all; read back chunk by chunk, keeping what verifies.
#include <chrono>
#include <thread>

#include "base/parallel.h"
#include "digest/digest.h"
#include "engine/remotecache/remotecache.h"
#include "engine/snapshot/snapshot.h"

namespace korvane::remotecache {

namespace {

// StoreVolume writes this number and LookupVolume accepts no other, so raising it turns entries
// already stored into misses with a warning.
constexpr int kVolumeFormat = 1;
constexpr unsigned kFetchThreads = 4;

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Picks the largest unit that n reaches, with one decimal: 1536 gives "1.5 KiB", while 1023 stays
// "1023 B".
std::string Bytes(uint64_t n) {
  if (n >= (uint64_t{1} << 30)) return fmt::format("{:.1f} GiB", double(n) / double(uint64_t{1} << 30));
  if (n >= (uint64_t{1} << 20)) return fmt::format("{:.1f} MiB", double(n) / double(1 << 20));
  if (n >= 1024) return fmt::format("{:.1f} KiB", double(n) / 1024.0);
  return fmt::format("{} B", n);
}

// The chunks an entry's config lists, each the manifest's layer at its place.
Result<std::vector<VolumeChunk>> ReadChunks(const oci::Image& image) {
  auto list = image.config.find("chunks");
  if (list == image.config.end() || !list->is_array()) return Fail("its config has no list of chunks");
  // Chunks and layers are paired by position below, so unequal counts are refused before
  // image.layers is indexed.
  if (list->size() != image.layers.size()) {
    return Failf("its config lists {} chunks for {} layers", list->size(), image.layers.size());
  }
  std::vector<VolumeChunk> chunks;
  for (size_t i = 0; i < list->size(); i++) {
    const nlohmann::json& c = (*list)[i];
    auto str = [&](const char* name) {
      auto it = c.is_object() ? c.find(name) : c.end();
      return it != c.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    auto num = [&](const char* name) -> int64_t {
      auto it = c.is_object() ? c.find(name) : c.end();
      // A missing or wrongly typed number becomes -1, which the check below refuses for size and
      // bytes; a missing string likewise becomes empty and fails as a digest.
      return it != c.end() && it->is_number_integer() ? it->get<int64_t>() : -1;
    };
    VolumeChunk chunk{.blob = {.media_type = oci::kOciLayer, .digest = str("digest"), .size = num("size")},
                      .diff_id = str("diff_id"), .members = str("members"), .bytes = num("bytes"),
                      .entries = num("entries")};
    // LookupVolume relies on this check: it casts blob.size to unsigned, where a negative size
    // would turn into a huge one.
    if (!digest::IsSha256Digest(chunk.blob.digest) || !digest::IsSha256Digest(chunk.diff_id) || chunk.blob.size < 0 ||
        chunk.bytes < 0) {
      return Failf("its chunk {} has no valid digest, diff_id and sizes", i);
    }
    const oci::Descriptor& layer = image.layers[i];
    // The config and the manifest state digest and size separately. They must agree, or the config
    // could lead to fetching a blob that the manifest does not list.
    if (layer.digest != chunk.blob.digest || layer.size != chunk.blob.size || layer.media_type != oci::kOciLayer) {
      return Failf("its chunk {} is not the manifest's layer {}", i, i);
    }
    chunks.push_back(std::move(chunk));
  }
  return chunks;
}

}  // namespace

// Tries the repositories in their configured order and moves on when one has no usable entry. The
// result is an entry with its chunks checked, an entry with only not_imported filled in because it
// is too big, or nullopt when no repository had either.
std::optional<VolumeEntry> Cache::LookupVolume(const std::string& key, const CancelToken& cancel) {
  for (const oci::Reference& repository : settings_.from) {
    if (Down(repository)) continue;
    oci::Reference ref = repository;
    ref.tag = VolumeTag(key);
    const std::string what = fmt::format("cache volume \"{}\": entry {}", key, ref.String());
    auto image = client_->Resolve(ref, cancel);
    if (!image) {
      if (image.error().kind == ErrorKind::kNotFound) continue;  // no entry: a plain miss
      WarnAbout(repository, "looking up " + what + ": " + image.error().message, true);
      continue;
    }
    auto format = image->config.find("format");
    if (image->config_descriptor.media_type != kVolumeConfigType || format == image->config.end() ||
        !format->is_number_integer() || format->get<int64_t>() != kVolumeFormat) {
      WarnAbout(repository, what + " is not a cache volume of a format this engine reads", false);
      continue;
    }
    auto stated_key = image->config.find("key");
    // The tag carries only a hash of the key, so the key written out in the config confirms that
    // the entry belongs to this volume.
    if (stated_key == image->config.end() || !stated_key->is_string() || stated_key->get<std::string>() != key) {
      WarnAbout(repository, what + " is for another cache volume", false);
      continue;
    }
    auto chunks = ReadChunks(*image);
    if (!chunks) {
      WarnAbout(repository, what + ": " + chunks.error().message, false);
      continue;
    }
    VolumeEntry entry{.source = image->reference};
    // Records the exact manifest that was resolved, since the tag can later be pushed again with
    // other content.
    entry.source.digest = image->manifest_digest;
    uint64_t packed = 0;
    for (const VolumeChunk& c : *chunks) {
      entry.bytes += c.bytes;
      packed += static_cast<uint64_t>(c.blob.size);
    }
    // Bounded by what it says it holds and by what it would download, whichever is more.
    const uint64_t size = std::max(packed, static_cast<uint64_t>(entry.bytes));
    // A config that states 0 bytes for 300 MiB of blobs is still measured as 300 MiB. A size equal
    // to the limit passes.
    if (size > settings_.volume_max) {
      entry.not_imported = fmt::format("not importing {}: it is {}, more than KORVANE_CACHE_VOLUME_MAX ({})", what,
                                       Bytes(size), Bytes(settings_.volume_max));
      // Returning here ends the search: later repositories are not asked, and the caller gets the
      // reason with an empty chunk list.
      return entry;
    }
    // Every chunk, so that each one that is missing, cut short, other than its digest says or not
    // a layer the unpacker takes is named.
    std::vector<std::string> failures(chunks->size());
    (void)ForEachParallel(chunks->size(), kFetchThreads, [&](size_t i) -> Result<void> {
      const VolumeChunk& c = (*chunks)[i];
      // Fetching an image of a single layer ties any error to this one chunk.
      oci::Image one{.reference = image->reference, .layers = {c.blob}};
      auto fetched = client_->FetchLayers(one, cancel);
      if (!fetched) {
        failures[i] = fetched.error().message;
        // Failure is reported through failures[i] and not through the result, so the other chunks
        // still get their turn. Each task writes only its own slot, which is why no lock is
        // needed.
        return {};
      }
      // Checks the blob at the path from which UnpackVolume later reads it.
      auto ok = snapshot::CheckGzipLayer(blobs_->PathFor(c.blob.digest), c.diff_id, c.blob.digest);
      if (!ok) failures[i] = ok.error().message;
      return {};
    });
    bool whole = true;
    for (size_t i = 0; i < chunks->size(); i++) {
      if (failures[i].empty()) continue;
      whole = false;
      WarnAbout(repository, fmt::format("{}: chunk {} ({}): {}; the volume is not imported", what, i,
                                        (*chunks)[i].blob.digest, failures[i]), false);
    }
    // An entry is all or nothing: one bad chunk drops it, and the next repository is tried.
    if (!whole) continue;
    // Moved only now, because the size sum, the fetches and the warnings above all read the list.
    entry.chunks = std::move(*chunks);
    return entry;
  }
  return std::nullopt;
}

// Returns true only once the push has succeeded. Having no target, a target that is down or a
// failed push gives false, and a failed push is also warned about.
bool Cache::StoreVolume(const std::string& key, const VolumeSnapshot& snapshot, const CancelToken& cancel) {
  if (!settings_.to || Down(*settings_.to)) return false;
  nlohmann::json chunks = nlohmann::json::array();
  nlohmann::json diff_ids = nlohmann::json::array();
  oci::PushRequest request{.manifest_media_type = oci::kOciManifest, .artifact_type = kVolumeArtifactType,
                           .config_media_type = kVolumeConfigType};
  int64_t entries = 0;
  for (const VolumeChunk& c : snapshot.chunks) {
    // These field names are the ones ReadChunks looks up. The chunk and its layer are appended in
    // the same pass, which keeps chunk i at layer i as ReadChunks demands.
    chunks.push_back({{"digest", c.blob.digest}, {"size", c.blob.size}, {"diff_id", c.diff_id},
                      {"members", c.members}, {"bytes", c.bytes}, {"entries", c.entries}});
    diff_ids.push_back(c.diff_id);
    request.layers.push_back(oci::PushLayer{.descriptor = c.blob});
    entries += c.entries;
  }
  // LookupVolume reads back only format, key and chunks; it adds up the bytes from the chunks
  // itself instead of using the total here.
  request.config = {{"format", kVolumeFormat}, {"key", key}, {"created", Rfc3339Utc(NowSeconds())},
                    {"bytes", snapshot.bytes}, {"entries", entries}, {"chunks", chunks},
                    {"rootfs", {{"type", "layers"}, {"diff_ids", diff_ids}}}};
  oci::Reference ref = *settings_.to;
  ref.tag = VolumeTag(key);
  // As for steps: a push that races another writer's blob links is tried again.
  auto pushed = client_->Push(ref, request, cancel);
  // At most three pushes in all, with waits of 400 ms (100 << 2) and then 1600 ms (100 << 4)
  // between them. An error of kind kUnavailable ends the attempts at once.
  for (int attempt = 1; !pushed && pushed.error().kind != ErrorKind::kUnavailable && attempt < 3; attempt++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100 << (2 * attempt)));
    pushed = client_->Push(ref, request, cancel);
  }
  if (!pushed) {
    WarnAbout(*settings_.to, fmt::format("storing cache volume \"{}\": {}", key, pushed.error().message), true);
    return false;
  }
  return true;
}

}  // namespace korvane::remotecache

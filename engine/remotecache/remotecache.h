// Step results shared between machines through a registry: one OCI artifact per step key, tagged
// by the key's hex, with a small JSON config and one layer per output; blobs first, manifest last.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/base.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "engine/oci/oci.h"

namespace korvane::remotecache {

inline constexpr char kArtifactType[] = "application/vnd.korvane.step-result.v1";
inline constexpr char kConfigType[] = "application/vnd.korvane.step-result.config.v1+json";
inline constexpr int kFormatVersion = 1;
// A copy of an image's configuration, kept beside the entries so that an engine whose steps all
// hit fetches no blob of the images they were built on: an OCI artifact tagged "config-" and the
// configuration digest's hex, the configuration's text in one annotation of its manifest, and a
// config document that is the same small one in every copy.
inline constexpr char kImageConfigArtifactType[] = "application/vnd.korvane.image-config.v1";
inline constexpr char kImageConfigConfigType[] = "application/vnd.korvane.image-config.config.v1+json";
inline constexpr char kImageConfigAnnotation[] = "org.korvane.image-config";
// "config-" and 64 hex digits: the tag of such a copy.
bool IsImageConfigTag(const std::string& tag);

inline constexpr char kVolumeArtifactType[] = "application/vnd.korvane.cache-volume.v1";
inline constexpr char kVolumeConfigType[] = "application/vnd.korvane.cache-volume.config.v1+json";
inline constexpr uint64_t kDefaultVolumeMax = uint64_t{4} << 30;

struct Settings {
  std::vector<oci::Reference> from;  // looked up in this order; the first hit wins
  std::optional<oci::Reference> to;  // where the results of steps that ran are written
  // KORVANE_CACHE_VOLUME_MAX: a cache volume's entry larger than this is not imported.
  uint64_t volume_max = kDefaultVolumeMax;
};
// from: comma-separated repositories ("host:port/path"), to: one; empty texts name none. A
// repository that does not parse, or that has a tag or digest, is an error naming the setting.
Result<Settings> ParseSettings(const std::string& from, const std::string& to);
// KORVANE_CACHE_FROM and KORVANE_CACHE_TO of an environment.
Result<Settings> SettingsFrom(const EnvLookup& lookup);
// A repository as the settings name it: "host:port/path".
Result<oci::Reference> ParseRepository(const std::string& text);
std::string RepositoryName(const oci::Reference& repository);

// One output of a step: a directory of changes, packed.
struct Output {
  std::string name;      // "rootfs", "m0", …
  bool empty = false;    // the step changed nothing there: no blob
  oci::Descriptor blob;  // gzip tar of the changes
  std::string diff_id;   // digest of the uncompressed tar
};

// An entry found: the blobs of its outputs are in the content store, verified (their digests, and
// each a gzip layer whose tar has the output's diff_id and whose entries the unpacker takes).
struct Entry {
  oci::Reference source;  // repository, key-hex tag, manifest digest
  std::vector<Output> outputs;
  int64_t max_mtime = 0;  // file times in the layers are at most this (seconds since 1970)
  std::optional<int64_t> created;  // when the writer made the step's result (seconds since 1970)
};

// One chunk of a cache volume: a run of its entries in path order, packed as a gzip tar.
struct VolumeChunk {
  oci::Descriptor blob;  // in the content store
  std::string diff_id;
  std::string members;   // digest of the chunk's paths, types and sizes: which entries it holds
  int64_t bytes = 0;     // of the files in it
  int64_t entries = 0;
};

// A cache volume packed for its entry.
struct VolumeSnapshot {
  std::vector<VolumeChunk> chunks;
  size_t packed = 0;  // chunks packed anew; the others were unchanged since the last record
  int64_t bytes = 0;
};

// Packs the cache volume at dir into chunks in blobs. Chunk boundaries depend only on the
// entries' paths, types and sizes, so that an added file changes only the chunk it falls in; a
// chunk whose entries are unchanged since the record at index (as a stat sees them) keeps its
// blob, when the content store still has it. Rewrites the record.
Result<VolumeSnapshot> SnapshotVolume(const std::string& dir, const std::string& index, oci::ContentStore& blobs);

// The tag of a cache volume's entry: "volume-" and the hex of the key's digest.
std::string VolumeTag(const std::string& key);
bool IsVolumeTag(const std::string& tag);

// A cache volume's entry found, with every chunk's blob verified (digest, gzip, tar digest and
// entries the unpacker takes) in the content store.
struct VolumeEntry {
  oci::Reference source;  // repository, tag, manifest digest
  std::vector<VolumeChunk> chunks;
  int64_t bytes = 0;      // of the whole volume, as the entry states it
  // Set when the entry is not to be imported (larger than the settings allow): why; no chunk
  // was fetched.
  std::string not_imported;
};

// Unpacks the entry's chunks into dest (an empty folder) and records them at index, so that the
// next SnapshotVolume of the folder, wherever it is moved on the same file system, reuses them.
Result<void> UnpackVolume(const VolumeEntry& entry, oci::ContentStore& blobs, const std::string& dest,
                          const std::string& index);

// Receives one warning line.
using Warn = std::function<void(const std::string& line)>;
// Writes it as a log line on standard error.
void LogWarning(const std::string& line);

// The shared cache of an engine. Nothing it does fails a build: a lookup or store that fails is
// one warning naming the repository and the reason. A repository that cannot be reached, refuses
// access or a push is not used again by this engine. Safe to use from several threads.
class Cache {
 public:
  // client is the engine's registry client; blobs the store it writes into.
  Cache(Settings settings, std::shared_ptr<oci::RegistryClient> client, std::shared_ptr<oci::ContentStore> blobs,
        Warn warn = LogWarning);
  ~Cache();

  bool Reads() const { return !settings_.from.empty(); }
  bool Writes() const { return settings_.to.has_value(); }

  // The entry of key in the first repository that has a valid one with exactly these outputs (by
  // name, in order), its blobs fetched and verified. The outputs named in file_outputs are those
  // of mounted files: each must hold a regular file "file". An entry that is corrupt (a blob
  // missing or not what the entry says), of another format or another key is a miss with a
  // warning naming it; an absent one is a plain miss. A lookup stopped by cancel is a miss without
  // a warning, and the repository stays in use.
  std::optional<Entry> Lookup(const std::string& key, const std::vector<std::string>& output_names,
                              const std::set<std::string>& file_outputs = {}, const CancelToken& cancel = nullptr);
  // Writes outputs (their blobs in the content store, file times clamped to max_mtime) under key;
  // inputs say what the key was made of, for diagnosing misses. Answers whether it was stored; a
  // store stopped by cancel is not, without a warning.
  bool Store(const std::string& key, const nlohmann::json& inputs, const std::vector<Output>& outputs,
             int64_t max_mtime, const CancelToken& cancel = nullptr);
  // The entry of cache volume key in the first repository that has a valid one, every chunk
  // fetched and verified; chunks already in the content store are not fetched. An entry with a
  // chunk that is missing, cut short or not what the entry says is a miss, with a warning naming
  // the entry and the chunk: a volume is imported whole or not at all (a cache with a part of a
  // module would break the build that trusts it). An entry larger than the settings'
  // volume_max comes back with not_imported set, before any chunk is fetched.
  std::optional<VolumeEntry> LookupVolume(const std::string& key, const CancelToken& cancel = nullptr);
  // Writes the snapshot of cache volume key: chunks the registry has are not sent again, the
  // manifest goes last. Answers whether it was stored.
  bool StoreVolume(const std::string& key, const VolumeSnapshot& snapshot, const CancelToken& cancel = nullptr);
  // Puts the image configuration config into the content store from the first repository that
  // keeps a copy of it, verified against the descriptor (the image's manifest names it by digest
  // and size). A missing copy is a plain miss; a damaged one a miss with a warning; one stopped
  // by cancel a miss without one.
  bool ImportImageConfig(const oci::Descriptor& config, const CancelToken& cancel = nullptr);
  // Keeps a copy of the image configuration config, which is in the content store, in the target
  // repository. Answers whether it was stored.
  bool StoreImageConfig(const oci::Descriptor& config, const CancelToken& cancel = nullptr);
  // A warning about the target repository (for work done before a store, such as packing).
  void WarnStore(const std::string& reason);
  // A warning about a repository an entry came from (for work done after a hit).
  void WarnLookup(const oci::Reference& repository, const std::string& reason) { WarnAbout(repository, reason, false); }

 private:
  // give_up: the repository is not used again by this engine.
  void WarnAbout(const oci::Reference& repository, const std::string& reason, bool give_up);
  bool Down(const oci::Reference& repository);
  // access_failed: the registry failed to answer with an entry (not a missing or a bad one).
  Result<Entry> Fetch(const oci::Reference& repository, const std::string& key,
                      const std::vector<std::string>& output_names, const std::set<std::string>& file_outputs,
                      const CancelToken& cancel, bool* access_failed);

  Settings settings_;
  std::shared_ptr<oci::ContentStore> blobs_;
  std::shared_ptr<oci::RegistryClient> client_;
  Warn warn_;
  Mutex mu_;
  std::set<std::string> down_ KORVANE_GUARDED_BY(mu_);  // repositories that could not be reached
};

// The config document of an entry.
nlohmann::json EntryConfig(const std::string& key, const nlohmann::json& inputs, const std::vector<Output>& outputs,
                           int64_t max_mtime, int64_t created_unix_seconds);

// "30d", "12h", "90m", "45s" or several of them ("1h30m"): a length of time.
Result<std::chrono::seconds> ParseDuration(const std::string& text);

struct PruneReport {
  size_t removed = 0;
  int64_t removed_bytes = 0;  // config and layers of the entries removed
  size_t kept = 0;            // entries left, those in shared among them
  size_t foreign = 0;         // tags that are not entries of this cache, left alone
  // Expired entries kept because their manifest also has tags that are not expired entries.
  struct Shared {
    std::string tag;
    std::vector<std::string> other_tags;
  };
  std::vector<Shared> shared;
};
// Removes the entries (of steps and of cache volumes) of repository created before now - older_than. The registry removes a
// manifest with all its tags, so a manifest that a tag other than an expired entry also names
// (another tool's, say) is kept with its tags. Tags are all read before anything is removed.
Result<PruneReport> Prune(oci::RegistryClient& client, const oci::Reference& repository,
                          std::chrono::seconds older_than, std::chrono::system_clock::time_point now);

}  // namespace korvane::remotecache

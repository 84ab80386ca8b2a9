// Looking step results up in the cache repositories and writing them to the target one.
#include <chrono>
#include <ctime>
#include <thread>

#include "base/parallel.h"
#include "digest/digest.h"
#include "engine/remotecache/remotecache.h"
#include "engine/snapshot/snapshot.h"

namespace korvane::remotecache {

namespace {

// "sha256:<hex>" → "<hex>", the entry's tag.
std::string TagOf(const std::string& key) { return key.rfind("sha256:", 0) == 0 ? key.substr(7) : key; }

std::string Member(const nlohmann::json& doc, const char* name) {
  auto it = doc.is_object() ? doc.find(name) : doc.end();
  return it != doc.end() && it->is_string() ? it->get<std::string>() : "";
}

// The outputs an entry's config lists, checked against the names asked for and the manifest's
// layers: every output with a blob is the next layer, with the same digest and size.
Result<std::vector<Output>> ReadOutputs(const oci::Image& image, const std::vector<std::string>& names) {
  auto list = image.config.find("outputs");
  if (list == image.config.end() || !list->is_array()) return Fail("its config has no list of outputs");
  if (list->size() != names.size()) {
    return Failf("it has {} outputs where the step has {}", list->size(), names.size());
  }
  std::vector<Output> outputs;
  size_t layer = 0;
  for (size_t i = 0; i < names.size(); i++) {
    const nlohmann::json& o = (*list)[i];
    Output out{.name = Member(o, "name")};
    if (out.name != names[i]) return Failf("its output {} is \"{}\", not \"{}\"", i, out.name, names[i]);
    auto empty = o.is_object() ? o.find("empty") : o.end();
    out.empty = empty != o.end() && empty->is_boolean() && empty->get<bool>();
    if (!out.empty) {
      auto size = o.find("size");
      out.blob = {.media_type = oci::kOciLayer, .digest = Member(o, "digest"),
                  .size = size != o.end() && size->is_number_integer() ? size->get<int64_t>() : -1};
      out.diff_id = Member(o, "diff_id");
      if (!digest::IsSha256Digest(out.blob.digest) || !digest::IsSha256Digest(out.diff_id) || out.blob.size < 0) {
        return Failf("its output \"{}\" has no valid digest, diff_id and size", out.name);
      }
      if (layer >= image.layers.size() || image.layers[layer].digest != out.blob.digest ||
          image.layers[layer].size != out.blob.size) {
        return Failf("its output \"{}\" is not the manifest's layer {}", out.name, layer);
      }
      if (image.layers[layer].media_type != oci::kOciLayer) {
        return Failf("its output \"{}\" is a layer of type \"{}\", not {}", out.name, image.layers[layer].media_type, oci::kOciLayer);
      }
      layer++;
    }
    outputs.push_back(std::move(out));
  }
  if (layer != image.layers.size()) return Failf("its manifest has {} layers for {} outputs with content", image.layers.size(), layer);
  return outputs;
}

}  // namespace

void LogWarning(const std::string& line) { LogLine(line); }

nlohmann::json EntryConfig(const std::string& key, const nlohmann::json& inputs, const std::vector<Output>& outputs,
                           int64_t max_mtime, int64_t created_unix_seconds) {
  nlohmann::json list = nlohmann::json::array();
  nlohmann::json diff_ids = nlohmann::json::array();
  for (const Output& o : outputs) {
    if (o.empty) {
      list.push_back({{"name", o.name}, {"empty", true}});
    } else {
      list.push_back({{"name", o.name}, {"digest", o.blob.digest}, {"diff_id", o.diff_id}, {"size", o.blob.size}});
      diff_ids.push_back(o.diff_id);
    }
  }
  // The layers' diff_ids also where image tools (and registry clients) look for them.
  return {{"format", kFormatVersion}, {"key", key}, {"inputs", inputs}, {"outputs", list}, {"max_mtime", max_mtime},
          {"created", Rfc3339Utc(created_unix_seconds)}, {"rootfs", {{"type", "layers"}, {"diff_ids", diff_ids}}}};
}

Cache::Cache(Settings settings, std::shared_ptr<oci::RegistryClient> client, std::shared_ptr<oci::ContentStore> blobs,
             Warn warn)
    : settings_(std::move(settings)),
      blobs_(std::move(blobs)),
      client_(std::move(client)),
      warn_(std::move(warn)) {}

Cache::~Cache() = default;

bool Cache::Down(const oci::Reference& repository) {
  MutexLock lock(mu_);
  return down_.contains(RepositoryName(repository));
}

void Cache::WarnAbout(const oci::Reference& repository, const std::string& reason, bool give_up) {
  const std::string name = RepositoryName(repository);
  std::string text = reason;
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  // A repository that cannot be reached or refuses us would cost every later step its retries and
  // a warning of its own: it is left alone.
  if (give_up) {
    MutexLock lock(mu_);
    down_.insert(name);
    text += "; not used again by this engine";
  }
  warn_(fmt::format("warning: remote cache {}: {}", name, text));
}

void Cache::WarnStore(const std::string& reason) {
  if (settings_.to) WarnAbout(*settings_.to, reason, false);
}

Result<Entry> Cache::Fetch(const oci::Reference& repository, const std::string& key,
                           const std::vector<std::string>& output_names, const std::set<std::string>& file_outputs,
                           const CancelToken& cancel, bool* access_failed) {
  oci::Reference ref = repository;
  ref.tag = TagOf(key);
  auto image = client_->Resolve(ref, cancel);
  if (!image) {
    // The registry did not answer with an entry: a plain miss, or a repository that fails us.
    *access_failed = image.error().kind != ErrorKind::kNotFound;
    return Forward(image);
  }
  if (image->config_descriptor.media_type != kConfigType) {
    return Failf("entry {} is not a step result (its config is \"{}\")", ref.String(), image->config_descriptor.media_type);
  }
  auto format = image->config.find("format");
  if (format == image->config.end() || !format->is_number_integer() || format->get<int64_t>() != kFormatVersion) {
    return Failf("entry {} is of a format this engine does not read", ref.String());
  }
  if (Member(image->config, "key") != key) {
    return Failf("entry {} is for the key \"{}\", not {}", ref.String(), Member(image->config, "key"), key);
  }
  auto outputs = ReadOutputs(*image, output_names);
  if (!outputs) return Wrapf(outputs.error(), "entry {}: {}", ref.String(), outputs.error().message);
  // From here on the entry is known: a blob that is missing or wrong makes it a bad one.
  // (so a blob the registry does not have is a broken entry, not a missing one: it is warned about)
  if (auto fetched = client_->FetchLayers(*image, cancel); !fetched) {
    if (fetched.error().kind == ErrorKind::kCancelled) return Forward(fetched);
    return Wrapf(ErrorKind::kUnknown, fetched.error(), "entry {}: {}", ref.String(), fetched.error().message);
  }
  // Only content that verifies is used or published: each layer is gzip, its tar has the diff_id
  // the entry gives, and the unpacker takes each of its entries.
  auto checked = ForEachParallel(outputs->size(), static_cast<unsigned>(outputs->size()), [&](size_t i) -> Result<void> {
    const Output& o = (*outputs)[i];
    const bool file = file_outputs.contains(o.name);
    if (o.empty) return file ? Failf("its output \"{}\" of a mounted file is empty", o.name) : Result<void>();
    auto ok = snapshot::CheckGzipLayer(blobs_->PathFor(o.blob.digest), o.diff_id, o.blob.digest, file ? "file" : "");
    if (!ok) return Wrapf(ok.error(), "its output \"{}\": {}", o.name, ok.error().message);
    return {};
  });
  if (!checked) return Wrapf(checked.error(), "entry {}: {}", ref.String(), checked.error().message);
  auto max_mtime = image->config.find("max_mtime");
  if (max_mtime == image->config.end() || !max_mtime->is_number_integer()) {
    return Failf("entry {} does not say how its file times were packed", ref.String());
  }
  Entry entry{.source = image->reference, .outputs = std::move(*outputs), .max_mtime = max_mtime->get<int64_t>()};
  entry.source.digest = image->manifest_digest;
  if (auto created = image->config.find("created"); created != image->config.end() && created->is_string()) {
    if (auto seconds = ParseRfc3339Utc(created->get<std::string>())) entry.created = *seconds;
  }
  return entry;
}

std::optional<Entry> Cache::Lookup(const std::string& key, const std::vector<std::string>& output_names,
                                   const std::set<std::string>& file_outputs, const CancelToken& cancel) {
  for (const oci::Reference& repository : settings_.from) {
    if (Down(repository)) continue;
    bool access_failed = false;
    auto entry = Fetch(repository, key, output_names, file_outputs, cancel, &access_failed);
    if (entry) return std::move(*entry);
    if (entry.error().kind == ErrorKind::kNotFound) continue;  // no entry: a plain miss
    if (entry.error().kind == ErrorKind::kCancelled) return std::nullopt;  // nobody waits for it
    WarnAbout(repository, "looking up step " + key + ": " + entry.error().message, access_failed);
  }
  return std::nullopt;
}

bool Cache::Store(const std::string& key, const nlohmann::json& inputs, const std::vector<Output>& outputs,
                  int64_t max_mtime, const CancelToken& cancel) {
  if (!settings_.to || Down(*settings_.to)) return false;
  oci::PushRequest request;
  request.manifest_media_type = oci::kOciManifest;
  request.artifact_type = kArtifactType;
  request.config_media_type = kConfigType;
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  request.config = EntryConfig(key, inputs, outputs, max_mtime, now);
  for (const Output& o : outputs) {
    if (!o.empty) request.layers.push_back(oci::PushLayer{.descriptor = o.blob});
  }
  oci::Reference ref = *settings_.to;
  ref.tag = TagOf(key);
  // Registries store a repository's blob links without atomic writes, so a writer racing another
  // one with the same blobs may see its manifest refused for a blob the other was linking: the
  // push is tried again (the blobs it sent are known by then, so only the manifest goes again).
  auto pushed = client_->Push(ref, request, cancel);
  auto again = [&](int attempt) {
    const ErrorKind kind = pushed.error().kind;
    return kind != ErrorKind::kUnavailable && kind != ErrorKind::kCancelled && attempt < 3 &&
           SleepUnlessCancelled(std::chrono::milliseconds(100 << (2 * attempt)), cancel);
  };
  for (int attempt = 1; !pushed && again(attempt); attempt++) pushed = client_->Push(ref, request, cancel);
  if (!pushed && Cancelled(cancel)) return false;  // nobody waits for it: no warning, and the repository stays
  if (!pushed) {
    WarnAbout(*settings_.to, "storing step " + key + ": " + pushed.error().message, true);
    return false;
  }
  return true;
}

}  // namespace korvane::remotecache

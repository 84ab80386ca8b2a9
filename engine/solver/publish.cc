// Publishing: the container's new layers packed, the image configuration written, the image pushed.
#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>

#include "base/mutex.h"
#include "digest/digest.h"
#include "engine/snapshot/snapshot.h"
#include "engine/solver/impl.h"

namespace korvane::solver {
namespace fs = std::filesystem;

namespace {

bool IsEmptyDir(const std::string& dir) {
  std::error_code ec;
  return fs::is_empty(dir, ec) || ec;
}

nlohmann::json Strings(const std::vector<std::string>& list) {
  if (list.empty()) return nullptr;
  return list;
}

bool IsEmptyLayerEntry(const nlohmann::json& entry) {
  auto it = entry.is_object() ? entry.find("empty_layer") : entry.end();
  return it != entry.end() && it->is_boolean() && it->get<bool>();
}

// The base image's history with exactly one non-empty entry per base layer, as image tools
// require: entries are added for layers that have none, and surplus claims become empty entries.
nlohmann::json BaseHistory(const nlohmann::json& config, size_t base_layers, const std::string& created) {
  nlohmann::json history = nlohmann::json::array();
  size_t non_empty = 0;
  if (config.contains("history") && config["history"].is_array()) {
    for (const auto& entry : config["history"]) {
      if (!entry.is_object()) continue;
      history.push_back(entry);
      if (!entry.contains("empty_layer") || !entry["empty_layer"].is_boolean()) history.back().erase("empty_layer");
      if (!IsEmptyLayerEntry(history.back())) non_empty++;
    }
  }
  for (auto it = history.rbegin(); non_empty > base_layers && it != history.rend(); ++it) {
    if (IsEmptyLayerEntry(*it)) continue;
    (*it)["empty_layer"] = true;
    non_empty--;
  }
  for (; non_empty < base_layers; non_empty++) {
    history.push_back({{"created", created}, {"created_by", ""}, {"comment", "base image layer"}});
  }
  return history;
}

}  // namespace

Result<void> Solver::Impl::RecordPacked(const std::string& layer_key, int64_t max_mtime,
                                        const snapshot::PackedLayer& packed) {
  const std::string records = store->PackedRecords(layer_key);
  nlohmann::json out = {{"digest", packed.digest}, {"diff_id", packed.diff_id}, {"size", packed.size}};
  std::error_code ec;
  fs::create_directory(records, ec);
  return store->WriteFileAtomic(records + "/" + std::to_string(max_mtime) + ".json", out.dump());
}

Result<snapshot::PackedLayer> Solver::Impl::PackedForm(Request& request, const Layer& layer,
                                                       const snapshot::PackOptions& options) {
  // A layer is packed once for each time limit; its record names the blob in the content store.
  const std::string record_path = store->PackedRecords(layer.key) + "/" + std::to_string(options.max_mtime) + ".json";
  auto record = ReadFile(record_path);
  nlohmann::json rec = record ? nlohmann::json::parse(*record, nullptr, false) : nlohmann::json();
  // A damaged record, or one whose blob is gone, is a miss: the layer is packed again.
  auto text = [&](const char* name) {
    auto it = rec.is_object() ? rec.find(name) : rec.end();
    return it != rec.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (!text("digest").empty()) Hold(&request.holds(), *store, content->PathFor(text("digest")));
  auto size = rec.is_object() ? rec.find("size") : rec.end();
  if (size != rec.end() && size->is_number_integer() && !text("digest").empty() && !text("diff_id").empty() &&
      content->Has(text("digest"))) {
    return snapshot::PackedLayer{text("digest"), text("diff_id"), size->get<int64_t>()};
  }
  // An exec output from the shared cache is unpacked to be packed again.
  if (auto ok = EnsureUnpacked(request, layer); !ok) return Forward(ok);
  std::string temp = content->TempPath();
  auto made = snapshot::PackLayer(layer.dir, temp, options);
  if (!made) {
    std::error_code ec;
    fs::remove(temp, ec);
    return Forward(made);
  }
  Hold(&request.holds(), *store, content->PathFor(made->digest));
  if (auto ok = content->Commit(temp, made->digest); !ok) return Forward(ok);
  if (auto ok = RecordPacked(layer.key, options.max_mtime, *made); !ok) return Forward(ok);
  return *made;
}

Result<std::string> Solver::Publish(const ContainerDesc& container, const std::string& address) {
  Request request;
  return Publish(request, container, address);
}

Result<std::string> Solver::Publish(Request& request, const ContainerDesc& container, const std::string& address) {
  return impl_->worker->Publish(*impl_->MakeHost(request), container, address);
}

Result<std::string> Solver::Impl::PublishHere(Request& request, const ContainerDesc& container, const std::string& address) {
  Impl& s = *this;
  auto target = oci::ParseReference(address);
  if (!target) return Forward(target);
  auto state = s.Evaluate(request, container.ops);
  if (!state) return Forward(state);

  ImageToPush image{.base = state->image, .env = state->env, .entrypoint = state->entrypoint, .cmd = state->cmd,
                    .workdir = state->workdir, .user = state->user, .built_at = state->built_at};
  // Without SOURCE_DATE_EPOCH new layers hold file times of 0.
  const snapshot::PackOptions pack_options{.max_mtime = s.settings.source_date_epoch.value_or(0)};
  for (const Layer& layer : state->rootfs) {
    if (layer.from_image) Hold(&request.holds(), *s.store, s.content->PathFor(layer.blob.digest));
  }
  auto export_vertex = s.progress->Start("exporting layers");
  size_t history_index = 0;
  for (const Layer& layer : state->rootfs) {
    if (layer.from_image) continue;
    std::string created_by = history_index < state->layer_history.size() ? state->layer_history[history_index] : "";
    history_index++;
    // The command changed nothing in the root filesystem (an output from the shared cache is never empty).
    if (!layer.from_cache && IsEmptyDir(layer.dir)) {
      image.layers.push_back({.created_by = created_by});
      continue;
    }
    auto packed = s.PackedForm(request, layer, pack_options);
    if (!packed) {
      export_vertex.Fail(packed.error().message);
      return Forward(packed);
    }
    ImageToPush::NewLayer out{.digest = packed->digest, .diff_id = packed->diff_id, .size = packed->size, .created_by = created_by};
    // A blob of the shared cache on the target's registry is mounted from there, not uploaded.
    if (layer.from_cache && packed->digest == layer.blob.digest && layer.image->reference.registry == target->registry) {
      out.mount_from = layer.image->reference.repository;
    }
    image.layers.push_back(std::move(out));
  }
  return s.PushImage(request, image, address, export_vertex);
}

Result<std::string> Solver::Impl::PushImage(Request& rq, const ImageToPush& image, const std::string& address,
                                            const progress::Vertex& export_vertex) {
  Impl& s = *this;
  auto target = oci::ParseReference(address);
  if (!target) {
    export_vertex.Fail(target.error().message);
    return Forward(target);
  }
  bool docker = image.base && image.base->manifest_media_type == oci::kDockerManifest;
  oci::PushRequest request;
  request.manifest_media_type = docker ? oci::kDockerManifest : oci::kOciManifest;
  nlohmann::json config = image.base ? image.base->config : nlohmann::json::object();
  if (!config.is_object()) config = nlohmann::json::object();
  if (!config.contains("architecture")) config["architecture"] = "amd64";
  if (!config.contains("os")) config["os"] = "linux";
  nlohmann::json diff_ids = nlohmann::json::array();
  // Without SOURCE_DATE_EPOCH the image is dated when its newest step result was made, so that
  // publishing what was built before gives the same image again; with no step result, now.
  const std::optional<int64_t> epoch = s.settings.source_date_epoch;
  const std::string created = Rfc3339Utc(epoch.value_or(image.built_at.value_or(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count())));
  const size_t base_layers = image.base ? image.base->layers.size() : 0;
  nlohmann::json history = BaseHistory(config, base_layers, created);

  if (image.base) {
    const oci::Image& base = *image.base;
    for (const auto& blob : base.layers) Hold(&rq.holds(), *s.store, s.content->PathFor(blob.digest));
    bool same_registry = base.reference.registry == target->registry;
    // Another registry: the base layers travel through the store.
    if (!same_registry && !base.layers.empty()) {
      if (auto ok = s.registry->FetchLayers(base, rq.cancel()); !ok) {
        export_vertex.Fail(ok.error().message);
        return Forward(ok);
      }
    }
    for (size_t i = 0; i < base.layers.size(); i++) {
      oci::PushLayer push{.descriptor = base.layers[i]};
      if (same_registry) push.mount_from = base.reference.repository;
      request.layers.push_back(push);
      diff_ids.push_back(i < base.diff_ids.size() ? base.diff_ids[i] : base.layers[i].digest);
    }
  }
  for (const auto& layer : image.layers) {
    nlohmann::json entry = {{"created", created}, {"created_by", layer.created_by}, {"comment", "korvane exec"}};
    if (layer.digest.empty()) {
      entry["empty_layer"] = true;
      history.push_back(entry);
      continue;
    }
    request.layers.push_back(oci::PushLayer{
        .descriptor = {.media_type = docker ? oci::kDockerLayer : oci::kOciLayer, .digest = layer.digest, .size = layer.size},
        .mount_from = layer.mount_from});
    diff_ids.push_back(layer.diff_id);
    history.push_back(entry);
  }
  export_vertex.Done();

  nlohmann::json& cfg = config["config"];
  if (!cfg.is_object()) cfg = nlohmann::json::object();
  cfg["Env"] = image.env;
  cfg["Entrypoint"] = Strings(image.entrypoint);
  cfg["Cmd"] = Strings(image.cmd);
  // "/" is also what an image without a working directory means; such an image keeps saying nothing.
  bool base_unset = !cfg.contains("WorkingDir") || !cfg["WorkingDir"].is_string() || cfg["WorkingDir"].get<std::string>().empty();
  cfg["WorkingDir"] = image.workdir == "/" && base_unset ? "" : image.workdir;
  cfg["User"] = image.user;
  config["rootfs"] = {{"type", "layers"}, {"diff_ids", diff_ids}};
  config["history"] = history;
  config["created"] = created;
  request.config = config;
  Hold(&rq.holds(), *s.store, s.content->PathFor(digest::DigestOf(config.dump())));  // the client stores it, then sends it

  std::string base = address.substr(0, address.find('@'));
  auto push_vertex = s.progress->Start("pushing " + address);
  // The log names exactly what is published.
  request.on_manifest = [&](const std::string& digest) { push_vertex.Log("pushing manifest " + base + "@" + digest + "\n"); };
  // Each blob upload that takes a while shows its byte counts.
  Mutex uploads_mu;
  std::map<std::string, std::unique_ptr<progress::TransferStatus>> uploads;
  request.on_upload = [&](const oci::Descriptor& blob, int64_t sent, bool done) {
    progress::TransferStatus* status;
    {
      MutexLock lock(uploads_mu);
      auto& slot = uploads[blob.digest];
      if (!slot) slot = std::make_unique<progress::TransferStatus>(push_vertex, blob.digest, blob.size);
      status = slot.get();
    }
    if (done) {
      status->Done();
    } else {
      status->Set(sent);
    }
  };
  auto digest = s.registry->Push(*target, request, rq.cancel());
  if (!digest) {
    push_vertex.Fail(digest.error().message);
    return Forward(digest);
  }
  push_vertex.Done();
  return base + "@" + *digest;
}

}  // namespace korvane::solver

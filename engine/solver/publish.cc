// Publishing: the container's new layers packed, the image configuration written, the image pushed.
#include <filesystem>

#include "digest/digest.h"
#include "engine/snapshot/snapshot.h"
#include "engine/solver/impl.h"

namespace korvane::solver {
namespace fs = std::filesystem;

namespace {

constexpr char kDockerManifest[] = "application/vnd.docker.distribution.manifest.v2+json";
constexpr char kDockerLayer[] = "application/vnd.docker.image.rootfs.diff.tar.gzip";
constexpr char kOciManifest[] = "application/vnd.oci.image.manifest.v1+json";
constexpr char kOciLayer[] = "application/vnd.oci.image.layer.v1.tar+gzip";

bool IsEmptyDir(const std::string& dir) {
  std::error_code ec;
  return fs::is_empty(dir, ec) || ec;
}

nlohmann::json Strings(const std::vector<std::string>& list) {
  if (list.empty()) return nullptr;
  return list;
}

}  // namespace

Result<std::string> Solver::Publish(const ContainerDesc& container, const std::string& address) {
  HoldScope holds;
  Impl& s = *impl_;
  auto target = oci::ParseReference(address);
  if (!target) return std::unexpected(target.error());
  auto state = s.Evaluate(container.ops);
  if (!state) return std::unexpected(state.error());

  bool docker = state->image && state->image->manifest_media_type == kDockerManifest;
  oci::PushRequest request;
  request.manifest_media_type = docker ? kDockerManifest : kOciManifest;
  nlohmann::json config = state->image ? state->image->config : nlohmann::json::object();
  if (!config.is_object()) config = nlohmann::json::object();
  if (!config.contains("architecture")) config["architecture"] = "amd64";
  if (!config.contains("os")) config["os"] = "linux";
  nlohmann::json diff_ids = nlohmann::json::array();
  nlohmann::json history = config.contains("history") && config["history"].is_array() ? config["history"] : nlohmann::json::array();

  for (const Layer& layer : state->rootfs) {
    if (layer.from_image) Hold(*s.store, s.content->PathFor(layer.blob.digest));
  }
  bool fetched_base = false;
  auto export_vertex = s.progress->Start("exporting layers");
  size_t history_index = 0;
  for (const Layer& layer : state->rootfs) {
    if (layer.from_image) {
      oci::PushLayer push{.descriptor = layer.blob};
      if (layer.image->reference.registry == target->registry) {
        push.mount_from = layer.image->reference.repository;
      } else if (!fetched_base) {
        // Another registry: the base layers travel through the store.
        if (auto ok = s.registry->FetchLayers(*layer.image); !ok) {
          export_vertex.Fail(ok.error().message);
          return std::unexpected(ok.error());
        }
        fetched_base = true;
      }
      request.layers.push_back(push);
      diff_ids.push_back(layer.diff_id);
      continue;
    }
    std::string created_by = history_index < state->layer_history.size() ? state->layer_history[history_index] : "";
    history_index++;
    if (IsEmptyDir(layer.dir)) continue;  // the command changed nothing in the root filesystem
    // A layer is packed once; its record names the blob in the content store.
    std::string record_path = s.store->PackedRecord(layer.key);
    snapshot::PackedLayer packed;
    auto record = ReadFile(record_path);
    nlohmann::json rec = record ? nlohmann::json::parse(*record, nullptr, false) : nlohmann::json();
    if (rec.is_object() && rec.contains("digest") && rec["digest"].is_string()) {
      Hold(*s.store, s.content->PathFor(rec["digest"].get<std::string>()));
    }
    if (rec.is_object() && rec.contains("digest") && s.content->Has(rec.value("digest", ""))) {
      packed = {rec.value("digest", ""), rec.value("diff_id", ""), rec.value("size", int64_t{0})};
    } else {
      std::string temp = s.content->TempPath();
      auto made = snapshot::PackLayer(layer.dir, temp);
      if (!made) {
        fs::remove(temp);
        export_vertex.Fail(made.error().message);
        return std::unexpected(made.error());
      }
      Hold(*s.store, s.content->PathFor(made->digest));
      if (auto ok = s.content->Commit(temp, made->digest); !ok) {
        export_vertex.Fail(ok.error().message);
        return std::unexpected(ok.error());
      }
      packed = *made;
      nlohmann::json out = {{"digest", packed.digest}, {"diff_id", packed.diff_id}, {"size", packed.size}};
      if (auto ok = s.store->WriteFileAtomic(record_path, out.dump()); !ok) return std::unexpected(ok.error());
    }
    request.layers.push_back(oci::PushLayer{
        .descriptor = {.media_type = docker ? kDockerLayer : kOciLayer, .digest = packed.digest, .size = packed.size}});
    diff_ids.push_back(packed.diff_id);
    history.push_back({{"created_by", created_by}, {"comment", "korvane exec"}});
  }
  export_vertex.Done();

  nlohmann::json& cfg = config["config"];
  if (!cfg.is_object()) cfg = nlohmann::json::object();
  cfg["Env"] = state->env;
  cfg["Entrypoint"] = Strings(state->entrypoint);
  cfg["Cmd"] = Strings(state->cmd);
  // "/" is also what an image without a working directory means; such an image keeps saying nothing.
  bool base_unset = !cfg.contains("WorkingDir") || !cfg["WorkingDir"].is_string() || cfg["WorkingDir"].get<std::string>().empty();
  cfg["WorkingDir"] = state->workdir == "/" && base_unset ? "" : state->workdir;
  cfg["User"] = state->user;
  config["rootfs"] = {{"type", "layers"}, {"diff_ids", diff_ids}};
  config["history"] = history;
  request.config = config;
  Hold(*s.store, s.content->PathFor(digest::DigestOf(config.dump())));  // the client stores it, then sends it

  auto push_vertex = s.progress->Start("pushing " + address);
  auto digest = s.registry->Push(*target, request);
  if (!digest) {
    push_vertex.Fail(digest.error().message);
    return std::unexpected(digest.error());
  }
  push_vertex.Done();
  std::string base = address.substr(0, address.find('@'));
  return base + "@" + *digest;
}

}  // namespace korvane::solver

// The exec step and the shared cache: a local miss looked up in the cache repositories, a result
// that ran here written to the target one.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <set>

#include "base/parallel.h"
#include "base/remove_tree.h"
#include "engine/snapshot/snapshot.h"
#include "engine/solver/impl.h"

namespace korvane::solver {
namespace fs = std::filesystem;

namespace {

bool IsEmptyDir(const std::string& dir) {
  std::error_code ec;
  return fs::is_empty(dir, ec) && !ec;
}

}  // namespace

std::vector<std::string> Solver::Impl::OutputNames(const ContainerState& state) {
  std::vector<std::string> names = {"rootfs"};
  for (size_t i = 0; i < state.mounts.size(); i++) {
    if (state.mounts[i].kind != MountState::Kind::kCache) names.push_back("m" + std::to_string(i));
  }
  return names;
}

bool Solver::Impl::FetchRemote(Request& request, const std::string& key, const ContainerState& state, const std::string& done_dir,
                               const CancelToken& cancel) {
  if (!remote || !remote->Reads()) return false;
  const std::vector<std::string> names = OutputNames(state);
  std::set<std::string> files;  // outputs of mounted files, read as one regular file "file"
  for (size_t i = 0; i < state.mounts.size(); i++) {
    if (state.mounts[i].kind == MountState::Kind::kFile) files.insert("m" + std::to_string(i));
  }
  std::optional<remotecache::Entry> entry;
  {
    BlobReadGuard reading(*store);  // the client stores the manifest and config, then reads them back
    entry = remote->Lookup(key, names, files, cancel);
  }
  if (!entry) return false;
  nlohmann::json outputs = nlohmann::json::array();
  const int64_t max_mtime = PackOptionsForImages().max_mtime;
  for (const remotecache::Output& o : entry->outputs) {
    if (!o.empty) Hold(&request.holds(), *store, content->PathFor(o.blob.digest));
    // Packed as this engine packs image layers: publish takes the blob as it is.
    if (!o.empty && entry->max_mtime == max_mtime) {
      (void)RecordPacked("exec:" + key + "/" + o.name, max_mtime, {o.blob.digest, o.diff_id, o.blob.size});
    }
    outputs.push_back({{"name", o.name}, {"empty", o.empty}, {"media_type", o.blob.media_type},
                       {"digest", o.blob.digest}, {"size", o.blob.size}, {"diff_id", o.diff_id}});
  }
  // The result is committed like one made here; outputs with content are unpacked when read.
  auto temp = store->MakeTempDir();
  if (!temp) {
    remote->WarnLookup(entry->source, "keeping step " + key + ": " + temp.error().message);
    return false;
  }
  for (const std::string& name : names) {
    std::error_code ec;
    fs::create_directory(*temp + "/" + name, ec);
  }
  // Dated as its writer made it, so that an image built on it here is the writer's, byte for byte.
  const int64_t made = entry->created.value_or(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  nlohmann::json meta = {{"exit_code", 0}, {"mounts", state.mounts.size()}, {"made", made},
                         {"remote", {{"registry", entry->source.registry}, {"repository", entry->source.repository},
                                     {"tag", entry->source.tag}, {"manifest", entry->source.digest}, {"outputs", outputs}}}};
  auto committed = store->WriteFileAtomic(*temp + "/meta.json", meta.dump());
  if (committed) {
    committed = store->CommitDir(*temp, done_dir);
  } else {
    (void)RemoveTreeNoFollow(*temp);
  }
  if (!committed) remote->WarnLookup(entry->source, "keeping step " + key + ": " + committed.error().message);
  return committed.has_value();
}

Result<oci::Image> Solver::Impl::ResolveThroughCache(const oci::Reference& ref, const CancelToken& cancel) {
  if (!remote) return registry->Resolve(ref, cancel);
  std::optional<oci::Descriptor> fetched;  // the configuration that came from the image's registry
  auto image = registry->ResolveWithConfigSource(ref, cancel, [&](const oci::Descriptor& config) {
    if (!remote->Reads() || !remote->ImportImageConfig(config, cancel)) fetched = config;
  });
  if (image && fetched && remote->Writes()) (void)remote->StoreImageConfig(*fetched, cancel);
  return image;
}

Result<std::map<std::string, Layer>> Solver::Impl::RemoteLayers(const std::string& key, const std::string& done_dir,
                                                                const nlohmann::json& meta) {
  std::map<std::string, Layer> layers;
  auto remote_it = meta.is_object() ? meta.find("remote") : meta.end();
  if (remote_it == meta.end()) return layers;  // made here
  const nlohmann::json& r = *remote_it;
  auto str = [](const nlohmann::json& doc, const char* name) {
    auto it = doc.is_object() ? doc.find(name) : doc.end();
    return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto image = std::make_shared<oci::Image>();
  image->reference = {.registry = str(r, "registry"), .repository = str(r, "repository"), .tag = str(r, "tag"),
                      .digest = str(r, "manifest")};
  image->manifest_digest = image->reference.digest;
  auto outputs = r.is_object() ? r.find("outputs") : r.end();
  if (outputs == r.end() || !outputs->is_array()) return Failf("the cached result {}/meta.json is damaged", done_dir);
  for (const auto& o : *outputs) {
    auto empty = o.is_object() ? o.find("empty") : o.end();
    if (empty != o.end() && empty->is_boolean() && empty->get<bool>()) continue;
    auto size = o.is_object() ? o.find("size") : o.end();
    oci::Descriptor blob{.media_type = str(o, "media_type"), .digest = str(o, "digest"),
                         .size = size != o.end() && size->is_number_integer() ? size->get<int64_t>() : 0};
    image->layers.push_back(blob);
    const std::string diff_id = str(o, "diff_id");
    layers[str(o, "name")] = Layer{.key = "exec:" + key + "/" + str(o, "name"), .dir = store->LayerDir(diff_id),
                                   .blob = blob, .diff_id = diff_id, .from_cache = true};
  }
  std::shared_ptr<const oci::Image> shared = image;
  for (auto& [name, layer] : layers) layer.image = shared;
  return layers;
}

void Solver::Impl::StoreRemote(Request& request, const std::string& key, const nlohmann::json& inputs, const ContainerState& state,
                               const std::string& done_dir) {
  if (!remote || !remote->Writes()) return;
  const std::vector<std::string> names = OutputNames(state);
  std::vector<remotecache::Output> outputs(names.size());
  // Each output is packed as publish packs a layer (file times clamped alike), so that a publish
  // here or after a hit elsewhere takes the same blob.
  const snapshot::PackOptions options = PackOptionsForImages();
  auto packed = ForEachParallel(names.size(), static_cast<unsigned>(names.size()), [&](size_t i) -> Result<void> {
    const std::string dir = done_dir + "/" + names[i];
    outputs[i].name = names[i];
    if (IsEmptyDir(dir)) {
      outputs[i].empty = true;
      return {};
    }
    auto made = PackedForm(request, Layer{.key = "exec:" + key + "/" + names[i], .dir = dir}, options);
    if (!made) return Forward(made);
    outputs[i].blob = {.media_type = oci::kOciLayer, .digest = made->digest,
                       .size = made->size};
    outputs[i].diff_id = made->diff_id;
    return {};
  });
  if (!packed) {
    remote->WarnStore("storing step " + key + ": " + packed.error().message);
    return;
  }
  (void)remote->Store(key, inputs, outputs, options.max_mtime, request.cancel());
}

}  // namespace korvane::solver

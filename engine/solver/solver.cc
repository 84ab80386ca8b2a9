#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "engine/snapshot/snapshot.h"
#include "engine/solver/impl.h"

namespace korvane::solver {
namespace fs = std::filesystem;

namespace {

// How long a resolved image address is reused before its registry is asked again.
constexpr auto kImageReuse = std::chrono::seconds(60);

std::vector<std::string> StringList(const nlohmann::json& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const auto& v : value) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

std::string HexPart(const std::string& digest) { return digest.rfind("sha256:", 0) == 0 ? digest.substr(7) : digest; }

}  // namespace

std::string CleanPath(const std::string& path) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string part = path.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

std::string JoinPath(const std::string& base, const std::string& path) {
  if (!path.empty() && path[0] == '/') return CleanPath(path);
  return CleanPath(base + "/" + path);
}

Solver::Solver(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Solver::~Solver() = default;

Result<std::unique_ptr<Solver>> Solver::Create(Settings settings, progress::Writer& progress) {
  auto impl = std::make_unique<Impl>();
  impl->settings = std::move(settings);
  impl->progress = &progress;
  auto store = Store::Open(impl->settings.state_dir);
  if (!store) return std::unexpected(store.error());
  impl->store.emplace(std::move(*store));
  exec::Runner::CleanUpStale(impl->store->RunsRoot());
  auto runner = exec::Runner::Create(exec::Settings{.runtime = impl->settings.runtime,
                                                    .runs_root = impl->store->RunsRoot()});
  if (!runner) return std::unexpected(runner.error());
  if (auto ok = (*runner)->CheckPrerequisites(); !ok) return std::unexpected(ok.error());
  impl->runner = std::move(*runner);
  impl->content = std::make_unique<oci::ContentStore>(impl->settings.state_dir);
  impl->registry = std::make_unique<oci::RegistryClient>(oci::SettingsFromEnvironment(), *impl->content);
  return std::unique_ptr<Solver>(new Solver(std::move(impl)));
}

Result<DirectoryDesc> Solver::ReadHostDirectory() {
  const std::string& dir = impl_->settings.workdir;
  auto vertex = impl_->progress->Start("load host directory " + dir);
  auto snap = snapshot::SnapshotHostDirectory(dir, impl_->store->SnapshotsRoot(), impl_->store->SnapshotIndex(dir));
  if (!snap) {
    vertex.Fail(snap.error().message);
    return std::unexpected(snap.error());
  }
  vertex.Done();
  return DirectoryDesc{nlohmann::json{{"host", snap->digest}}};
}

Result<CacheDesc> Solver::CacheVolume(const std::string& key) {
  std::string dir = impl_->store->CacheDir(key);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Failf("creating cache volume \"{}\" at {}: {}", key, dir, ec.message());
  return CacheDesc{key};
}

Result<int> Solver::ExitCode(const ContainerDesc& container) {
  auto state = impl_->Evaluate(container.ops);
  if (!state) return std::unexpected(state.error());
  return state->last_exit_code;
}

Result<FileDesc> Solver::File(const ContainerDesc& container, const std::string& path) {
  auto state = impl_->Evaluate(container.ops);
  if (!state) return std::unexpected(state.error());
  std::string abs = JoinPath(state->workdir, path);
  auto located = impl_->LocateFile(*state, abs);
  if (!located) return std::unexpected(located.error());
  return FileDesc{nlohmann::json{{"container", container.ops}, {"path", abs}}};
}

Result<std::string> Solver::FileContents(const FileDesc& file) {
  auto state = impl_->Evaluate(file.value["container"]);
  if (!state) return std::unexpected(state.error());
  auto located = impl_->LocateFile(*state, file.value["path"].get<std::string>());
  if (!located) return std::unexpected(located.error());
  return ReadFile(located->host_path);
}

Result<void> Solver::Impl::Once(const std::string& key, const std::function<Result<void>()>& work) {
  std::promise<Result<void>> promise;
  std::shared_future<Result<void>> future;
  bool owner = false;
  {
    std::lock_guard lock(mu);
    auto it = inflight.find(key);
    if (it != inflight.end()) {
      future = it->second;
    } else {
      future = promise.get_future().share();
      inflight.emplace(key, future);
      owner = true;
    }
  }
  if (!owner) return future.get();
  Result<void> result;
  {
    auto file_lock = FileLock::Acquire(store->LockPath(key));
    result = file_lock ? work() : Result<void>(std::unexpected(file_lock.error()));
  }
  promise.set_value(result);
  std::lock_guard lock(mu);
  inflight.erase(key);
  return result;
}

Result<std::shared_ptr<const oci::Image>> Solver::Impl::ResolveImage(const std::string& address) {
  auto ref = oci::ParseReference(address);
  if (!ref) return std::unexpected(ref.error());
  std::string name = ref->String();
  {
    std::lock_guard lock(mu);
    auto it = images.find(name);
    if (it != images.end() && std::chrono::steady_clock::now() - it->second.at < kImageReuse) return it->second.image;
  }
  auto vertex = progress->Start("resolve image config for " + name);
  auto image = registry->Resolve(*ref);
  if (!image) {
    vertex.Fail(image.error().message);
    return std::unexpected(image.error());
  }
  vertex.Done();
  auto shared = std::make_shared<const oci::Image>(std::move(*image));
  std::lock_guard lock(mu);
  images[name] = Resolved{shared, std::chrono::steady_clock::now()};
  return shared;
}

Result<void> Solver::Impl::EnsureUnpacked(const Layer& layer) {
  if (!layer.from_image || store->HasLayer(layer.diff_id, layer.blob.digest)) return {};
  return Once("unpack:" + layer.diff_id + ":" + layer.blob.digest, [&]() -> Result<void> {
    if (store->HasLayer(layer.diff_id, layer.blob.digest)) return {};
    if (!content->Has(layer.blob.digest)) {
      // One download of the image's layers serves every layer waiting for it.
      auto fetched = Once("fetch:" + layer.image->manifest_digest, [&]() -> Result<void> {
        if (content->Has(layer.blob.digest)) return {};
        auto vertex = progress->Start("pull " + layer.image->reference.String());
        auto ok = registry->FetchLayers(*layer.image);
        if (ok) vertex.Done(); else vertex.Fail(ok.error().message);
        return ok;
      });
      if (!fetched) return fetched;
    }
    auto unpacked = store->UnpackLayer(content->PathFor(layer.blob.digest), layer.blob.digest, layer.diff_id);
    if (!unpacked) return Failf("image {}: {}", layer.image->reference.String(), unpacked.error().message);
    return unpacked;
  });
}

Result<std::vector<Layer>> Solver::Impl::DirectoryLayers(const nlohmann::json& directory) {
  if (!directory.is_object() || !directory.contains("host") || !directory["host"].is_string()) {
    return Fail("invalid directory: malformed description");
  }
  std::string digest = directory["host"].get<std::string>();
  std::string dir = store->SnapshotsRoot() + "/" + HexPart(digest);
  if (HexPart(digest).find_first_not_of("0123456789abcdef") != std::string::npos || !fs::is_directory(dir)) {
    return Failf("directory {} is not in this engine's store: read the host directory again", digest);
  }
  return std::vector<Layer>{Layer{.key = "host:" + digest, .dir = dir}};
}

Result<ContainerState> Solver::Impl::Evaluate(const nlohmann::json& ops) {
  ContainerState state;
  for (const auto& op : ops) {
    std::string name = op.value("op", "");
    if (name == "from") {
      auto image = ResolveImage(op.value("address", ""));
      if (!image) return std::unexpected(image.error());
      const nlohmann::json& config = (*image)->config.contains("config") ? (*image)->config["config"] : nlohmann::json::object();
      state.image = *image;
      state.env = StringList(config.value("Env", nlohmann::json()));
      state.entrypoint = StringList(config.value("Entrypoint", nlohmann::json()));
      state.cmd = StringList(config.value("Cmd", nlohmann::json()));
      std::string wd = config.value("WorkingDir", nlohmann::json("")).is_string() ? config.value("WorkingDir", "") : "";
      state.workdir = wd.empty() ? "/" : JoinPath("/", wd);
      state.user = config.value("User", nlohmann::json("")).is_string() ? config.value("User", "") : "";
      state.rootfs.clear();
      state.layer_history.clear();
      const auto& image_ref = **image;
      for (size_t i = 0; i < image_ref.layers.size(); i++) {
        std::string diff_id = i < image_ref.diff_ids.size() ? image_ref.diff_ids[i] : image_ref.layers[i].digest;
        state.rootfs.push_back(Layer{.key = "layer:" + diff_id, .dir = store->LayerDir(diff_id), .from_image = true,
                                     .blob = image_ref.layers[i], .diff_id = diff_id, .image = *image});
      }
    } else if (name == "withMountedDirectory") {
      auto layers = DirectoryLayers(op["source"]);
      if (!layers) return std::unexpected(layers.error());
      state.mounts.push_back(MountState{.kind = MountState::Kind::kDirectory,
                                        .path = JoinPath(state.workdir, op.value("path", "")),
                                        .layers = std::move(*layers)});
    } else if (name == "withMountedFile") {
      const auto& source = op["source"];
      auto from = Evaluate(source["container"]);
      if (!from) return std::unexpected(from.error());
      auto located = LocateFile(*from, source["path"].get<std::string>());
      if (!located) return std::unexpected(located.error());
      state.mounts.push_back(MountState{.kind = MountState::Kind::kFile,
                                        .path = JoinPath(state.workdir, op.value("path", "")),
                                        .file = located->host_path,
                                        .file_key = located->key});
    } else if (name == "withMountedCache") {
      std::string dir = store->CacheDir(op.value("cache", ""));
      std::error_code ec;
      fs::create_directories(dir, ec);
      state.mounts.push_back(MountState{.kind = MountState::Kind::kCache,
                                        .path = JoinPath(state.workdir, op.value("path", "")),
                                        .cache_dir = dir});
    } else if (name == "withWorkdir") {
      state.workdir = JoinPath(state.workdir, op.value("path", ""));
    } else if (name == "withEnvVariable") {
      std::string prefix = op.value("name", "") + "=";
      std::erase_if(state.env, [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
      state.env.push_back(prefix + op.value("value", ""));
    } else if (name == "withEntrypoint") {
      state.entrypoint = StringList(op["args"]);
    } else if (name == "exec") {
      if (auto ok = RunExec(state, StringList(op["args"])); !ok) return std::unexpected(ok.error());
    } else {
      return Failf("unknown container operation \"{}\"", name);
    }
  }
  return state;
}

Result<Solver::Impl::Located> Solver::Impl::LocateFile(const ContainerState& state, const std::string& abs) {
  auto found_file = [&](const std::vector<Layer>& layers, const std::string& inner) -> Result<Located> {
    std::vector<std::string> dirs;
    for (auto it = layers.rbegin(); it != layers.rend(); ++it) {
      if (auto ok = EnsureUnpacked(*it); !ok) return std::unexpected(ok.error());
      dirs.push_back(it->dir);
    }
    auto found = snapshot::FindInLayers(dirs, inner);
    if (!found) return Failf("no such file {} in the container: {}", abs, found.error().message);
    if (found->is_directory) return Failf("path {} is a directory, not a file", abs);
    // Layers never change once made, so the layer that holds the file and its place there are the
    // file's content key.
    for (const Layer& l : layers) {
      if (found->host_path.rfind(l.dir + "/", 0) == 0) {
        return Located{found->host_path, "file:" + l.key + ":" + found->host_path.substr(l.dir.size())};
      }
    }
    return Failf("no such file {} in the container: it is outside the container's layers", abs);
  };
  for (auto it = state.mounts.rbegin(); it != state.mounts.rend(); ++it) {
    const MountState& m = *it;
    bool inside = abs == m.path || m.path == "/" || abs.rfind(m.path + "/", 0) == 0;
    if (!inside) continue;
    switch (m.kind) {
      case MountState::Kind::kCache:
        return Failf("{}: cannot retrieve path from cache", abs);
      case MountState::Kind::kFile:
        if (abs != m.path) return Failf("no such file {} in the container: {} is a file mount", abs, m.path);
        return Located{m.file, m.file_key};
      case MountState::Kind::kDirectory: {
        std::string inner = m.path == "/" ? abs : abs.substr(m.path.size());
        return found_file(m.layers, inner.empty() ? "/" : inner);
      }
    }
  }
  return found_file(state.rootfs, abs);
}

}  // namespace korvane::solver

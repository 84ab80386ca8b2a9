// The solver: the handles' reads and the evaluation of a container's chain of operations.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "digest/digest.h"
#include "engine/snapshot/snapshot.h"
#include "engine/solver/impl.h"

namespace korvane::solver {
namespace fs = std::filesystem;

namespace {

// A digest without the prefix comes back unchanged, so the result is not proof of a well-formed
// digest; DirectoryLayers checks that separately. "sha256:ab12" gives "ab12".
std::string HexPart(const std::string& digest) { return digest.rfind("sha256:", 0) == 0 ? digest.substr(7) : digest; }

}  // namespace

Solver::Solver(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Solver::~Solver() = default;

// Builds the solver from its parts in order of need: the store and the content come before the
// shared volumes, which take references to both, and the fallback worker is made last, from an
// Impl that is otherwise filled in.
Result<std::unique_ptr<Solver>> Solver::Create(Settings settings, Parts parts, progress::Writer& progress) {
  if (!parts.blobs || !(parts.executor || parts.worker) || !parts.registry) {
    return Fail("the solver needs a blob store, an executor or a worker, and a registry");
  }
  auto impl = std::make_unique<Impl>();
  impl->settings = std::move(settings);
  // Only the address is kept, so the caller's writer must outlive the solver.
  impl->progress = &progress;
  // A store the caller already opened on the same state directory is reused; otherwise one is
  // opened here, and failing to open it fails the creation.
  if (parts.store && parts.store->root() == impl->settings.state_dir) {
    impl->store.emplace(*parts.store);
  } else {
    auto store = Store::Open(impl->settings.state_dir);
    if (!store) return Forward(store);
    impl->store.emplace(std::move(*store));
  }
  impl->content = std::move(parts.blobs);
  // Null when the caller gave only a worker. The remote cache below may be null too, which means
  // no shared cache.
  impl->executor = std::move(parts.executor);
  impl->registry = std::move(parts.registry);
  impl->remote = std::move(parts.remote_cache);
  impl->volumes = std::make_unique<SharedVolumes>(*impl->store, *impl->content, impl->remote.get(), progress);
  impl->worker = parts.worker ? std::move(parts.worker) : impl->MakeLocalWorker();
  return std::unique_ptr<Solver>(new Solver(std::move(impl)));
}

// The request lives for this call only and its holds object goes with it. Having no client, it
// records what it hands out in the solver's own list.
Result<DirectoryDesc> Solver::ReadHostDirectory(const std::string& dir) {
  Request request;
  return ReadHostDirectory(request, HostFolder{.name = dir});
}

Result<DirectoryDesc> Solver::ReadHostDirectory(Request& request, const HostFolder& dir) {
  auto vertex = impl_->progress->Start("load host directory " + dir.name);
  const Store& store = *impl_->store;
  // What the index remembers was read with one user's rights; another user's read reads again.
  const std::string index = store.SnapshotIndex(dir.reader ? fmt::format("{}\n{}", dir.name, dir.reader->uid) : dir.name);
  // A descriptor of -1 says that the caller passed no open folder, only its name.
  const snapshot::HostSource source{.name = dir.name, .fd = dir.fd ? dir.fd->get() : -1, .reader = dir.reader.get()};
  auto stamp = [&](const std::string& copy) { return store.StampNewEntry(copy); };
  auto take = [&] { return snapshot::SnapshotHostDirectory(source, store.SnapshotsRoot(), index, {store.root()}, stamp); };
  // Hold stands on the left of && so that it runs for each layer, even after an earlier one could
  // not be held.
  auto held = [&](const snapshot::HostSnapshot& s) {
    bool all = Hold(&request.holds(), store, s.path);
    for (const auto& layer : s.layers) all = Hold(&request.holds(), store, layer) && all;
    return all;
  };
  auto snap = take();
  if (snap && !held(*snap)) snap = take();  // evicted before it could be held: once more
  if (!snap) {
    vertex.Fail(snap.error().message);
    return Forward(snap);
  }
  vertex.Done();
  impl_->ClientHandedOut(request).Keep(store, snap->path, &request.holds());
  for (const auto& layer : snap->layers) impl_->ClientHandedOut(request).Keep(store, layer, &request.holds());
  // The handle carries the digest alone; DirectoryLayers later finds the copy again from it, under
  // the snapshots root.
  return DirectoryDesc{snap->digest};
}

Result<void> Solver::CheckDirectory(const DirectoryDesc& directory) {
  Request request;
  return CheckDirectory(request, directory);
}

// Runs the same lookup a mount would and drops the layers, so a directory that passes was complete
// in the store at that moment.
Result<void> Solver::CheckDirectory(Request& request, const DirectoryDesc& directory) {
  auto layers = impl_->DirectoryLayers(request, directory);
  if (!layers) return Forward(layers);
  return {};
}

Result<CacheDesc> Solver::CacheVolume(const std::string& key) {
  std::string dir = impl_->store->CacheDir(key);
  std::error_code ec;
  // An existing directory is not an error here, so asking for the same key twice gives the same
  // volume with its content kept.
  fs::create_directories(dir, ec);
  if (ec) return Failf("creating cache volume \"{}\" at {}: {}", key, dir, ec.message());
  return CacheDesc{key};
}

Result<int> Solver::ExitCode(const ContainerDesc& container) {
  Request request;
  return ExitCode(request, container);
}

// The worker, local or supplied by the caller, does the work; the host object made for the call
// gives it access to this request.
Result<int> Solver::ExitCode(Request& request, const ContainerDesc& container) {
  return impl_->worker->ExitCode(*impl_->MakeHost(request), container);
}

Result<FileDesc> Solver::File(const ContainerDesc& container, const std::string& path) {
  Request request;
  return File(request, container, path);
}

Result<FileDesc> Solver::File(Request& request, const ContainerDesc& container, const std::string& path) {
  // Checked before any work is done: a container may mount files out of other containers, and both
  // Evaluate and Pinned recurse through those sources. A container already at the limit is
  // refused, since a file taken from it would go one deeper.
  if (SourceNesting(container) >= kMaxSourceNesting) {
    return Failf("file {}: file sources may nest at most {} deep", path, kMaxSourceNesting);
  }
  auto file = impl_->worker->File(*impl_->MakeHost(request), container, path);
  if (!file) return Forward(file);
  // A file ID names the file just found: the images its container starts from are pinned, so a
  // tag that moves later cannot change what the ID holds.
  return FileDesc{impl_->Pinned(request, file->container), file->path};
}

Result<std::string> Solver::FileContents(const FileDesc& file) {
  Request request;
  return FileContents(request, file);
}

Result<std::string> Solver::FileContents(Request& request, const FileDesc& file) {
  return impl_->worker->FileContents(*impl_->MakeHost(request), file);
}

Result<void> Solver::Impl::Once(const Request& request, const std::string& key,
                                const std::function<Result<void>(const CancelToken& run)>& work) {
  return Once(request.cancel(), key, work);
}

// Does the work for a key under two guards: flights joins callers within this process, and the
// file lock keeps out other processes using the same store. The work gets the run's token and not
// one caller's, so a caller that leaves does not stop it for the others. Since the lock may have
// been waited for, the work should first look whether its result is already there, as
// EnsureUnpacked does.
Result<void> Solver::Impl::Once(const CancelToken& cancel, const std::string& key,
                                const std::function<Result<void>(const CancelToken& run)>& work) {
  return flights.Do(key, cancel, [&](const CancelToken& run) -> Result<void> {
    auto file_lock = FileLock::Acquire(store->LockPath(key));
    if (!file_lock) return Forward(file_lock);
    return work(run);
  });
}


// The request's environment replaces the engine's as a whole; the two are not merged, so a proxy
// missing from the client's is not filled in from the settings.
const PassedEnv& Solver::Impl::Passed(const Request& request) const {
  return request.passed_env() ? *request.passed_env() : settings.passed_env;
}

// True for the first call with a key and false after that. The setting decides how far "first"
// reaches: across all requests of this solver, under its mutex, or within the one request.
bool Solver::Impl::FirstShowing(Request& request, const std::string& key) {
  if (settings.show_steps_once) {
    MutexLock lock(mu);
    return shown_steps.insert(key).second;
  }
  return request.FirstShowing(key);
}

HandedOut& Solver::Impl::ClientHandedOut(const Request& request) {
  return request.client() ? *request.client() : handed_out;
}

// Works on a copy. An address that does not parse, already has a digest, or was not resolved in
// this run stays as it is; nothing is asked of a registry here.
ContainerDesc Solver::Impl::Pinned(const Request& request, const ContainerDesc& container) const {
  ContainerDesc pinned = container;
  for (Op& op : pinned.ops) {
    if (auto* from = std::get_if<From>(&op)) {
      auto ref = oci::ParseReference(from->address);
      if (!ref || !ref->digest.empty()) continue;
      // Looked up by the parsed form of the address, the same name ResolveImage stores it under,
      // so different spellings of one reference can meet.
      if (auto image = request.images().Find(ref->String())) from->address = image->reference.String();
    } else if (auto* mount = std::get_if<WithMountedFile>(&op)) {
      // The source is shared and const, so a new description is built rather than the old one
      // changed. The recursion pins images at any depth of nested file mounts.
      mount->source =
          std::make_shared<const FileDesc>(FileDesc{Pinned(request, mount->source->container), mount->source->path});
    }
  }
  return pinned;
}

// Looks in three places in turn: the run's own images, the images this solver resolved before, and
// the registry. The run comes first, so a tag that moves halfway through a run still means one
// image throughout it.
Result<std::shared_ptr<const oci::Image>> Solver::Impl::ResolveImage(Request& request, const std::string& address) {
  auto ref = oci::ParseReference(address);
  if (!ref) return Forward(ref);
  std::string name = ref->String();
  if (auto image = request.images().Find(name)) return image;
  std::shared_ptr<const oci::Image> known;
  {
    // The mutex covers the map lookup only and is free during registry calls. Two requests may
    // therefore resolve the same name at once, which costs time but leaves each run with a single
    // answer.
    MutexLock lock(mu);
    if (auto it = images.find(name); it != images.end()) known = it->second;
  }
  auto use = [&](std::shared_ptr<const oci::Image> image) {
    // Put keeps an entry that is already there, so the image is read back and not simply returned.
    request.images().Put(name, image);
    return request.images().Find(name);  // another request of the run may have been first
  };
  // A digest names one manifest for ever; a tag may have moved since it was last resolved.
  if (known && (!ref->digest.empty() || settings.tags_resolved_once)) return use(known);
  auto vertex = progress->Start("resolve image config for " + name);
  // A known tag costs one digest query: if the registry still names the same manifest, the image
  // in memory is used. A failed query fails the resolution; the older image is not used in its
  // place.
  if (known) {
    auto current = registry->ManifestDigest(*ref, request.cancel());
    if (!current) {
      vertex.Fail(current.error().message);
      return Forward(current);
    }
    if (*current == known->reference.digest) {
      vertex.Done();
      return use(known);
    }
  }
  Result<oci::Image> image;
  {
    BlobReadGuard reading(*store);  // the client stores the configuration, then reads it back
    image = ResolveThroughCache(*ref, request.cancel());
  }
  if (!image) {
    vertex.Fail(image.error().message);
    return Forward(image);
  }
  vertex.Done();
  auto shared = std::make_shared<const oci::Image>(std::move(*image));
  {
    MutexLock lock(mu);
    images[name] = shared;
    images[shared->reference.String()] = shared;  // tag and digest: the name a pinned ID uses
  }
  return use(shared);
}

// Makes sure that the layer's directory exists. A caller already inside shared work passes that
// work's token as within, so that the unpacking is not tied to one request's cancellation; null
// means the request's own token.
Result<void> Solver::Impl::EnsureUnpacked(Request& request, const Layer& layer, const CancelToken* within) {
  // Held before the look below, so that a layer found in the store is not evicted between the look
  // and its use.
  Hold(&request.holds(), *store, layer.dir);
  // A host directory or the output of a command run here is already a plain directory, with
  // nothing to unpack.
  if ((!layer.from_image && !layer.from_cache) || store->HasLayer(layer.diff_id, layer.blob.digest)) return {};
  return Once(within != nullptr ? *within : request.cancel(), "unpack:" + layer.diff_id + ":" + layer.blob.digest, [&](const CancelToken& run) -> Result<void> {
    // Looked at again under the lock: another process may have unpacked the layer while this one
    // waited.
    if (store->HasLayer(layer.diff_id, layer.blob.digest)) return {};
    Hold(&request.holds(), *store, content->PathFor(layer.blob.digest));
    if (!content->Has(layer.blob.digest)) {
      // Each layer is unpacked as it downloads, all layers of an image at once; a registry that
      // cannot stream has the blobs fetched first.
      const std::string image_name = layer.image->reference.String();
      // Starts as true so that a failure before the registry has answered counts as a real error.
      // Only an explicit "does not stream" sets it to false and leads to the download below.
      bool streams = true;
      auto vertex = progress->Start("pull " + image_name + " " + layer.blob.digest.substr(0, 19));
      progress::TransferStatus transfer(vertex, layer.blob.digest, layer.blob.size);
      auto unpacked = store->UnpackLayerWhileFetched(
          layer.blob.digest, layer.blob.digest, layer.diff_id, [&](const Store::BlobSink& sink) -> Result<void> {
            auto counted = [&](std::string_view bytes) {
              if (Cancelled(run)) return false;  // everyone waiting for the layer has gone
              transfer.Add(static_cast<int64_t>(bytes.size()));
              return sink(bytes);
            };
            // There are three outcomes: an error, true for a layer that was streamed, and false
            // for a registry that cannot. The last is turned into a failure so that the unpacking
            // does not take an empty stream for a layer; the code after it looks at streams, not
            // at the error.
            auto streamed = registry->StreamLayer(*layer.image, layer.blob, counted, run);
            if (!streamed) return Forward(streamed);
            streams = *streamed;
            if (!streams) return Fail("the registry does not stream layers");
            return {};
          });
      // When the registry cannot stream, the vertex stays open here and is closed by the result of
      // the download.
      if (streams) {
        if (unpacked) transfer.Done();
        if (unpacked) vertex.Done(); else vertex.Fail(unpacked.error().message);
        if (!unpacked) return Wrapf(unpacked.error(), "image {}: {}", image_name, unpacked.error().message);
        return unpacked;
      }
      // One download of the image's layers serves every layer waiting for it.
      auto fetched = Once(run, "fetch:" + layer.image->manifest_digest, [&](const CancelToken& fetch) -> Result<void> {
        if (content->Has(layer.blob.digest)) return {};
        return registry->FetchLayers(*layer.image, fetch);
      });
      if (fetched) vertex.Done(); else vertex.Fail(fetched.error().message);
      if (!fetched) return fetched;
    }
    // Reached with the blob in the content store, either from before or from the download above.
    auto unpacked = store->UnpackLayer(content->PathFor(layer.blob.digest), layer.blob.digest, layer.diff_id);
    if (!unpacked) {
      return Wrapf(unpacked.error(), "{} {}: {}", layer.from_cache ? "cache entry" : "image", layer.image->reference.String(),
                   unpacked.error().message);
    }
    return unpacked;
  });
}

// The check has to follow the unpacking, because the file is not there before it. lstat looks at
// the entry itself; stat would follow a link and accept whatever regular file it points to.
Result<void> Solver::Impl::EnsureFileMount(Request& request, const MountState& mount, const CancelToken* within) {
  if (mount.kind != MountState::Kind::kFile || !mount.file_layer) return {};
  if (auto ok = EnsureUnpacked(request, *mount.file_layer, within); !ok) return ok;
  // What a cache entry unpacked there must be a file like one a command left, not a link out.
  struct stat st;
  if (::lstat(mount.file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return Failf("cache entry {}: the file mounted at {} is not a regular file in it",
                 mount.file_layer->image->reference.String(), mount.path);
  }
  return {};
}

// Turns a directory handle back into the layers to mount. Whatever goes wrong, the caller gets the
// same message, because the remedy is the same: read the host directory again.
Result<std::vector<Layer>> Solver::Impl::DirectoryLayers(Request& request, const DirectoryDesc& directory) {
  const std::string hex = HexPart(directory.digest);
  // A malformed digest is never used as a path: neither the hold nor the read below takes place
  // for it.
  bool well_formed = digest::IsSha256Digest(directory.digest);
  std::string entry = store->SnapshotsRoot() + "/" + hex;
  if (well_formed) Hold(&request.holds(), *store, entry);
  // A whole copy, or the changes stacked on one: every layer is held, all under the content key.
  auto dirs = well_formed ? snapshot::HostSnapshotLayers(entry) : Fail("not a digest");
  std::vector<Layer> layers;
  if (dirs) {
    for (const auto& dir : *dirs) {
      if (!Hold(&request.holds(), *store, dir)) dirs = Fail("a layer is gone");
      layers.push_back(Layer{.key = "host:" + directory.digest, .dir = dir});
    }
  }
  if (!dirs) return Failf("directory {} is not in this engine's store: read the host directory again", directory.digest);
  return layers;
}

// Applies one operation to the state of a container being evaluated.
struct Solver::Impl::Apply {
  Impl& s;
  Request& request;
  // Changed in place, so each operation sees what the earlier ones left and their order matters.
  ContainerState& state;

  // Starts the container over from an image: root filesystem, environment, entrypoint, command,
  // working directory and user are all replaced. Mounts are left as they are. No layer is
  // downloaded here; that waits until EnsureUnpacked.
  Result<void> operator()(const From& op) {
    auto image = s.ResolveImage(request, op.address);
    if (!image) return Forward(image);
    const oci::Image& image_ref = **image;
    if (image_ref.layers.size() > kMaxLayers) {
      return Failf("image {} has {} layers; a container can stack at most {}", image_ref.reference.String(),
                   image_ref.layers.size(), kMaxLayers);
    }
    // Checked now so that an image that cannot be stacked fails before its layers are downloaded.
    if (auto ok = exec::CheckLayerStack(-1, image_ref.layers.size()); !ok) {
      return Wrapf(ok.error(), "image {}: {}", image_ref.reference.String(), ok.error().message);
    }
    ImageDefaults defaults = DefaultsOf(image_ref);
    state.image = *image;
    state.env = std::move(defaults.env);
    state.entrypoint = std::move(defaults.entrypoint);
    state.cmd = std::move(defaults.cmd);
    state.workdir = std::move(defaults.workdir);
    state.user = std::move(defaults.user);
    state.rootfs.clear();
    state.layer_history.clear();
    // The build time belongs to steps on the previous root filesystem; kept, it would date the
    // published image by them.
    state.built_at.reset();
    for (size_t i = 0; i < image_ref.layers.size(); i++) {
      // A layer without a diff ID goes by its blob digest, as it does in PushImage: with three
      // layers and two diff IDs, the third layer uses layers[2].digest.
      std::string diff_id = i < image_ref.diff_ids.size() ? image_ref.diff_ids[i] : image_ref.layers[i].digest;
      // Key and directory come from the diff ID and not from the image, so images that share a
      // layer share its unpacked copy. The image pointer stays with the layer because a later pull
      // needs it to know where to fetch from.
      state.rootfs.push_back(Layer{.key = "layer:" + diff_id, .dir = s.store->LayerDir(diff_id), .from_image = true,
                                   .blob = image_ref.layers[i], .diff_id = diff_id, .image = *image});
    }
    return {};
  }
  Result<void> operator()(const WithMountedDirectory& op) {
    // The target is worked out from the working directory as it stands now; a later WithWorkdir
    // does not move the mount.
    auto path = MountTarget(op, state.workdir);
    if (!path) return Forward(path);
    auto layers = s.DirectoryLayers(request, op.source);
    if (!layers) return Forward(layers);
    state.mounts.push_back(MountState{.kind = MountState::Kind::kDirectory, .path = *path, .layers = std::move(*layers)});
    return {};
  }
  Result<void> operator()(const WithMountedFile& op) {
    // The source container is evaluated in a state of its own, commands included, so its
    // environment and mounts do not reach this one. Only the located file is taken from it.
    auto from = s.Evaluate(request, op.source->container.ops);
    if (!from) return Forward(from);
    auto located = s.LocateFile(request, *from, op.source->path);
    if (!located) return Forward(located);
    state.mounts.push_back(MountState{.kind = MountState::Kind::kFile,
                                      .path = MountTarget(op, state.workdir),
                                      .file = located->host_path,
                                      .file_key = located->key});
    return {};
  }
  Result<void> operator()(const WithMountedCache& op) {
    auto path = MountTarget(op, state.workdir);
    if (!path) return Forward(path);
    std::string dir = s.store->CacheDir(op.cache.key);
    // Held before it is created, so that the volume is not evicted between here and its use.
    Hold(&request.holds(), *s.store, dir);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return Failf("creating cache volume \"{}\" at {}: {}", op.cache.key, dir, ec.message());
    state.mounts.push_back(MountState{.kind = MountState::Kind::kCache,
                                      .path = *path,
                                      .cache_dir = dir,
                                      .cache_key = op.cache.key});
    return {};
  }
  Result<void> operator()(const WithWorkdir& op) {
    // Joined to the directory the earlier operations left, so several of these build on one
    // another.
    state.workdir = JoinPath(state.workdir, op.path);
    return {};
  }
  Result<void> operator()(const WithEnvVariable& op) {
    SetEnv(state.env, op.name, op.value);
    return {};
  }
  Result<void> operator()(const WithEntrypoint& op) {
    // The arguments replace the old entrypoint whole, while the image's cmd stays.
    state.entrypoint = op.args;
    return {};
  }
  Result<void> operator()(const Exec& op) { return s.RunExec(request, state, op.args); }
};

// Applies the operations in order to an empty state and stops at the first failure. An empty list
// gives a state without an image.
Result<ContainerState> Solver::Impl::Evaluate(Request& request, const std::vector<Op>& ops) {
  ContainerState state;
  Apply apply{*this, request, state};
  for (const Op& op : ops) {
    // Looked at before each operation, so that a chain whose client has gone starts no further
    // step.
    if (request.cancelled()) return Fail(ErrorKind::kCancelled, "the request was cancelled: its client has gone");
    // visit picks the overload for the operation's type, so a new kind of Op does not compile
    // until Apply can handle it.
    if (auto ok = std::visit(apply, op); !ok) return Forward(ok);
  }
  return state;
}


}  // namespace korvane::solver

// Cache volumes and the shared cache: the import of a volume not here yet, the export of one that
// execs used, and the count of execs that mount each.
#include "engine/solver/volumes.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/parallel.h"
#include "base/remove_tree.h"
#include "engine/solver/impl.h"

namespace korvane::solver {
namespace fs = std::filesystem;

namespace {

// A volume that is not here yet: no folder, or an empty one (as cacheVolume makes it).
bool NotHereYet(const std::string& dir) {
  std::error_code ec;
  return !fs::exists(dir, ec) || fs::is_empty(dir, ec);
}

std::string Bytes(int64_t n) { return progress::FormatBytes(n); }

}  // namespace

SharedVolumes::SharedVolumes(const Store& store, oci::ContentStore& blobs, remotecache::Cache* cache,
                             progress::Writer& progress)
    : store_(store), blobs_(blobs), cache_(cache), progress_(progress) {}

SharedVolumes::~SharedVolumes() = default;

std::unique_ptr<SharedVolumes::Use> SharedVolumes::Enter(Holds* holds, std::vector<Volume> volumes) {
  std::sort(volumes.begin(), volumes.end(), [](const Volume& a, const Volume& b) { return a.key < b.key; });
  volumes.erase(std::unique(volumes.begin(), volumes.end(), [](const Volume& a, const Volume& b) { return a.key == b.key; }),
                volumes.end());
  for (const Volume& volume : volumes) {
    MutexLock lock(mu_);
    State& state = states_[volume.key];
    while (state.busy) changed_.Wait(mu_);
    // Imported before its first use in this engine when it is not here yet, and again when it
    // had content and is gone (evicted since).
    if (state.checked && state.had_content && state.users == 0 && NotHereYet(volume.dir)) {
      state.checked = false;
      state.had_content = false;
    }
    if (!state.checked) {
      state.checked = true;
      if (state.users == 0 && cache_ != nullptr && cache_->Reads() && NotHereYet(volume.dir)) {
        state.busy = true;
        lock.Unlock();
        Import(holds, volume);
        lock.Lock();
        state.busy = false;
        changed_.NotifyAll();
      }
    }
    state.users++;
  }
  return std::make_unique<Use>(*this, holds, std::move(volumes));
}

void SharedVolumes::Leave(Holds* holds, const std::vector<Volume>& volumes) {
  for (const Volume& volume : volumes) {
    {
      MutexLock lock(mu_);
      State& state = states_[volume.key];
      state.users--;
      state.dirty = true;
      state.had_content = state.had_content || !NotHereYet(volume.dir);
      // The last exec out of a volume exports it; one still in it, or a snapshot being taken,
      // leaves that to whoever is last.
      if (state.users > 0 || state.busy || cache_ == nullptr || !cache_->Writes()) continue;
    }
    // Once more when an exec used it while the snapshot was taken.
    while (Export(holds, volume)) {
    }
  }
}

void SharedVolumes::Import(Holds* holds, const Volume& volume) {
  auto vertex = progress_.Start("import cache volume " + volume.key);
  std::optional<remotecache::VolumeEntry> entry;
  {
    // The chunks stay held from when they are in the content store.
    BlobReadGuard reading(store_);
    entry = cache_->LookupVolume(volume.key);
    if (entry) {
      for (const auto& chunk : entry->chunks) Hold(holds, store_, blobs_.PathFor(chunk.blob.digest));
    }
  }
  if (!entry || !entry->not_imported.empty()) {
    if (entry) LogLine(fmt::format("remote cache {}: {}", entry->source.registry + "/" + entry->source.repository,
                                   entry->not_imported));
    vertex.Log(entry ? entry->not_imported + "\n" : "no entry to import\n");
    vertex.Done();
    return;
  }
  // Unpacked aside and moved into place whole: a volume is never half imported.
  auto fail = [&](const std::string& why) {
    cache_->WarnLookup(entry->source, fmt::format("importing cache volume \"{}\" from {}: {}; it starts empty",
                                                  volume.key, entry->source.String(), why));
    vertex.Fail(why);
  };
  auto temp = store_.MakeTempDir();
  if (!temp) return fail(temp.error().message);
  const std::string dest = *temp + "/volume";
  if (::mkdir(dest.c_str(), 0755) != 0) {
    (void)RemoveTreeNoFollow(*temp);
    return fail(fmt::format("creating {}: {}", dest, std::strerror(errno)));
  }
  if (auto unpacked = remotecache::UnpackVolume(*entry, blobs_, dest, IndexPath(volume)); !unpacked) {
    (void)RemoveTreeNoFollow(*temp);
    return fail(unpacked.error().message);
  }
  // Over the empty folder; a volume another engine filled meanwhile stays as it is.
  auto committed = store_.CommitDir(dest, volume.dir);
  (void)RemoveTreeNoFollow(*temp);
  if (!committed) return fail(committed.error().message);
  int64_t fetched = 0;
  for (const auto& chunk : entry->chunks) fetched += chunk.blob.size;
  vertex.Log(fmt::format("{} chunks, {} ({} packed) from {}\n", entry->chunks.size(), Bytes(entry->bytes),
                         Bytes(fetched), entry->source.String()));
  vertex.Done();
}

bool SharedVolumes::Export(Holds* holds, const Volume& volume) {
  std::shared_ptr<Mutex> push_mu;
  uint64_t generation = 0;
  {
    MutexLock lock(mu_);
    State& state = states_[volume.key];
    if (state.users > 0 || state.busy || !state.dirty) return false;
    state.busy = true;
    state.dirty = false;
    generation = ++state.snapshots;
    push_mu = state.push_mu;
  }
  auto vertex = progress_.Start("export cache volume " + volume.key);
  // The snapshot, while no exec of this engine mounts the volume; its chunks held from then on.
  Result<remotecache::VolumeSnapshot> snapshot = Fail("not taken");
  {
    BlobReadGuard reading(store_);
    snapshot = remotecache::SnapshotVolume(volume.dir, IndexPath(volume), blobs_);
    if (snapshot) {
      for (const auto& chunk : snapshot->chunks) Hold(holds, store_, blobs_.PathFor(chunk.blob.digest));
    }
  }
  {
    MutexLock lock(mu_);
    states_[volume.key].busy = false;
  }
  changed_.NotifyAll();
  if (!snapshot) {
    cache_->WarnStore(fmt::format("storing cache volume \"{}\": {}", volume.key, snapshot.error().message));
    vertex.Fail(snapshot.error().message);
    return false;
  }
  std::vector<std::string> digests;
  for (const auto& chunk : snapshot->chunks) digests.push_back(chunk.blob.digest);
  MutexLock pushing(*push_mu);
  bool superseded = false;
  {
    MutexLock lock(mu_);
    const State& state = states_[volume.key];
    // A later snapshot went first, or nothing changed since the last push: nothing to send.
    superseded = state.pushed > generation || (state.pushed != 0 && state.pushed_chunks == digests);
  }
  if (superseded) {
    vertex.Log("unchanged\n");
    vertex.Done();
    return Again(volume);
  }
  if (!cache_->StoreVolume(volume.key, *snapshot)) {
    vertex.Fail("not stored");
    return false;
  }
  {
    MutexLock lock(mu_);
    State& state = states_[volume.key];
    state.pushed = generation;
    state.pushed_chunks = std::move(digests);
  }
  vertex.Log(fmt::format("{} chunks, {}, {} packed anew\n", snapshot->chunks.size(), Bytes(snapshot->bytes),
                         snapshot->packed));
  vertex.Done();
  return Again(volume);
}

bool SharedVolumes::Again(const Volume& volume) {
  MutexLock lock(mu_);
  const State& state = states_[volume.key];
  return state.dirty && state.users == 0 && !state.busy;
}

std::unique_ptr<SharedVolumes::Use> Solver::Impl::EnterVolumes(Request& request, const ContainerState& state) {
  std::vector<SharedVolumes::Volume> mounted;
  for (const auto& m : state.mounts) {
    if (m.kind == MountState::Kind::kCache) mounted.push_back({m.cache_key, m.cache_dir});
  }
  return volumes->Enter(&request.holds(), std::move(mounted));
}

Result<std::unique_ptr<SharedVolumes::Use>> Solver::Impl::EnterVolumesUnpacking(Request& request, const ContainerState& state,
                                                                                 const CancelToken& cancel) {
  bool mounts_volume = std::any_of(state.mounts.begin(), state.mounts.end(),
                                   [](const MountState& m) { return m.kind == MountState::Kind::kCache; });
  if (!mounts_volume) return EnterVolumes(request, state);
  // The exec needs both its layers and its volumes: a volume's import and the image's download
  // go on at once.
  std::unique_ptr<SharedVolumes::Use> use;
  auto ready = ForEachParallel(2, 2, [&](size_t i) -> Result<void> {
    if (i == 0) return UnpackLayers(request, state, cancel);
    use = EnterVolumes(request, state);
    return {};
  });
  if (!ready) return Forward(ready);
  return use;
}

}  // namespace korvane::solver

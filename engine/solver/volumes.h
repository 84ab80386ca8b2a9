// Cache volumes shared through the registry: a volume that is not here yet is imported before the
// first exec that mounts it, and one that execs used is exported when the last of them ends, as
// a snapshot taken while no exec of this engine mounts it.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "engine/oci/oci.h"
#include "engine/progress/progress.h"
#include "engine/remotecache/remotecache.h"
#include "engine/solver/gc.h"
#include "engine/solver/store.h"

namespace korvane::solver {

class SharedVolumes {
 public:
  // cache may be null (nothing shared): volumes are then only counted.
  SharedVolumes(const Store& store, oci::ContentStore& blobs, remotecache::Cache* cache, progress::Writer& progress);
  ~SharedVolumes();

  struct Volume {
    std::string key;
    std::string dir;  // Store::CacheDir(key)
  };
  class Use;
  // For an exec that mounts volumes: waits while one is being imported or snapshotted, imports
  // those that are not here yet, and counts the exec in until the Use goes. What it holds is held
  // for the request's holds.
  std::unique_ptr<Use> Enter(Holds* holds, std::vector<Volume> volumes);

 private:
  struct State {
    int users = 0;
    bool busy = false;     // being imported or snapshotted
    bool dirty = false;    // an exec used it since its last snapshot
    bool checked = false;  // whether to import it was decided
    bool had_content = false;  // an exec left something in it
    uint64_t snapshots = 0;  // snapshots taken; the push of an older one is dropped
    uint64_t pushed = 0;     // the last snapshot pushed
    std::vector<std::string> pushed_chunks;  // its chunk digests
    std::shared_ptr<Mutex> push_mu = std::make_shared<Mutex>();
  };
  void Leave(Holds* holds, const std::vector<Volume>& volumes);
  void Import(Holds* holds, const Volume& volume);
  // Snapshots and pushes the volume when no exec is in it and one used it; answers whether it
  // is to be exported again (an exec used it meanwhile and is out again).
  bool Export(Holds* holds, const Volume& volume);
  bool Again(const Volume& volume);
  std::string IndexPath(const Volume& volume) const { return volume.dir + ".chunks.json"; }

  const Store& store_;
  oci::ContentStore& blobs_;
  remotecache::Cache* cache_;
  progress::Writer& progress_;
  Mutex mu_;
  CondVar changed_;
  std::map<std::string, State> states_ KORVANE_GUARDED_BY(mu_);
};

// Counts an exec in on its volumes for as long as it lives.
class SharedVolumes::Use {
 public:
  Use(SharedVolumes& owner, Holds* holds, std::vector<Volume> volumes)
      : owner_(owner), holds_(holds), volumes_(std::move(volumes)) {}
  ~Use() { owner_.Leave(holds_, volumes_); }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;

 private:
  SharedVolumes& owner_;
  Holds* holds_;
  std::vector<Volume> volumes_;
};

}  // namespace korvane::solver

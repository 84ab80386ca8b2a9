// The solver's inner state, shared by its source files.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "engine/exec/exec.h"
#include "engine/oci/oci.h"
#include "engine/progress/progress.h"
#include "engine/snapshot/snapshot.h"
#include "engine/solver/gc.h"
#include "engine/solver/solver.h"
#include "engine/solver/store.h"
#include "engine/solver/volumes.h"

namespace korvane::solver {

// One layer of a filesystem stack. Image layers are unpacked only when their content is needed.
struct Layer {
  std::string key;  // content key: "layer:<diff_id>", "host:<digest>", "exec:<key>/<output>"
  std::string dir;  // the layer's directory (may not exist yet for image layers)
  // Image layers only.
  bool from_image = false;
  oci::Descriptor blob;
  std::string diff_id;
  std::shared_ptr<const oci::Image> image;
  // An exec output from the shared cache: unpacked from blob (fetched through image) like an
  // image layer, but otherwise the exec's own output.
  bool from_cache = false;
};

struct MountState {
  enum class Kind { kDirectory, kFile, kCache };
  Kind kind = Kind::kDirectory;
  std::string path;            // absolute, in the container
  std::vector<Layer> layers;   // kDirectory: bottom first
  std::string file;            // kFile: host path of the content
  std::string file_key;        // kFile: its content key
  std::optional<Layer> file_layer;  // kFile from the shared cache: the layer file lies in, unpacked when used
  std::string cache_dir;       // kCache
  std::string cache_key;       // kCache
};

// A container after its chain of operations has been evaluated.
struct ContainerState {
  std::shared_ptr<const oci::Image> image;  // the image of the last from()
  std::vector<std::string> env;
  std::vector<std::string> entrypoint;
  std::vector<std::string> cmd;
  std::string workdir = "/";
  std::string user;
  std::vector<Layer> rootfs;  // bottom first
  std::vector<MountState> mounts;
  std::vector<std::string> layer_history;  // what made each rootfs layer added after the image
  std::optional<int64_t> built_at;  // when the newest step result on top of the image was made
  int last_exit_code = 0;
};

struct Solver::Impl {
  Settings settings;
  progress::Writer* progress = nullptr;
  std::optional<Store> store;
  std::shared_ptr<oci::ContentStore> content;
  std::unique_ptr<Registry> registry;
  std::unique_ptr<Executor> executor;
  // What does the reads' container work (the local worker unless the parts bring one); host is
  // what it gets of this solver.
  std::unique_ptr<Worker> worker;
  std::unique_ptr<remotecache::Cache> remote;  // null: no shared cache
  std::unique_ptr<SharedVolumes> volumes;      // the cache volumes execs are in, shared through remote

  // Images this engine resolved, by address; a tag's is reused while its registry names the same
  // manifest.
  Mutex mu;
  std::map<std::string, std::shared_ptr<const oci::Image>> images KORVANE_GUARDED_BY(mu);
  std::set<std::string> shown_steps KORVANE_GUARDED_BY(mu);  // with show_steps_once
  // Work in progress by key, so that identical concurrent work is done once.
  SingleFlight flights;
  // The host snapshots handed out to requests of no particular client stay while their IDs may
  // come back in a later request.
  HandedOut handed_out;

  // Evaluates the chain: configuration, layers and mounts; runs commands as needed.
  struct Apply;
  Result<ContainerState> Evaluate(Request& request, const std::vector<Op>& ops);
  Result<std::shared_ptr<const oci::Image>> ResolveImage(Request& request, const std::string& address);
  // What the commands of the request get from its environment.
  const PassedEnv& Passed(const Request& request) const;
  // True the first time a step of this key is to be shown: in the solver's life when it serves one
  // run, else in the request.
  bool FirstShowing(Request& request, const std::string& key);
  // What the request's client was handed (handed_out for requests of no client).
  HandedOut& ClientHandedOut(const Request& request);
  // The container with each image the request's run resolved named by its digest as well as its tag.
  ContainerDesc Pinned(const Request& request, const ContainerDesc& container) const;
  // within: the token of a shared step the unpack is part of, which then waits for it in place of
  // the request (so that it goes on while anyone waits for the step).
  Result<void> EnsureUnpacked(Request& request, const Layer& layer, const CancelToken* within = nullptr);
  // A file mount's file, unpacked first when it came from the shared cache.
  Result<void> EnsureFileMount(Request& request, const MountState& mount, const CancelToken* within = nullptr);
  // An exec step, in the order it is taken: its key, a look-up of its result, a run in a fresh
  // container, the commit of what it made, and its outputs applied to the container's state.
  struct ExecStep {
    ExecMeaning meaning;
    nlohmann::json material;  // what the key covers
    std::string key;
    std::string done_dir;     // where its committed result is
  };
  Result<void> RunExec(Request& request, ContainerState& state, const std::vector<std::string>& args);
  Result<ExecStep> ExecKey(const Request& request, const ContainerState& state, const std::vector<std::string>& args) const;
  bool LookUpExec(const ExecStep& step) const;
  // Counts the exec in on the cache volumes it mounts, importing those not here yet (volumes.cc).
  std::unique_ptr<SharedVolumes::Use> EnterVolumes(Request& request, const ContainerState& state);
  // The same while the layers the exec stands on download and unpack beside it (volumes.cc).
  Result<std::unique_ptr<SharedVolumes::Use>> EnterVolumesUnpacking(Request& request, const ContainerState& state,
                                                                    const CancelToken& cancel);
  // Unpacks every layer of the exec's root and mounts that is not here yet, several at once.
  Result<void> UnpackLayers(Request& request, const ContainerState& state, const CancelToken& cancel);
  // Runs the command here and answers the folder of its outputs, to be committed.
  Result<std::string> RunExecHere(Request& request, const ContainerState& state, const ExecStep& step,
                                  const progress::Vertex& vertex, const CancelToken& cancel);
  Result<void> CommitExec(const ContainerState& state, const ExecStep& step, const std::string& temp);
  Result<void> ApplyExecOutputs(ContainerState& state, const ExecStep& step);
  // The shared cache's side of an exec (remote.cc). The names of an exec's outputs for a state.
  static std::vector<std::string> OutputNames(const ContainerState& state);
  // On a hit, commits the entry as the exec's result at done_dir and answers true.
  bool FetchRemote(Request& request, const std::string& key, const ContainerState& state, const std::string& done_dir,
                   const CancelToken& cancel);
  // Writes the exec's committed result at done_dir to the shared cache; failures are warnings.
  void StoreRemote(Request& request, const std::string& key, const nlohmann::json& inputs, const ContainerState& state,
                   const std::string& done_dir);
  // An image from its registry, its configuration from the shared cache when that keeps a copy;
  // one fetched from the registry is copied to the cache the engine writes.
  Result<oci::Image> ResolveThroughCache(const oci::Reference& ref, const CancelToken& cancel);
  // The layers of a result that came from the shared cache, by output name; none for one made here.
  // meta is the result's meta.json.
  Result<std::map<std::string, Layer>> RemoteLayers(const std::string& key, const std::string& done_dir,
                                                    const nlohmann::json& meta);
  Result<std::vector<Layer>> DirectoryLayers(Request& request, const DirectoryDesc& directory);
  // Finds a path in a state: the newest mount that holds it, else the root filesystem. It must be
  // a regular file.
  struct Located {
    std::string host_path;
    std::string key;
  };
  Result<Located> LocateFile(Request& request, const ContainerState& state, const std::string& path);

  // Pushes the image under address; export_vertex ends once the layers are ready to push.
  Result<std::string> PushImage(Request& request, const ImageToPush& image, const std::string& address,
                                const progress::Vertex& export_vertex);

  // What a worker gets of this solver for one request.
  class Host;
  std::unique_ptr<WorkerHost> MakeHost(Request& request);
  // The request a host of this solver works for.
  static Request& RequestOf(WorkerHost& host);
  // The worker over this machine's store and executor.
  class LocalWorker;
  std::unique_ptr<Worker> MakeLocalWorker();
  // Publishes the container as the local worker made it (publish.cc).
  Result<std::string> PublishHere(Request& request, const ContainerDesc& container, const std::string& address);

  // The layer packed with options, in the content store: made once per file-time limit and
  // remembered under the layer's key (publish.cc).
  Result<snapshot::PackedLayer> PackedForm(Request& request, const Layer& layer, const snapshot::PackOptions& options);
  // Remembers that blob as the layer's content packed with that time limit.
  Result<void> RecordPacked(const std::string& layer_key, int64_t max_mtime, const snapshot::PackedLayer& packed);
  // The time limit this engine's layers are packed with: SOURCE_DATE_EPOCH, else 0.
  snapshot::PackOptions PackOptionsForImages() const { return {.max_mtime = settings.source_date_epoch.value_or(0)}; }

  // Runs work once per key at a time in this engine (and, through a lock file, across engines).
  // work is given the token of everyone waiting for it: it stops only when all of them have gone.
  Result<void> Once(const Request& request, const std::string& key,
                    const std::function<Result<void>(const CancelToken& run)>& work);
  // The same, waited for by cancel (the token of a shared step this work is part of).
  Result<void> Once(const CancelToken& cancel, const std::string& key,
                    const std::function<Result<void>(const CancelToken& run)>& work);
};

}  // namespace korvane::solver

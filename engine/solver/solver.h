// The solver: the evaluation of the operation graph behind the handles, with content-based cache
// keys, a persistent step cache and in-flight de-duplication.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/base.h"
#include "base/mutex.h"
#include "base/environment.h"
#include "base/fs_identity.h"
#include "base/unique_fd.h"
#include "engine/exec/exec.h"
#include "engine/oci/oci.h"
#include "engine/remotecache/remotecache.h"
#include "engine/ids/ids.h"
#include "engine/worker/worker.h"

namespace korvane::progress {
class Writer;
}

namespace korvane::solver {

class Store;
class HandedOut;
class Holds;

// A host folder to read: the name it is shown by (and its snapshot index is kept under), a
// descriptor of it (null: it is opened by name), and the rights it is read with (null: the engine's).
struct HostFolder {
  std::string name;
  std::shared_ptr<const UniqueFd> fd;
  std::shared_ptr<const FsIdentity> reader;
};

// Runs one command on a root of layer directories plus mounts and gives back its result: runc on
// this machine, or another worker behind the same shape.
class Executor {
 public:
  virtual ~Executor() = default;
  // A non-zero exit is a result; an error is a failure to run at all. Once cancel is cancelled the
  // command is killed, its container removed, and the answer is a kCancelled error.
  virtual Result<exec::RunResult> Run(const exec::RunSpec& spec, const CancelToken& cancel) = 0;
};

// The passed settings of an environment: each proxy setting from its upper-case variable, else its
// lower-case one, else the Docker client configuration's proxies.default (config.json in
// DOCKER_CONFIG, else in HOME/.docker, as lookup names them); the Go variables that are set. A
// configuration that cannot be read gives nothing, and warn gets one line naming it and why (as
// the Docker client, which goes on without it).
PassedEnv PassedEnvFrom(const EnvLookup& lookup, const std::function<void(const std::string& line)>& warn);

struct Settings {
  std::string state_dir;  // created when missing
  std::string runtime = "runc";
  std::string path = exec::kDefaultPath;  // the engine's PATH: where the runtime is found, and its own
  std::string docker_config_dir;          // registry logins for workers that pull themselves; empty: none
  std::string ssh_auth_sock;  // an SSH agent's socket that every command may use, or empty
  PassedEnv passed_env;       // what every command gets, unless its request brings its own
  // SOURCE_DATE_EPOCH: the published images' creation time and the latest file time in the layers
  // they get. Unset: an image is dated when the newest step result it holds was made (now, when it
  // holds none), and its new layers' file times are 0.
  std::optional<int64_t> source_date_epoch;
  // A tag keeps the image it first resolved to for the solver's life: set for an engine that
  // serves one program run, so that all requests of the run see one image. Unset, a tag is asked
  // about again at every request.
  bool tags_resolved_once = false;
  // Each step is shown once in the solver's life (set for an engine that serves one run), as a run's
  // requests ask for the same steps again; unset, once in each request.
  bool show_steps_once = false;
  // KORVANE_CACHE_FROM / KORVANE_CACHE_TO: where LocalParts' shared step cache reads and writes.
  remotecache::Settings remote_cache;
};

// What the solver works with, passed in where the engine starts.
struct Parts {
  std::shared_ptr<oci::ContentStore> blobs;
  std::unique_ptr<Executor> executor;  // not needed with a worker
  std::unique_ptr<Registry> registry;
  std::shared_ptr<oci::RegistryClient> registry_client;  // behind registry, for the shared cache; may be null
  std::unique_ptr<Worker> worker;      // when set, containers run there instead of the executor
  std::unique_ptr<remotecache::Cache> remote_cache;  // step results shared through a registry; may be null
  std::shared_ptr<const Store> store;  // the state directory as LocalParts / WorkerParts opened it; may be null
};

// The parts of this machine: the runc runner (its prerequisites checked), the registry client and
// the shared step cache when settings name one, over the blob store of the state directory.
Result<Parts> LocalParts(const Settings& settings, oci::RegistrySettings registry);
// The parts of a solver whose containers run in worker: the registry client over the blob store
// of the state directory, and no runner (nothing of runc, root or overlayfs is needed).
Result<Parts> WorkerParts(const Settings& settings, oci::RegistrySettings registry, std::unique_ptr<Worker> worker);

// The images the tags of one client run resolved to, shared by the run's requests: the first
// `from` of a tag in the run asks its registry what the tag names now, and every later one in the
// run sees that image.
class RunImages {
 public:
  std::shared_ptr<const oci::Image> Find(const std::string& name) const;
  void Put(const std::string& name, std::shared_ptr<const oci::Image> image);

 private:
  mutable Mutex mu_;
  std::map<std::string, std::shared_ptr<const oci::Image>> images_;
};

// One request of the API and what belongs to it, passed down to everything it does: the store
// entries it holds (until it goes), its run's tag resolutions, the steps it has shown, what its
// client was handed, what its commands get from its client's environment, and its cancellation.
class Request {
 public:
  struct Options {
    // What the request's client was handed; null: the set of the engine's other clients.
    std::shared_ptr<HandedOut> client;
    // What the request's commands get instead of the settings' passed environment.
    std::optional<PassedEnv> passed_env;
    // The tag resolutions of the run the request belongs to; null: a run of its own.
    std::shared_ptr<RunImages> run;
    // Set when the request's client goes away (or its deadline passes): its work stops.
    CancelToken cancel;
  };
  Request();
  explicit Request(Options options);
  ~Request();
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  const std::shared_ptr<HandedOut>& client() const { return client_; }
  const std::optional<PassedEnv>& passed_env() const { return passed_env_; }
  RunImages& images() { return *images_; }
  const RunImages& images() const { return *images_; }
  const CancelToken& cancel() const { return cancel_; }
  bool cancelled() const { return Cancelled(cancel_); }
  Holds& holds() { return *holds_; }
  // True the first time the request asks to show a step of this key.
  bool FirstShowing(const std::string& key);

 private:
  std::shared_ptr<HandedOut> client_;
  std::optional<PassedEnv> passed_env_;
  std::shared_ptr<RunImages> images_;
  CancelToken cancel_;
  std::unique_ptr<Holds> holds_;
  Mutex mu_;
  std::set<std::string> shown_steps_;
};

class Solver {
  struct Impl;

 public:
  // Sets up the state directory.
  static Result<std::unique_ptr<Solver>> Create(Settings settings, Parts parts, progress::Writer& progress);
  ~Solver();

  // Each call works for a request and holds what it uses until the request goes; the forms
  // without one make a request of their own for the call.
  // Snapshots the host directory dir (without node_modules) into the store.
  Result<DirectoryDesc> ReadHostDirectory(const std::string& dir);
  // The same for a folder read through its descriptor with its reader's rights. The snapshot stays
  // held for the request's client (for requests of no client, for the engine's other clients).
  Result<DirectoryDesc> ReadHostDirectory(Request& request, const HostFolder& dir);
  // Fails unless the directory is a complete snapshot in this engine's store.
  Result<void> CheckDirectory(Request& request, const DirectoryDesc& directory);
  Result<void> CheckDirectory(const DirectoryDesc& directory);
  // The persistent cache volume of that key, created when missing.
  Result<CacheDesc> CacheVolume(const std::string& key);

  // Runs what the container's chain needs and answers the last command's exit status (0 when there
  // is none); a command that fails is an error naming it.
  Result<int> ExitCode(Request& request, const ContainerDesc& container);
  Result<int> ExitCode(const ContainerDesc& container);
  // Resolves path (relative to the working directory) in the container after its commands ran, and
  // checks that it is a regular file there. The images the container starts from are pinned in it.
  Result<FileDesc> File(Request& request, const ContainerDesc& container, const std::string& path);
  Result<FileDesc> File(const ContainerDesc& container, const std::string& path);
  // The content of a file handle: a regular file of at most kMaxFileContents bytes.
  Result<std::string> FileContents(Request& request, const FileDesc& file);
  Result<std::string> FileContents(const FileDesc& file);
  // Pushes the container's root filesystem and configuration; answers "address@sha256:…".
  Result<std::string> Publish(Request& request, const ContainerDesc& container, const std::string& address);
  Result<std::string> Publish(const ContainerDesc& container, const std::string& address);

 private:
  explicit Solver(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvane::solver

// The solver: handle descriptions and their IDs, and the evaluation of the operation graph behind
// them, with content-based cache keys, a persistent step cache and in-flight de-duplication.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/base.h"
#include "base/mutex.h"
#include "base/environment.h"
#include "base/fs_identity.h"
#include "base/unique_fd.h"
#include "engine/exec/exec.h"
#include "engine/oci/oci.h"
#include "engine/remotecache/remotecache.h"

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

// Bounds of a description decoded from a client or built by one (see the README's limits).
inline constexpr size_t kMaxIDLength = 1 << 20;   // characters of an ID's text
inline constexpr size_t kMaxIDDepth = 64;         // nesting of brackets in an ID's JSON
inline constexpr size_t kMaxOps = 1000;           // operations of one container
inline constexpr size_t kMaxSourceNesting = 8;    // files mounted from containers with files mounted from …
// Layer directories one filesystem of a container may stack (overlayfs takes 500 lowers; the runner
// adds one of its own).
inline constexpr size_t kMaxLayers = exec::kMaxLowers;
// Where a command finds the forwarded SSH agent (SSH_AUTH_SOCK is set to it).
inline constexpr char kAgentSocket[] = "/run/korvane/ssh-agent.sock";
// The largest file `contents` answers.
inline constexpr int64_t kMaxFileContents = int64_t{64} << 20;

// A Directory handle: a snapshot of the host's working directory, "sha256:" + 64 lowercase hex.
struct DirectoryDesc {
  std::string digest;
  bool operator==(const DirectoryDesc&) const = default;
};

struct CacheDesc {
  std::string key;
  bool operator==(const CacheDesc&) const = default;
};

struct FileDesc;

// The operations of a container, applied in order to an empty one.
struct From {
  std::string address;
  bool operator==(const From&) const = default;
};
struct WithMountedDirectory {
  std::string path;
  DirectoryDesc source;
  bool operator==(const WithMountedDirectory&) const = default;
};
struct WithMountedFile {
  std::string path;
  std::shared_ptr<const FileDesc> source;  // never null
  bool operator==(const WithMountedFile& other) const;
};
struct WithMountedCache {
  std::string path;
  CacheDesc cache;
  bool operator==(const WithMountedCache&) const = default;
};
struct WithWorkdir {
  std::string path;
  bool operator==(const WithWorkdir&) const = default;
};
struct WithEnvVariable {
  std::string name;
  std::string value;
  bool operator==(const WithEnvVariable&) const = default;
};
struct WithEntrypoint {
  std::vector<std::string> args;
  bool operator==(const WithEntrypoint&) const = default;
};
struct Exec {
  std::vector<std::string> args;
  bool operator==(const Exec&) const = default;
};
using Op = std::variant<From, WithMountedDirectory, WithMountedFile, WithMountedCache, WithWorkdir, WithEnvVariable,
                        WithEntrypoint, Exec>;

// A Container handle: its operations, in order.
struct ContainerDesc {
  std::vector<Op> ops;
  // The container with one more operation; fails past kMaxOps or kMaxSourceNesting.
  Result<ContainerDesc> With(Op op) const;
  bool operator==(const ContainerDesc&) const = default;
};

// A File handle: an absolute path in a container after its operations.
struct FileDesc {
  ContainerDesc container;
  std::string path;
  bool operator==(const FileDesc&) const = default;
};

// Paths in the container's terms: "." and ".." resolved, never above "/".
std::string CleanPath(const std::string& path);
std::string JoinPath(const std::string& base, const std::string& path);  // an absolute path wins

// A command as its vertex and errors show it: the arguments joined by spaces.
std::string CommandText(const std::vector<std::string>& argv);

// How deep file sources nest in a container: 0 without file mounts, 1 when its mounted files come
// from containers without file mounts, and so on.
size_t SourceNesting(const ContainerDesc& desc);

// IDs are the canonical encoding of a description, so the same description gives the same text and
// any ID decodes without engine state. A malformed, foreign or oversized ID is an error that says
// what is wrong with it; decoding never recurses past the bounds above.
std::string EncodeID(const ContainerDesc& desc);
std::string EncodeID(const DirectoryDesc& desc);
std::string EncodeID(const FileDesc& desc);
std::string EncodeID(const CacheDesc& desc);
Result<ContainerDesc> DecodeContainerID(const std::string& id);
Result<DirectoryDesc> DecodeDirectoryID(const std::string& id);
Result<FileDesc> DecodeFileID(const std::string& id);
Result<CacheDesc> DecodeCacheID(const std::string& id);

// Runs one command on a root of layer directories plus mounts and gives back its result: runc on
// this machine, or another worker behind the same shape.
class Executor {
 public:
  virtual ~Executor() = default;
  // A non-zero exit is a result; an error is a failure to run at all. Once cancel is cancelled the
  // command is killed, its container removed, and the answer is a kCancelled error.
  virtual Result<exec::RunResult> Run(const exec::RunSpec& spec, const CancelToken& cancel) = 0;
};

// Where images come from and go to.
class Registry {
 public:
  virtual ~Registry() = default;
  // The image's manifest and configuration, without its layers.
  virtual Result<oci::Image> Resolve(const oci::Reference& reference) = 0;
  // Resolve, calling before_config first when the blob store lacks the configuration, as
  // oci::RegistryClient::Resolve does; a registry that cannot never calls it.
  virtual Result<oci::Image> ResolveWithConfigSource(const oci::Reference& reference,
                                                     const std::function<void(const oci::Descriptor& config)>& before_config) {
    (void)before_config;
    return Resolve(reference);
  }
  // The digest of the manifest the reference names now (what Resolve would give as the reference's
  // digest), without fetching it.
  virtual Result<std::string> ManifestDigest(const oci::Reference& reference) = 0;
  // Puts every layer blob of the image into the blob store.
  virtual Result<void> FetchLayers(const oci::Image& image) = 0;
  // Puts one layer blob into the blob store, handing its bytes to on_data as they arrive (each
  // once, in order; false from on_data stops it). A registry that cannot answers false without
  // fetching anything, and the layer is fetched with FetchLayers instead.
  virtual Result<bool> StreamLayer(const oci::Image& image, const oci::Descriptor& layer,
                                   const std::function<bool(std::string_view)>& on_data) {
    (void)image, (void)layer, (void)on_data;
    return false;
  }
  // Pushes an image whose new blobs are in the blob store; answers the manifest digest.
  virtual Result<std::string> Push(const oci::Reference& target, const oci::PushRequest& request) = 0;
};

// What commands get from the environment of the engine (in the daemon, of its client) without it
// entering a step's cache key or a published image's configuration: the proxy settings and the
// Go variables that choose where modules come from and how they are checked, not what is built.
struct PassedEnv {
  // The proxy settings by their upper-case names (HTTP_PROXY, …); a command gets each in both cases.
  std::map<std::string, std::string> proxies;
  // The Go variables (GOPROXY, …) by name.
  std::map<std::string, std::string> go;

  // What of this a container's own environment does not set (in either case): its own value wins.
  PassedEnv NotSetIn(const std::vector<std::string>& env) const;
  // "NAME=value" for each setting: the proxies in upper and lower case, then the Go variables.
  std::vector<std::string> Variables() const;
  bool empty() const { return proxies.empty() && go.empty(); }
  bool operator==(const PassedEnv&) const = default;
};

// The names PassedEnv takes from an environment: the proxy settings (and their lower-case forms)
// and the Go variables. Other Go variables (GOFLAGS, GOOS, GOARCH, CGO_*, …) change the binary
// and are never passed.
inline constexpr const char* kPassedProxies[] = {"HTTP_PROXY", "HTTPS_PROXY", "FTP_PROXY", "NO_PROXY", "ALL_PROXY"};
inline constexpr const char* kPassedGoVariables[] = {"GOPROXY", "GONOPROXY", "GOPRIVATE", "GONOSUMDB", "GOSUMDB", "GOINSECURE"};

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

// What an image's configuration gives a container that starts from it.
struct ImageDefaults {
  std::vector<std::string> env;
  std::vector<std::string> entrypoint;
  std::vector<std::string> cmd;
  std::string workdir = "/";  // absolute
  std::string user;
};
ImageDefaults DefaultsOf(const oci::Image& image);

// An image to publish: a base image's layers (or none) with new layers from the blob store on top.
struct ImageToPush {
  std::shared_ptr<const oci::Image> base;  // null: no base image
  std::vector<std::string> env;
  std::vector<std::string> entrypoint;
  std::vector<std::string> cmd;
  std::string workdir = "/";
  std::string user;
  struct NewLayer {
    std::string digest;   // the gzip blob, in the blob store; empty for a step that changed nothing
    std::string diff_id;
    int64_t size = 0;
    std::string created_by;
    std::string mount_from;  // a repository of the target's registry that holds the blob, or empty
  };
  std::vector<NewLayer> layers;
  // When the newest step result in it was made (seconds since 1970); unset: now. SOURCE_DATE_EPOCH
  // wins over both.
  std::optional<int64_t> built_at;
};

// What the solver offers a worker: images as this request resolves them, host snapshots, the
// registry and blob store, the progress display.
class WorkerHost {
 public:
  virtual ~WorkerHost() = default;
  virtual const Settings& settings() const = 0;
  virtual progress::Writer& progress() = 0;
  virtual oci::ContentStore& blobs() = 0;
  virtual Registry& registry() = 0;
  // The image an address names now (the request's view of a tag).
  virtual Result<std::shared_ptr<const oci::Image>> ResolveImage(const std::string& address) = 0;
  // The folder that holds a host snapshot's copy, kept while the request runs.
  virtual Result<std::string> DirectoryPath(const DirectoryDesc& directory) = 0;
  // A fresh folder in the state directory for the worker's files; the worker removes it.
  virtual Result<std::string> MakeTempDir() = 0;
  // Pushes the image (base layers mounted across repositories as for any publish) under address;
  // answers "address@sha256:…".
  virtual Result<std::string> PushImage(const ImageToPush& image, const std::string& address) = 0;
  // Holds the state directory's entry that path lies in (a blob) against the garbage collector
  // until the request ends; answers whether path exists.
  virtual bool Hold(const std::string& path) = 0;
  // What the commands of the request being served get from its environment.
  virtual const PassedEnv& passed_env() const { return settings().passed_env; }
  // Cancelled when the request's client has gone.
  virtual const CancelToken& cancel() const {
    static const CancelToken kNever;
    return kNever;
  }
};

// Does the container work of the solver's reads somewhere else than this machine's runc (a
// BuildKit daemon); results and caching are the worker's.
class Worker {
 public:
  virtual ~Worker() = default;
  virtual Result<int> ExitCode(WorkerHost& host, const ContainerDesc& container) = 0;
  virtual Result<FileDesc> File(WorkerHost& host, const ContainerDesc& container, const std::string& path) = 0;
  virtual Result<std::string> FileContents(WorkerHost& host, const FileDesc& file) = 0;
  virtual Result<std::string> Publish(WorkerHost& host, const ContainerDesc& container, const std::string& address) = 0;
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

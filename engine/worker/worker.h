// The seam between the solver and the workers that do its container work: what a worker is
// asked, and what the solver offers it while it answers.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"
#include "engine/oci/oci.h"
#include "engine/ids/ids.h"

namespace korvane::progress {
class Writer;
}

namespace korvane::solver {

// Where a command finds the forwarded SSH agent (SSH_AUTH_SOCK is set to it).
inline constexpr char kAgentSocket[] = "/run/korvane/ssh-agent.sock";

// Where images come from and go to. Once cancel is cancelled, a call stops soon with a
// kCancelled error and keeps nothing of a blob it had not finished.
class Registry {
 public:
  virtual ~Registry() = default;
  // The image's manifest and configuration, without its layers.
  virtual Result<oci::Image> Resolve(const oci::Reference& reference, const CancelToken& cancel) = 0;
  // Resolve, calling before_config first when the blob store lacks the configuration, as
  // oci::RegistryClient::Resolve does; a registry that cannot never calls it.
  virtual Result<oci::Image> ResolveWithConfigSource(const oci::Reference& reference, const CancelToken& cancel,
                                                     const std::function<void(const oci::Descriptor& config)>& before_config) {
    (void)before_config;
    return Resolve(reference, cancel);
  }
  // The digest of the manifest the reference names now (what Resolve would give as the reference's
  // digest), without fetching it.
  virtual Result<std::string> ManifestDigest(const oci::Reference& reference, const CancelToken& cancel) = 0;
  // Puts every layer blob of the image into the blob store.
  virtual Result<void> FetchLayers(const oci::Image& image, const CancelToken& cancel) = 0;
  // Puts one layer blob into the blob store, handing its bytes to on_data as they arrive (each
  // once, in order; false from on_data stops it). A registry that cannot answers false without
  // fetching anything, and the layer is fetched with FetchLayers instead.
  virtual Result<bool> StreamLayer(const oci::Image& image, const oci::Descriptor& layer,
                                   const std::function<bool(std::string_view)>& on_data, const CancelToken& cancel) {
    (void)image, (void)layer, (void)on_data, (void)cancel;
    return false;
  }
  // Pushes an image whose new blobs are in the blob store; answers the manifest digest.
  virtual Result<std::string> Push(const oci::Reference& target, const oci::PushRequest& request,
                                   const CancelToken& cancel) = 0;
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

// What an image's configuration gives a container that starts from it.
struct ImageDefaults {
  std::vector<std::string> env;
  std::vector<std::string> entrypoint;
  std::vector<std::string> cmd;
  std::string workdir = "/";  // absolute
  std::string user;
};
ImageDefaults DefaultsOf(const oci::Image& image);

// The environment with name set to value, in place of any earlier setting of it.
void SetEnv(std::vector<std::string>& env, const std::string& name, const std::string& value);

// Where a mount lands in a container of that working directory; a directory or a cache volume
// over the root is refused.
Result<std::string> MountTarget(const WithMountedDirectory& op, const std::string& workdir);
Result<std::string> MountTarget(const WithMountedCache& op, const std::string& workdir);
std::string MountTarget(const WithMountedFile& op, const std::string& workdir);

// A command as it is meant, whichever worker runs it.
struct ExecMeaning {
  std::vector<std::string> argv;  // the entrypoint in front of the arguments
  std::string command;            // as its vertex and errors show it
  std::vector<std::string> env;   // the container's own environment: part of the step's key
  PassedEnv passed;               // what the request gives that env does not set: outside the key
  std::string cwd;                // absolute
  std::string user;
  bool agent = false;             // the SSH agent is forwarded at kAgentSocket: outside the key
};
// The meaning of args run in a container of that environment, entrypoint, working directory and
// user, for a request that passes passed; fails when there is nothing to run.
Result<ExecMeaning> MeanExec(const std::vector<std::string>& env, const std::vector<std::string>& entrypoint,
                             const std::vector<std::string>& args, const std::string& cwd, const std::string& user,
                             const PassedEnv& passed, bool agent);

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
  // The engine's state directory; the worker may keep files of its own under it.
  virtual const std::string& state_dir() const = 0;
  // An SSH agent's socket that every command may use, or empty.
  virtual const std::string& ssh_auth_sock() const = 0;
  // SOURCE_DATE_EPOCH, when set: the time published images and their new layers' files are dated.
  virtual std::optional<int64_t> source_date_epoch() const = 0;
  // Where the registry logins are that workers which pull themselves use; empty: none.
  virtual const std::string& docker_config_dir() const = 0;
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
  virtual const PassedEnv& passed_env() const = 0;
  // Cancelled when the request's client has gone: the worker stops its work and answers kCancelled.
  virtual const CancelToken& cancel() const = 0;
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

}  // namespace korvane::solver

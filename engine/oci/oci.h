// Images and registries: references, the content store, and a registry client that pulls and pushes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/base.h"
#include "base/environment.h"

namespace korvane::oci {

// The media types of the manifests, configs and layers the engine reads and writes.
inline constexpr const char* kOciManifest = "application/vnd.oci.image.manifest.v1+json";
inline constexpr const char* kOciIndex = "application/vnd.oci.image.index.v1+json";
inline constexpr const char* kOciConfig = "application/vnd.oci.image.config.v1+json";
inline constexpr const char* kDockerManifest = "application/vnd.docker.distribution.manifest.v2+json";
inline constexpr const char* kDockerList = "application/vnd.docker.distribution.manifest.list.v2+json";
inline constexpr const char* kDockerConfig = "application/vnd.docker.container.image.v1+json";
inline constexpr const char* kOciLayer = "application/vnd.oci.image.layer.v1.tar+gzip";
inline constexpr const char* kOciLayerTar = "application/vnd.oci.image.layer.v1.tar";
inline constexpr const char* kDockerLayer = "application/vnd.docker.image.rootfs.diff.tar.gzip";
inline constexpr const char* kDockerLayerTar = "application/vnd.docker.image.rootfs.diff.tar";

// An image reference completed as the Docker client does: a first component names a registry only
// when it holds "." or ":" or is "localhost"; otherwise the image is on "docker.io" and a
// one-component name gets "library/" in front; "latest" when there is neither tag nor digest.
struct Reference {
  std::string registry;    // "localhost:5000", "docker.io"
  std::string repository;  // "brenmo/korvane", "library/busybox"
  std::string tag;         // may be empty when digest is set
  std::string digest;      // "sha256:…" or empty
  std::string String() const;  // registry/repository[:tag][@digest]
};
// An invalid reference is an error naming it.
Result<Reference> ParseReference(const std::string& text);

struct Descriptor {
  std::string media_type;
  std::string digest;  // "sha256:…"
  int64_t size = 0;
};

// A resolved single-platform image.
struct Image {
  Reference reference;             // as resolved; digest filled in
  std::string manifest_digest;     // "sha256:…" of the platform manifest
  std::string manifest_media_type;
  nlohmann::json manifest;
  nlohmann::json config;           // the image configuration document
  Descriptor config_descriptor;
  std::vector<Descriptor> layers;  // compressed blobs, bottom first
  std::vector<std::string> diff_ids;  // config rootfs.diff_ids, bottom first
};

// Blobs by digest under root/blobs/sha256/<hex>; every blob appears by an atomic rename once its
// digest has been verified, so a reader never sees a partial blob. Safe across processes.
class ContentStore {
 public:
  explicit ContentStore(std::string root);
  const std::string& root() const { return root_; }
  std::string PathFor(const std::string& digest) const;
  bool Has(const std::string& digest) const;
  // A fresh temporary file path on the same file system, for writers that then call Commit.
  std::string TempPath() const;
  // Verifies the file's SHA-256 against digest and renames it into place (it is removed on error).
  Result<void> Commit(const std::string& temp_path, const std::string& digest);
  // Stores bytes, returning their digest.
  Result<std::string> Put(const std::string& bytes);

 private:
  std::string root_;
};

// Bounds on one exchange, so that a registry that stops answering cannot stall a build for ever.
struct TransferLimits {
  long connect_timeout_seconds = 30;  // 0: curl's default
  long low_speed_bytes = 1024;        // an exchange slower than this (bytes/s) ...
  long low_speed_seconds = 30;        // ... for this long is given up; 0 in either: no bound
};

// Proxies for registry and token-service requests. Loopback hosts (localhost, 127.0.0.0/8, ::1)
// and hosts that no_proxy names are always reached directly.
struct ProxySettings {
  std::string http;      // for http:// URLs, or empty: direct
  std::string https;     // for https:// URLs, or empty: direct
  // Comma-separated: "*", a host ("registry.example", which also covers its subdomains), a
  // domain with a leading dot (".example": its subdomains only), an IP address or a CIDR range
  // ("10.0.0.0/8", "fd00::/8"), any of them with ":port" (only that port).
  std::string no_proxy;
};
// The proxy for url, or empty when it is reached directly.
std::string ProxyFor(const ProxySettings& proxies, const std::string& url);

// Bounds on the connections a client keeps open between requests.
struct ConnectionLimits {
  int max_idle = 8;           // idle handles (each with its connection) kept for reuse
  int idle_ms = 30000;        // an idle connection older than this is closed
};

struct RegistrySettings {
  std::string docker_config_dir;             // where config.json is; empty: none, no credentials
  std::vector<std::string> plain_http_hosts;  // besides localhost and loopback, which are always plain
  std::vector<std::string> skip_verify_hosts;
  int max_attempts = 5;                       // per request, on connection errors, 429 and 5xx
  int initial_backoff_ms = 200;
  int parallel_blobs = 4;
  TransferLimits transfer;  // per exchange: connect time-out, low-speed bound
  ProxySettings proxy;
  ConnectionLimits connections;
  // "host:port:address" entries that pin where a direct connection to host:port goes, as curl's
  // --resolve does (for tests that give a loopback registry another name).
  std::vector<std::string> pinned_addresses;
};
// Settings from an environment: KORVANE_PLAIN_HTTP_REGISTRIES and KORVANE_INSECURE_REGISTRIES
// (comma-separated hosts), DOCKER_CONFIG (else HOME/.docker), the transfer bounds KORVANE_REGISTRY_CONNECT_TIMEOUT,
// KORVANE_REGISTRY_LOW_SPEED_LIMIT and KORVANE_REGISTRY_LOW_SPEED_TIME (whole numbers; a value
// that is not one leaves the default), and the proxies http_proxy, https_proxy and no_proxy, each
// also in upper case; as in curl, a set lower-case name wins over the upper-case one.
RegistrySettings SettingsFrom(const EnvLookup& lookup);

// A layer of an image to push: either a blob in the content store, or one that already exists in
// a repository on the target registry (mounted from there).
struct PushLayer {
  Descriptor descriptor;
  std::string mount_from;  // repository on the same registry that has the blob, or empty
};

struct PushRequest {
  nlohmann::json config;          // the image configuration document
  std::vector<PushLayer> layers;  // bottom first
  std::string manifest_media_type;  // Docker schema 2 or OCI manifest
  // OCI manifests only: an artifact type for the manifest and the config's media type; empty: an
  // image (no artifact type, the image configuration type).
  std::string artifact_type;
  std::string config_media_type;
  std::map<std::string, std::string> annotations;  // OCI manifests only: the manifest's annotations
  // Told the manifest's digest once, after the blobs are pushed (or known to be there) and just
  // before the manifest is first sent.
  std::function<void(const std::string& digest)> on_manifest;
  // Told how an upload goes: the bytes of blob sent so far in its current try, as they go, and
  // once more with done when the registry took all of it. Called from the threads that push.
  std::function<void(const Descriptor& blob, int64_t sent, bool done)> on_upload;
};

// A registry client: plain HTTP for localhost and loopback, HTTPS with the system's CAs elsewhere;
// anonymous, Basic and Bearer-token auth from the Docker client configuration; retries with
// exponential back-off. Errors name the registry, repository and status and never hold a
// credential or token. Safe to use from several threads.
// A call given a cancel token stops soon after it is cancelled (an exchange in flight is cut off
// within kCancelPoll) with a kCancelled error, and keeps nothing of a blob it had not finished.
class RegistryClient {
 public:
  RegistryClient(RegistrySettings settings, ContentStore& store);
  ~RegistryClient();

  // Fetches the manifest (an index is resolved to the host's platform, attestations skipped) and
  // the configuration. Makes no layer request. When the store lacks the configuration,
  // before_config (if given) is called with its descriptor first: what it puts into the store
  // from elsewhere is not fetched.
  Result<Image> Resolve(const Reference& reference, const CancelToken& cancel = nullptr,
                        const std::function<void(const Descriptor& config)>& before_config = {});
  // The digest of the manifest the reference names now (for an index, the index's), asked with one
  // HEAD request; a registry that does not answer HEAD with it is asked for the manifest instead.
  Result<std::string> ManifestDigest(const Reference& reference, const CancelToken& cancel = nullptr);
  // Makes sure every layer blob of image is in the store (several at once, digests verified).
  Result<void> FetchLayers(const Image& image, const CancelToken& cancel = nullptr);
  // Downloads one layer blob of image into the store like FetchLayers, handing each byte to
  // on_data once, in order, as it arrives (a retry after a broken transfer passes on only what
  // came after the bytes already given); on_data returning false stops the download. The blob is
  // stored only when all of it arrived with its digest, and then before this returns.
  Result<void> StreamLayer(const Image& image, const Descriptor& layer,
                           const std::function<bool(std::string_view)>& on_data, const CancelToken& cancel = nullptr);
  // Pushes the config and layers (skipping blobs the registry has, mounting mount_from layers,
  // uploading the rest from the store) and then the manifest under the reference's tag.
  // Blobs the repository took or had in earlier pushes (remembered under the store's root) are
  // not asked about again; when the registry refuses the manifest for a blob it lost, that
  // memory is dropped, the blobs are pushed and the manifest is sent again. Returns its digest.
  // An upload cut off by cancel has its upload session at the registry cancelled too.
  Result<std::string> Push(const Reference& target, const PushRequest& request, const CancelToken& cancel = nullptr);

  // Every tag of the reference's repository, page after page.
  Result<std::vector<std::string>> ListTags(const Reference& repository);
  // Removes the manifest the reference's digest names (with every tag on it); the registry must
  // allow deletes.
  Result<void> DeleteManifest(const Reference& reference);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvane::oci

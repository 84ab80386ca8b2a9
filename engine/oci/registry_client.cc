#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "engine/oci/client_internal.h"
#include "engine/oci/credentials.h"
#include "engine/oci/sha256.h"
#include "engine/oci/store_internal.h"

namespace korvane::oci {

namespace {

constexpr size_t kMaxManifest = 4 << 20;
constexpr size_t kMaxConfig = 16 << 20;

std::vector<std::string> SplitList(const char* text) {
  std::vector<std::string> out;
  if (text == nullptr) return out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    item.erase(0, item.find_first_not_of(" \t"));
    item.erase(item.find_last_not_of(" \t") + 1);
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

// The host without its port ("[::1]:5000" → "[::1]", "a.b:5000" → "a.b").
std::string HostName(const std::string& host) {
  if (!host.empty() && host[0] == '[') return host.substr(0, host.find(']') + 1);
  return host.substr(0, host.find(':'));
}

bool HostListed(const std::vector<std::string>& list, const std::string& host) {
  return std::any_of(list.begin(), list.end(), [&](const std::string& entry) {
    return entry == host || entry == HostName(host);
  });
}

struct Platform {
  std::string os = "linux";
  std::string architecture;
  std::string variant;
  std::string String() const { return os + "/" + architecture + (variant.empty() ? "" : "/" + variant); }
};

Platform HostPlatform() {
  Platform p;
  utsname name{};
  uname(&name);
  std::string machine = name.machine;
  if (machine == "x86_64") {
    p.architecture = "amd64";
  } else if (machine == "aarch64" || machine == "arm64") {
    p.architecture = "arm64";
    p.variant = "v8";
  } else if (machine.rfind("armv7", 0) == 0) {
    p.architecture = "arm";
    p.variant = "v7";
  } else if (machine.rfind("armv6", 0) == 0) {
    p.architecture = "arm";
    p.variant = "v6";
  } else if (machine == "i686" || machine == "i386") {
    p.architecture = "386";
  } else {
    p.architecture = machine;  // ppc64le, s390x, riscv64 use the kernel's names
  }
  return p;
}

bool IsIndexType(const std::string& type) { return type == kOciIndex || type == kDockerList; }
bool IsManifestType(const std::string& type) { return type == kOciManifest || type == kDockerManifest; }

Result<Descriptor> ParseDescriptor(const nlohmann::json& doc) {
  if (!doc.is_object()) return Fail("a descriptor is not an object");
  Descriptor d;
  d.media_type = doc.value("mediaType", "");
  d.digest = doc.value("digest", "");
  d.size = doc.value("size", int64_t{-1});
  if (!IsSha256Digest(d.digest)) return Failf("unsupported or malformed digest \"{}\"", d.digest);
  if (d.size < 0) return Failf("descriptor {} has no valid size", d.digest);
  return d;
}

// The index entry for the host's platform; attestations and unknown platforms are skipped.
Result<Descriptor> ChoosePlatform(const nlohmann::json& index) {
  Platform want = HostPlatform();
  auto manifests = index.find("manifests");
  if (manifests == index.end() || !manifests->is_array()) return Fail("image index has no manifests list");
  std::vector<std::string> seen;
  std::optional<Descriptor> fallback;  // same os/architecture, variant unstated
  for (const auto& entry : *manifests) {
    if (!entry.is_object()) continue;
    if (auto ann = entry.find("annotations"); ann != entry.end() && ann->is_object() &&
                                               ann->value("vnd.docker.reference.type", "") == "attestation-manifest") {
      continue;
    }
    auto platform = entry.find("platform");
    if (platform == entry.end() || !platform->is_object()) continue;
    Platform p{platform->value("os", ""), platform->value("architecture", ""), platform->value("variant", "")};
    if (p.os == "unknown" || p.architecture == "unknown") continue;
    seen.push_back(p.String());
    if (p.os != want.os || p.architecture != want.architecture) continue;
    auto d = ParseDescriptor(entry);
    if (!d) return std::unexpected(d.error());
    if (p.variant == want.variant) return *d;
    if (p.variant.empty() || want.variant.empty()) fallback = fallback ? fallback : *d;
  }
  if (fallback) return *fallback;
  std::string list;
  for (const auto& s : seen) list += (list.empty() ? "" : ", ") + s;
  return Failf("no image for platform {} in the index (it has: {})", want.String(), list.empty() ? "none" : list);
}

std::string BareType(const std::string& content_type) {
  std::string t = content_type.substr(0, content_type.find(';'));
  t.erase(t.find_last_not_of(" \t") + 1);
  return t;
}

}  // namespace

std::string UrlHost(const std::string& url) {
  size_t start = url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string authority = url.substr(start, end == std::string::npos ? end : end - start);
  if (size_t at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  return authority;
}

RegistrySettings SettingsFromEnvironment() {
  RegistrySettings settings;
  settings.plain_http_hosts = SplitList(getenv("KORVANE_PLAIN_HTTP_REGISTRIES"));
  settings.skip_verify_hosts = SplitList(getenv("KORVANE_INSECURE_REGISTRIES"));
  if (const char* dir = getenv("DOCKER_CONFIG"); dir != nullptr) settings.docker_config_dir = dir;
  return settings;
}

RegistryCore::RegistryCore(RegistrySettings s, ContentStore& st)
    : settings(std::move(s)),
      store(st),
      auth(http, DockerConfigDir(settings.docker_config_dir),
           [this](const std::string& url) { return url.rfind("https://", 0) == 0 || PlainHttp(UrlHost(url)); },
           [this](const std::string& url) { return !SkipVerify(UrlHost(url)); }) {
  if (settings.max_attempts < 1) settings.max_attempts = 1;
  if (settings.parallel_blobs < 1) settings.parallel_blobs = 1;
  if (settings.initial_backoff_ms < 0) settings.initial_backoff_ms = 0;
}

bool RegistryCore::PlainHttp(const std::string& host) const {
  std::string name = HostName(host);
  if (name == "localhost" || name == "[::1]" || name.rfind("127.", 0) == 0) return true;
  return HostListed(settings.plain_http_hosts, host);
}

bool RegistryCore::SkipVerify(const std::string& host) const {
  return HostListed(settings.skip_verify_hosts, host);
}

std::string RegistryCore::BaseUrl(const std::string& registry) const {
  std::string host = registry == "docker.io" ? std::string("registry-1.docker.io") : registry;
  return (PlainHttp(host) ? "http://" : "https://") + host;
}

Result<HttpReply> RegistryCore::Send(const std::string& registry, const std::vector<std::string>& scopes,
                                             HttpRequest request, const std::function<void()>& before_attempt) {
  request.verify_tls = !SkipVerify(UrlHost(request.url));
  bool answered_challenge = false;
  std::string last_problem;
  for (int attempt = 1; attempt <= settings.max_attempts; attempt++) {
    auto header = auth.HeaderFor(registry, scopes);
    if (!header) return std::unexpected(header.error());
    HttpRequest tried = request;
    // Credentials go only to the registry itself; a Location elsewhere is reached without them.
    if (!header->empty() && UrlHost(tried.url) == UrlHost(BaseUrl(registry))) {
      tried.headers.push_back("Authorization: " + *header);
    }
    if (before_attempt) before_attempt();
    auto reply = http.Perform(tried);
    long delay_ms = static_cast<long>(settings.initial_backoff_ms) << std::min(attempt - 1, 16);
    delay_ms = std::min(delay_ms, 15000L);
    if (!reply) {
      last_problem = reply.error().message;
    } else if (reply->status == 401 && !answered_challenge && auth.Learn(registry, scopes, *reply, *header)) {
      answered_challenge = true;
      auto next = auth.HeaderFor(registry, scopes);
      if (!next) return std::unexpected(next.error());
      if (next->empty()) return reply;  // nothing to answer with
      attempt--;                        // the challenge round is not a failed attempt
      continue;
    } else if (reply->status == 429 || reply->status >= 500) {
      last_problem = "it answered " + StatusText(reply->status);
      if (reply->status == 429) {
        std::string after = reply->Header("retry-after");
        char* end = nullptr;
        long seconds = after.empty() ? -1 : strtol(after.c_str(), &end, 10);
        if (seconds >= 0 && end != nullptr && *end == '\0') delay_ms = std::min(seconds, 60L) * 1000;
      }
    } else {
      return reply;
    }
    if (attempt < settings.max_attempts) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
  }
  return Failf("registry {} failed after {} attempts: {}", registry, settings.max_attempts, last_problem);
}

std::string RegistryCore::Explain(const std::string& registry, const HttpReply& reply) {
  std::string message;
  try {
    auto doc = nlohmann::json::parse(reply.body);
    if (doc.is_object() && doc.contains("errors") && doc["errors"].is_array() && !doc["errors"].empty()) {
      const auto& first = doc["errors"][0];
      if (first.is_object()) message = first.value("message", "");
      if (message.empty() && first.is_object()) message = first.value("code", "");
    }
  } catch (const nlohmann::json::exception&) {
  }
  if (message.size() > 200) message.resize(200);
  if (message.empty()) message = reply.status == 401 ? "authentication required" : "request failed";
  std::string text = fmt::format("{} ({})", message, StatusText(reply.status));
  if (reply.status == 401 && !auth.HasCredentials(registry)) {
    text += fmt::format("; no credentials for {} in {}/config.json", registry, auth.config_dir());
  }
  return text;
}

Result<void> RegistryCore::FetchBlob(const std::string& registry, const std::string& repository,
                                             const std::vector<std::string>& scopes, const Descriptor& blob) {
  if (!IsSha256Digest(blob.digest)) return Failf("unsupported digest \"{}\"", blob.digest);
  if (store.Has(blob.digest)) return {};
  std::string temp = store.TempPath();
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Failf("create {}: {}", temp, strerror(errno));
  std::unique_ptr<Sha256> hash;
  int64_t written = 0;
  std::string write_error;
  auto reset = [&] {
    hash = std::make_unique<Sha256>();
    written = 0;
    write_error.clear();
    if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0) write_error = strerror(errno);
  };
  HttpRequest request;
  request.url = BaseUrl(registry) + "/v2/" + repository + "/blobs/" + blob.digest;
  request.follow_redirects = true;
  request.max_body = 64 << 10;
  request.on_body = [&](const char* data, size_t size) {
    if (!write_error.empty()) return false;
    written += static_cast<int64_t>(size);
    if (written > blob.size) {
      write_error = "the registry sent more bytes than the blob's size";
      return false;
    }
    hash->Update(data, size);
    if (!WriteAll(fd, std::string_view(data, size))) {
      write_error = fmt::format("write {}: {}", temp, strerror(errno));
      return false;
    }
    return true;
  };
  auto reply = Send(registry, scopes, request, reset);
  auto fail = [&](std::string text) {
    close(fd);
    unlink(temp.c_str());
    return Fail(std::move(text));
  };
  if (!write_error.empty()) return fail(write_error);
  if (!reply) return fail(reply.error().message);
  if (reply->status != 200) return fail(Explain(registry, *reply));
  if (written != blob.size) return fail(fmt::format("got {} bytes, the blob has {}", written, blob.size));
  std::string actual = hash->Digest();
  if (actual != blob.digest) return fail(fmt::format("the data has digest {}", actual));
  if (fsync(fd) != 0) return fail(fmt::format("fsync {}: {}", temp, strerror(errno)));
  close(fd);
  return PlaceVerifiedBlob(store, temp, blob.digest);
}

RegistryClient::RegistryClient(RegistrySettings settings, ContentStore& store)
    : impl_(std::make_unique<Impl>(std::move(settings), store)) {}

RegistryClient::~RegistryClient() = default;

namespace {

struct FetchedManifest {
  std::string bytes;
  std::string media_type;
  std::string digest;
  nlohmann::json doc;
};

Result<FetchedManifest> FetchManifest(RegistryCore& impl, const Reference& ref,
                                      const std::vector<std::string>& scopes, const std::string& which,
                                      const std::string& expected_digest) {
  HttpRequest request;
  request.url = impl.BaseUrl(ref.registry) + "/v2/" + ref.repository + "/manifests/" + which;
  request.headers.push_back(std::string("Accept: ") + kOciIndex + ", " + kDockerList + ", " + kOciManifest +
                            ", " + kDockerManifest);
  request.max_body = kMaxManifest;
  auto reply = impl.Send(ref.registry, scopes, request);
  if (!reply) return std::unexpected(reply.error());
  if (reply->status != 200) return Fail(impl.Explain(ref.registry, *reply));
  FetchedManifest m;
  m.bytes = std::move(reply->body);
  m.digest = DigestOf(m.bytes);
  if (!expected_digest.empty() && m.digest != expected_digest) {
    return Failf("manifest has digest {}, expected {}", m.digest, expected_digest);
  }
  try {
    m.doc = nlohmann::json::parse(m.bytes);
  } catch (const nlohmann::json::exception&) {
    return Fail("manifest is not valid JSON");
  }
  if (!m.doc.is_object()) return Fail("manifest is not a JSON object");
  m.media_type = m.doc.value("mediaType", "");
  if (m.media_type.empty()) m.media_type = BareType(reply->Header("content-type"));
  if (!IsIndexType(m.media_type) && !IsManifestType(m.media_type)) {
    if (m.doc.contains("manifests")) {
      m.media_type = kOciIndex;
    } else if (m.doc.contains("layers") && m.doc.contains("config")) {
      m.media_type = kOciManifest;
    } else {
      return Failf("unsupported manifest type \"{}\"", m.media_type);
    }
  }
  return m;
}

}  // namespace

Result<Image> RegistryClient::Resolve(const Reference& reference) {
  Impl& impl = *impl_;
  std::string what = "pull " + reference.String();
  auto failed = [&](const Error& e) { return Failf("{}: {}", what, e.message); };
  std::vector<std::string> scopes = {"repository:" + reference.repository + ":pull"};

  std::string which = reference.digest.empty() ? reference.tag : reference.digest;
  if (!reference.digest.empty() && !IsSha256Digest(reference.digest)) {
    return Failf("{}: unsupported digest algorithm", what);
  }
  auto top = FetchManifest(impl, reference, scopes, which, reference.digest);
  if (!top) return failed(top.error());

  Image image;
  image.reference = reference;
  image.reference.digest = top->digest;
  FetchedManifest manifest = std::move(*top);
  if (IsIndexType(manifest.media_type)) {
    auto chosen = ChoosePlatform(manifest.doc);
    if (!chosen) return failed(chosen.error());
    auto sub = FetchManifest(impl, reference, scopes, chosen->digest, chosen->digest);
    if (!sub) return failed(sub.error());
    if (!IsManifestType(sub->media_type)) return Failf("{}: the index entry for the platform is not an image", what);
    manifest = std::move(*sub);
  }
  image.manifest_digest = manifest.digest;
  image.manifest_media_type = manifest.media_type;
  if (auto stored = impl.store.Put(manifest.bytes); !stored) return failed(stored.error());

  auto config = ParseDescriptor(manifest.doc.value("config", nlohmann::json()));
  if (!config) return failed(Error{"manifest config: " + config.error().message});
  image.config_descriptor = *config;
  auto layers = manifest.doc.find("layers");
  if (layers == manifest.doc.end() || !layers->is_array()) return Failf("{}: manifest has no layers list", what);
  for (const auto& entry : *layers) {
    auto layer = ParseDescriptor(entry);
    if (!layer) return failed(Error{"manifest layer: " + layer.error().message});
    image.layers.push_back(*layer);
  }
  image.manifest = std::move(manifest.doc);

  if (config->size > static_cast<int64_t>(kMaxConfig)) return Failf("{}: image configuration is too large", what);
  if (auto fetched = impl.FetchBlob(reference.registry, reference.repository, scopes, *config); !fetched) {
    return Failf("{}: image configuration {}: {}", what, config->digest, fetched.error().message);
  }
  try {
    std::ifstream file(impl.store.PathFor(config->digest));
    std::stringstream text;
    text << file.rdbuf();
    image.config = nlohmann::json::parse(text.str());
    if (!image.config.is_object()) return Failf("{}: image configuration is not a JSON object", what);
    auto rootfs = image.config.find("rootfs");
    if (rootfs != image.config.end() && rootfs->is_object() && rootfs->contains("diff_ids") &&
        (*rootfs)["diff_ids"].is_array()) {
      for (const auto& id : (*rootfs)["diff_ids"]) {
        if (id.is_string()) image.diff_ids.push_back(id.get<std::string>());
      }
    }
  } catch (const nlohmann::json::exception&) {
    return Failf("{}: image configuration is not valid JSON", what);
  }
  if (image.diff_ids.size() != image.layers.size()) {
    return Failf("{}: image configuration lists {} layers, the manifest {}", what, image.diff_ids.size(),
                 image.layers.size());
  }
  return image;
}

Result<void> RegistryClient::FetchLayers(const Image& image) {
  Impl& impl = *impl_;
  const Reference& ref = image.reference;
  std::vector<std::string> scopes = {"repository:" + ref.repository + ":pull"};
  std::vector<const Descriptor*> missing;
  for (const auto& layer : image.layers) {
    if (!impl.store.Has(layer.digest) &&
        std::none_of(missing.begin(), missing.end(), [&](const Descriptor* d) { return d->digest == layer.digest; })) {
      missing.push_back(&layer);
    }
  }
  std::atomic<size_t> next{0};
  std::mutex mu;
  std::optional<Error> first_error;
  auto worker = [&] {
    for (;;) {
      size_t i = next.fetch_add(1);
      if (i >= missing.size()) return;
      {
        std::lock_guard lock(mu);
        if (first_error) return;
      }
      auto fetched = impl.FetchBlob(ref.registry, ref.repository, scopes, *missing[i]);
      if (!fetched) {
        std::lock_guard lock(mu);
        if (!first_error) {
          first_error = Error{fmt::format("pull {}: layer {}: {}", ref.String(), missing[i]->digest,
                                          fetched.error().message)};
        }
      }
    }
  };
  size_t threads = std::min(missing.size(), static_cast<size_t>(impl.settings.parallel_blobs));
  if (threads <= 1) {
    worker();
  } else {
    std::vector<std::thread> pool;
    for (size_t i = 0; i < threads; i++) pool.emplace_back(worker);
    for (auto& t : pool) t.join();
  }
  if (first_error) return std::unexpected(*first_error);
  return {};
}

}  // namespace korvane::oci

/*
 * Resolves an image reference to a manifest, a configuration and a list of layers, and fetches the
 * layer blobs. Resolve reads the document the tag or digest names, goes through at most one index
 * to the manifest for the host's platform, then loads the configuration it names. FetchLayers and
 * StreamLayer work from an Image, whose reference and layers Resolve fills in, while
 * ManifestDigest only finds a reference's digest. The content store is shared by these steps:
 * manifests and the configuration are found there by digest, which saves requests when a digest is
 * met again.
 */
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>

#include "base/parallel.h"
#include "engine/oci/client_internal.h"
#include "digest/digest.h"

namespace korvane::oci {

namespace {

// 4 MiB, applied both to the registry's reply, as max_body, and to the file size of a stored
// manifest before memory is allocated for it.
constexpr size_t kMaxManifest = 4 << 20;
// 16 MiB, compared with the size the descriptor states, before the configuration is fetched.
constexpr size_t kMaxConfig = 16 << 20;

// The fields are initialised in order from an index entry in ChoosePlatform, so their order
// matters. String() leaves out an empty variant: linux/amd64, but linux/arm64/v8.
struct Platform {
  std::string os = "linux";
  std::string architecture;
  std::string variant;
  std::string String() const { return os + "/" + architecture + (variant.empty() ? "" : "/" + variant); }
};

// Translates the kernel's machine name into the architecture names that image indexes use, which
// ChoosePlatform compares exactly. The os stays "linux". The prefix tests let armv7l and other
// armv7 spellings give arm/v7.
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

// Checks digest and size before a descriptor is used, since the digest goes on to form store paths
// and request URLs. A missing size falls back to -1 and is refused like a negative one; a size of
// 0 passes.
Result<Descriptor> ParseDescriptor(const nlohmann::json& doc) {
  if (!doc.is_object()) return Fail("a descriptor is not an object");
  Descriptor d;
  d.media_type = StringMember(doc, "mediaType");
  d.digest = StringMember(doc, "digest");
  d.size = IntegerMember(doc, "size", -1);
  if (!digest::IsSha256Digest(d.digest)) return Failf("unsupported or malformed digest \"{}\"", d.digest);
  if (d.size < 0) return Failf("descriptor {} has no valid size", d.digest);
  return d;
}

// The index entry for the host's platform; attestations and unknown platforms are skipped.
Result<Descriptor> ChoosePlatform(const nlohmann::json& index) {
  Platform want = HostPlatform();
  auto manifests = index.find("manifests");
  if (manifests == index.end() || !manifests->is_array()) return Fail("image index has no manifests list");
  // Platforms met on the way, kept only for the error message when none fits.
  std::vector<std::string> seen;
  std::optional<Descriptor> fallback;  // same os/architecture, variant unstated
  for (const auto& entry : *manifests) {
    if (!entry.is_object()) continue;
    if (auto ann = entry.find("annotations"); ann != entry.end() && ann->is_object() &&
                                               StringMember(*ann, "vnd.docker.reference.type") == "attestation-manifest") {
      continue;
    }
    auto platform = entry.find("platform");
    if (platform == entry.end() || !platform->is_object()) continue;
    Platform p{StringMember(*platform, "os"), StringMember(*platform, "architecture"), StringMember(*platform, "variant")};
    if (p.os == "unknown" || p.architecture == "unknown") continue;
    seen.push_back(p.String());
    if (p.os != want.os || p.architecture != want.architecture) continue;
    auto d = ParseDescriptor(entry);
    // A malformed descriptor fails the whole choice only when it belongs to the host's os and
    // architecture; entries for other platforms are passed over unparsed.
    if (!d) return Forward(d);
    // An exact variant wins at once, even over a fallback found earlier.
    if (p.variant == want.variant) return *d;
    // The first entry with a variant unstated on either side is kept. On arm64/v8 a plain arm64
    // entry qualifies; on arm/v7 an arm/v6 entry does not, since both variants are stated and
    // differ.
    if (p.variant.empty() || want.variant.empty()) fallback = fallback ? fallback : *d;
  }
  if (fallback) return *fallback;
  std::string list;
  for (const auto& s : seen) list += (list.empty() ? "" : ", ") + s;
  return Failf("no image for platform {} in the index (it has: {})", want.String(), list.empty() ? "none" : list);
}

// Drops parameters, so "application/json; charset=utf-8" gives "application/json". Without a
// semicolon, find gives npos and substr keeps the whole text.
std::string BareType(const std::string& content_type) {
  std::string t = content_type.substr(0, content_type.find(';'));
  t.erase(t.find_last_not_of(" \t") + 1);
  return t;
}


// The bytes are kept beside the parsed doc because the digest covers them exactly; dumping doc
// again could change spacing or key order and so the digest.
struct FetchedManifest {
  std::string bytes;
  std::string media_type;
  std::string digest;
  nlohmann::json doc;
};

// A manifest request, the same for GET and HEAD so that both name the same document.
HttpRequest ManifestRequest(RegistryCore& impl, const Reference& ref, const std::string& which) {
  HttpRequest request;
  request.url = impl.BaseUrl(ref.registry) + "/v2/" + ref.repository + "/manifests/" + which;
  request.headers.push_back(std::string("Accept: ") + kOciIndex + ", " + kDockerList + ", " + kOciManifest +
                            ", " + kDockerManifest);
  request.max_body = kMaxManifest;
  return request;
}

// Reads a manifest's bytes; content_type is the registry's Content-Type, or the media type a
// descriptor gave it, for documents that do not name their own.
Result<FetchedManifest> ParseManifest(std::string bytes, const std::string& content_type) {
  FetchedManifest m;
  m.bytes = std::move(bytes);
  m.digest = digest::DigestOf(m.bytes);
  // With exceptions turned off, a syntax error yields a discarded value, which must be tested
  // before doc is used.
  m.doc = nlohmann::json::parse(m.bytes, nullptr, false);
  if (m.doc.is_discarded()) return Fail("manifest is not valid JSON");
  if (!m.doc.is_object()) return Fail("manifest is not a JSON object");
  m.media_type = StringMember(m.doc, "mediaType");
  // The document's own mediaType takes precedence; the outside type only fills in when it is
  // absent.
  if (m.media_type.empty()) m.media_type = BareType(content_type);
  if (!IsIndexType(m.media_type) && !IsManifestType(m.media_type)) {
    // Neither source gave a known type, so the members decide: "manifests" marks an index,
    // "layers" with "config" an image manifest. This also serves a stored manifest looked up by a
    // reference's digest, for which no outside type is passed.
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

// A manifest the store holds under its digest, which names those bytes for ever; nothing when it
// is missing, too large or not what its name says.
std::optional<FetchedManifest> StoredManifest(RegistryCore& impl, const std::string& digest,
                                              const std::string& media_type) {
  std::string path = impl.store.PathFor(digest);
  std::error_code ec;
  uintmax_t size = std::filesystem::file_size(path, ec);
  // The error is tested because size is meaningless after a failure, and the limit is applied
  // before the buffer of that size is allocated.
  if (ec || size > kMaxManifest) return std::nullopt;
  std::ifstream file(path, std::ios::binary);
  std::string bytes(static_cast<size_t>(size), '\0');
  if (!file.read(bytes.data(), static_cast<std::streamsize>(size))) return std::nullopt;
  if (digest::DigestOf(bytes) != digest) {
    unlink(path.c_str());  // spoilt: removed, so that the fetched bytes take its place
    return std::nullopt;
  }
  auto parsed = ParseManifest(std::move(bytes), media_type);
  // An unparsable document counts as not stored, so the caller asks the registry and reports what
  // it answers.
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// The manifest `which` (a tag or a digest) names. A digest's manifest comes from the store when it
// is there; a tag is always asked of the registry, since it may have moved.
Result<FetchedManifest> FetchManifest(RegistryCore& impl, const Reference& ref,
                                      const std::vector<std::string>& scopes, const std::string& which,
                                      const std::string& expected_digest, const CancelToken& cancel,
                                      const std::string& media_type = "") {
  // For a tag expected_digest is empty, so the store is skipped. StoredManifest has already
  // checked the digest, so its result needs no second check here.
  if (!expected_digest.empty() && which == expected_digest) {
    if (auto stored = StoredManifest(impl, expected_digest, media_type)) return std::move(*stored);
  }
  HttpRequest request = ManifestRequest(impl, ref, which);
  request.cancel = cancel;
  auto reply = impl.Send(ref.registry, scopes, request);
  if (!reply) return Forward(reply);
  if (reply->status == 404) return Fail(ErrorKind::kNotFound, impl.Explain(ref.registry, *reply));
  if (reply->status != 200) return Fail(KindOfStatus(reply->status), impl.Explain(ref.registry, *reply));
  // Computed from the bytes received, not read from a header, so a reply that differs from the
  // digest asked for is refused before it is parsed.
  std::string answered = digest::DigestOf(reply->body);
  if (!expected_digest.empty() && answered != expected_digest) {
    return Failf("manifest has digest {}, expected {}", answered, expected_digest);
  }
  return ParseManifest(std::move(reply->body), reply->Header("content-type"));
}

}  // namespace

// Nothing is returned until manifest, configuration and layer list have all been checked.
// Manifests stored before a later step fails stay in the store and can serve the next try.
Result<Image> RegistryClient::Resolve(const Reference& reference, const CancelToken& cancel,
                                      const std::function<void(const Descriptor& config)>& before_config) {
  Impl& impl = *impl_;
  std::string what = "pull " + reference.String();
  auto failed = [&](const Error& e) { return Wrapf(e, "{}: {}", what, e.message); };
  std::vector<std::string> scopes = {"repository:" + reference.repository + ":pull"};

  // A digest takes precedence over a tag when the reference has both.
  std::string which = reference.digest.empty() ? reference.tag : reference.digest;
  if (!reference.digest.empty() && !digest::IsSha256Digest(reference.digest)) {
    return Failf("{}: unsupported digest algorithm", what);
  }
  auto top = FetchManifest(impl, reference, scopes, which, reference.digest, cancel);
  if (!top) return failed(top.error());

  Image image;
  image.reference = reference;
  // The digest of the top document, which for a multi-platform image is the index; manifest_digest
  // below is that of the platform's manifest. The two are equal when there was no index.
  image.reference.digest = top->digest;
  FetchedManifest manifest = std::move(*top);
  if (IsIndexType(manifest.media_type)) {
    // Kept, so that a later resolution that meets this index again needs no further request.
    if (auto stored = impl.store.Put(manifest.bytes); !stored) return failed(stored.error());
    auto chosen = ChoosePlatform(manifest.doc);
    if (!chosen) return failed(chosen.error());
    // The chosen digest is passed both as the name and as the expected digest, so the store is
    // tried first and a reply with other bytes fails. The index entry's media type stands in if a
    // stored manifest does not state its own.
    auto sub = FetchManifest(impl, reference, scopes, chosen->digest, chosen->digest, cancel, chosen->media_type);
    if (!sub) return failed(sub.error());
    // Only one level is followed: an index that points to another index is refused.
    if (!IsManifestType(sub->media_type)) return Failf("{}: the index entry for the platform is not an image", what);
    manifest = std::move(*sub);
  }
  image.manifest_digest = manifest.digest;
  image.manifest_media_type = manifest.media_type;
  if (auto stored = impl.store.Put(manifest.bytes); !stored) return failed(stored.error());

  auto config_member = manifest.doc.find("config");
  // A missing config becomes a JSON null, which ParseDescriptor refuses as not an object, so
  // absence and a wrong type share one error path.
  auto config = ParseDescriptor(config_member != manifest.doc.end() ? *config_member : nlohmann::json());
  if (!config) return failed(Wrap(config.error(), "manifest config: " + config.error().message));
  image.config_descriptor = *config;
  auto layers = manifest.doc.find("layers");
  if (layers == manifest.doc.end() || !layers->is_array()) return Failf("{}: manifest has no layers list", what);
  for (const auto& entry : *layers) {
    auto layer = ParseDescriptor(entry);
    if (!layer) return failed(Wrap(layer.error(), "manifest layer: " + layer.error().message));
    image.layers.push_back(*layer);
  }
  // Moved only now, because config_member and layers are iterators into manifest.doc.
  image.manifest = std::move(manifest.doc);

  if (config->size > static_cast<int64_t>(kMaxConfig)) return Failf("{}: image configuration is too large", what);
  // Called only when the configuration is not in the store yet, and after its stated size has
  // passed the limit.
  if (before_config && !impl.store.Has(config->digest)) before_config(*config);
  if (auto fetched = impl.FetchBlob(reference.registry, reference.repository, scopes, *config, cancel); !fetched) {
    return Wrapf(fetched.error(), "{}: image configuration {}: {}", what, config->digest, fetched.error().message);
  }
  // Read back from the store, where the fetch without a data callback has left it.
  auto text = ReadFile(impl.store.PathFor(config->digest));
  if (!text) return Failf("{}: image configuration {}: {}", what, config->digest, text.error().message);
  image.config = nlohmann::json::parse(*text, nullptr, false);
  if (image.config.is_discarded()) return Failf("{}: image configuration is not valid JSON", what);
  if (!image.config.is_object()) return Failf("{}: image configuration is not a JSON object", what);
  auto rootfs = image.config.find("rootfs");
  if (rootfs != image.config.end() && rootfs->is_object()) {
    auto ids = rootfs->find("diff_ids");
    if (ids != rootfs->end() && ids->is_array()) {
      for (const auto& id : *ids) {
        // Entries that are not strings are left out, so they show up as a count mismatch below.
        if (id.is_string()) image.diff_ids.push_back(id.get<std::string>());
      }
    }
  }
  // Each layer needs its diff_id, paired by position. Three layers with two ids fail here; a
  // configuration without rootfs passes only if the manifest lists no layers.
  if (image.diff_ids.size() != image.layers.size()) {
    return Failf("{}: image configuration lists {} layers, the manifest {}", what, image.diff_ids.size(),
                 image.layers.size());
  }
  return image;
}

// Asks with HEAD first, which spares the transfer of the document. A request that gets no reply at
// all is returned as an error, while a reply without a usable digest leads to FetchManifest, which
// computes it from the bytes.
Result<std::string> RegistryClient::ManifestDigest(const Reference& reference, const CancelToken& cancel) {
  Impl& impl = *impl_;
  std::string what = "pull " + reference.String();
  std::vector<std::string> scopes = {"repository:" + reference.repository + ":pull"};
  if (!reference.digest.empty() && !digest::IsSha256Digest(reference.digest)) {
    return Failf("{}: unsupported digest algorithm", what);
  }
  std::string which = reference.digest.empty() ? reference.tag : reference.digest;
  HttpRequest head = ManifestRequest(impl, reference, which);
  head.method = "HEAD";
  head.cancel = cancel;
  auto reply = impl.Send(reference.registry, scopes, head);
  if (!reply) return Wrapf(reply.error(), "{}: {}", what, reply.error().message);
  std::string answered = reply->Header("docker-content-digest");
  // The header is accepted only with status 200 and a well-formed sha256 digest, and for a digest
  // reference only if it equals the digest asked for.
  if (reply->status == 200 && digest::IsSha256Digest(answered) &&
      (reference.digest.empty() || answered == reference.digest)) {
    return answered;
  }
  // No usable answer to HEAD: the manifest itself tells its digest, or the registry's own error.
  auto manifest = FetchManifest(impl, reference, scopes, which, reference.digest, cancel);
  if (!manifest) return Wrapf(manifest.error(), "{}: {}", what, manifest.error().message);
  return manifest->digest;
}

// Fetches what the store lacks, several blobs at once. Layers already present cost no request, so
// calling it again after a failure asks only for those still missing.
Result<void> RegistryClient::FetchLayers(const Image& image, const CancelToken& cancel) {
  Impl& impl = *impl_;
  const Reference& ref = image.reference;
  std::vector<std::string> scopes = {"repository:" + ref.repository + ":pull"};
  // Points into image.layers, so the image must stay alive and unchanged until the parallel loop
  // returns.
  std::vector<const Descriptor*> missing;
  for (const auto& layer : image.layers) {
    // A manifest may list the same layer twice; taking each digest once keeps two workers from
    // fetching the same blob side by side.
    if (!impl.store.Has(layer.digest) &&
        std::none_of(missing.begin(), missing.end(), [&](const Descriptor* d) { return d->digest == layer.digest; })) {
      missing.push_back(&layer);
    }
  }
  // Workers only read missing, each through its own index, so the list needs no lock.
  return ForEachParallel(missing.size(), impl.settings.parallel_blobs, [&](size_t i) -> Result<void> {
    auto fetched = impl.FetchBlob(ref.registry, ref.repository, scopes, *missing[i], cancel);
    if (!fetched) return Wrapf(fetched.error(), "pull {}: layer {}: {}", ref.String(), missing[i]->digest, fetched.error().message);
    return {};
  });
}

// Hands a single layer to FetchBlob with on_data as the receiver. Unlike FetchLayers it does not
// look in the store itself first, and the caller chooses the layer and the order of calls.
Result<void> RegistryClient::StreamLayer(const Image& image, const Descriptor& layer,
                                         const std::function<bool(std::string_view)>& on_data,
                                         const CancelToken& cancel) {
  const Reference& ref = image.reference;
  std::vector<std::string> scopes = {"repository:" + ref.repository + ":pull"};
  auto fetched = impl_->FetchBlob(ref.registry, ref.repository, scopes, layer, cancel, on_data);
  if (!fetched) return Wrapf(fetched.error(), "pull {}: layer {}: {}", ref.String(), layer.digest, fetched.error().message);
  return {};
}

}  // namespace korvane::oci

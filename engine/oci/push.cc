#include <algorithm>
#include <optional>
#include <thread>

#include "base/parallel.h"
#include "digest/digest.h"
#include "engine/oci/client_internal.h"

namespace korvane::oci {

namespace {

// A Location header made absolute against the registry's base URL.
std::string Absolute(const std::string& base, const std::string& location) {
  if (location.rfind("http://", 0) == 0 || location.rfind("https://", 0) == 0) return location;
  if (!location.empty() && location[0] == '/') return base + location;
  return base + "/" + location;
}

struct PushContext {
  RegistryCore& impl;
  const Reference& target;
  std::vector<std::string> scopes;
  std::string base;  // the registry's base URL
  std::string what;  // "push <reference>"
  const std::function<void(const Descriptor&, int64_t, bool)>* on_upload = nullptr;
  CancelToken cancel;  // every exchange of the push stops once it is cancelled
};

// Whether the target repository already has the blob. A registry that still answers 5xx after
// the retries is sent the blob again: a registry whose disk filled can leave a broken entry for it
// that answers so until the blob is pushed anew.
Result<bool> HasBlob(PushContext& c, const Descriptor& blob) {
  HttpRequest request;
  request.method = "HEAD";
  request.url = c.base + "/v2/" + c.target.repository + "/blobs/" + blob.digest;
  request.follow_redirects = true;
  request.cancel = c.cancel;
  auto reply = c.impl.Send(c.target.registry, c.scopes, request, {.failed_reply = true});
  if (!reply) return Forward(reply);
  if (reply->status == 200) return true;
  if (reply->status == 404 || reply->status >= 500) return false;
  return Fail(c.impl.Explain(c.target.registry, *reply));
}

// Starts an upload session (or mounts the blob from another repository). Returns the upload
// URL, or empty when the blob was mounted.
Result<std::string> StartUpload(PushContext& c, const Descriptor& blob, const std::string& mount_from) {
  HttpRequest request;
  request.method = "POST";
  request.url = c.base + "/v2/" + c.target.repository + "/blobs/uploads/";
  if (!mount_from.empty()) request.url += "?mount=" + UrlEncode(blob.digest) + "&from=" + UrlEncode(mount_from);
  request.cancel = c.cancel;
  auto reply = c.impl.Send(c.target.registry, c.scopes, request);
  if (!reply) return Forward(reply);
  if (reply->status == 201 && !mount_from.empty()) return std::string();
  if (reply->status != 202) return Fail(KindOfStatus(reply->status), c.impl.Explain(c.target.registry, *reply));
  std::string location = reply->Header("location");
  if (location.empty()) return Fail("the registry started an upload without a Location");
  return Absolute(c.base, location);
}

// Sends the blob in one PUT. A failure that another try may mend (no connection, 429, 5xx) is
// answered as retry with what went wrong; an upload URL is closed once its PUT failed, so the
// retry needs a new upload. A PUT cut off by the push's cancel token is answered as cancelled.
struct UploadFailure {
  bool retry = false;
  std::string problem;
  bool cancelled = false;
};
std::expected<void, UploadFailure> Upload(PushContext& c, const Descriptor& blob, const std::string& upload_url) {
  HttpRequest request;
  request.method = "PUT";
  request.url = upload_url + (upload_url.find('?') == std::string::npos ? "?" : "&") +
                "digest=" + UrlEncode(blob.digest);
  request.headers.push_back("Content-Type: application/octet-stream");
  request.body_file = c.impl.store.PathFor(blob.digest);
  request.cancel = c.cancel;
  const auto* on_upload = c.on_upload != nullptr && *c.on_upload ? c.on_upload : nullptr;
  if (on_upload != nullptr) request.on_sent = [&](int64_t sent) { (*on_upload)(blob, sent, false); };
  auto reply = c.impl.Send(c.target.registry, c.scopes, request, {.max_attempts = 1, .failed_reply = true});
  if (!reply && reply.error().kind == ErrorKind::kCancelled) {
    return std::unexpected(UploadFailure{.problem = reply.error().message, .cancelled = true});
  }
  if (!reply) return std::unexpected(UploadFailure{reply.error().kind == ErrorKind::kUnavailable, reply.error().message});
  if (reply->status == 201) {
    if (on_upload != nullptr) (*on_upload)(blob, blob.size, true);
    return {};
  }
  if (reply->status == 429 || reply->status >= 500) return std::unexpected(UploadFailure{true, Problem(*reply)});
  return std::unexpected(UploadFailure{false, c.impl.Explain(c.target.registry, *reply)});
}

// Ends an upload session that will not be finished, so that the registry lets go of what it
// received at once rather than when it purges old uploads. Bounded and uncancelled: it runs after
// the push was cancelled; a registry that does not answer keeps the session until its purge.
void CancelUpload(PushContext& c, const std::string& upload_url) {
  HttpRequest request;
  request.method = "DELETE";
  request.url = upload_url;
  request.timeout_ms = 1000;
  (void)c.impl.Send(c.target.registry, c.scopes, request, {.max_attempts = 1});
}

Result<void> PushBlob(PushContext& c, const Descriptor& blob, const std::string& mount_from) {
  auto present = HasBlob(c, blob);
  if (!present) return Forward(present);
  if (*present) return {};
  const int attempts = std::max(1, c.impl.settings.max_attempts);
  std::string first;  // what went wrong at the first try
  auto failed = [&](int tries, const std::string& now) {
    std::string text = tries <= 1 ? "upload failed: " + first
                                  : fmt::format("upload failed {} times, each in a new upload: {}", tries, first);
    if (now != first) text += "; at the last: " + now;
    return Fail(ErrorKind::kUnavailable, text);
  };
  for (int attempt = 1;; attempt++) {
    auto upload = StartUpload(c, blob, mount_from);
    if ((!upload && first.empty()) || (!upload && upload.error().kind == ErrorKind::kCancelled)) return Forward(upload);
    if (!upload) return failed(attempt - 1, "starting a new upload: " + upload.error().message);
    if (upload->empty()) return {};  // mounted
    if (!c.impl.store.Has(blob.digest)) {
      return Failf("it is not in the content store{}", mount_from.empty() ? "" : " and could not be mounted from " + mount_from);
    }
    auto sent = Upload(c, blob, *upload);
    if (sent) return {};
    if (sent.error().cancelled) {
      CancelUpload(c, *upload);
      return TransferCancelled();
    }
    if (!sent.error().retry && first.empty()) return Fail(sent.error().problem);
    if (first.empty()) first = sent.error().problem;
    if (!sent.error().retry || attempt >= attempts) return failed(attempt, sent.error().problem);
    if (!SleepUnlessCancelled(std::chrono::milliseconds(c.impl.BackoffMs(attempt)), c.cancel)) return TransferCancelled();
  }
}

// Whether a manifest PUT was refused because the registry does not have a blob it names.
bool NamesUnknownBlob(const HttpReply& reply) {
  if (reply.status != 400 && reply.status != 404) return false;
  auto doc = nlohmann::json::parse(reply.body, nullptr, false);
  auto errors = doc.is_object() ? doc.find("errors") : doc.end();
  if (errors == doc.end() || !errors->is_array()) return false;
  return std::any_of(errors->begin(), errors->end(), [](const nlohmann::json& error) {
    std::string code = StringMember(error, "code");
    return code == "MANIFEST_BLOB_UNKNOWN" || code == "BLOB_UNKNOWN";
  });
}

// The layer media type as the manifest type spells it: the same blob is an OCI "tar+gzip" layer
// in an OCI manifest and a "rootfs.diff.tar.gzip" in a Docker one, and clients reject a mix.
std::string LayerTypeFor(bool oci, const std::string& type) {
  static const std::pair<const char*, const char*> kPairs[] = {
      {kOciLayer, kDockerLayer},
      {kOciLayerTar, kDockerLayerTar},
  };
  for (const auto& [oci_type, docker_type] : kPairs) {
    if (oci && type == docker_type) return oci_type;
    if (!oci && type == oci_type) return docker_type;
  }
  return type;
}

}  // namespace

Result<std::string> RegistryClient::Push(const Reference& target, const PushRequest& request, const CancelToken& cancel) {
  Impl& impl = *impl_;
  PushContext c{impl, target, {}, impl.BaseUrl(target.registry), "push " + target.String(), &request.on_upload, cancel};
  auto failed = [&](const std::string& text, const Error* cause = nullptr) {
    return cause != nullptr ? Wrapf(*cause, "{}: {}", c.what, text) : Failf("{}: {}", c.what, text);
  };

  bool oci = request.manifest_media_type == kOciManifest;
  if (!oci && request.manifest_media_type != kDockerManifest) {
    return failed(fmt::format("unsupported manifest type \"{}\"", request.manifest_media_type));
  }
  c.scopes.push_back("repository:" + target.repository + ":pull,push");
  for (const auto& layer : request.layers) {
    std::string scope = "repository:" + layer.mount_from + ":pull";
    if (!layer.mount_from.empty() && layer.mount_from != target.repository &&
        std::find(c.scopes.begin(), c.scopes.end(), scope) == c.scopes.end()) {
      c.scopes.push_back(scope);
    }
  }

  std::string config_bytes = request.config.dump();
  auto config_digest = impl.store.Put(config_bytes);
  if (!config_digest) return failed(config_digest.error().message, &config_digest.error());
  if (!oci && (!request.artifact_type.empty() || !request.config_media_type.empty() || !request.annotations.empty())) {
    return failed("an artifact needs an OCI manifest");
  }
  std::string config_type = !request.config_media_type.empty() ? request.config_media_type : oci ? kOciConfig : kDockerConfig;
  Descriptor config{config_type, *config_digest, static_cast<int64_t>(config_bytes.size())};

  // Every blob before the manifest, several at once; each blob once. Blobs the repository is
  // remembered to hold are not asked about: the manifest goes out at once, and a registry that
  // lost one of them says so in its answer.
  struct Job {
    Descriptor blob;
    std::string mount_from;
    std::string name;     // for errors
    bool remembered;      // skipped on the memory's word
    bool seen = false;    // the registry has it: it said so, or took it in this push
  };
  BlobMemory memory(impl.store, target.registry, target.repository);
  std::vector<Job> jobs;
  for (const auto& layer : request.layers) {
    if (!digest::IsSha256Digest(layer.descriptor.digest)) {
      return failed(fmt::format("layer has an unsupported digest \"{}\"", layer.descriptor.digest));
    }
    if (std::any_of(jobs.begin(), jobs.end(), [&](const Job& j) { return j.blob.digest == layer.descriptor.digest; })) {
      continue;
    }
    std::string mount = layer.mount_from == target.repository ? std::string() : layer.mount_from;
    jobs.push_back({layer.descriptor, mount, "layer " + layer.descriptor.digest, memory.Knows(layer.descriptor.digest)});
  }
  jobs.push_back({config, "", "image configuration " + config.digest, memory.Knows(config.digest)});
  // Pushes the blobs of jobs that pick says to push.
  auto push_blobs = [&](const std::function<bool(const Job&)>& pick) -> Result<void> {
    std::vector<size_t> picked;
    for (size_t i = 0; i < jobs.size(); i++) {
      if (pick(jobs[i])) picked.push_back(i);
    }
    return ForEachParallel(picked.size(), static_cast<unsigned>(std::max(1, impl.settings.parallel_blobs)),
                           [&](size_t n) -> Result<void> {
                             Job& job = jobs[picked[n]];
                             if (auto pushed = PushBlob(c, job.blob, job.mount_from); !pushed) {
                               return Wrapf(pushed.error(), "{}: {}", job.name, pushed.error().message);
                             }
                             job.seen = true;
                             return {};
                           });
  };
  // What this push learnt is kept even when it fails; a stale memory is dropped.
  auto remember = [&](bool all) {
    std::vector<std::string> digests;
    for (const Job& job : jobs) {
      if (all || job.seen) digests.push_back(job.blob.digest);
    }
    if (digests.empty()) return;
    if (auto kept = memory.Remember(digests); !kept) Logf("{}: blobs not remembered: {}", c.what, kept.error().message);
  };
  auto failed_after_blobs = [&](const std::string& text, const Error* cause = nullptr) {
    remember(false);
    return failed(text, cause);
  };
  if (auto blobs = push_blobs([](const Job& job) { return !job.remembered; }); !blobs) {
    return failed_after_blobs(blobs.error().message, &blobs.error());
  }

  nlohmann::json manifest = {
      {"schemaVersion", 2},
      {"mediaType", request.manifest_media_type},
      {"config", {{"mediaType", config.media_type}, {"digest", config.digest}, {"size", config.size}}},
      {"layers", nlohmann::json::array()},
  };
  if (!request.artifact_type.empty()) manifest["artifactType"] = request.artifact_type;
  if (!request.annotations.empty()) manifest["annotations"] = request.annotations;
  for (const auto& layer : request.layers) {
    manifest["layers"].push_back({{"mediaType", LayerTypeFor(oci, layer.descriptor.media_type)},
                                  {"digest", layer.descriptor.digest},
                                  {"size", layer.descriptor.size}});
  }
  std::string body = manifest.dump();
  std::string digest = digest::DigestOf(body);
  if (auto stored = impl.store.Put(body); !stored) return failed(stored.error().message, &stored.error());
  if (request.on_manifest) request.on_manifest(digest);

  HttpRequest put;
  put.method = "PUT";
  put.url = c.base + "/v2/" + target.repository + "/manifests/" + (target.tag.empty() ? digest : target.tag);
  put.headers.push_back("Content-Type: " + request.manifest_media_type);
  put.body = body;
  put.cancel = cancel;
  auto reply = impl.Send(target.registry, c.scopes, put);
  if (!reply) return failed_after_blobs(reply.error().message, &reply.error());
  const bool trusted = std::any_of(jobs.begin(), jobs.end(), [](const Job& job) { return job.remembered; });
  if (trusted && NamesUnknownBlob(*reply)) {
    // The memory was stale: the blobs it vouched for are asked about, pushed where missing, and
    // the manifest is sent again.
    memory.Forget();
    if (auto blobs = push_blobs([](const Job& job) { return job.remembered; }); !blobs) {
      return failed_after_blobs(blobs.error().message, &blobs.error());
    }
    reply = impl.Send(target.registry, c.scopes, put);
    if (!reply) return failed_after_blobs(reply.error().message, &reply.error());
  }
  if (reply->status != 201) {
    const Error refused{impl.Explain(target.registry, *reply), KindOfStatus(reply->status)};
    return failed_after_blobs("manifest: " + refused.message, &refused);
  }
  // The registry took a manifest that names every blob: it has them all.
  remember(true);
  std::string answered = reply->Header("docker-content-digest");
  if (!answered.empty() && answered != digest) {
    return failed(fmt::format("the registry stored the manifest as {}, expected {}", answered, digest));
  }
  return digest;
}

}  // namespace korvane::oci

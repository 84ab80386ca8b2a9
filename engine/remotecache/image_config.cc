// Copies of image configurations kept in the cache repositories, read before the image's own
// registry is asked for one.
#include <chrono>

#include "digest/digest.h"
#include "engine/remotecache/remotecache.h"

namespace korvane::remotecache {

namespace {

constexpr int64_t kMaxCopied = 1 << 20;  // larger configurations are fetched from their image's registry

std::string TagFor(const std::string& config_digest) { return "config-" + config_digest.substr(7); }

// The config document of every copy: an engine stores it before it reads a copy, so that the
// copy's manifest is the one request.
const nlohmann::json& CopyConfig() {
  static const nlohmann::json doc = {{"format", kFormatVersion}};
  return doc;
}

}  // namespace

bool IsImageConfigTag(const std::string& tag) { return tag.starts_with("config-") && digest::IsSha256Hex(tag.substr(7)); }

bool Cache::ImportImageConfig(const oci::Descriptor& config, const CancelToken& cancel) {
  if (!digest::IsSha256Digest(config.digest) || config.size > kMaxCopied) return false;
  if (!blobs_->Put(CopyConfig().dump())) return false;
  for (const oci::Reference& repository : settings_.from) {
    if (Down(repository)) continue;
    oci::Reference ref = repository;
    ref.tag = TagFor(config.digest);
    auto copy = client_->Resolve(ref, cancel);
    if (!copy) {
      if (copy.error().kind == ErrorKind::kCancelled) return false;  // nobody waits for it
      if (copy.error().kind == ErrorKind::kNotFound) continue;  // no copy: a plain miss
      WarnAbout(repository, "reading image configuration " + config.digest + ": " + copy.error().message, true);
      continue;
    }
    const nlohmann::json* text = nullptr;
    if (auto annotations = copy->manifest.find("annotations");
        annotations != copy->manifest.end() && annotations->is_object()) {
      if (auto it = annotations->find(kImageConfigAnnotation); it != annotations->end() && it->is_string()) text = &*it;
    }
    if (copy->manifest.value("artifactType", "") != kImageConfigArtifactType || text == nullptr) {
      WarnAbout(repository, fmt::format("{} is not a copy of an image configuration", ref.String()), false);
      continue;
    }
    const std::string& bytes = text->get_ref<const std::string&>();
    if (static_cast<int64_t>(bytes.size()) != config.size || digest::DigestOf(bytes) != config.digest) {
      WarnAbout(repository, fmt::format("{} is not the image configuration {}", ref.String(), config.digest), false);
      continue;
    }
    if (auto stored = blobs_->Put(bytes); stored && *stored == config.digest) return true;
  }
  return false;
}

bool Cache::StoreImageConfig(const oci::Descriptor& config, const CancelToken& cancel) {
  if (!settings_.to || Down(*settings_.to) || config.size > kMaxCopied) return false;
  auto text = ReadFile(blobs_->PathFor(config.digest));
  if (!text || digest::DigestOf(*text) != config.digest) return false;
  oci::PushRequest request{.config = CopyConfig(), .manifest_media_type = oci::kOciManifest,
                           .artifact_type = kImageConfigArtifactType, .config_media_type = kImageConfigConfigType,
                           .annotations = {{kImageConfigAnnotation, *text}}};
  oci::Reference ref = *settings_.to;
  ref.tag = TagFor(config.digest);
  // Tried again as an entry is, for a writer racing another one with the same config blob.
  auto pushed = client_->Push(ref, request, cancel);
  auto again = [&](int attempt) {
    const ErrorKind kind = pushed.error().kind;
    return kind != ErrorKind::kUnavailable && kind != ErrorKind::kCancelled && attempt < 3 &&
           SleepUnlessCancelled(std::chrono::milliseconds(100 << (2 * attempt)), cancel);
  };
  for (int attempt = 1; !pushed && again(attempt); attempt++) pushed = client_->Push(ref, request, cancel);
  if (!pushed && Cancelled(cancel)) return false;  // nobody waits for it: no warning
  if (!pushed) {
    WarnAbout(*settings_.to, "storing image configuration " + config.digest + ": " + pushed.error().message, true);
    return false;
  }
  return true;
}

}  // namespace korvane::remotecache

// A repository's tags listed and its manifests removed: what cleaning a registry needs.
#include "digest/digest.h"
#include "engine/oci/client_internal.h"

namespace korvane::oci {

namespace {

// Tags asked for per page; registries may answer fewer and say where the next page starts.
constexpr int kPageSize = 1000;

// The "next" target of a Link header ("</v2/r/tags/list?n=2&last=b>; rel=\"next\""), or empty.
std::string NextLink(const std::string& link) {
  if (link.find("rel=\"next\"") == std::string::npos) return "";
  size_t open = link.find('<'), close = link.find('>');
  if (open == std::string::npos || close == std::string::npos || close < open) return "";
  return link.substr(open + 1, close - open - 1);
}

}  // namespace

Result<std::vector<std::string>> RegistryClient::ListTags(const Reference& repository) {
  Impl& impl = *impl_;
  const std::string what = fmt::format("list tags of {}/{}", repository.registry, repository.repository);
  std::vector<std::string> scopes = {"repository:" + repository.repository + ":pull"};
  const std::string base = impl.BaseUrl(repository.registry);
  std::string path = fmt::format("/v2/{}/tags/list?n={}", repository.repository, kPageSize);
  std::vector<std::string> tags;
  // A page that names itself again would loop for ever: every page must move on.
  for (int pages = 0; !path.empty(); pages++) {
    if (pages > 100000) return Failf("{}: the registry's pages do not end", what);
    HttpRequest request;
    request.url = base + path;
    auto reply = impl.Send(repository.registry, scopes, request);
    if (!reply) return Wrapf(reply.error(), "{}: {}", what, reply.error().message);
    if (reply->status == 404) return tags;  // a repository nobody pushed to has no tags
    if (reply->status != 200) return Failf(KindOfStatus(reply->status), "{}: {}", what, impl.Explain(repository.registry, *reply));
    auto doc = nlohmann::json::parse(reply->body, nullptr, false);
    auto list = doc.is_object() ? doc.find("tags") : doc.end();
    size_t before = tags.size();
    if (list != doc.end() && list->is_array()) {
      for (const auto& tag : *list) {
        if (tag.is_string()) tags.push_back(tag.get<std::string>());
      }
    } else if (list != doc.end() && !list->is_null()) {
      return Failf("{}: the registry's answer has no list of tags", what);
    }
    std::string next = NextLink(reply->Header("link"));
    if (!next.empty() && (tags.size() == before || next.front() != '/')) next.clear();
    path = next;
  }
  return tags;
}

Result<void> RegistryClient::DeleteManifest(const Reference& reference) {
  Impl& impl = *impl_;
  const std::string what = "delete " + reference.String();
  if (!digest::IsSha256Digest(reference.digest)) return Failf("{}: a manifest is removed by its digest", what);
  HttpRequest request;
  request.method = "DELETE";
  request.url = impl.BaseUrl(reference.registry) + "/v2/" + reference.repository + "/manifests/" + reference.digest;
  auto reply = impl.Send(reference.registry, {"repository:" + reference.repository + ":pull,push,delete"}, request);
  if (!reply) return Wrapf(reply.error(), "{}: {}", what, reply.error().message);
  if (reply->status == 202 || reply->status == 200 || reply->status == 404) return {};  // 404: already gone
  return Failf(KindOfStatus(reply->status), "{}: {}", what, impl.Explain(reference.registry, *reply));
}

}  // namespace korvane::oci

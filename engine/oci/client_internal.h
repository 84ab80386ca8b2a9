// The registry client's shared state and its one way of talking to a registry: auth answered,
// transient failures retried with back-off.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/oci/auth.h"
#include "engine/oci/http.h"
#include "engine/oci/oci.h"

namespace korvane::oci {

// How RegistryCore::Send goes about one request.
struct SendOptions {
  std::function<void(HttpRequest&)> before_attempt;  // runs before each try (to reset a body sink)
  int max_attempts = 0;                              // 0: the settings'
  bool failed_reply = false;  // after the last try, a 429 or 5xx reply is answered instead of an error
};

struct RegistryCore {
  RegistryCore(RegistrySettings settings, ContentStore& store);

  // "http://host" or "https://host" (Docker Hub's API host for docker.io).
  std::string BaseUrl(const std::string& registry) const;
  bool PlainHttp(const std::string& host) const;
  bool SkipVerify(const std::string& host) const;

  // Sends request (its URL absolute) to registry with auth for scopes. Connection errors, 429
  // and 5xx are retried; when they last, the error holds the first failure's status and the
  // registry's words. A reply of any other status is returned as is. Once the request's cancel
  // token is cancelled, the exchange or the pause before the next try ends with a kCancelled error.
  Result<HttpReply> Send(const std::string& registry, const std::vector<std::string>& scopes,
                         HttpRequest request, const SendOptions& options = {});
  // The pause before try attempt + 1.
  long BackoffMs(int attempt) const;
  // "manifest unknown (404 Not Found)": the registry's own message where it gives one, and for a
  // 401 a hint about where credentials come from.
  std::string Explain(const std::string& registry, const HttpReply& reply);
  // Downloads one blob into the store, verifying size and digest while it streams; with on_data,
  // also when the store has it, and every byte is handed to on_data once, in order. Cancelled, it
  // stops with a kCancelled error and leaves nothing of the blob behind.
  Result<void> FetchBlob(const std::string& registry, const std::string& repository,
                         const std::vector<std::string>& scopes, const Descriptor& blob, const CancelToken& cancel,
                         const std::function<bool(std::string_view)>& on_data = {});

  RegistrySettings settings;
  ContentStore& store;
  HttpClient http;
  Authenticator auth;
};

// The blobs one repository of one registry is known to hold (it took them from us, or said it had
// them), kept in the content store's root so that later runs and other engines skip asking again.
// A stale entry costs the push one round trip, never a wrong image: the registry checks every
// blob of a manifest it is sent. Not safe to share between threads.
class BlobMemory {
 public:
  BlobMemory(const ContentStore& store, const std::string& registry, const std::string& repository);
  bool Knows(const std::string& digest) const;
  // Adds digests, merged with what other engines wrote meanwhile, in one atomic rename.
  Result<void> Remember(const std::vector<std::string>& digests);
  // Drops everything remembered for the repository.
  void Forget();

 private:
  std::vector<std::string> Read() const;

  const ContentStore& store_;
  std::string key_;   // "registry/repository", the file's first line
  std::string path_;  // root/registry-blobs/<hex of key_>
  std::vector<std::string> known_;
};

// "it answered 500 Internal Server Error: write …: no space left on device": a failed reply's status
// with what the registry said about it.
std::string Problem(const HttpReply& reply);

// What kind of failure a registry's answer is: refused (401, 403), missing (404), overloaded or
// broken (429, 5xx); anything else is kUnknown.
ErrorKind KindOfStatus(int status);

// The host part of a URL ("127.0.0.1:5000" of "http://127.0.0.1:5000/v2/").
std::string UrlHost(const std::string& url);

// Members of documents a registry sent, read without trusting their types: the value when the
// member is there with the asked type, else the fallback.
std::string StringMember(const nlohmann::json& doc, const char* name, std::string fallback = "");
int64_t IntegerMember(const nlohmann::json& doc, const char* name, int64_t fallback);

}  // namespace korvane::oci

namespace korvane::oci {
struct RegistryClient::Impl : RegistryCore {
  using RegistryCore::RegistryCore;
};
}  // namespace korvane::oci

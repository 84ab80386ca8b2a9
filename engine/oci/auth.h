// Answers registry auth challenges: Basic from credentials, Bearer tokens fetched from the
// challenge's realm and cached per registry and scope set until they expire.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/base.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "engine/oci/credentials.h"
#include "engine/oci/http.h"

namespace korvane::oci {

struct Challenge {
  std::string scheme;                         // "basic" or "bearer"
  std::map<std::string, std::string> params;  // realm, service, scope, …
};
// The first Basic or Bearer challenge of a WWW-Authenticate value.
std::optional<Challenge> ParseChallenge(const std::string& header);

struct RetryPolicy {
  int max_attempts = 5;
  int initial_backoff_ms = 200;
};

class Authenticator {
 public:
  // transport_ok(url) says whether credentials may travel to url (HTTPS, or a plain-HTTP host
  // the settings allow); verify_tls(url) whether its certificate is checked.
  Authenticator(HttpClient& http, std::string config_dir, std::function<bool(const std::string&)> transport_ok,
                std::function<bool(const std::string&)> verify_tls, RetryPolicy retry);

  // The Authorization header for a request, or empty while the registry has not asked for auth. A
  // token fetched for it stops once cancel is cancelled.
  Result<std::string> HeaderFor(const std::string& registry, const std::vector<std::string>& scopes,
                                const CancelToken& cancel = nullptr);
  // Records the challenge of a 401 reply to a request sent with used_header (maybe empty) so that
  // the next HeaderFor answers it. False when the reply carries no challenge this client can answer.
  bool Learn(const std::string& registry, const std::vector<std::string>& scopes, const HttpReply& reply,
             const std::string& used_header);
  // Where the credentials for registry come from, for error messages: "credentials from …", "no
  // credentials found in …/config.json". Never the credentials themselves.
  std::string CredentialsSource(const std::string& registry);
  std::string config_dir() const { return config_dir_; }

 private:
  struct Token {
    std::string value;
    std::chrono::steady_clock::time_point expires;
  };
  Result<std::optional<Credentials>> CredentialsFor(const std::string& registry);
  Result<Token> FetchToken(const std::string& registry, const Challenge& challenge,
                           const std::vector<std::string>& scopes, const CancelToken& cancel);

  HttpClient& http_;
  std::string config_dir_;
  std::function<bool(const std::string&)> transport_ok_;
  std::function<bool(const std::string&)> verify_tls_;
  RetryPolicy retry_;
  Mutex fetch_mu_;  // held while a token is fetched
  Mutex mu_;
  std::map<std::string, Challenge> challenges_ KORVANE_GUARDED_BY(mu_);  // by registry
  std::map<std::string, Token> tokens_ KORVANE_GUARDED_BY(mu_);          // by registry and scopes
  std::map<std::string, std::optional<Credentials>> credentials_ KORVANE_GUARDED_BY(mu_);
};

}  // namespace korvane::oci

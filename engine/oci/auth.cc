/*
 * Produces the Authorization header for requests to a registry. HeaderFor answers an empty string
 * until Learn has recorded the challenge from a refused reply; after that it uses stored
 * credentials for basic, or a token for bearer, fetched by FetchToken and cached by registry and
 * scopes. The challenges, tokens and credentials are shared between threads under mu_, which is
 * released before config lookups and network requests. Token fetches are serialized by fetch_mu_,
 * which is taken before mu_ and never while holding it.
 */
#include "engine/oci/auth.h"

#include <algorithm>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/base64.h"

namespace korvane::oci {

namespace {

std::string Lower(std::string s) {
  // The cast is needed because tolower is undefined for negative values other than EOF, which a
  // plain char can hold.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Sorts its own copy of the scopes, so {"b", "a"} and {"a", "b"} share one token.
std::string TokenKey(const std::string& registry, std::vector<std::string> scopes) {
  std::sort(scopes.begin(), scopes.end());
  std::string key = registry;
  for (const auto& s : scopes) key += " " + s;
  return key;
}

}  // namespace

// Returns the first basic or bearer challenge and passes over other schemes. Negotiate, Bearer
// realm="x",service=s gives scheme bearer with realm x and service s; nullopt means neither scheme
// was found.
std::optional<Challenge> ParseChallenge(const std::string& header) {
  // scheme SP param="value", param=value, … [, scheme …]
  size_t i = 0;
  // Commas count as space, so the same skipping works between parameters and between challenges.
  auto skip_space = [&] {
    while (i < header.size() && (header[i] == ' ' || header[i] == '\t' || header[i] == ',')) i++;
  };
  while (i < header.size()) {
    skip_space();
    size_t start = i;
    while (i < header.size() && header[i] != ' ' && header[i] != ',') i++;
    Challenge challenge;
    challenge.scheme = Lower(header.substr(start, i - start));
    // Parameters until the next bare token (the next scheme).
    for (;;) {
      skip_space();
      size_t name_start = i;
      while (i < header.size() && header[i] != '=' && header[i] != ' ' && header[i] != ',') i++;
      if (i >= header.size() || header[i] != '=') {
        // No "=" follows, so this word is the next scheme; going back to its start lets the outer
        // loop read it.
        i = name_start;
        break;
      }
      std::string name = Lower(header.substr(name_start, i - name_start));
      i++;  // '='
      std::string value;
      if (i < header.size() && header[i] == '"') {
        i++;
        while (i < header.size() && header[i] != '"') {
          // In a quoted value a backslash is dropped and the character after it kept, even if that
          // is a quote.
          if (header[i] == '\\' && i + 1 < header.size()) i++;
          value += header[i++];
        }
        // Without a closing quote this goes one past the end; the tests that follow compare with <
        // or >=, so they still stop there.
        i++;  // closing quote
      } else {
        while (i < header.size() && header[i] != ',' && header[i] != ' ') value += header[i++];
      }
      challenge.params[name] = value;
    }
    if (challenge.scheme == "basic" || challenge.scheme == "bearer") return challenge;
    // Only separators were left, so there is no further scheme to read.
    if (i == start) break;
  }
  return std::nullopt;
}

Authenticator::Authenticator(HttpClient& http, std::string config_dir,
                             std::function<bool(const std::string&)> transport_ok,
                             std::function<bool(const std::string&)> verify_tls, RetryPolicy retry)
    : http_(http),
      config_dir_(std::move(config_dir)),
      transport_ok_(std::move(transport_ok)),
      verify_tls_(std::move(verify_tls)),
      retry_(retry) {
  // At least one attempt, or the retry loop in FetchToken would end without a reply.
  if (retry_.max_attempts < 1) retry_.max_attempts = 1;
  retry_.initial_backoff_ms = std::clamp(retry_.initial_backoff_ms, 0, 10000);
}

Result<std::optional<Credentials>> Authenticator::CredentialsFor(const std::string& registry) {
  {
    MutexLock lock(mu_);
    // Finding no credentials is remembered as well, so the lookup isn't repeated for such a
    // registry. A failed lookup isn't stored and is tried again on the next call.
    if (auto it = credentials_.find(registry); it != credentials_.end()) return it->second;
  }
  auto found = LookupCredentials(config_dir_, registry);
  if (!found) return found;
  // The lock wasn't held during the lookup, so two threads may both have done it; the later one
  // overwrites the earlier.
  MutexLock lock(mu_);
  credentials_[registry] = *found;
  return found;
}

// Explains a refusal in error messages by where the credentials came from, without the username or
// password.
std::string Authenticator::CredentialsSource(const std::string& registry) {
  auto found = CredentialsFor(registry);
  if (!found) return "credentials not read: " + found.error().message;
  if (!found->has_value()) return fmt::format("no credentials found for {} in {}/config.json", registry, config_dir_);
  return "credentials from " + (*found)->source;
}

bool Authenticator::Learn(const std::string& registry, const std::vector<std::string>& scopes,
                          const HttpReply& reply, const std::string& used_header) {
  auto challenge = ParseChallenge(reply.Header("www-authenticate"));
  // Without a challenge it can use, it leaves the stored state as it was and returns false.
  if (!challenge) return false;
  MutexLock lock(mu_);
  challenges_[registry] = *challenge;
  // Only the token that was refused is dropped; another thread may have fetched a fresh one.
  auto token = tokens_.find(TokenKey(registry, scopes));
  if (token != tokens_.end() && "Bearer " + token->second.value == used_header) tokens_.erase(token);
  return true;
}

Result<std::string> Authenticator::HeaderFor(const std::string& registry, const std::vector<std::string>& scopes,
                                             const CancelToken& cancel) {
  Challenge challenge;
  {
    MutexLock lock(mu_);
    auto it = challenges_.find(registry);
    if (it == challenges_.end()) return std::string();
    // Copied so that the lock can be released before credentials are read or a token is fetched.
    challenge = it->second;
    if (challenge.scheme == "bearer") {
      auto token = tokens_.find(TokenKey(registry, scopes));
      if (token != tokens_.end() && token->second.expires > std::chrono::steady_clock::now()) {
        return "Bearer " + token->second.value;
      }
    }
  }
  if (challenge.scheme == "basic") {
    auto creds = CredentialsFor(registry);
    if (!creds) return Forward(creds);
    // Credentials without a username, such as those with only an identity token, can't form a
    // basic header, so the request goes without one.
    if (!creds->has_value() || (*creds)->username.empty()) return std::string();
    return "Basic " + Base64Encode((*creds)->username + ":" + (*creds)->password);
  }
  // One token request at a time, so that threads asking at once share the token it brings.
  MutexLock fetching(fetch_mu_);
  {
    // Looks again because another thread may have stored this token while this one waited for
    // fetch_mu_.
    MutexLock lock(mu_);
    auto cached = tokens_.find(TokenKey(registry, scopes));
    if (cached != tokens_.end() && cached->second.expires > std::chrono::steady_clock::now()) {
      return "Bearer " + cached->second.value;
    }
  }
  // Must run without mu_ held, since FetchToken takes it through CredentialsFor.
  auto token = FetchToken(registry, challenge, scopes, cancel);
  if (!token) return Forward(token);
  MutexLock lock(mu_);
  tokens_[TokenKey(registry, scopes)] = *token;
  return "Bearer " + token->value;
}

Result<Authenticator::Token> Authenticator::FetchToken(const std::string& registry, const Challenge& challenge,
                                                       const std::vector<std::string>& scopes, const CancelToken& cancel) {
  auto realm_it = challenge.params.find("realm");
  if (realm_it == challenge.params.end() || realm_it->second.empty()) {
    return Failf("registry {} asked for a token without naming a token service", registry);
  }
  const std::string& realm = realm_it->second;
  if (realm.rfind("https://", 0) != 0 && realm.rfind("http://", 0) != 0) {
    return Failf("registry {} named a token service that is not an HTTP URL", registry);
  }
  std::string service;
  if (auto it = challenge.params.find("service"); it != challenge.params.end()) service = it->second;

  auto creds = CredentialsFor(registry);
  if (!creds) return Forward(creds);
  // The test is on the token service's URL, which the registry chose, not on the registry. If it
  // fails, the token is asked for without credentials.
  bool send_creds = creds->has_value() && transport_ok_(realm);

  HttpRequest request;
  request.verify_tls = verify_tls_(realm);
  // The request may carry credentials, so it isn't sent on to another address; a redirect comes
  // back as a status other than 200 and fails below.
  request.follow_redirects = false;
  request.cancel = cancel;
  // An identity token wins over username and password and goes in a form body, with the scopes
  // joined by spaces. Otherwise each scope is its own query parameter.
  if (send_creds && !(*creds)->identity_token.empty()) {
    std::string scope_text;
    for (const auto& s : scopes) scope_text += (scope_text.empty() ? "" : " ") + s;
    request.method = "POST";
    request.url = realm;
    request.headers.push_back("Content-Type: application/x-www-form-urlencoded");
    request.body = "grant_type=refresh_token&client_id=korvane&service=" + UrlEncode(service) +
                   "&scope=" + UrlEncode(scope_text) + "&refresh_token=" + UrlEncode((*creds)->identity_token);
  } else {
    // A realm that already has a query is extended with "&" instead of starting a second one.
    std::string url = realm + (realm.find('?') == std::string::npos ? "?" : "&") + "service=" + UrlEncode(service);
    for (const auto& s : scopes) url += "&scope=" + UrlEncode(s);
    request.url = url;
    if (send_creds && !(*creds)->username.empty()) {
      request.headers.push_back("Authorization: Basic " +
                                Base64Encode((*creds)->username + ":" + (*creds)->password));
    }
  }
  // Transient failures of the token service are retried like the registry's own.
  Result<HttpReply> reply;
  // The pause doubles each time: with 100 ms and three attempts it waits 100 and then 200 ms, and
  // not after the last. Other statuses end the loop at once.
  for (int attempt = 1; attempt <= retry_.max_attempts; attempt++) {
    reply = http_.Perform(request);
    bool transient = !reply || reply->status == 429 || reply->status >= 500;
    if (!transient || attempt == retry_.max_attempts) break;
    const std::chrono::milliseconds pause(static_cast<long>(retry_.initial_backoff_ms) << (attempt - 1));
    if (!SleepUnlessCancelled(pause, cancel)) return TransferCancelled();
  }
  if (!reply) return Wrapf(reply.error(), "token service of {}: {}", registry, reply.error().message);
  if (reply->status != 200) {
    // Only these two count as denied permission; an overloaded or failing service is reported as
    // kUnknown.
    const bool refused = reply->status == 401 || reply->status == 403;
    return Failf(refused ? ErrorKind::kPermissionDenied : ErrorKind::kUnknown, "token service of {} refused a token ({}; {})", registry, StatusText(reply->status),
                 CredentialsSource(registry));
  }
  auto doc = nlohmann::json::parse(reply->body, nullptr, false);
  auto not_json = [&] { return Failf("token service of {} answered something that is not JSON", registry); };
  if (!doc.is_object()) return not_json();
  // Keeps three cases apart: a missing member gives an empty string, one of the wrong type gives
  // nullopt, and a string gives its value.
  auto text = [&](const char* name) -> std::optional<std::string> {
    auto it = doc.find(name);
    if (it == doc.end()) return std::string();
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  Token token;
  auto value = text("token");
  if (!value) return not_json();
  token.value = *value;
  // "access_token" is read only when "token" is missing or empty.
  if (token.value.empty()) {
    value = text("access_token");
    if (!value) return not_json();
    token.value = *value;
  }
  if (token.value.empty()) return Failf("token service of {} answered without a token", registry);
  // Used when the reply has no "expires_in". With the clamp and early renewal below, a lifetime of
  // 300 is cached for 290 seconds, and one of 5 or none at all for 50.
  double seconds = 60;
  if (auto expires = doc.find("expires_in"); expires != doc.end()) {
    if (!expires->is_number()) return not_json();
    seconds = expires->get<double>();
  }
  // At least a minute; at most a year, which no token needs and no clock overflows with.
  seconds = std::clamp(seconds, 60.0, 365 * 86400.0);
  // Renewed a little early so that a token never expires in the middle of a request.
  token.expires = std::chrono::steady_clock::now() + std::chrono::seconds(static_cast<int64_t>(seconds) - 10);
  return token;
}

}  // namespace korvane::oci

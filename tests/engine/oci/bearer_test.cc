/*
 * Checks how RegistryClient obtains bearer tokens, which scopes it asks for and how long it reuses
 * them, against a real registry with a TokenGate in front. A request without a token is answered
 * 401 with a challenge that points at the gate's own /token path; the client fetches a token there
 * and repeats the request, which then passes through to the registry. Each issued token is
 * recorded as a grant, and the tests judge the client by the number, kind and scopes of those
 * grants. Credentials reach the client through a config.json in a temporary folder, written before
 * the client that should use it is created.
 */
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>

#include "base/base64.h"
#include "engine/oci/credentials.h"
#include "engine/oci/oci.h"
#include "tests/engine/oci/fault_proxy.h"
#include "tests/engine/oci/test_util.h"

namespace korvane::oci {
namespace {

using testing::FaultProxy;
using testing::TempDir;
using testing::WriteFile;

// Undoes form encoding: "repository%3Aa+b" becomes "repository:a b". A '%' without two characters
// after it is copied as it stands, but two characters that don't start with a hex number make
// std::stoi throw.
std::string Decode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i] == '+' ? ' ' : text[i];
    }
  }
  return out;
}

// Splits before decoding, so an encoded '&' or '=' stays inside its value. A multimap because the
// scope parameter may be repeated; a name without '=' gets an empty value.
std::multimap<std::string, std::string> Params(const std::string& query) {
  std::multimap<std::string, std::string> params;
  size_t start = 0;
  while (start < query.size()) {
    size_t end = query.find('&', start);
    std::string pair = query.substr(start, end == std::string::npos ? end : end - start);
    size_t eq = pair.find('=');
    params.emplace(Decode(pair.substr(0, eq)), eq == std::string::npos ? "" : Decode(pair.substr(eq + 1)));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return params;
}

std::string HeaderValue(const std::string& head, const std::string& lower_name) {
  std::string lower = head;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The leading line break ties the match to the start of a header line, so the name can't match
  // inside another header's value. Lowercasing keeps the length, so the offset also holds in head,
  // from which the value is taken with its case intact, as Base64 needs.
  size_t at = lower.find("\r\n" + lower_name + ":");
  if (at == std::string::npos) return "";
  // Skips the line break (2), the name and the colon (1).
  size_t start = at + 3 + lower_name.size();
  std::string value = head.substr(start, head.find("\r\n", start) - start);
  return value.erase(0, value.find_first_not_of(' '));
}

// A token service in front of the plain test registry: every /v2/ request needs a Bearer token
// that /token issues for the right user (Basic) or refresh token (form POST).
class TokenGate {
 public:
  TokenGate(std::string registry, std::string user, std::string password, std::string refresh_token)
      : user_(std::move(user)), password_(std::move(password)), refresh_token_(std::move(refresh_token)),
        proxy_(std::move(registry), {}, false,
               [this](const std::string& head, const std::string& body) { return Handle(head, body); }) {}

  std::string address() const { return proxy_.address(); }
  struct Grant {
    std::string how;  // "basic", "refresh" or "anonymous"
    std::set<std::string> scopes;
  };
  // Returns a copy taken under the lock, so a test can look at it while the gate goes on serving.
  // Refused requests leave no entry.
  std::vector<Grant> grants() {
    std::lock_guard lock(mu_);
    return grants_;
  }
  // What follows the token in the grant's JSON body (",\"expires_in\":300}" unless set).
  void set_token_reply_tail(std::string tail) {
    std::lock_guard lock(mu_);
    tail_ = std::move(tail);
  }

 private:
  // Answers with a complete HTTP response, or with nullopt to let the request through to the
  // registry. Holds mu_ from the routing on, so a token's number and its entry in grants_ stay in
  // step.
  std::optional<std::string> Handle(const std::string& head, const std::string& body) {
    std::string line = head.substr(0, head.find("\r\n"));
    std::string method = line.substr(0, line.find(' '));
    std::string target = line.substr(line.find(' ') + 1);
    // Cuts off the protocol version: "/token?service=gate HTTP/1.1" leaves "/token?service=gate".
    target = target.substr(0, target.rfind(' '));
    std::string path = target.substr(0, target.find('?'));
    std::string query = target.find('?') == std::string::npos ? "" : target.substr(target.find('?') + 1);
    std::lock_guard lock(mu_);
    if (path == "/token") {
      Grant grant;
      auto params = Params(method == "POST" ? body : query);
      if (method == "POST") {
        auto it = params.find("refresh_token");
        if (params.find("grant_type")->second != "refresh_token" || it == params.end() ||
            it->second != refresh_token_) {
          return Reply("401 Unauthorized", R"({"details":"bad refresh token"})");
        }
        grant.how = "refresh";
        // The form carries several scopes in one value, separated by spaces, while the GET below
        // repeats the parameter; both end up as the same set.
        for (auto [b, e] = params.equal_range("scope"); b != e; ++b) {
          std::stringstream words(b->second);
          std::string word;
          while (words >> word) grant.scopes.insert(word);
        }
      } else {
        std::string auth = HeaderValue(head, "authorization");
        if (auth.empty()) {
          grant.how = "anonymous";
        } else if (auth == "Basic " + Base64Encode(user_ + ":" + password_)) {
          grant.how = "basic";
        } else {
          return Reply("401 Unauthorized", R"({"details":"incorrect username or password"})");
        }
        for (auto [b, e] = params.equal_range("scope"); b != e; ++b) grant.scopes.insert(b->second);
      }
      // Refused before anything is recorded, so grants_ holds only basic and refresh entries.
      if (grant.how == "anonymous") return Reply("401 Unauthorized", R"({"details":"log in first"})");
      // Numbered by the entries so far, so "tok0" belongs to grants()[0].
      std::string token = "tok" + std::to_string(grants_.size());
      grants_.push_back(grant);
      // tail_ has to close the JSON object: by default the body is
      // {"token":"tok0","expires_in":300}.
      return Reply("200 OK", R"({"token":")" + token + "\"" + tail_);
    }
    std::string auth = HeaderValue(head, "authorization");
    // Only the prefix is compared, not the scopes of the grant, so a test has to check scopes
    // through grants().
    if (auth.rfind("Bearer tok", 0) == 0) return std::nullopt;  // forward to the registry
    // npos is the largest size_t, so min picks whichever marker was found and stays npos if
    // neither was.
    size_t kind = std::min(path.find("/manifests/"), path.find("/blobs/"));
    // Drops the 4 characters of "/v2/". For "/v2/a/b/manifests/v1" the marker is at 7, which
    // leaves 3 characters, "a/b".
    std::string repo = path.substr(4, kind == std::string::npos ? kind : kind - 4);
    // Names pull alone, whatever the method. The push scope and the mount source's scope that the
    // push test expects must therefore be added by the client.
    std::string challenge = "Bearer realm=\"http://" + proxy_.address() +
                            "/token\",service=\"gate\",scope=\"repository:" + repo + ":pull\"";
    // The challenge header rides in the status argument, since Reply puts that text right before
    // its own headers.
    return Reply("401 Unauthorized\r\nWWW-Authenticate: " + challenge,
                 R"({"errors":[{"code":"UNAUTHORIZED","message":"authentication required"}]})");
  }

  static std::string Reply(const std::string& status, const std::string& body) {
    return "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  }

  std::string user_, password_, refresh_token_;
  std::mutex mu_;
  std::vector<Grant> grants_;
  std::string tail_ = R"(,"expires_in":300})";
  // Declared last so that it is built after, and destroyed before, the members Handle reaches
  // through the captured this.
  FaultProxy proxy_;
};

TEST(Bearer, TokensFromTheRealmWithScopesAndCaching) {
  REQUIRE_REGISTRY(registry);
  TokenGate gate(registry, "gate-user", "gate-secret-pw", "refresh-secret");
  TempDir dir;
  std::string config = dir.path() + "/docker";
  std::filesystem::create_directories(config);
  RegistrySettings settings;
  settings.docker_config_dir = config;
  settings.max_attempts = 2;

  // Pull with a user and password: one token serves the manifest, config and layer requests.
  WriteFile(config + "/config.json", R"({"auths": {")" + gate.address() + R"(": {"auth": ")" +
                                         Base64Encode("gate-user:gate-secret-pw") + R"("}}})");
  ContentStore store(dir.path() + "/store");
  RegistryClient client(settings, store);
  auto image = client.Resolve(*ParseReference(gate.address() + "/docker-proxy/library/busybox:latest"));
  ASSERT_TRUE(image.has_value()) << image.error().message;
  ASSERT_TRUE(client.FetchLayers(*image).has_value());
  ASSERT_EQ(gate.grants().size(), 1u);
  EXPECT_EQ(gate.grants()[0].how, "basic");
  EXPECT_EQ(gate.grants()[0].scopes, std::set<std::string>{"repository:docker-proxy/library/busybox:pull"});

  // A push asks for push on the target and pull on the mount source.
  PushRequest request;
  request.manifest_media_type = "application/vnd.oci.image.manifest.v1+json";
  request.config = image->config;
  // The second field names the repository to mount the layer from, which is why a second scope is
  // expected below.
  request.layers.push_back({image->layers[0], "docker-proxy/library/busybox"});
  std::string repository = "brenmo/bearer-" + testing::Nonce();
  auto pushed = client.Push({gate.address(), repository, "v1", ""}, request);
  ASSERT_TRUE(pushed.has_value()) << pushed.error().message;
  // Exactly one more: the pull token doesn't cover the push, and one new token serves all of the
  // push's requests.
  ASSERT_EQ(gate.grants().size(), 2u);
  EXPECT_EQ(gate.grants()[1].scopes, (std::set<std::string>{"repository:" + repository + ":pull,push",
                                                             "repository:docker-proxy/library/busybox:pull"}));

  // An identity token is exchanged through the refresh-token grant.
  WriteFile(config + "/config.json", R"({"auths": {")" + gate.address() + R"(": {"identitytoken": "refresh-secret"}}})");
  // A new client, because the first already holds tokens and might not ask for another.
  RegistryClient with_token(settings, store);
  auto again = with_token.Resolve(*ParseReference(gate.address() + "/" + repository + ":v1"));
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(again->manifest_digest, *pushed);
  ASSERT_EQ(gate.grants().size(), 3u);
  EXPECT_EQ(gate.grants()[2].how, "refresh");
  EXPECT_EQ(gate.grants()[2].scopes, std::set<std::string>{"repository:" + repository + ":pull"});

  // A refused token names the registry and status, never the secret.
  const std::pair<std::string, std::string> refused[] = {
      {R"({"auths": {")" + gate.address() + R"(": {"auth": ")" + Base64Encode("gate-user:wrong-secret-pw") + R"("}}})",
       "wrong-secret-pw"},
      {R"({"auths": {")" + gate.address() + R"(": {"identitytoken": "stale-refresh"}}})", "stale-refresh"},
      {"{}", "no credentials"},
  };
  // The second element is the secret that must not show up in the message. "no credentials" is a
  // marker instead, selecting the wording for a config without an entry, where the gate sees an
  // anonymous request.
  for (const auto& [text, secret] : refused) {
    WriteFile(config + "/config.json", text);
    RegistryClient refused_client(settings, store);
    auto failed = refused_client.Resolve(*ParseReference(gate.address() + "/docker-proxy/library/busybox:latest"));
    ASSERT_FALSE(failed.has_value());
    const std::string& message = failed.error().message;
    EXPECT_NE(message.find("token service of " + gate.address() + " refused a token (401 Unauthorized; "),
              std::string::npos) << message;
    if (secret == "no credentials") {
      EXPECT_NE(message.find("no credentials found for " + gate.address() + " in " + config + "/config.json)"),
                std::string::npos) << message;
    } else {
      EXPECT_NE(message.find("credentials from " + config + "/config.json auths)"), std::string::npos) << message;
      EXPECT_EQ(message.find(secret), std::string::npos) << message;
    }
  }
}

// The token's lifetime is the service's to say, within reason: a short one lasts a minute, an absurd
// one is a long one, and a lifetime that is not a number makes the answer unusable.
TEST(Bearer, TokenLifetimesAreKeptInBounds) {
  REQUIRE_REGISTRY(registry);
  TokenGate gate(registry, "gate-user", "gate-secret-pw", "refresh-secret");
  TempDir dir;
  std::string config = dir.path() + "/docker";
  std::filesystem::create_directories(config);
  WriteFile(config + "/config.json", R"({"auths": {")" + gate.address() + R"(": {"auth": ")" +
                                         Base64Encode("gate-user:gate-secret-pw") + R"("}}})");
  RegistrySettings settings;
  settings.docker_config_dir = config;
  // Resolve must still succeed below although its first request is answered 401, so the token
  // exchange has to fit within a single attempt.
  settings.max_attempts = 1;
  ContentStore store(dir.path() + "/store");
  const std::string busybox = gate.address() + "/docker-proxy/library/busybox:latest";

  // A huge, a negative and an absent lifetime. Taken literally, -5 would have expired on arrival
  // and the second Resolve would need another token.
  for (const char* tail : {R"(,"expires_in":1e300})", R"(,"expires_in":-5})", R"(})"}) {
    SCOPED_TRACE(tail);
    gate.set_token_reply_tail(tail);
    // The gate outlives the loop's clients and its grants add up, so only the difference counts.
    size_t before = gate.grants().size();
    RegistryClient client(settings, store);
    ASSERT_TRUE(client.Resolve(*ParseReference(busybox)).has_value());
    ASSERT_TRUE(client.Resolve(*ParseReference(busybox)).has_value());
    EXPECT_EQ(gate.grants().size(), before + 1) << "one token serves both";
  }

  // Both bodies are valid JSON and the gate answers 200, so the failure comes from the client's
  // own check of the lifetime. It is reported with the same words as an answer that isn't JSON.
  for (const char* tail : {R"(,"expires_in":"soon"})", R"(,"expires_in":null})"}) {
    gate.set_token_reply_tail(tail);
    // A fresh client per reply, so that no token cached earlier can hide the failure.
    RegistryClient client(settings, store);
    auto failed = client.Resolve(*ParseReference(busybox));
    ASSERT_FALSE(failed.has_value()) << tail;
    EXPECT_NE(failed.error().message.find("token service of " + gate.address() + " answered something that is not JSON"),
              std::string::npos) << failed.error().message;
  }
}

}  // namespace
}  // namespace korvane::oci

/*
 * Checks how registry credentials are found and then used. The first tests cover the parsing of
 * authentication challenges and the lookup in Docker's config.json, directly or through credential
 * helpers, which here are small shell scripts put on PATH. A lookup has three outcomes that the
 * tests keep apart: an error, success with no credentials, and success with credentials. The
 * AuthRegistry tests then push and pull against a real registry that asks for a password, and are
 * skipped when the environment does not name one.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "engine/oci/auth.h"
#include "engine/oci/credentials.h"
#include "engine/oci/oci.h"
#include "tests/engine/oci/test_util.h"
#include "tests/scripted_engine/scoped_env.h"

namespace korvane::oci {
namespace {

using testing::Env;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

TEST(Challenge, ParsesBasicAndBearer) {
  auto bearer = ParseChallenge(
      R"(Bearer realm="https://auth.example/token",service="registry.example",scope="repository:a/b:pull,push")");
  ASSERT_TRUE(bearer.has_value());
  EXPECT_EQ(bearer->scheme, "bearer");
  EXPECT_EQ(bearer->params["realm"], "https://auth.example/token");
  EXPECT_EQ(bearer->params["service"], "registry.example");
  // The comma inside the quoted scope belongs to the value, so parameters cannot simply be split
  // at commas.
  EXPECT_EQ(bearer->params["scope"], "repository:a/b:pull,push");

  // Negotiate is passed over and the next scheme in the same header is taken. Scheme names come
  // back in lower case.
  auto basic = ParseChallenge(R"(Negotiate, Basic realm="korvane test")");
  ASSERT_TRUE(basic.has_value());
  EXPECT_EQ(basic->scheme, "basic");
  EXPECT_EQ(basic->params["realm"], "korvane test");

  // With no usable scheme the result is empty.
  EXPECT_FALSE(ParseChallenge("").has_value());
  EXPECT_FALSE(ParseChallenge("Negotiate").has_value());
}

TEST(Credentials, ConfigKeysMatchWithAndWithoutScheme) {
  TempDir dir;
  // Keys may carry a scheme and a path, and Docker Hub is stored under its index URL, yet all are
  // looked up by plain host. The last entry is not valid base64.
  WriteFile(dir.path() + "/config.json", R"({"auths": {
      "https://index.docker.io/v1/": {"auth": ")" + Base64Encode("hub:hubpw") + R"("},
      "http://reg.example:5000/v2/": {"auth": ")" + Base64Encode("u:p:with:colons") + R"("},
      "token.example": {"identitytoken": "refresh-me"},
      "broken.example": {"auth": "!!!"}}})");
  // The auth text is split at its first colon only: "u:p:with:colons" gives user "u" and password
  // "p:with:colons". An identity token comes with an empty user and password.
  const std::tuple<const char*, const char*, const char*, const char*> cases[] = {
      {"docker.io", "hub", "hubpw", ""},
      {"reg.example:5000", "u", "p:with:colons", ""},
      {"token.example", "", "", "refresh-me"},
  };
  for (const auto& [host, user, password, token] : cases) {
    auto creds = LookupCredentials(dir.path(), host);
    // The outer value says that the lookup worked, the inner one that it found something.
    ASSERT_TRUE(creds.has_value() && creds->has_value()) << host;
    EXPECT_EQ((*creds)->username, user);
    EXPECT_EQ((*creds)->password, password);
    EXPECT_EQ((*creds)->identity_token, token);
  }
  auto none = LookupCredentials(dir.path(), "reg.example");  // another port is another host
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  // The bad entry fails only when its own host is asked for; the lookups above succeeded with the
  // same file. The error has to name the host.
  auto broken = LookupCredentials(dir.path(), "broken.example");
  ASSERT_FALSE(broken.has_value());
  EXPECT_NE(broken.error().message.find("broken.example"), std::string::npos);
  // A missing configuration is no error, just no credentials.
  auto missing = LookupCredentials(dir.path() + "/nowhere", "docker.io");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
}

TEST(Credentials, HelpersAnswerOrFallBack) {
  TempDir dir;
  std::string bin = dir.path() + "/bin";
  std::filesystem::create_directories(bin);
  // Writes an executable script under the name prefix that Docker gives its helpers.
  auto helper = [&](const std::string& name, const std::string& body) {
    std::string path = bin + "/docker-credential-" + name;
    WriteFile(path, "#!/bin/sh\n" + body + "\n");
    chmod(path.c_str(), 0755);
  };
  // This message is how a helper says that it holds nothing for the host, so despite the exit
  // status it counts as "none" and the lookup goes on to auths.
  helper("notfound", "echo 'credentials not found in native keychain'; exit 1");
  helper("broken", "echo 'something else went wrong'; exit 4");
  // The user name "<token>" marks the secret as an identity token, not a password.
  helper("token", R"(printf '{"ServerURL":"x","Username":"<token>","Secret":"id-token"}')");
  // Valid JSON, but with a number for the user name; it is reported in the same way as an answer
  // that is not JSON.
  helper("typed", R"(printf '{"Username":5,"Secret":"s"}')");
  // Answers only when asked for Docker Hub's index URL, so the lookup for docker.io has to send
  // that and not the host name.
  helper("hub", R"(read url; [ "$url" = https://index.docker.io/v1/ ] && printf '{"Username":"hu","Secret":"hs"}')");
  // In front of PATH, so these scripts are found before any installed helper of the same name.
  setenv("PATH", (bin + ":" + Env("PATH")).c_str(), 1);
  const std::string fallback_auth = Base64Encode("fu:fp");

  struct Case {
    std::string config;
    const char* host;
    const char* user;      // expected; nullptr: no credentials
    const char* password;
    const char* token;
    const char* error;     // expected error part, or nullptr
  };
  // A helper named for the host goes before credsStore: in the "token" case the store is "broken"
  // and would fail if asked. A helper named for another host is ignored. A helper that fails or
  // does not exist is an error, with no fallback to auths, and a user name without a password is
  // accepted with an empty one.
  const Case cases[] = {
      {R"({"credsStore": "notfound", "auths": {"r.example": {"auth": ")" + fallback_auth + R"("}}})",
       "r.example", "fu", "fp", "", nullptr},
      {R"({"credsStore": "notfound"})", "r.example", nullptr, nullptr, nullptr, nullptr},
      {R"({"credHelpers": {"r.example": "broken"}})", "r.example", nullptr, nullptr, nullptr,
       "credential helper docker-credential-broken for r.example failed (exit status 4)"},
      {R"({"credHelpers": {"r.example": "token"}, "credsStore": "broken"})", "r.example", "", "", "id-token", nullptr},
      {R"({"credHelpers": {"other.example": "broken"}, "credsStore": "hub"})", "docker.io", "hu", "hs", "", nullptr},
      {R"({"credHelpers": {"r.example": "absent"}})", "r.example", nullptr, nullptr, nullptr,
       "credential helper docker-credential-absent for r.example"},
      {R"({"credHelpers": {"r.example": "typed"}})", "r.example", nullptr, nullptr, nullptr,
       "credential helper docker-credential-typed for r.example answered something that is not JSON"},
      {R"({"auths": {"r.example": {"username": "u", "password": 5}}})", "r.example", nullptr, nullptr, nullptr,
       "the password for r.example is not a string"},
      {R"({"auths": {"r.example": {"username": "u"}}})", "r.example", "u", "", "", nullptr},
  };
  for (const auto& c : cases) {
    // The file is rewritten for each case, so every lookup has to read it anew.
    WriteFile(dir.path() + "/config.json", c.config);
    auto creds = LookupCredentials(dir.path(), c.host);
    if (c.error != nullptr) {
      ASSERT_FALSE(creds.has_value()) << c.config;
      EXPECT_NE(creds.error().message.find(c.error), std::string::npos) << creds.error().message;
      continue;
    }
    ASSERT_TRUE(creds.has_value()) << c.config << ": " << creds.error().message;
    if (c.user == nullptr) {
      EXPECT_FALSE(creds->has_value()) << c.config;
      continue;
    }
    ASSERT_TRUE(creds->has_value()) << c.config;
    EXPECT_EQ((*creds)->username, c.user) << c.config;
    EXPECT_EQ((*creds)->password, c.password) << c.config;
    EXPECT_EQ((*creds)->identity_token, c.token) << c.config;
  }
}

// Pushes a one-layer image to the auth registry and pulls it back with the given Docker config.
class AuthRegistry : public ::testing::Test {
 protected:
  // Reads where the registry is and how to sign in, and makes an empty Docker config directory. It
  // writes no config.json; each test writes its own.
  void SetUp() override {
    registry_ = Env("KORVANE_TEST_AUTH_REGISTRY");
    user_ = Env("KORVANE_TEST_AUTH_USER");
    std::string password_file = Env("KORVANE_TEST_AUTH_PASSWORD_FILE");
    if (registry_.empty() || user_.empty() || password_file.empty()) {
      GTEST_SKIP() << "KORVANE_TEST_AUTH_REGISTRY, _USER and _PASSWORD_FILE are not set (scripts/test.sh sets them)";
    }
    // The path is kept too, because the helper script in CredentialHelperIsUsed reads the file
    // itself.
    password_file_ = password_file;
    // Line ends at the end of the file are cut off below, or they would be sent as part of the
    // password.
    password_ = ReadFile(password_file);
    while (!password_.empty() && (password_.back() == '\n' || password_.back() == '\r')) password_.pop_back();
    config_dir_ = dir_.path() + "/docker";
    std::filesystem::create_directories(config_dir_);
  }

  // Replaces the whole config.json with one auths entry for the registry, holding the base64 of
  // "user:password".
  void WriteAuth(const std::string& password) {
    WriteFile(config_dir_ + "/config.json", R"({"auths": {")" + registry_ + R"(": {"auth": ")" +
                                                Base64Encode(user_ + ":" + password) + R"("}}})");
  }

  // Two attempts with a 10 ms wait keep the tests that expect a failure short.
  RegistrySettings Settings() {
    RegistrySettings settings;
    settings.docker_config_dir = config_dir_;
    settings.max_attempts = 2;
    settings.initial_backoff_ms = 10;
    return settings;
  }

  // Pushes a small image under a fresh repository and returns its reference.
  Reference PushSmallImage(ContentStore& store, RegistryClient& client) {
    // The nonce gives the layer a new digest on each call, so the registry cannot already have the
    // blob.
    auto layer = store.Put("not really a tar, which the registry does not mind " + testing::Nonce());
    // A fatal assertion would return without a value, which this function cannot do, so failures
    // here are only recorded.
    EXPECT_TRUE(layer.has_value());
    PushRequest request;
    request.manifest_media_type = "application/vnd.oci.image.manifest.v1+json";
    // The size is set to 0 here and filled in next from the file in the store.
    request.layers.push_back({{"application/vnd.oci.image.layer.v1.tar", *layer, 0}, ""});
    request.layers[0].descriptor.size =
        static_cast<int64_t>(std::filesystem::file_size(store.PathFor(*layer)));
    // The layer is not compressed, so its diff ID is the same as its blob digest.
    request.config = {{"architecture", "amd64"}, {"os", "linux"},
                      {"rootfs", {{"type", "layers"}, {"diff_ids", {*layer}}}}};
    Reference ref{registry_, "brenmo/auth-" + testing::Nonce(), "v1", ""};
    auto pushed = client.Push(ref, request);
    EXPECT_TRUE(pushed.has_value()) << pushed.error().message;
    return ref;
  }

  TempDir dir_;
  std::string registry_, user_, password_, password_file_, config_dir_;
};

// Takes the password from an auths entry through every step: push, resolve, fetch of the layers
// and a lookup of the digest alone.
TEST_F(AuthRegistry, BasicAuthFromDockerConfig) {
  WriteAuth(password_);
  ContentStore store(dir_.path() + "/store");
  RegistryClient client(Settings(), store);
  Reference ref = PushSmallImage(store, client);
  auto image = client.Resolve(ref);
  ASSERT_TRUE(image.has_value()) << image.error().message;
  EXPECT_EQ(image->layers.size(), 1u);
  ASSERT_TRUE(client.FetchLayers(*image).has_value());
  auto digest = client.ManifestDigest(ref);
  ASSERT_TRUE(digest.has_value()) << digest.error().message;
  // Resolve puts the manifest's digest into the reference it returns, and asking for the digest
  // alone has to agree with it.
  EXPECT_EQ(*digest, image->reference.digest);
}

// Runs a pull against each source of credentials and checks that the error says which source was
// used, or where it looked when there was none, without showing the password.
TEST_F(AuthRegistry, WrongOrMissingPasswordIsAClear401) {
  std::string reference = registry_ + "/brenmo/anything:v1";
  // A credential store on PATH that answers a wrong password.
  const std::string wrong = "wrong-" + password_ + "-wrong";
  std::string bin = dir_.path() + "/bin";
  std::filesystem::create_directories(bin);
  WriteFile(bin + "/docker-credential-korvanewrong",
            "#!/bin/sh\nprintf '{\"Username\":\"" + user_ + "\",\"Secret\":\"" + wrong + "\"}'\n");
  chmod((bin + "/docker-credential-korvanewrong").c_str(), 0755);
  korvane::testing::ScopedEnv path("PATH", bin + ":" + Env("PATH"));
  const std::string config = config_dir_ + "/config.json";
  struct Case {
    std::string password;  // written to the auths entry; empty: no configuration
    std::string store;     // a credsStore instead, or empty
    std::string why;
  };
  // An auths entry, no configuration at all, and a credential store; the wrong password is the
  // same in the first and the last.
  const Case cases[] = {
      {wrong, "", "(401 Unauthorized from " + registry_ + "; credentials from " + config + " auths)"},
      {"", "", "(401 Unauthorized from " + registry_ + "; no credentials found for " + registry_ + " in " + config + ")"},
      {"", "korvanewrong",
       "(401 Unauthorized from " + registry_ + "; credentials from docker-credential-korvanewrong (credsStore of " +
           config + "))"},
  };
  for (const auto& [password, store_name, why] : cases) {
    // Removing the file first is what leaves the second case without any configuration.
    std::filesystem::remove(config);
    if (!password.empty()) WriteAuth(password);
    if (!store_name.empty()) WriteFile(config, R"({"credsStore": ")" + store_name + R"("})");
    ContentStore store(dir_.path() + "/store");
    // A new client for each case, so nothing that it holds from the case before can affect the
    // answer.
    RegistryClient client(Settings(), store);
    auto image = client.Resolve(*ParseReference(reference));
    ASSERT_FALSE(image.has_value());
    auto digest = client.ManifestDigest(*ParseReference(reference));
    ASSERT_FALSE(digest.has_value());
    // Both calls have to report a refused sign-in in the same words.
    EXPECT_EQ(digest.error().message, image.error().message);
    const std::string& message = image.error().message;
    EXPECT_EQ(message.rfind("pull " + reference + ": ", 0), 0u) << message;
    EXPECT_NE(message.find(why), std::string::npos) << message;
    // The wrong password contains the real one, so this search catches either of them in the
    // message.
    EXPECT_EQ(message.find(password_), std::string::npos) << "the password leaked into: " << message;
    // The encoded form that basic authentication sends must not show up either.
    EXPECT_EQ(message.find(Base64Encode(user_ + ":" + wrong)), std::string::npos);
  }
}

TEST_F(AuthRegistry, CredentialHelperIsUsed) {
  // A helper on PATH that answers from the password file and records what it was asked.
  std::string bin = dir_.path() + "/bin";
  std::filesystem::create_directories(bin);
  std::string asked = dir_.path() + "/asked";
  // The script accepts only the "get" command, saves its standard input to the asked file, and
  // answers with that text as the server, the user, and the password read from the password file.
  WriteFile(bin + "/docker-credential-korvanetest",
            "#!/bin/sh\n"
            "[ \"$1\" = get ] || exit 3\n"
            "cat > '" + asked + "'\n"
            "printf '{\"ServerURL\":\"%s\",\"Username\":\"%s\",\"Secret\":\"%s\"}' \"$(cat '" + asked + "')\" '" +
                user_ + "' \"$(cat '" + password_file_ + "')\"\n");
  chmod((bin + "/docker-credential-korvanetest").c_str(), 0755);
  // The old PATH has to stay behind the new directory, because the script calls cat.
  setenv("PATH", (bin + ":" + Env("PATH")).c_str(), 1);
  // The empty auths entry holds no password, so the sign-in can succeed only through the helper.
  WriteFile(config_dir_ + "/config.json", R"({"auths": {")" + registry_ + R"(": {}},
      "credHelpers": {")" + registry_ + R"(": "korvanetest"}})");

  ContentStore store(dir_.path() + "/store");
  RegistryClient client(Settings(), store);
  Reference ref = PushSmallImage(store, client);
  auto image = client.Resolve(ref);
  ASSERT_TRUE(image.has_value()) << image.error().message;
  // The helper is asked for the bare registry name, with no scheme in front.
  EXPECT_EQ(ReadFile(asked), registry_);

  // A helper name that could reach outside docker-credential-* is refused before anything runs.
  WriteFile(config_dir_ + "/config.json", R"({"credHelpers": {")" + registry_ + R"(": "../../bin/sh"}})");
  // The reference was resolved a moment ago with the good helper, so the changed helper name is
  // the one thing that can make this fail.
  RegistryClient refused(Settings(), store);
  auto bad = refused.Resolve(ref);
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().message.find("credential helper name"), std::string::npos) << bad.error().message;
}

}  // namespace
}  // namespace korvane::oci

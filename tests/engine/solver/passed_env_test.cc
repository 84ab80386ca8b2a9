// What commands get from the engine's environment: the proxy settings (from the environment, else
// the Docker client configuration) and the Go module variables, and never what changes a build.
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "engine/solver/solver.h"
#include "tests/support/support.h"

namespace korvane::solver {
namespace {

using Vars = std::map<std::string, std::string>;

// Keeps unset and empty apart: a name missing from vars gives nullopt, while {"NO_PROXY", ""}
// gives an engaged optional holding an empty string. The cases on empty values below depend on
// that difference.
EnvLookup LookupIn(const Vars& vars) {
  // The map is captured by value, so the returned function stays usable after the caller's vars,
  // often a temporary, is gone.
  return [vars](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// The settings of an environment that must give no warning.
PassedEnv QuietlyFrom(const Vars& vars) {
  // The lambda below fills this by reference. The check on it is an EXPECT, so an unwanted warning
  // fails the test, but the settings are still returned and compared by the caller.
  std::vector<std::string> warnings;
  PassedEnv passed = PassedEnvFrom(LookupIn(vars), [&](const std::string& line) { warnings.push_back(line); });
  EXPECT_EQ(warnings, std::vector<std::string>{});
  return passed;
}

// Replaces any earlier config.json in dir, which lets a loop reuse one directory. The stream is a
// temporary, so the text is flushed and the file closed before the function returns.
void WriteConfig(const std::string& dir, const std::string& text) {
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/config.json") << text;
}

TEST(PassedEnv, ProxiesFromTheEnvironmentElseTheDockerConfiguration) {
  testsupport::TempDir tmp("korvane-passed-env-");
  WriteConfig(tmp / "config", R"({"auths":{},"proxies":{"default":{"httpProxy":"http://config-http:3128",
      "httpsProxy":"http://config-https:3128","noProxy":"config.internal","ftpProxy":"","allProxy":"socks5://config-all:1080"}}})");
  WriteConfig(tmp / "home/.docker", R"({"proxies":{"default":{"httpProxy":"http://home-http:3128"}}})");
  // Has a proxy only under a name other than default, so the case that reads it expects an empty
  // map.
  WriteConfig(tmp / "other", R"({"proxies":{"other":{"httpProxy":"http://not-default:3128"}}})");
  // want is the whole map, so a surplus variable fails as well as a missing one. In the second
  // case HTTPS_PROXY comes from the environment, the empty NO_PROXY gives way to config.internal,
  // and the empty ftpProxy yields no FTP_PROXY. HOME is set there too, yet home-http must not
  // appear, because DOCKER_CONFIG decides which file is read.
  struct Case {
    std::string name;
    Vars env;
    Vars want;
  } cases[] = {
      {"each setting in either case; the upper-case one wins",
       {{"HTTP_PROXY", "http://upper:1"}, {"http_proxy", "http://lower:1"}, {"https_proxy", "http://lower-https:2"},
        {"no_proxy", "localhost,.corp"}, {"FTP_PROXY", "ftp://f:21"}, {"all_proxy", "socks5://a:1080"}},
       {{"HTTP_PROXY", "http://upper:1"}, {"HTTPS_PROXY", "http://lower-https:2"}, {"NO_PROXY", "localhost,.corp"},
        {"FTP_PROXY", "ftp://f:21"}, {"ALL_PROXY", "socks5://a:1080"}}},
      {"the configuration fills in each setting the environment leaves out; empty ones are none",
       {{"DOCKER_CONFIG", tmp / "config"}, {"HOME", tmp / "home"}, {"https_proxy", "http://env-https:2"}, {"NO_PROXY", ""}},
       {{"HTTP_PROXY", "http://config-http:3128"}, {"HTTPS_PROXY", "http://env-https:2"}, {"NO_PROXY", "config.internal"},
        {"ALL_PROXY", "socks5://config-all:1080"}}},
      {"without DOCKER_CONFIG, ~/.docker", {{"HOME", tmp / "home"}}, {{"HTTP_PROXY", "http://home-http:3128"}}},
      {"an empty DOCKER_CONFIG is unset", {{"DOCKER_CONFIG", ""}, {"HOME", tmp / "home"}}, {{"HTTP_PROXY", "http://home-http:3128"}}},
      {"only proxies.default counts", {{"DOCKER_CONFIG", tmp / "other"}}, {}},
      {"no configuration at all", {{"DOCKER_CONFIG", tmp / "missing"}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Also requires silence, so the "missing" directory, which is never created, has to count as
    // no configuration and not as a broken one.
    PassedEnv passed = QuietlyFrom(c.env);
    EXPECT_EQ(passed.proxies, c.want);
    EXPECT_TRUE(passed.go.empty());
  }
}

TEST(PassedEnv, OnlyTheGoVariablesThatChooseWhereModulesComeFrom) {
  Vars env = {{"GOPROXY", "http://127.0.0.1:3000"}, {"GONOPROXY", "corp.example"}, {"GOPRIVATE", "corp.example/*"},
              {"GONOSUMDB", "corp.example"}, {"GOSUMDB", "off"}, {"GOINSECURE", "corp.example"},
              // what changes the binary, and what is not Go's
              {"GOFLAGS", "-mod=vendor"}, {"GOOS", "windows"}, {"GOARCH", "arm64"}, {"CGO_ENABLED", "1"},
              {"CGO_CFLAGS", "-O3"}, {"GOEXPERIMENT", "loopvar"}, {"GOAMD64", "v4"}, {"GOPATH", "/elsewhere"},
              {"GOTOOLCHAIN", "go1.99"}, {"goproxy", "http://lower-case-is-another-variable"}};
  PassedEnv passed = QuietlyFrom(env);
  // Exact equality makes this an allowlist check: letting through one more variable, such as
  // GOFLAGS, fails here. The lower-case goproxy must not count either, unlike the proxy names,
  // which are accepted in both cases.
  EXPECT_EQ(passed.go, (Vars{{"GOPROXY", "http://127.0.0.1:3000"}, {"GONOPROXY", "corp.example"},
                              {"GOPRIVATE", "corp.example/*"}, {"GONOSUMDB", "corp.example"}, {"GOSUMDB", "off"},
                              {"GOINSECURE", "corp.example"}}));
  EXPECT_TRUE(passed.proxies.empty());
  // An empty value counts as unset here as well, so nothing at all is passed on.
  EXPECT_TRUE(QuietlyFrom({{"GOPROXY", ""}}).empty());
}

TEST(PassedEnv, ABrokenDockerConfigurationGivesNothingAndAWarningNamingIt) {
  testsupport::TempDir tmp("korvane-passed-env-");
  // Each text breaks one level deeper than the one before: the syntax, the root, proxies,
  // proxies.default, then a single setting. want is the part of the warning that names that level.
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"{\"proxies\":", "is not valid JSON"},
      {"[]", "is not a JSON object"},
      {R"({"proxies":"http://p:1"})", "\"proxies\" is not an object"},
      {R"({"proxies":{"default":["http://p:1"]}})", "\"proxies.default\" is not an object"},
      {R"({"proxies":{"default":{"httpProxy":3128}}})", "\"proxies.default.httpProxy\" is not a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    WriteConfig(tmp.path(), c.text);
    std::vector<std::string> warnings;
    PassedEnv passed = PassedEnvFrom(LookupIn({{"DOCKER_CONFIG", tmp.path()}, {"NO_PROXY", "localhost"}, {"GOSUMDB", "off"}}),
                                     [&](const std::string& line) { warnings.push_back(line); });
    // What the environment sets still counts.
    EXPECT_EQ(passed, (PassedEnv{.proxies = {{"NO_PROXY", "localhost"}}, .go = {{"GOSUMDB", "off"}}}));
    // An ASSERT, because the next lines read warnings[0], which must not happen on an empty
    // vector.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("docker configuration " + (tmp / "config.json")), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[0].find(c.want), std::string::npos) << warnings[0];
  }
}

TEST(PassedEnv, TheContainersOwnSettingWinsInEitherCase) {
  // Built directly, without PassedEnvFrom, so only the merging with a container's variables is
  // under test.
  const PassedEnv passed{.proxies = {{"HTTP_PROXY", "http://engine:1"}, {"NO_PROXY", "localhost"}},
                         .go = {{"GOPROXY", "http://engine:2"}, {"GOSUMDB", "off"}}};
  // want is a vector, so order counts: proxies first, each upper-case then lower-case, then the Go
  // variables. In the second case http_proxy removes both spellings of HTTP_PROXY and GOPROXY=off
  // removes the engine's GOPROXY, which leaves the NO_PROXY pair and GOSUMDB.
  struct Case {
    std::string name;
    std::vector<std::string> env;
    std::vector<std::string> want;
  } cases[] = {
      {"nothing set: every proxy in both cases, then the Go variables",
       {"PATH=/bin"},
       {"HTTP_PROXY=http://engine:1", "http_proxy=http://engine:1", "NO_PROXY=localhost", "no_proxy=localhost",
        "GOPROXY=http://engine:2", "GOSUMDB=off"}},
      {"a lower-case proxy of the container's own replaces both cases",
       {"http_proxy=http://own:1", "GOPROXY=off"},
       {"NO_PROXY=localhost", "no_proxy=localhost", "GOSUMDB=off"}},
      {"names that only begin alike are other variables",
       {"HTTP_PROXY_USER=x", "GOPROXYX=y", "NO_PROXY_=z"},
       {"HTTP_PROXY=http://engine:1", "http_proxy=http://engine:1", "NO_PROXY=localhost", "no_proxy=localhost",
        "GOPROXY=http://engine:2", "GOSUMDB=off"}},
      {"an empty value of its own is still its own", {"NO_PROXY=", "GOSUMDB="},
       {"HTTP_PROXY=http://engine:1", "http_proxy=http://engine:1", "GOPROXY=http://engine:2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The result holds just what is to be added: the container's own entries, such as PATH=/bin,
    // are not repeated in it.
    EXPECT_EQ(passed.NotSetIn(c.env).Variables(), c.want);
  }
}

}  // namespace
}  // namespace korvane::solver

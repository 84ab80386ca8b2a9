// What commands get from the engine's environment on both workers: the proxy settings and the Go
// module variables, outside the steps' cache keys and the published image; and a real Go build
// that fetches its module through a module proxy on loopback.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>

#include "tests/engine/integration/chain.h"
#include "tests/engine/integration/module_proxy.h"
#include "tests/engine/integration/progress_lines.h"
#include "tests/engine/oci/fault_proxy.h"
#include "tests/support/support.h"

namespace korvane::testing {
namespace {

using Vars = std::map<std::string, std::string>;

// Builds the passed environment from a map, so a test doesn't depend on the variables of the
// machine it runs on. A name that isn't in the map is answered as unset, not as empty. A line
// handed to the second callback fails the test but doesn't stop it, so the settings used here must
// go through without a report.
solver::PassedEnv PassedFrom(const Vars& vars) {
  return solver::PassedEnvFrom(
      [&](const std::string& name) -> std::optional<std::string> {
        auto it = vars.find(name);
        return it != vars.end() ? std::optional<std::string>(it->second) : std::nullopt;
      },
      [](const std::string& line) { ADD_FAILURE() << line; });
}

// A text unique to this run, so that the BuildKit daemon has none of the commands in its cache yet.
std::string Marker() { return std::to_string(::getpid()) + "-" + std::to_string(std::time(nullptr)); }

// "NAME=value" lines in byte order, as busybox sort gives them.
std::string SortedLines(std::vector<std::string> lines) {
  // Callers may list lines in any order. Upper case sorts before lower case, and "_" lies between
  // the two: HTTPS_PROXY comes before HTTP_PROXY, but http_proxy before https_proxy.
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Gives each test its own engine on the worker under test. Tests set passed_env on it before they
// run a chain and may change it between chains.
class PassedEnvironment : public ::testing::TestWithParam<WorkerKind> {
 protected:
  void SetUp() override {
    KORVANE_NEEDS_REGISTRY();
    if (GetParam() == WorkerKind::kBuildKit) KORVANE_NEEDS_DOCKER();
    engine_ = std::make_unique<Engine>("", "", "", std::nullopt, std::nullopt, GetParam());
    // A fatal failure here keeps GoogleTest from running the test body, which is why the tests use
    // *engine_ without checking it.
    ASSERT_TRUE(engine_->ok()) << engine_->error();
  }
  std::unique_ptr<Engine> engine_;
};

// Runs four chains on one engine: a dump of the proxies, the same dump under other proxies, a
// container with a proxy of its own, and a publish whose configuration is read back. The later
// chains still run with the second set of proxies.
TEST_P(PassedEnvironment, CommandsGetTheProxiesOutsideTheCacheKeyAndTheImage) {
  Engine& e = *engine_;
  const std::string marker = Marker();
  const Vars one = {{"HTTP_PROXY", "http://proxy-one.test:3128"}, {"https_proxy", "http://proxy-one.test:3129"},
                    {"NO_PROXY", "localhost,.corp.test"}, {"ftp_proxy", "ftp://proxy-one.test:21"},
                    {"ALL_PROXY", "socks5://proxy-one.test:1080"}, {"GOPROXY", "http://goproxy.test"}};
  e.passed_env = PassedFrom(one);
  // The marker goes to standard output, not to /out, so it makes the command new without showing
  // up in the compared text. GOPROXY has no underscore before PROXY, so the grep leaves it out.
  const std::string script = "env | grep -i '_proxy=' | sort > /out; echo " + marker;
  const std::vector<std::string> dump = {"container", From("busybox"), Sh(script), FileAt("/out"), "contents"};
  auto first = RunChain(e, dump);
  ASSERT_EQ(first.error, "");
  // Five settings, each given in one spelling, come out as ten lines: every proxy reaches the
  // command in upper and lower case with the same value.
  EXPECT_EQ(first.leaf, SortedLines({"HTTP_PROXY=http://proxy-one.test:3128", "http_proxy=http://proxy-one.test:3128",
                                     "HTTPS_PROXY=http://proxy-one.test:3129", "https_proxy=http://proxy-one.test:3129",
                                     "NO_PROXY=localhost,.corp.test", "no_proxy=localhost,.corp.test",
                                     "FTP_PROXY=ftp://proxy-one.test:21", "ftp_proxy=ftp://proxy-one.test:21",
                                     "ALL_PROXY=socks5://proxy-one.test:1080", "all_proxy=socks5://proxy-one.test:1080"}));

  // Other proxies make the same step: its result is the one kept, not a new run. (On BuildKit,
  // ALL_PROXY and the Go variables are part of the daemon's key, so they stay as they were.)
  Vars two = one;
  two["HTTP_PROXY"] = "http://proxy-two.test:8080";
  two["https_proxy"] = "http://proxy-two.test:8443";
  two["NO_PROXY"] = "localhost";
  two.erase("ftp_proxy");
  e.passed_env = PassedFrom(two);
  auto again = RunChain(e, dump);
  ASSERT_EQ(again.error, "");
  // /out records the proxies of the run that wrote it, so a step that ran again would show
  // proxy-two here.
  EXPECT_EQ(again.leaf, first.leaf);
  EXPECT_TRUE(ShowsCached(e.Progress(), "exec sh -c " + script)) << e.Progress();

  // A proxy the container sets itself, in either case, wins over the engine's in both cases.
  const std::string own_script = "env | grep -i '^https*_proxy=' | sort > /out; echo own " + marker;
  auto own = RunChain(e, {"container", From("busybox"), Env("http_proxy", "http://own.test:1"), Sh(own_script),
                          FileAt("/out"), "contents"});
  ASSERT_EQ(own.error, "");
  // Three lines, not four: the container's http_proxy also keeps the engine's HTTP_PROXY out,
  // while the https pair, which the container didn't set, still arrives in both spellings.
  EXPECT_EQ(own.leaf, SortedLines({"http_proxy=http://own.test:1", "HTTPS_PROXY=http://proxy-two.test:8443",
                                   "https_proxy=http://proxy-two.test:8443"}));

  // None of it is written into the published image.
  const std::string address = TestRegistry() + "/brenmo/passed-env:" + WorkerName({GetParam(), 0}) + "-" + marker;
  auto published = RunChain(e, {"container", From("busybox"), Sh("echo published " + marker + " > /built"),
                                "publish(address:" + Quote(address) + ")"});
  ASSERT_EQ(published.error, "");
  int status = 0;
  // Reads the configuration back from the registry, so the check covers what was pushed and not
  // what the engine says about it.
  std::string text = testsupport::ShellOutput("skopeo inspect --tls-verify=false --config docker://" + address, &status);
  ASSERT_EQ(status, 0) << text;
  auto config = nlohmann::json::parse(text, nullptr, false);
  ASSERT_TRUE(config.is_object()) << text;
  // Without this check a missing Env would give the loop nothing to look at, and the test would
  // pass without having checked anything.
  ASSERT_TRUE(config["config"]["Env"].is_array()) << text;
  for (const auto& entry : config["config"]["Env"]) {
    std::string lower = entry.get<std::string>();
    // Lower-casing lets one search cover both spellings, in names and values alike, GOPROXY
    // included. The unsigned char parameter matters because tolower is undefined for negative
    // values.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    EXPECT_EQ(lower.find("proxy"), std::string::npos) << text;
  }
}

// Not run on BuildKit, where the Go variables are part of the daemon's key and a changed GOPROXY
// would be another step.
TEST(PassedEnvironmentRunc, AnotherGoProxyIsTheSameStep) {
  KORVANE_NEEDS_REGISTRY();
  Engine e;
  ASSERT_TRUE(e.ok()) << e.error();
  const std::string script = "echo \"$GOPROXY $GOSUMDB\" > /out";
  const std::vector<std::string> chain = {"container", From("busybox"), Sh(script), FileAt("/out"), "contents"};
  e.passed_env = PassedFrom({{"GOPROXY", "http://goproxy-one.test"}, {"GOSUMDB", "off"}});
  auto first = RunChain(e, chain);
  ASSERT_EQ(first.error, "");
  EXPECT_EQ(first.leaf, "http://goproxy-one.test off\n");
  e.passed_env = PassedFrom({{"GOPROXY", "http://goproxy-two.test"}, {"GOSUMDB", "sum.golang.test"}});
  auto again = RunChain(e, chain);
  ASSERT_EQ(again.error, "");
  EXPECT_EQ(again.leaf, first.leaf);
  EXPECT_TRUE(ShowsCached(e.Progress(), "exec sh -c " + script)) << e.Progress();
}

TEST_P(PassedEnvironment, AGoBuildFetchesItsModuleThroughTheEnginesGoProxy) {
  Engine& e = *engine_;
  const std::string marker = Marker();
  const std::string go_mod = "module example.test/greet\n\ngo 1.19\n";
  ModuleProxy proxy("example.test/greet", "v1.0.0", go_mod,
                    {{"greet.go", "package greet\n\nfunc Hello() string { return \"hello through the module proxy\" }\n"}});
  // The source files must be written before HostDirectoryID is called for the mount below. There
  // is no vendor directory, so the required module has to come from the proxy, and go.sum has to
  // hold its hashes because go build doesn't add missing ones.
  std::ofstream(e.workdir() + "/go.mod") << "module example.test/app\n\ngo 1.19\n\nrequire example.test/greet v1.0.0\n";
  std::ofstream(e.workdir() + "/go.sum") << proxy.go_sum();
  std::ofstream(e.workdir() + "/main.go")
      << "package main\n\nimport (\n\t\"fmt\"\n\n\t\"example.test/greet\"\n)\n\nfunc main() { fmt.Println(greet.Hello()) }\n";
  // Where modules come from reaches the build; what would change the binary does not.
  e.passed_env = PassedFrom({{"GOPROXY", proxy.url()}, {"GOSUMDB", "off"}, {"GONOSUMDB", "corp.test"},
                             {"GOPRIVATE", "corp.test/private"}, {"GONOPROXY", "corp.test/private"},
                             {"GOINSECURE", "insecure.corp.test"}, {"GOFLAGS", "-mod=vendor"}, {"GOOS", "windows"},
                             {"GOARCH", "arm64"}, {"GOEXPERIMENT", "boringcrypto"}, {"GOAMD64", "v4"},
                             {"CGO_CFLAGS", "-DFROM_THE_ENGINE"}});
  // Writes the Go variables before building, so one step yields both /env.txt and /out. The marker
  // stands in a shell comment, which changes the command's text but not what it does.
  const std::string script = "env | grep -E '^C?GO' | sort > /env.txt; test \"$GOPROXY\" = " + proxy.url() +
                             " && go build -o /app . && /app > /out # " + marker;
  const std::vector<std::string> built = {"container", From("golang"),
                                          "withMountedDirectory(path:\"/src\",source:" + Quote(HostDirectoryID(e)) + ")",
                                          Workdir("/src"), Env("GOCACHE", "/tmp/go-cache"), Sh(script)};
  // Both chains share every field up to the file they read, so /env.txt and /out are asked of the
  // same step.
  auto with_file = [&](const std::string& path) {
    std::vector<std::string> chain = built;
    chain.push_back(FileAt(path));
    chain.push_back("contents");
    return chain;
  };
  auto out = RunChain(e, with_file("/out"));
  ASSERT_EQ(out.error, "");
  // This output also depends on the variables held back: GOFLAGS=-mod=vendor would fail without a
  // vendor directory, and a GOOS=windows binary wouldn't run in the container.
  EXPECT_EQ(out.leaf, "hello through the module proxy\n");
  auto requests = proxy.requests();
  EXPECT_NE(std::find(requests.begin(), requests.end(), "GET /example.test/greet/@v/v1.0.0.zip"), requests.end())
      << ::testing::PrintToString(requests);
  EXPECT_NE(std::find(requests.begin(), requests.end(), "GET /example.test/greet/@v/v1.0.0.mod"), requests.end())
      << ::testing::PrintToString(requests);

  auto env = RunChain(e, with_file("/env.txt"));
  ASSERT_EQ(env.error, "");
  // A leaf that isn't a string becomes empty text, so the checks below fail with a message instead
  // of get throwing.
  const std::string seen = env.leaf.is_string() ? env.leaf.get<std::string>() : "";
  for (const std::string& line : {"GOPROXY=" + proxy.url(), std::string("GOSUMDB=off"), std::string("GONOSUMDB=corp.test"),
                                  std::string("GOPRIVATE=corp.test/private"), std::string("GONOPROXY=corp.test/private"),
                                  std::string("GOINSECURE=insecure.corp.test")}) {
    // The newlines on both sides demand a whole line, so GONOSUMDB=corp.test isn't satisfied by a
    // longer value such as corp.test/private. The one put before seen lets its first line match
    // too.
    EXPECT_NE(("\n" + seen).find("\n" + line + "\n"), std::string::npos) << line << " in\n" << seen;
  }
  // Looks for values, which would be found under whatever name they arrived. GOAMD64 is searched
  // with its name because "v4" alone is too short to tell much.
  for (const char* value : {"-mod=vendor", "windows", "arm64", "boringcrypto", "GOAMD64=v4", "FROM_THE_ENGINE"}) {
    EXPECT_EQ(seen.find(value), std::string::npos) << value << " in\n" << seen;
  }
}

TEST_P(PassedEnvironment, AVendoredModuleBuildsWithoutAModuleProxy) {
  Engine& e = *engine_;
  const std::string marker = Marker();
  const std::string dir = e.workdir();
  std::filesystem::create_directories(dir + "/vendor/example.test/greet");
  std::ofstream(dir + "/go.mod") << "module example.test/app\n\ngo 1.19\n\nrequire example.test/greet v1.0.0\n";
  // Go compares this list with go.mod and refuses to build when they disagree; "## explicit" marks
  // a module that go.mod itself requires. With go 1.19 in go.mod, the vendor directory is used
  // without a flag, and no go.sum is needed.
  std::ofstream(dir + "/vendor/modules.txt") << "# example.test/greet v1.0.0\n## explicit\nexample.test/greet\n";
  std::ofstream(dir + "/vendor/example.test/greet/greet.go")
      << "package greet\n\nfunc Hello() string { return \"hello from vendor\" }\n";
  std::ofstream(dir + "/main.go")
      << "package main\n\nimport (\n\t\"fmt\"\n\n\t\"example.test/greet\"\n)\n\nfunc main() { fmt.Println(greet.Hello()) }\n";
  // Any fetch would fail: modules come from nowhere.
  e.passed_env = PassedFrom({{"GOPROXY", "off"}, {"GOSUMDB", "off"}});
  auto out = RunChain(e, {"container", From("golang"),
                          "withMountedDirectory(path:\"/src\",source:" + Quote(HostDirectoryID(e)) + ")", Workdir("/src"),
                          Env("GOCACHE", "/tmp/go-cache"), Sh("go build -o /app . && /app > /out # " + marker),
                          FileAt("/out"), "contents"});
  ASSERT_EQ(out.error, "");
  // The text differs from the one the module proxy serves in the test above, so it shows which
  // copy of the module was built.
  EXPECT_EQ(out.leaf, "hello from vendor\n");
}

INSTANTIATE_TEST_SUITE_P(Workers, PassedEnvironment, ::testing::Values(WorkerKind::kRunc, WorkerKind::kBuildKit), WorkerName);

}  // namespace
}  // namespace korvane::testing

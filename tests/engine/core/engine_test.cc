// The engine as a whole: where its state lives, the project file it checks before it is ready, and
// which folder it reads for a client.
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/engine.h"
#include "tests/engine/integration/harness.h"
#include "tests/engine/server/raw_http.h"
#include "tests/scripted_engine/scoped_env.h"
#include "tests/support/support.h"

namespace korvane::engine {
namespace {

namespace fs = std::filesystem;

using testing::ScopedEnv;

// nullptr unsets the variable.
std::optional<std::string> Value(const char* v) { return v ? std::optional<std::string>(v) : std::nullopt; }

// Each row takes away the source that won the row before, so the wanted path shows which one is
// next in rank. The option and KORVANE_STATE_DIR are used as they stand, while XDG_DATA_HOME gets
// "/korvane" added and HOME gets "/.local/share/korvane". The last row sets two variables to the
// empty string, which counts the same as unset.
TEST(StateDir, OptionThenSettingThenXdgThenHome) {
  struct Case {
    std::string option;
    const char* setting;
    const char* xdg;
    const char* home;
    std::string want;
  } cases[] = {
      {"/opt/state", "/env/state", "/xdg", "/home/u", "/opt/state"},
      {"", "/env/state", "/xdg", "/home/u", "/env/state"},
      {"", nullptr, "/xdg", "/home/u", "/xdg/korvane"},
      {"", "", "", "/home/u", "/home/u/.local/share/korvane"},
  };
  for (const auto& c : cases) {
    // All three variables are set or unset for every row, so a value from the shell that runs the
    // tests cannot decide a result.
    ScopedEnv setting("KORVANE_STATE_DIR", Value(c.setting)), xdg("XDG_DATA_HOME", Value(c.xdg)), home("HOME", Value(c.home));
    EXPECT_EQ(ResolveStateDir(Options{.state_dir = c.option}), c.want);
  }
}

// All rows share one work folder and differ in the dagger.json found there. A refusal must name
// both the file and the reason, and the two are searched for separately, so the words between them
// are free to change.
TEST(ProjectFile, AFaultyOneStopsTheEngineFromStarting) {
  std::string work = testing::MakeTempDir("korvane-project-file-");
  std::string state = testing::MakeTempDir("korvane-project-state-");
  struct Case {
    std::string content;  // "" for no file at all
    std::string want_error;
  } cases[] = {
      {"", ""},
      {R"({"name": "hello", "sdk": "go"})", ""},
      {"{", "not valid JSON"},
      {"[1, 2]", "the top level must be a JSON object"},
      {R"({"name": 7})", "\"name\" must be a string"},
      {R"({"name": ""})", "\"name\" must not be empty"},
      {R"({"dependencies": "x"})", "\"dependencies\" must be a list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    // Writing truncates the old file anyway; the removal is for a row with empty content, which
    // must find no file whatever row ran before it.
    fs::remove(work + "/dagger.json");
    // The stream is a temporary, closed at the end of this statement, so the content is in the
    // file before the engine starts.
    if (!c.content.empty()) std::ofstream(work + "/dagger.json") << c.content;
    ScopedEnv env("DAGGER_CONFIG", std::nullopt);
    auto engine = Engine::Start(Options{.workdir = work, .state_dir = state});
    if (c.want_error.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on an engine that started.
      EXPECT_TRUE(engine) << engine.error().message;
      continue;
    }
    // A failed ASSERT leaves the test function, so the lines below read an error that is known to
    // exist.
    ASSERT_FALSE(engine);
    EXPECT_NE(engine.error().message.find(work + "/dagger.json"), std::string::npos) << engine.error().message;
    EXPECT_NE(engine.error().message.find(c.want_error), std::string::npos) << engine.error().message;
  }
  // DAGGER_CONFIG names the file to check instead.
  std::ofstream(work + "/other.json") << "nope";
  // The last row has left a faulty dagger.json in the work folder. That other.json is the name in
  // the error therefore shows which of two broken files was checked.
  std::string other = work + "/other.json";
  ScopedEnv env("DAGGER_CONFIG", other);
  auto engine = Engine::Start(Options{.workdir = work, .state_dir = state});
  ASSERT_FALSE(engine);
  EXPECT_NE(engine.error().message.find(work + "/other.json"), std::string::npos);
  // With an error_code a removal that fails does not throw, so leftovers in the temporary folders
  // cannot fail the test.
  std::error_code ec;
  fs::remove_all(work, ec);
  fs::remove_all(state, ec);
}

TEST(SourceDateEpoch, OnlyWholeSecondsLetTheEngineStart) {
  std::string work = testing::MakeTempDir("korvane-epoch-work-");
  std::string state = testing::MakeTempDir("korvane-epoch-state-");
  ScopedEnv config("DAGGER_CONFIG", std::nullopt);
  // The empty string starts the engine just as a number does, and 0 and 253402300799 are the two
  // ends of the accepted range. Each engine is destroyed at the end of its turn, before the next
  // one starts on the same state folder.
  for (const char* good : {"", "0", "1700000000", "253402300799"}) {
    ScopedEnv epoch("SOURCE_DATE_EPOCH", std::string(good));
    auto engine = Engine::Start(Options{.workdir = work, .state_dir = state});
    EXPECT_TRUE(engine) << good << ": " << engine.error().message;
  }
  // A lenient parser such as strtoll would take "+5" and " 17" whole and read "17e8" as 17, so
  // these rows demand that the value is digits and nothing else. 253402300800 is one past the
  // upper end, and the last value does not fit in 64 bits, so an overflow must be refused rather
  // than wrapped or clamped.
  for (const char* bad : {"yesterday", "-1", "+5", " 17", "1700000000.5", "17e8", "253402300800", "99999999999999999999"}) {
    ScopedEnv epoch("SOURCE_DATE_EPOCH", std::string(bad));
    auto engine = Engine::Start(Options{.workdir = work, .state_dir = state});
    ASSERT_FALSE(engine) << bad;
    // The whole message is compared, with the value quoted exactly as given: for " 17" the leading
    // space must still be there.
    EXPECT_EQ(engine.error().message, "SOURCE_DATE_EPOCH \"" + std::string(bad) +
                                          "\" is not a time: it must be whole seconds since 1970-01-01 UTC");
  }
  std::error_code ec;
  fs::remove_all(work, ec);
  fs::remove_all(state, ec);
}

// The BuildKit worker's module: found beside a program of the build tree, its factory reached and
// its errors passed on as they are; a module that cannot be used is an error naming the file.
TEST(BuildKitModule, LoadedOnlyWhenUsableAndNamedWhenNot) {
  auto found = BuildKitModulePath();
  ASSERT_TRUE(found) << found.error().message;
  const std::string path = *found;
  // The path is pinned to the build tree, so a module installed elsewhere on the machine cannot be
  // tested in its place.
  EXPECT_EQ(path, std::string(KORVANE_BUILD_DIR) + "/lib/libkorvane-buildkit.so");
  auto factory = LoadBuildKitModule(path);
  ASSERT_TRUE(factory) << factory.error().message;
  // The first star takes the value out of the result and the second goes from there to the
  // function. An address refused while it is parsed needs no daemon, yet its error proves that the
  // call got through to the module.
  auto worker = (**factory)({.buildkit_host = "ftp://example", .docker_host = ""});
  ASSERT_FALSE(worker);
  EXPECT_NE(worker.error().message.find("BUILDKIT_HOST \"ftp://example\" is not an address"), std::string::npos)
      << worker.error().message;

  std::string dir = testing::MakeTempDir("korvane-module-");
  // This file exists and can be read, so its row differs from the missing one: the loader opens it
  // and turns down the content.
  std::ofstream(dir + "/text.so") << "not a shared object\n";
  struct Case {
    std::string file;
    std::string want;  // in the message besides the file
  } cases[] = {
      {dir + "/missing.so", "cannot be loaded"},
      {dir + "/text.so", "cannot be loaded"},
      {testsupport::LibcPath(), "has no korvane_buildkit_worker"},  // a shared object, but not the module
  };
  // The rows fail at two different stages. The first two never load; the C library loads well and
  // fails only when korvane_buildkit_worker is looked up in it.
  for (const auto& c : cases) {
    auto loaded = LoadBuildKitModule(c.file);
    ASSERT_FALSE(loaded) << c.file;
    EXPECT_NE(loaded.error().message.find(c.file), std::string::npos) << loaded.error().message;
    EXPECT_NE(loaded.error().message.find(c.want), std::string::npos) << loaded.error().message;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// With BUILDKIT_HOST the engine starts through the module, whose errors stop it.
TEST(BuildKitModule, AnAddressThatDoesNotParseStopsTheEngine) {
  std::string work = testing::MakeTempDir("korvane-bk-work-");
  std::string state = testing::MakeTempDir("korvane-bk-state-");
  // DAGGER_CONFIG is unset and the work folder is empty, so no project file can be what stops the
  // engine.
  ScopedEnv config("DAGGER_CONFIG", std::nullopt), host("BUILDKIT_HOST", "ftp://example");
  auto engine = Engine::Start(Options{.workdir = work, .state_dir = state});
  ASSERT_FALSE(engine);
  // Only the address is looked for here; the wording of the module's error is checked where the
  // factory is called directly.
  EXPECT_NE(engine.error().message.find("ftp://example"), std::string::npos) << engine.error().message;
  std::error_code ec;
  fs::remove_all(work, ec);
  fs::remove_all(state, ec);
}

// KORVANE_CACHE_FROM and KORVANE_CACHE_TO have no effect with BUILDKIT_HOST: one warning line says so.
TEST(BuildKitModule, SharedCacheSettingsAreNamedAsIgnored) {
  std::string work = testing::MakeTempDir("korvane-bk-work-");
  std::string state = testing::MakeTempDir("korvane-bk-state-");
  // The bad address ends every start early, without a daemon. The warning must therefore be
  // printed before the worker's error is returned.
  ScopedEnv config("DAGGER_CONFIG", std::nullopt), host("BUILDKIT_HOST", "ftp://example");
  const std::string cache = "127.0.0.1:5000/ci/cache";
  struct Case {
    // These go to ScopedEnv as they are: nullopt unsets the variable, which keeps the machine's
    // own cache settings out of the row.
    std::optional<std::string> from, to;
    std::string want;  // the warning, or "" for none
  } cases[] = {
      {std::nullopt, std::nullopt, ""},
      {cache, std::nullopt, "warning: KORVANE_CACHE_FROM is ignored with BUILDKIT_HOST"},
      {std::nullopt, cache, "warning: KORVANE_CACHE_TO is ignored with BUILDKIT_HOST"},
      {cache, cache, "warning: KORVANE_CACHE_FROM and KORVANE_CACHE_TO are ignored with BUILDKIT_HOST"},
  };
  for (const auto& c : cases) {
    ScopedEnv from("KORVANE_CACHE_FROM", c.from), to("KORVANE_CACHE_TO", c.to);
    // The capture is made anew for each row, so the text taken below holds what this one start
    // printed.
    testing::CapturedStderr err;
    auto engine = Engine::Start(Options{.workdir = work, .state_dir = state});
    const std::string text = err.Take();
    EXPECT_FALSE(engine);  // the address does not parse
    // With both variables set there must still be one line that names the two together, not a line
    // for each; counting line ends tells these apart.
    const size_t lines = std::count(text.begin(), text.end(), '\n');
    if (c.want.empty()) {
      // Other output is allowed here: only the word "warning" must be absent.
      EXPECT_EQ(text.find("warning"), std::string::npos) << text;
    } else {
      EXPECT_EQ(lines, 1u) << text;
      EXPECT_NE(text.find(c.want + ": the steps are cached in BuildKit's own cache"), std::string::npos) << text;
    }
  }
  std::error_code ec;
  fs::remove_all(work, ec);
  fs::remove_all(state, ec);
}

// The first error of reading the host directory over a connection handed to the engine, or "".
std::string ReadHostError(Engine& engine) {
  // One end of the pair goes to the engine and the other plays the client, so no listening socket
  // is involved. When a step before the reply fails, its own text is returned, so a caller that
  // compares with "" or with an exact message fails and shows where it stopped.
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return "no socketpair";
  if (!engine.ServeConnection(fds[0])) return "not served";
  korvane::testing::RawHttp client(fds[1]);
  client.Send(korvane::testing::RawHttp::Post(R"({"query":"query{host{workdir{read{id}}}}"})"));
  auto response = client.Read();
  if (!response) return "no response";
  // With exceptions turned off, a body that is not JSON parses to a discarded value. That is not
  // an object, so the raw body is returned as the error.
  auto json = nlohmann::json::parse(response->body, nullptr, false);
  if (!json.is_object()) return response->body;
  return json.contains("errors") ? json["errors"][0].value("message", "") : "";
}

// An engine that reads its clients' folders is started in no project: a faulty project file where
// it runs does not stop it, and a connection it did not accept has no folder.
TEST(ClientWorkdirs, OnlyAcceptedClientsOrDaggerWorkdirGiveAFolder) {
  std::string work = testing::MakeTempDir("korvane-clients-work-");
  std::string state = testing::MakeTempDir("korvane-clients-state-");
  // The broken file serves both halves of the test: it must be ignored while no project is named,
  // and refused once DAGGER_WORKDIR names this folder.
  std::ofstream(work + "/dagger.json") << "{";
  ScopedEnv config("DAGGER_CONFIG", std::nullopt);
  {
    ScopedEnv workdir("DAGGER_WORKDIR", std::nullopt);
    std::error_code ec;
    fs::path before = fs::current_path(ec);
    // The current directory belongs to the whole process. It is put back right after the start and
    // before the first ASSERT, which could otherwise leave the test with later ones running inside
    // a folder that gets removed.
    fs::current_path(work, ec);
    auto engine = Engine::Start(Options{.client_workdirs = true, .state_dir = state});
    fs::current_path(before, ec);
    ASSERT_TRUE(engine) << engine.error().message;
    // The engine starts, but this connection is one half of a socketpair, so reading the host
    // folder is what fails, with a message that gives the reason.
    EXPECT_EQ(ReadHostError(**engine),
              "cannot read the client's working directory: the connection was not accepted on the engine's socket");
  }
  {
    // DAGGER_WORKDIR names the project, whose file is checked, and the folder every client gets.
    ScopedEnv workdir("DAGGER_WORKDIR", work);
    // The engine of the first block is gone by now, so the state folder is free. The options are
    // the same as before; only the variable makes the broken file count.
    auto faulty = Engine::Start(Options{.client_workdirs = true, .state_dir = state});
    ASSERT_FALSE(faulty);
    EXPECT_NE(faulty.error().message.find(work + "/dagger.json"), std::string::npos) << faulty.error().message;
    fs::remove(work + "/dagger.json");
    auto engine = Engine::Start(Options{.client_workdirs = true, .state_dir = state});
    ASSERT_TRUE(engine) << engine.error().message;
    // The connection is again one the engine did not accept, but now the folder comes from
    // DAGGER_WORKDIR, so the same query has no error.
    EXPECT_EQ(ReadHostError(**engine), "");
  }
  std::error_code ec;
  fs::remove_all(work, ec);
  fs::remove_all(state, ec);
}

// The engine keeps its state within KORVANE_STATE_MAX: a request that adds an entry (here a host
// snapshot) is followed by an eviction of what nothing holds; the snapshot just handed out stays.
TEST(StateLimit, EnforcedAfterARequestThatAddedEntries) {
  std::string work = testing::MakeTempDir("korvane-limit-work-");
  std::string state = testing::MakeTempDir("korvane-limit-state-");
  std::ofstream(work + "/main.go") << "package main\n";
  // A layer is planted by hand before the engine starts. No request has ever used it, so nothing
  // holds it and it may be evicted.
  std::string old_layer = state + "/image-layers/" + std::string(64, 'a');
  fs::create_directories(old_layer);
  std::ofstream(old_layer + "/file") << std::string(1 << 16, 'x');
  // With a limit of 0 whatever is stored is too much, so the 65536 bytes of the planted layer have
  // to go as soon as an eviction runs.
  ScopedEnv limit("KORVANE_STATE_MAX", "0"), config("DAGGER_CONFIG", std::nullopt);
  auto engine = Engine::Start(Options{.workdir = work, .state_dir = state});
  ASSERT_TRUE(engine) << engine.error().message;
  EXPECT_TRUE(fs::exists(old_layer)) << "nothing is evicted before a request adds something";

  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  ASSERT_TRUE((*engine)->ServeConnection(fds[0]));
  testing::RawHttp client(fds[1]);
  // Reading the host folder is what adds an entry, a snapshot of the work folder with its main.go.
  ASSERT_TRUE(client.Send(testing::RawHttp::Post(R"({"query":"query{host{workdir{read{id}}}}"})")));
  auto reply = client.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200) << reply->body;
  // The reply may arrive before the eviction is done, so the layer is polled for: at most 200
  // waits of 50 ms, about 10 seconds, ending as soon as it is gone.
  for (int i = 0; i < 200 && fs::exists(old_layer); i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(fs::exists(old_layer));
  // The limit is still exceeded by the snapshot, so its presence shows that being held outranks
  // the limit.
  EXPECT_FALSE(fs::is_empty(state + "/snapshots"));
  // The engine is destroyed first, so that it no longer works in the folders that are removed
  // next.
  engine->reset();
  std::error_code ec;
  fs::remove_all(work, ec);
  fs::remove_all(state, ec);
}

// The proxies and Go module settings of the engine's environment (and its Docker configuration)
// reach the commands; what changes a build does not.
TEST(PassedEnv, TheEnginesEnvironmentReachesTheCommands) {
  std::string work = testing::MakeTempDir("korvane-passed-work-");
  std::string state = testing::MakeTempDir("korvane-passed-state-");
  std::string docker = testing::MakeTempDir("korvane-passed-docker-");
  // The overrides must last until the end of the test, so they are kept in a vector outside the
  // loop. Holding them by pointer lets the vector grow without moving or copying them.
  std::vector<std::unique_ptr<ScopedEnv>> cleared;
  // The command's output is compared as a whole further down, so a proxy or Go setting of the
  // machine would add a line and fail the test. Proxy names are cleared in both spellings.
  for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "FTP_PROXY", "ftp_proxy",
                           "NO_PROXY", "no_proxy", "ALL_PROXY", "all_proxy", "GONOPROXY", "GOPRIVATE", "GONOSUMDB",
                           "GOINSECURE", "DAGGER_CONFIG"}) {
    cleared.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
  }
  // The configuration is read from the test's own folder, not from that of the user who runs the
  // tests.
  ScopedEnv docker_config("DOCKER_CONFIG", docker);
  // As the Docker client does, the engine goes on without a configuration it cannot read.
  std::ofstream(docker + "/config.json") << "{\"proxies\":";
  {
    testing::CapturedStderr stderr_text;
    auto engine = Engine::Start(Options{.workdir = work, .state_dir = state});
    ASSERT_TRUE(engine) << engine.error().message;
    EXPECT_NE(stderr_text.Take().find("warning: docker configuration " + docker +
                                      "/config.json is not valid JSON; the commands get no proxy settings from it\n"),
              std::string::npos);
  }
  // Only the rest needs a registry to pull an image from. The skip leaves the test here, after the
  // warning has been checked.
  const char* registry = getenv("KORVANE_TEST_REGISTRY");
  if (registry == nullptr || *registry == '\0') GTEST_SKIP() << "KORVANE_TEST_REGISTRY is not set: no command run";
  std::ofstream(docker + "/config.json") << R"({"proxies":{"default":{"httpsProxy":"http://from-config.test:1",
      "ftpProxy":"ftp://from-config.test:21"}}})";
  // https_proxy is given here and in the Docker configuration, so the result shows that the
  // environment wins, while the FTP proxy can only come from the configuration. GOFLAGS and GOOS
  // change what is built and must not arrive.
  ScopedEnv https("https_proxy", "http://from-env.test:3128"), goproxy("GOPROXY", "http://goproxy.test"),
      gosumdb("GOSUMDB", "off"), goflags("GOFLAGS", "-mod=vendor"), goos("GOOS", "windows");
  auto engine = Engine::Start(Options{.workdir = work, .state_dir = state});
  ASSERT_TRUE(engine) << engine.error().message;
  // The address is dumped as JSON to get its quotes and escapes inside the query. The command
  // writes its sorted environment to /out, which the same query then reads back.
  const std::string query = "query{container{from(address:" +
                            nlohmann::json(std::string(registry) + "/docker-proxy/library/busybox").dump() +
                            "){exec(args:[\"sh\",\"-c\",\"env | grep -iE '_proxy=|^GO' | sort > /out\"]){file(path:\"/out\"){contents}}}}}";
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  ASSERT_TRUE((*engine)->ServeConnection(fds[0]));
  testing::RawHttp client(fds[1]);
  ASSERT_TRUE(client.Send(testing::RawHttp::Post(nlohmann::json{{"query", query}}.dump())));
  auto reply = client.Read();
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->status, 200) << reply->body;
  auto doc = nlohmann::json::parse(reply->body, nullptr, false);
  // A body that is not JSON also fails here, since contains() is false for anything but an object.
  ASSERT_TRUE(doc.contains("data") && !doc.contains("errors")) << reply->body;
  // Each proxy arrives in both spellings although it was given in one: https_proxy alone yields
  // HTTPS_PROXY too. The exact comparison also proves that GOFLAGS and GOOS are absent.
  EXPECT_EQ(doc["data"]["container"]["from"]["exec"]["file"]["contents"],
            "FTP_PROXY=ftp://from-config.test:21\nGOPROXY=http://goproxy.test\nGOSUMDB=off\n"
            "HTTPS_PROXY=http://from-env.test:3128\nftp_proxy=ftp://from-config.test:21\n"
            "https_proxy=http://from-env.test:3128\n")
      << reply->body;
  engine->reset();
  std::error_code ec;
  fs::remove_all(work, ec);
  fs::remove_all(state, ec);
  fs::remove_all(docker, ec);
}

}  // namespace
}  // namespace korvane::engine

/*
 * Runs the Go binary image pipeline against a scripted engine and compares the queries sent, the
 * log lines and the filled-in options with expected values. The pipeline tests connect a set to a
 * ScriptedEngine through SetFor, add options from Opts and call Execute; Parsed then turns the
 * recorded queries into the field lists that FiveRequests predicts. The fixture pins the registry
 * variable, so the expected image addresses are fixed. RegistryHost is tested on its own at the
 * end, where the variable changes from check to check.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <string_view>

#include "pkg/pipelines/golang-bin/golang_bin.h"
#include "pkg/pipelines/pipeline.h"
#include "tests/pkg/test_util.h"

namespace korvane::testing {
namespace {

using pipelines::DockerImageOpt;
using pipelines::GolangBinOpts;

const std::string kRegistry = "registry.test:5000";
// The leading newline separates the client's error text from the hint. An error in a reply body
// already ends in a newline, so "exit code: 1" is followed by two of them, while the HTTP status
// error further down has just this one.
const std::string kHint = "\n" + std::string(engineclient::TroubleshootingHint());

// The options are shared with the pipeline, which writes the chosen tag and base image back into
// them, so tests read the results through the same pointer after Execute. An empty tag or base
// asks the pipeline to choose; name serves as both image and executable name.
std::shared_ptr<GolangBinOpts> Opts(std::string name, std::string tag, std::string base) {
  return std::make_shared<GolangBinOpts>(GolangBinOpts{
      .Image = std::make_shared<DockerImageOpt>(DockerImageOpt{.ImageName = name, .ImageTag = std::move(tag)}),
      .BuildPath = "main.go",
      .BinName = name,
      .BaseImage = std::move(base)});
}

// The engine must outlive the returned set, because its destructor stops serving and removes the
// socket the set's client talks to.
pipelines::Pipeline SetFor(const ScriptedEngine& engine) {
  return pipelines::New(builder::Builder{ConnectTo(engine.dagger_host())});
}

// The five requests of one run of the pipeline for executable bin, in order.
// With go_build_cache, requests 3 and 4 also carry GOCACHE, just before the exec.
std::vector<std::vector<QueryField>> FiveRequests(const std::string& bin, const std::string& base,
                                                  const std::string& address, bool go_build_cache = false) {
  // Both compile requests repeat this whole chain, since a query carries every field from the
  // container down. The ids "dir-id" and "cache-id" are the scripted answers to requests 1 and 2,
  // so finding them here shows that those answers were passed on.
  std::vector<QueryField> compile = {
      F("container"),
      F("from", {{"address", kRegistry + "/docker-proxy/library/golang"}}),
      F("withMountedDirectory", {{"path", "/src"}, {"source", "dir-id"}}),
      F("withWorkdir", {{"path", "/src"}}),
      F("withMountedCache", {{"path", "/cache"}, {"cache", "cache-id"}}),
      F("withEnvVariable", {{"name", "GOMODCACHE"}, {"value", "/cache"}}),
      F("withEnvVariable", {{"name", "CGO_ENABLED"}, {"value", "0"}}),
      F("exec", {{"args", {"go", "build", "-o", "dist/" + bin, "main.go"}}}),
  };
  if (go_build_cache) {
    // end() - 1 is the exec, so GOCACHE lands between CGO_ENABLED and the exec. It has to come
    // first, as a variable set after the exec would not reach the compile.
    compile.insert(compile.end() - 1, F("withEnvVariable", {{"name", "GOCACHE"}, {"value", "/cache/go-build"}}));
  }
  auto exit_code = compile;
  exit_code.push_back(F("exitCode"));
  auto file = compile;
  // The path is relative to the working directory /src. For bin "app" the scripted reply is
  // "file-id:dist/app", which request 5 must use as the source of its mounted file.
  file.push_back(F("file", {{"path", "dist/" + bin}}));
  file.push_back(F("id"));
  return {
      {F("host"), F("workdir"), F("read"), F("id")},
      {F("cacheVolume", {{"key", "gomods"}}), F("id")},
      exit_code,
      file,
      {F("container"), F("from", {{"address", base}}),
       F("withMountedFile", {{"path", "/tmp/" + bin}, {"source", "file-id:dist/" + bin}}),
       F("exec", {{"args", {"cp", "/tmp/" + bin, "/bin/" + bin}}}), F("withEntrypoint", {{"args", {"/bin/" + bin}}}),
       F("publish", {{"address", address}})},
  };
}

// A query that is not in the compact form becomes an empty field list, so it shows up as a
// mismatch in the comparison.
std::vector<std::vector<QueryField>> Parsed(const std::vector<std::string>& queries) {
  std::vector<std::vector<QueryField>> out;
  for (const auto& q : queries) out.push_back(ParseQuery(q));
  return out;
}

// The log lines of one pipeline run: the base task's line may come anywhere within the first step.
void ExpectRunLines(std::vector<std::string> lines, const std::string& name, const std::string& base) {
  // A missing second step leaves its iterator at end(), which still passes the order check below;
  // the full comparison at the end is what catches it.
  auto first_step = std::find(lines.begin(), lines.end(), "executing step: build golang");
  auto second_step = std::find(lines.begin(), lines.end(), "executing step: create-production-image");
  auto base_line = std::find(lines.begin(), lines.end(), "loading image: " + base);
  // This must be fatal because erasing end() is undefined. It leaves just this helper, and the
  // calling test goes on.
  ASSERT_NE(base_line, lines.end());
  EXPECT_LT(first_step, base_line);
  EXPECT_LT(base_line, second_step);
  // Erasing invalidates the iterators from this position on, so the order checks have to come
  // first. The eight lines left have a fixed order and are compared exactly; a line without a log
  // stamp would carry a "!" and fail too.
  lines.erase(base_line);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "building image: " + name,
                       "executing step: build golang",
                       "loading image: " + kRegistry + "/docker-proxy/library/golang",
                       "mounting current working directory into path: /src",
                       "building binary: (binName=" + name + ") into (buildPath=main.go)",
                       "executing step: create-production-image",
                       "mounting binary into container: into (path=/tmp/" + name + ")",
                       "executing step: upload-image",
                   }));
}

class PipelineTest : public ::testing::Test {
 protected:
  ScopedEnv registry_{"KORVANE_REGISTRY", kRegistry};
};

TEST_F(PipelineTest, OneRunSendsFiveRequestsAndFillsInTheOptions) {
  ScriptedEngine engine(PipelineAnswer);
  auto set = SetFor(engine);
  auto opts = Opts("korvane", "", "");
  CapturedStderr err;
  set.WithGolangBin(opts);
  EXPECT_TRUE(engine.requests().empty()) << "adding a pipeline sends nothing";
  // The default tag is the current Unix time in milliseconds, so clock readings on both sides of
  // Execute bound it without a fake clock.
  auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch()).count();
  auto done = set.Execute(taskgroup::Context::Background());
  auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch()).count();
  std::string log = err.Take();
  ASSERT_TRUE(done.has_value()) << done.error().message;

  const std::string busybox = kRegistry + "/docker-proxy/library/busybox";
  EXPECT_EQ(opts->BaseImage, busybox);
  // Refers to the string inside the shared options, so it shows what the pipeline wrote there
  // during Execute.
  const std::string& tag = opts->Image->ImageTag;
  ASSERT_FALSE(tag.empty());
  EXPECT_TRUE(std::all_of(tag.begin(), tag.end(), ::isdigit) && tag[0] != '0') << tag;
  EXPECT_GE(std::stoll(tag), before);
  EXPECT_LE(std::stoll(tag), after);
  EXPECT_EQ(Parsed(engine.queries()), FiveRequests("korvane", busybox, kRegistry + "/brenmo/korvane:" + tag));
  ExpectRunLines(LogMessages(log), "korvane", busybox);
}

// The base image keeps its own registry with no prefix added, while the publish address still uses
// the configured one.
TEST_F(PipelineTest, PresetTagAndBaseImageAreUsedAsTheyAre) {
  ScriptedEngine engine(PipelineAnswer);
  auto set = SetFor(engine);
  auto opts = Opts("app", "v1.2", "other.registry/base:3");
  CapturedStderr err;
  auto done = set.WithGolangBin(opts).Execute(taskgroup::Context::Background());
  std::string log = err.Take();
  ASSERT_TRUE(done.has_value()) << done.error().message;
  EXPECT_EQ(opts->Image->ImageTag, "v1.2");
  EXPECT_EQ(opts->BaseImage, "other.registry/base:3");
  EXPECT_EQ(Parsed(engine.queries()), FiveRequests("app", "other.registry/base:3", kRegistry + "/brenmo/app:v1.2"));
  EXPECT_EQ(log.find("busybox"), std::string::npos);
  ExpectRunLines(LogMessages(log), "app", "other.registry/base:3");
}

// "0" must give the same compile as no setting at all; just "1" adds the variable.
TEST_F(PipelineTest, GoBuildCacheSettingAddsOnlyGocacheToTheCompile) {
  for (const char* value : {"1", "0"}) {
    SCOPED_TRACE(value);
    ScopedEnv setting("KORVANE_GO_BUILD_CACHE", value);
    ScriptedEngine engine(PipelineAnswer);
    auto set = SetFor(engine);
    auto opts = Opts("app", "v1", "base:1");
    CapturedStderr err;
    auto done = set.WithGolangBin(opts).Execute(taskgroup::Context::Background());
    std::string log = err.Take();
    ASSERT_TRUE(done.has_value()) << done.error().message;
    // The string_view makes this a comparison of text; comparing the char pointers would compare
    // addresses.
    EXPECT_EQ(Parsed(engine.queries()),
              FiveRequests("app", "base:1", kRegistry + "/brenmo/app:v1", std::string_view(value) == "1"));
    ExpectRunLines(LogMessages(log), "app", "base:1");
  }
}

TEST_F(PipelineTest, FailedCompileEndsThePipeline) {
  ScriptedEngine engine([](const Request& r) {
    // The error comes with status 200, in the reply body. Requests 3 and 4 share the compile
    // chain, so the last field is what tells the exit code read apart.
    if (auto f = ParseQuery(r.query); !f.empty() && f.back().name == "exitCode") return Reply{200, "OK", ErrorReply("exit code: 1")};
    return PipelineAnswer(r);
  });
  auto set = SetFor(engine);
  auto opts = Opts("korvane", "", "");
  CapturedStderr err;
  auto done = set.WithGolangBin(opts).Execute(taskgroup::Context::Background());
  std::string log = err.Take();
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().message, "input: exit code: 1\n" + kHint);
  auto queries = Parsed(engine.queries());
  // The host read, the cache volume and the exit code: neither the file read nor the publish
  // follows a failed compile.
  ASSERT_EQ(queries.size(), 3u);
  EXPECT_EQ(queries.back().back().name, "exitCode");
  EXPECT_EQ(log.find("executing step: create-production-image"), std::string::npos) << log;
  // The tag is not filled in when the compile fails, so the caller's options still ask for a
  // default.
  EXPECT_TRUE(opts->Image->ImageTag.empty());
}

TEST_F(PipelineTest, TwoPipelinesRunSideBySide) {
  // These are declared before the engine so that they outlive it: the script uses them on the
  // engine's connection threads.
  std::mutex mu;
  std::condition_variable cv;
  int host_reads = 0;
  // The first requests wait for each other: one pipeline alone would never see the other's.
  ScriptedEngine engine([&](const Request& r) {
    if (r.query.starts_with("query{host")) {
      std::unique_lock lock(mu);
      ++host_reads;
      cv.notify_all();
      // Waiting releases mu, which lets the other request in to raise the count. The second
      // arrival finds the count at 2 and passes at once, and the time limit keeps a lone request
      // from blocking forever.
      cv.wait_for(lock, std::chrono::seconds(20), [&] { return host_reads >= 2; });
    }
    return PipelineAnswer(r);
  });
  auto set = SetFor(engine);
  auto a = Opts("alpha", "1", "base-a");
  auto b = Opts("beta", "2", "base-b");
  CapturedStderr err;
  auto done = set.WithGolangBin(a).WithGolangBin(b).Execute(taskgroup::Context::Background());
  err.Take();
  ASSERT_TRUE(done.has_value()) << done.error().message;
  EXPECT_EQ(host_reads, 2);
  EXPECT_EQ(set.pipelines.size(), 2u);

  // Each pipeline's requests, in its own order, with its own slots.
  std::vector<std::vector<QueryField>> alpha, beta;
  // Requests 1 and 2 name no executable, so they match neither filter. That is why the expected
  // lists start at index 2 and the total of ten is checked separately.
  for (const auto& q : engine.queries()) {
    if (q.find("alpha") != std::string::npos) alpha.push_back(ParseQuery(q));
    if (q.find("beta") != std::string::npos) beta.push_back(ParseQuery(q));
  }
  auto want_a = FiveRequests("alpha", "base-a", kRegistry + "/brenmo/alpha:1");
  auto want_b = FiveRequests("beta", "base-b", kRegistry + "/brenmo/beta:2");
  EXPECT_EQ(alpha, std::vector(want_a.begin() + 2, want_a.end()));
  EXPECT_EQ(beta, std::vector(want_b.begin() + 2, want_b.end()));
  EXPECT_EQ(engine.requests().size(), 10u);
}

TEST_F(PipelineTest, OneFailingPipelineDoesNotStopTheOther) {
  ScriptedEngine engine([](const Request& r) {
    // Matches the first request that names the output file, which is the failing pipeline's exit
    // code read. A plain 500 reply takes another error path than an error in a 200 body: the
    // message holds the status, the reason and the raw body.
    if (r.query.find("dist/bad") != std::string::npos) return Reply{500, "Internal Server Error", "bad build"};
    return PipelineAnswer(r);
  });
  auto set = SetFor(engine);
  CapturedStderr err;
  auto done = set.WithGolangBin(Opts("bad", "1", "b")).WithGolangBin(Opts("good", "1", "b")).Execute(
      taskgroup::Context::Background());
  err.Take();
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().message, "returned error 500 Internal Server Error: bad build" + kHint);
  auto queries = engine.queries();
  // The good pipeline's last request must be on record once Execute has returned, even though the
  // call reports the other's error.
  EXPECT_TRUE(std::any_of(queries.begin(), queries.end(), [](const std::string& q) {
    return q.find("publish(address:\"" + kRegistry + "/brenmo/good:1\")") != std::string::npos;
  }));
}

TEST_F(PipelineTest, EmptySetSucceedsAtOnce) {
  ScriptedEngine engine(PipelineAnswer);
  auto set = SetFor(engine);
  EXPECT_TRUE(set.Execute(taskgroup::Context::Background()).has_value());
  EXPECT_TRUE(engine.requests().empty());
}

// RegistryHost has to read the variable on each call, since one process expects different answers
// here. Unset and empty both mean the built-in default, and the blocks restore the variable before
// the next case.
TEST(RegistryHostTest, EnvironmentOverridesTheBuildDefault) {
  {
    ScopedEnv env("KORVANE_REGISTRY", std::nullopt);
    EXPECT_EQ(pipelines::RegistryHost(), KORVANE_DEFAULT_REGISTRY);
  }
  {
    ScopedEnv env("KORVANE_REGISTRY", "");
    EXPECT_EQ(pipelines::RegistryHost(), KORVANE_DEFAULT_REGISTRY);
  }
  ScopedEnv env("KORVANE_REGISTRY", "127.0.0.1:5055");
  EXPECT_EQ(pipelines::RegistryHost(), "127.0.0.1:5055");
}

}  // namespace
}  // namespace korvane::testing

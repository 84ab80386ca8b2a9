/*
 * Calls the container and Go tasks one at a time against a scripted engine, without the pipeline
 * around them. Extending a container chain sends nothing; a request goes out when an id or an exit
 * code is read. The tests therefore check two things apart: the queries the engine recorded, and
 * the chain or id the task returned. Log lines are captured around the call and compared without
 * their time stamps.
 */
#include <gtest/gtest.h>

#include <optional>

#include "pkg/tasks/container/container.h"
#include "pkg/tasks/golang-bin/build.h"
#include "pkg/tasks/golang/cache.h"
#include "tests/pkg/test_util.h"

namespace korvane::testing {
namespace {

using engineclient::Container;
namespace container = tasks::container;

const std::string kHint = "\n" + std::string(engineclient::TroubleshootingHint());

// The one query fetches the directory's id, and the mount that uses it exists just in the returned
// chain. Comparing the whole query list also shows that nothing else was sent.
TEST(ContainerTasksTest, MountCurrentReadsTheHostDirectoryOnce) {
  ScriptedEngine engine(PipelineAnswer);
  auto client = ConnectTo(engine.dagger_host());
  CapturedStderr err;
  auto mounted = container::MountCurrent(taskgroup::Context::Background(), client, client.Container(), "/src");
  EXPECT_EQ(LogMessages(err.Take()), std::vector<std::string>{"mounting current working directory into path: /src"});
  ASSERT_TRUE(mounted.has_value()) << mounted.error().message;
  EXPECT_EQ(engine.queries(), std::vector<std::string>{"query{host{workdir{read{id}}}}"});
  EXPECT_EQ(Fields(mounted->chain()),
            (std::vector<QueryField>{F("container"), F("withMountedDirectory", {{"path", "/src"}, {"source", "dir-id"}})}));
}

// Connecting succeeds although no socket exists, because the engine is first contacted by the
// directory read. The log line is written before that read, so it appears even when the read
// fails.
TEST(ContainerTasksTest, MountCurrentWithAnUnreachableEngineLogsThenFails) {
  auto client = ConnectTo("unix:///nonexistent/korvane/engine.sock");
  CapturedStderr err;
  auto mounted = container::MountCurrent(taskgroup::Context::Background(), client, client.Container(), "/src");
  EXPECT_EQ(LogMessages(err.Take()), std::vector<std::string>{"mounting current working directory into path: /src"});
  ASSERT_FALSE(mounted.has_value());
  // Only the start and the end of the message are fixed; the cause in between is left open.
  EXPECT_TRUE(mounted.error().message.starts_with("query to the engine at unix:///nonexistent/korvane/engine.sock failed"))
      << mounted.error().message;
  EXPECT_TRUE(mounted.error().message.ends_with(kHint));
}

// The image "g" is just a marker showing that the task extends the container it was given. The
// mount path and GOMODCACHE must agree, or Go would keep its modules outside the cache volume.
TEST(GoTasksTest, CacheMountsTheModuleCache) {
  ScriptedEngine engine(PipelineAnswer);
  auto client = ConnectTo(engine.dagger_host());
  CapturedStderr err;
  auto cached = tasks::golang::Cache(taskgroup::Context::Background(), client, client.Container().From("g"));
  EXPECT_EQ(err.Take(), "");
  ASSERT_TRUE(cached.has_value()) << cached.error().message;
  EXPECT_EQ(engine.queries(), std::vector<std::string>{R"(query{cacheVolume(key:"gomods"){id}})"});
  EXPECT_EQ(Fields(cached->chain()),
            (std::vector<QueryField>{F("container"), F("from", {{"address", "g"}}),
                                     F("withMountedCache", {{"path", "/cache"}, {"cache", "cache-id"}}),
                                     F("withEnvVariable", {{"name", "GOMODCACHE"}, {"value", "/cache"}})}));
}

// The "input: " prefix and the hint are the same as for other failed queries, so the task adds no
// text of its own.
TEST(GoTasksTest, CacheReturnsTheEngineErrorUnchanged) {
  ScriptedEngine engine([](const Request&) { return Reply{200, "OK", ErrorReply("no cache for you")}; });
  auto client = ConnectTo(engine.dagger_host());
  auto cached = tasks::golang::Cache(taskgroup::Context::Background(), client, client.Container());
  ASSERT_FALSE(cached.has_value());
  EXPECT_EQ(cached.error().message, "input: no cache for you\n" + kHint);
}

// Reading the exit code makes the compile run and report failure before the file is asked for. The
// result is the file's id, which can be mounted into another container.
TEST(GoTasksTest, BuildCompilesThenReadsTheExecutable) {
  ScriptedEngine engine(PipelineAnswer);
  auto client = ConnectTo(engine.dagger_host());
  CapturedStderr err;
  auto bin = tasks::golangbin::Build(taskgroup::Context::Background(), client.Container().From("g"), "x", "main.go");
  EXPECT_EQ(LogMessages(err.Take()), std::vector<std::string>{"building binary: (binName=x) into (buildPath=main.go)"});
  ASSERT_TRUE(bin.has_value()) << bin.error().message;
  EXPECT_EQ(*bin, "file-id:dist/x");
  std::vector<QueryField> compile = {F("container"), F("from", {{"address", "g"}}),
                                     F("withEnvVariable", {{"name", "CGO_ENABLED"}, {"value", "0"}}),
                                     F("exec", {{"args", {"go", "build", "-o", "dist/x", "main.go"}}})};
  // Takes its lists by value, so compile stays unchanged and can be extended a second time.
  auto with = [](std::vector<QueryField> fields, std::vector<QueryField> more) {
    fields.insert(fields.end(), more.begin(), more.end());
    return fields;
  };
  auto queries = engine.queries();
  ASSERT_EQ(queries.size(), 2u);
  EXPECT_EQ(ParseQuery(queries[0]), with(compile, {F("exitCode")}));
  EXPECT_EQ(ParseQuery(queries[1]), with(compile, {F("file", {{"path", "dist/x"}}), F("id")}));
}

// Only KORVANE_GO_BUILD_CACHE=1 puts Go's build cache into the module cache's volume; anything
// else leaves the compile as it is without the setting.
TEST(GoTasksTest, BuildKeepsGosBuildCacheOnlyWhenAskedWithOne) {
  const std::vector<QueryField> plain = {F("container"),
                                         F("withEnvVariable", {{"name", "CGO_ENABLED"}, {"value", "0"}}),
                                         F("exec", {{"args", {"go", "build", "-o", "dist/x", "main.go"}}})};
  std::vector<QueryField> cached = plain;
  // Index 2 is the exec, after the container and CGO_ENABLED, so the new variable goes right
  // before it.
  cached.insert(cached.begin() + 2, F("withEnvVariable", {{"name", "GOCACHE"}, {"value", "/cache/go-build"}}));
  // The optional keeps an unset variable apart from an empty one. The values "true" and " 1" show
  // that the text must match exactly, with no trimming and no other spelling of yes.
  const struct {
    std::optional<std::string> value;
    bool keeps;
  } cases[] = {{std::nullopt, false}, {"1", true}, {"0", false}, {"", false}, {"true", false}, {" 1", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    ScopedEnv setting("KORVANE_GO_BUILD_CACHE", c.value);
    // A new engine for each case starts with an empty record, so the count of two requests covers
    // this build alone.
    ScriptedEngine engine(PipelineAnswer);
    auto client = ConnectTo(engine.dagger_host());
    CapturedStderr err;
    auto bin = tasks::golangbin::Build(taskgroup::Context::Background(), client.Container(), "x", "main.go");
    ASSERT_TRUE(bin.has_value()) << bin.error().message;
    auto queries = engine.queries();
    ASSERT_EQ(queries.size(), 2u);
    std::vector<QueryField> compile = c.keeps ? cached : plain;
    compile.push_back(F("exitCode"));
    EXPECT_EQ(ParseQuery(queries[0]), compile);
  }
}

TEST(GoTasksTest, FailedCompileSendsNoFileRequest) {
  ScriptedEngine engine([](const Request&) {
    return Reply{200, "OK", ErrorReply("process \"go build -o dist/x main.go\" did not complete successfully: exit code: 1")};
  });
  auto client = ConnectTo(engine.dagger_host());
  auto bin = tasks::golangbin::Build(taskgroup::Context::Background(), client.Container(), "x", "main.go");
  ASSERT_FALSE(bin.has_value());
  EXPECT_EQ(bin.error().message,
            "input: process \"go build -o dist/x main.go\" did not complete successfully: exit code: 1\n" + kHint);
  // The script fails whatever it is asked, so a file request would have given an error as well.
  // The count is what shows that the task stopped after the exit code.
  EXPECT_EQ(engine.requests().size(), 1u);
}

}  // namespace
}  // namespace korvane::testing

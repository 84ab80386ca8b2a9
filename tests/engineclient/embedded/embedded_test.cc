/*
 * Runs the real engine inside the test process and follows it from start to stop. The fixture
 * gives each test its own state and work folders, which reach the engine through environment
 * variables or options. The reads check that answers are stable across threads and that engine
 * errors arrive with the hint. The lifetime test starts the engine separately from connecting, so
 * that it can watch the owner and the socket while the client and its handles go away. The last
 * test connects with no way to start an engine at all.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <thread>

#include "engineclient/embedded/embedded.h"
#include "engineclient/engineclient.h"
#include "tests/scripted_engine/scoped_env.h"

namespace korvane::engineclient::embedded {
namespace {

using korvane::testing::ScopedEnv;

// The embedded connector: the engine runs in this process and every connection is an in-memory pipe.
class EmbeddedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/korvane-embedded.XXXXXX";
    dir_ = mkdtemp(pattern);
    std::filesystem::create_directory(dir_ + "/state");
    std::filesystem::create_directory(dir_ + "/work");
    // Gives the work folder some content for the workdir reads to load.
    std::ofstream(dir_ + "/work/main.go") << "package main\n\nfunc main() {}\n";
  }
  // Runs after the test body's locals are gone, so clients and handles have let go of the engine
  // before its state folder is deleted.
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(EmbeddedTest, ReadsTravelThroughInMemoryConnections) {
  // Without this, a DAGGER_HOST set in the developer's shell would send the test to some other
  // engine.
  ScopedEnv host("DAGGER_HOST", std::nullopt);
  ScopedEnv state("KORVANE_STATE_DIR", dir_ + "/state");
  ScopedEnv workdir("DAGGER_WORKDIR", dir_ + "/work");
  auto client = Connect(taskgroup::Context::Background(), {});
  ASSERT_TRUE(client.has_value()) << client.error().message;
  auto ctx = taskgroup::Context::Background();

  auto first = client->CacheVolume("gomods").ID(ctx);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_FALSE(first->empty());

  // Several reads at once, each on a pipe of its own.
  std::vector<std::thread> readers;
  // Sized before the threads start and never resized, so each thread writes its own element
  // without a lock.
  std::vector<Result<std::string>> ids(4);
  for (size_t i = 0; i < ids.size(); ++i) {
    // The index is captured by value because the loop goes on changing it. Readers 1 and 3 ask for
    // the cache volume, 0 and 2 load the work folder.
    readers.emplace_back([&, i] { ids[i] = i % 2 ? client->CacheVolume("gomods").ID(ctx) : client->Host().Workdir().Read().ID(ctx); });
  }
  // The results may be looked at only after the joins, which make the threads' writes visible
  // here.
  for (auto& t : readers) t.join();
  for (size_t i = 0; i < ids.size(); ++i) {
    ASSERT_TRUE(ids[i].has_value()) << ids[i].error().message;
    if (i % 2) {
      EXPECT_EQ(*ids[i], *first);
    }
  }
  // Two loads of the same unchanged folder must give one ID.
  EXPECT_EQ(*ids[0], *ids[2]);

  // The engine's errors come back formatted, with the hint.
  auto bad = client->Container().From("no such image!").ExitCode(ctx);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message.starts_with("input:1: container.from")) << bad.error().message;
  // Engine errors have a blank line before the hint, where connect errors have a single newline.
  EXPECT_TRUE(bad.error().message.ends_with("\n\n" + std::string(TroubleshootingHint()))) << bad.error().message;
}

TEST_F(EmbeddedTest, AnEngineThatCannotStartIsTheConnectError) {
  ScopedEnv host("DAGGER_HOST", std::nullopt);
  ScopedEnv state("KORVANE_STATE_DIR", dir_ + "/state");
  // SetUp makes only state and work, so this folder does not exist.
  ScopedEnv workdir("DAGGER_WORKDIR", dir_ + "/missing");
  auto client = Connect(taskgroup::Context::Background(), {});
  ASSERT_FALSE(client.has_value());
  const std::string& message = client.error().message;
  EXPECT_NE(message.find(dir_ + "/missing"), std::string::npos) << message;
  // The one newline is the one before the hint, so the reason itself must fit on a single line.
  EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1) << message;
  EXPECT_TRUE(message.ends_with("\n" + std::string(TroubleshootingHint()))) << message;
}

// The engine lives as long as the client and its handles: when the last of them goes, its socket is
// removed and everything it has to say is written out.
TEST_F(EmbeddedTest, TheLastHandleStopsTheEngineAndItsProgressIsWritten) {
  ScopedEnv state("KORVANE_STATE_DIR", dir_ + "/state");
  const std::string log = dir_ + "/progress";
  int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(log_fd, 0);
  ConnectOptions options;
  options.Workdir = dir_ + "/work";
  options.LogOutput = log_fd;
  // Start is called directly, not through Connect, to get at the socket path and the owner before
  // a client takes them.
  auto started = Start(options);
  ASSERT_TRUE(started.has_value()) << started.error().message;
  const std::string socket = started->socket_path;
  EXPECT_TRUE(std::filesystem::is_socket(socket));
  // Watches the engine without keeping it alive; a shared_ptr here would stop it from ever going
  // away in this test.
  std::weak_ptr<void> engine = started->owner;

  // Declared outside the braces so that this handle outlives the client it came from.
  std::optional<HostDirectory> workdir;
  {
    ScopedEnv host("DAGGER_HOST", std::nullopt);
    // The start function hands over the engine that already runs. Moving it out matters: a copy
    // left in started would hold the owner to the end of the test.
    auto client = engineclient::Connect(taskgroup::Context::Background(), options,
                                        [&](const ConnectOptions&) { return std::move(*started); });
    ASSERT_TRUE(client.has_value()) << client.error().message;
    workdir = client->Host().Workdir();
  }
  // The client is gone by now, so this read works only because the handle keeps the engine
  // running.
  auto id = workdir->Read().ID(taskgroup::Context::Background());
  ASSERT_TRUE(id.has_value()) << id.error().message;
  EXPECT_FALSE(engine.expired());  // a handle still holds it

  workdir.reset();
  EXPECT_TRUE(engine.expired());
  // symlink_status does not follow links, so even a dangling link left at the path would count as
  // existing.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(socket)));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(socket).parent_path()));
  ::close(log_fd);
  // Read only after the last handle is gone, because the engine's final output is written as it
  // stops.
  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("#1 load host directory"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("\n\n")) << text;  // the vertex's end and its blank line
}

TEST(ClientAlone, AnEmbeddedHostWithoutAnEngineIsAnError) {
  ScopedEnv host("DAGGER_HOST", "embedded://");
  // The null start function stands where a way to start an engine would go. The host asks for an
  // embedded one, so connecting must fail with a message and not call it.
  auto client = engineclient::Connect(taskgroup::Context::Background(), {}, nullptr);
  ASSERT_FALSE(client.has_value());
  EXPECT_EQ(client.error().message,
            "this program has no engine to run inside it\n" + std::string(TroubleshootingHint()));
}

}  // namespace
}  // namespace korvane::engineclient::embedded

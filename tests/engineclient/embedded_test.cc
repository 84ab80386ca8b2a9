/*
 * Connects to an engine in this process through the two-argument Connect and checks what a caller
 * sees. A fresh folder tree per test supplies the state and work folders, passed by environment
 * variables. One test reads in sequence and then from four threads, and checks the form of an
 * engine error; the other makes the start fail and checks the connect error.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "engineclient/engineclient.h"
#include "tests/scripted_engine/scoped_env.h"

namespace korvane::engineclient {
namespace {

using korvane::testing::ScopedEnv;

// The embedded connector: the engine runs in this process and every connection is an in-memory pipe.
class EmbeddedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must be an array, since mkdtemp fills in the X's in place.
    char pattern[] = "/tmp/korvane-embedded.XXXXXX";
    dir_ = mkdtemp(pattern);
    std::filesystem::create_directory(dir_ + "/state");
    std::filesystem::create_directory(dir_ + "/work");
    std::ofstream(dir_ + "/work/main.go") << "package main\n\nfunc main() {}\n";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(EmbeddedTest, ReadsTravelThroughInMemoryConnections) {
  // Clears any host set outside the test, which would otherwise choose the engine.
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
  // All four slots exist before the threads start, so each thread can fill its own without a lock.
  std::vector<Result<std::string>> ids(4);
  for (size_t i = 0; i < ids.size(); ++i) {
    readers.emplace_back([&, i] { ids[i] = i % 2 ? client->CacheVolume("gomods").ID(ctx) : client->Host().Workdir().Read().ID(ctx); });
  }
  for (auto& t : readers) t.join();
  for (size_t i = 0; i < ids.size(); ++i) {
    ASSERT_TRUE(ids[i].has_value()) << ids[i].error().message;
    // Odd slots hold the cache volume's ID and must equal the one read earlier; even slots hold
    // the work folder's and are compared with each other below.
    if (i % 2) {
      EXPECT_EQ(*ids[i], *first);
    }
  }
  EXPECT_EQ(*ids[0], *ids[2]);

  // The engine's errors come back formatted, with the hint.
  auto bad = client->Container().From("no such image!").ExitCode(ctx);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message.starts_with("input:1: container.from")) << bad.error().message;
  // Two newlines here, because an engine error is set off from the hint by a blank line.
  EXPECT_TRUE(bad.error().message.ends_with("\n\n" + std::string(TroubleshootingHint()))) << bad.error().message;
}

TEST_F(EmbeddedTest, AnEngineThatCannotStartIsTheConnectError) {
  ScopedEnv host("DAGGER_HOST", std::nullopt);
  ScopedEnv state("KORVANE_STATE_DIR", dir_ + "/state");
  // Never created by SetUp, so the engine has no work folder to start with.
  ScopedEnv workdir("DAGGER_WORKDIR", dir_ + "/missing");
  auto client = Connect(taskgroup::Context::Background(), {});
  ASSERT_FALSE(client.has_value());
  const std::string& message = client.error().message;
  EXPECT_NE(message.find(dir_ + "/missing"), std::string::npos) << message;
  // Counts the newline before the hint and allows no other, which keeps the reason to one line.
  EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1) << message;
  EXPECT_TRUE(message.ends_with("\n" + std::string(TroubleshootingHint()))) << message;
}

}  // namespace
}  // namespace korvane::engineclient

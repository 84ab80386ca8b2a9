// The engine's settings come from the environment it is given, read once as it starts: a lookup
// that differs from this process's environment is what the engine uses, and a bad setting in it
// stops the engine with the same words as one in the process's own.
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/environment.h"
#include "engine/engine.h"
#include "tests/engine/integration/harness.h"
#include "tests/scripted_engine/scoped_env.h"

namespace korvane::engine {
namespace {

namespace fs = std::filesystem;

using testing::ScopedEnv;

class GivenEnvironment : public ::testing::Test {
 protected:
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(work_, ec);
    fs::remove_all(state_, ec);
  }
  Result<std::unique_ptr<Engine>> Start(std::map<std::string, std::string> variables) {
    return Engine::Start(Options{.workdir = work_, .state_dir = state_, .environment = EnvironmentOf(std::move(variables))});
  }
  const std::string work_ = testing::MakeTempDir("korvane-settings-work-");
  const std::string state_ = testing::MakeTempDir("korvane-settings-state-");
};

TEST_F(GivenEnvironment, ABadSettingInItStopsTheEngineWithItsName) {
  struct Case {
    std::string name, value;
    std::string want;  // how the error begins
  } cases[] = {
      {"SOURCE_DATE_EPOCH", "yesterday",
       "SOURCE_DATE_EPOCH \"yesterday\" is not a time: it must be whole seconds since 1970-01-01 UTC"},
      {"KORVANE_STATE_MAX", "10X",
       "KORVANE_STATE_MAX \"10X\": not a size (give bytes, a number with K, M, G or T, or a percentage such as 10%)"},
      {"KORVANE_STATE_MAX", "150%", "KORVANE_STATE_MAX \"150%\": a percentage must be more than 0 and at most 100"},
      {"KORVANE_CACHE_VOLUME_MAX", "4Q",
       "KORVANE_CACHE_VOLUME_MAX \"4Q\": not a size (give bytes, a number with K, M, G or T, or a percentage such as 10%)"},
      {"KORVANE_CACHE_TO", "127.0.0.1:5000/cache:v1",
       "KORVANE_CACHE_TO: \"127.0.0.1:5000/cache:v1\" names an image, not a repository: leave out the tag or digest"},
      {"PATH", "/nonexistent", "container runtime \"runc\" not found on PATH"},
      {"KORVANE_RUNTIME", "/nonexistent/runc", "container runtime \"/nonexistent/runc\" not found"},
      {"DAGGER_CONFIG", work_ + "/broken.json", "loading project file " + work_ + "/broken.json: not valid JSON"},
  };
  std::ofstream(work_ + "/broken.json") << "{";
  // The process's own environment has none of them: only the given one can stop the engine.
  ScopedEnv epoch("SOURCE_DATE_EPOCH", std::nullopt), max("KORVANE_STATE_MAX", std::nullopt),
      to("KORVANE_CACHE_TO", std::nullopt), runtime("KORVANE_RUNTIME", std::nullopt),
      volume_max("KORVANE_CACHE_VOLUME_MAX", std::nullopt);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + "=" + c.value);
    auto engine = Start({{c.name, c.value}});
    ASSERT_FALSE(engine);
    EXPECT_EQ(engine.error().message.substr(0, c.want.size()), c.want) << engine.error().message;
  }
}

// The largest cache volume entry imported: a few GB unless set, in the form of KORVANE_STATE_MAX.
TEST(CacheVolumeMax, IsReadInTheFormOfTheStateLimit) {
  struct Case {
    std::optional<std::string> value;
    uint64_t want;
  } cases[] = {{std::nullopt, uint64_t{4} << 30}, {"", uint64_t{4} << 30}, {"512M", uint64_t{512} << 20},
               {"1.5G", uint64_t{3} << 29}, {"1000", 1000}};
  for (const Case& c : cases) {
    std::map<std::string, std::string> env = {{"HOME", "/nonexistent"}};
    if (c.value) env["KORVANE_CACHE_VOLUME_MAX"] = *c.value;
    auto settings = SettingsFrom(EnvironmentOf(env));
    ASSERT_TRUE(settings) << settings.error().message;
    EXPECT_EQ(settings->remote_cache.volume_max, c.want) << c.value.value_or("unset");
  }
}

TEST_F(GivenEnvironment, ThisProcessEnvironmentIsNotRead) {
  // Each of these would stop the engine if it were read.
  ScopedEnv epoch("SOURCE_DATE_EPOCH", "yesterday"), max("KORVANE_STATE_MAX", "10X"),
      runtime("KORVANE_RUNTIME", "/nonexistent/runc"), buildkit("BUILDKIT_HOST", "ftp://example"),
      config("DAGGER_CONFIG", work_ + "/broken.json");
  std::ofstream(work_ + "/broken.json") << "{";
  auto engine = Start({{"SOURCE_DATE_EPOCH", "1700000000"}});
  EXPECT_TRUE(engine) << engine.error().message;
}

TEST(StateDir, TheGivenEnvironmentNamesIt) {
  ScopedEnv setting("KORVANE_STATE_DIR", "/process/state");
  EXPECT_EQ(ResolveStateDir(Options{.environment = EnvironmentOf({{"KORVANE_STATE_DIR", "/given/state"}})}),
            "/given/state");
  EXPECT_EQ(ResolveStateDir(Options{.environment = EnvironmentOf({{"XDG_DATA_HOME", "/xdg"}})}), "/xdg/korvane");
  EXPECT_EQ(ResolveStateDir(Options{}), "/process/state");
}

}  // namespace
}  // namespace korvane::engine

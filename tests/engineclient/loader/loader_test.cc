/*
 * Finds the embedded engine as a shared module, loads it and connects through it. One test goes
 * the whole way from the module's path to a read that the started engine answers; the other calls
 * Load alone on files that cannot serve and checks the reason given.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "engineclient/loader/loader.h"
#include "tests/scripted_engine/scoped_env.h"
#include "tests/support/support.h"

namespace korvane::engineclient::loader {
namespace {

using korvane::testing::ScopedEnv;

// The module of the build tree is found, and the engine it starts serves this process's reads.
TEST(EmbeddedModule, TheBuildTreesModuleStartsAnEngineThatServes) {
  auto path = ModulePath();
  ASSERT_TRUE(path.has_value()) << path.error().message;
  // Pins the path to this build's own module, so that a copy elsewhere on the machine cannot be
  // tested by mistake.
  EXPECT_EQ(*path, std::string(KORVANE_BUILD_DIR) + "/lib/libkorvane-embedded.so");

  testsupport::TempDir dir("korvane-module");
  ScopedEnv host("DAGGER_HOST", std::nullopt);
  ScopedEnv state("KORVANE_STATE_DIR", dir.Sub("state"));
  ScopedEnv workdir("DAGGER_WORKDIR", dir.Sub("work"));
  std::ofstream(dir / "work/main.go") << "package main\n\nfunc main() {}\n";
  auto client = Connect(taskgroup::Context::Background(), {});
  ASSERT_TRUE(client.has_value()) << client.error().message;
  auto id = client->Host().Workdir().Read().ID(taskgroup::Context::Background());
  ASSERT_TRUE(id.has_value()) << id.error().message;
  EXPECT_FALSE(id->empty());
}

TEST(EmbeddedModule, AModuleThatCannotBeLoadedIsNamedWithTheReason) {
  testsupport::TempDir dir("korvane-module");
  std::ofstream(dir / "text.so") << "not a shared object\n";
  // The last name has no slash, so the dynamic loader searches its usual folders for it. zlib then
  // loads, and the failure comes from the missing entry point.
  const std::pair<std::string, std::string> cases[] = {
      {dir / "missing.so", "cannot be loaded: " + dir / "missing.so" + ": cannot open shared object file"},
      {dir / "text.so", "cannot be loaded: " + dir / "text.so" + ": "},  // the reason is the loader's
      {"libz.so.1", "has no korvane_embedded_start"},  // a shared object, but not the module
  };
  for (const auto& [file, why] : cases) {
    auto start = Load(file);
    ASSERT_FALSE(start.has_value()) << file;
    // Only the start is compared, as the loader's own words may follow.
    EXPECT_TRUE(start.error().message.starts_with("the embedded engine's module " + file + " " + why))
        << start.error().message;
  }
}

}  // namespace
}  // namespace korvane::engineclient::loader

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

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
  const std::pair<std::string, std::string> cases[] = {
      {dir / "missing.so", "cannot be loaded: " + dir / "missing.so" + ": No such file or directory"},
      {dir / "text.so", "cannot be loaded: " + dir / "text.so" + ": "},  // the reason is the loader's
      {testsupport::LibcPath(), "has no korvane_embedded_start"},  // a shared object, but not the module
  };
  for (const auto& [file, why] : cases) {
    auto start = Load(file);
    ASSERT_FALSE(start.has_value()) << file;
    EXPECT_TRUE(start.error().message.starts_with("the embedded engine's module " + file + " " + why))
        << start.error().message;
  }
}

// A program outside the build tree loads its modules from ../lib/korvane beside its folder, and only
// when no other user could have put them there: root running a copy in a folder under /tmp does
// not run what another user left in that folder's lib/.
TEST(EmbeddedModule, AProgramOutsideTheBuildTreeLoadsOnlyModulesNoOtherUserCouldPut) {
  namespace fs = std::filesystem;
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* name;
    bool needs_root;
    std::function<void(const std::string&)> prepare;  // changes the lib/ folder
    std::string why;                                   // empty: the module loads
  };
  const std::string euid = std::to_string(::geteuid());
  const std::string uid_why = root ? "is owned by uid 65534, not by uid 0 that the program runs as"
                                   : "is owned by uid 65534, not by root or uid " + euid + " that the program runs as";
  const Case cases[] = {
      {"a lib/ of ours", false, [](const std::string&) {}, ""},
      {"a lib/ of another user", true,
       [](const std::string& lib) {
         ASSERT_EQ(::chown(lib.c_str(), 65534, 65534), 0);
         ASSERT_EQ(::chown((lib + "/korvane").c_str(), 65534, 65534), 0);
       },
       "/lib " + uid_why},
      {"a lib/ everybody may write to", false, [](const std::string& lib) { ::chmod(lib.c_str(), 0777); },
       "/lib is writable by its group and others (mode 0777)"},
      {"a module everybody may write to", false,
       [](const std::string& lib) { ::chmod((lib + "/korvane/" + kModuleFile).c_str(), 0666); },
       std::string("/lib/korvane/") + kModuleFile + " is writable by its group and others (mode 0666)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && !root) continue;
    // A sticky folder everybody may write to, as /tmp is, holding x/korvane and lib/korvane/.
    char pattern[] = "/tmp/korvane-copy.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string top = pattern;
    ::chmod(top.c_str(), 01777);
    fs::create_directories(top + "/x");
    fs::create_directories(top + "/lib/korvane");
    fs::create_directories(top + "/project");
    ::chmod((top + "/lib").c_str(), 0755);
    ::chmod((top + "/lib/korvane").c_str(), 0755);
    fs::create_hard_link(KORVANE_BIN, top + "/x/korvane");
    fs::copy_file(std::string(KORVANE_BUILD_DIR) + "/lib/" + kModuleFile, top + "/lib/korvane/" + kModuleFile);
    std::ofstream(top + "/project/go.mod") << "module hello\n\ngo 1.19\n";
    std::ofstream(top + "/project/main.go") << "package main\n\nfunc main() {}\n";
    c.prepare(top + "/lib");

    // Run in the project; the registry is a closed port, so a loaded engine fails at the pull.
    const std::string registry = testsupport::ClosedLoopbackAddress();
    auto run = testsupport::RunProgram(
        {"/bin/sh", "-c", "cd \"$1\" && exec \"$2\"", "sh", top + "/project", top + "/x/korvane"},
        {"DAGGER_HOST", "DAGGER_WORKDIR", "BUILDKIT_HOST", "KORVANE_REGISTRY=" + registry,
         "KORVANE_STATE_DIR=" + top + "/state"});
    EXPECT_EQ(run.code, 1) << run.err;
    const std::string module = top + "/lib/korvane/" + kModuleFile;
    if (c.why.empty()) {
      EXPECT_EQ(run.err.find(module + " is refused"), std::string::npos) << run.err;
      EXPECT_NE(run.err.find(registry), std::string::npos) << run.err;  // the engine ran and tried the pull
    } else {
      EXPECT_NE(run.err.find("the embedded engine's module " + module + " is refused: " + top + c.why), std::string::npos)
          << run.err;
    }
    std::error_code ec;
    fs::remove_all(top, ec);
  }
}

}  // namespace
}  // namespace korvane::engineclient::loader

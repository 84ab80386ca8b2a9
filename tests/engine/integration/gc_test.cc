// Eviction against the real registry and runc: what was evicted is made again and gives the same
// result, and prunes in another process while an engine builds take nothing the build uses.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "digest/digest.h"
#include "engine/solver/gc.h"
#include "tests/engine/integration/chain.h"
#include "tests/support/support.h"

namespace korvane::testing {
namespace {

namespace fs = std::filesystem;

std::string WithRuns(const Engine& e) { return "withMountedCache(path:\"/runs\",cache:" + Quote(CacheID(e, "runs")) + ")"; }

// What the commands wrote to the "runs" cache volume; the reading command is new every time.
std::string RunLog(const Engine& e) {
  static int reads = 0;
  auto out = RunChain(e, {"container", From("busybox"), WithRuns(e),
                          Sh(fmt::format("cat /runs/log > /o 2>/dev/null; : {}", ++reads)), FileAt("/o"), "contents"});
  EXPECT_EQ(out.error, "");
  return out.leaf.is_string() ? out.leaf.get<std::string>() : "";
}

TEST(Eviction, WhatWasEvictedIsMadeAgainWithTheSameResult) {
  KORVANE_NEEDS_REGISTRY();
  Engine e;
  ASSERT_TRUE(e.ok()) << e.error();
  std::ofstream(e.workdir() + "/input") << "from the host\n";
  const std::string dir_id = HostDirectoryID(e);
  auto chain = [&] {
    return std::vector<std::string>{"container", From("busybox"),
                                    "withMountedDirectory(path:\"/src\",source:" + Quote(dir_id) + ")", WithRuns(e),
                                    Sh("echo ran >> /runs/log; cat /src/input > /out; echo made >> /out"),
                                    FileAt("/out"), "contents"};
  };
  auto first = RunChain(e, chain());
  ASSERT_EQ(first.error, "");
  EXPECT_EQ(first.leaf, "from the host\nmade\n");
  EXPECT_EQ(RunLog(e), "ran\n");

  auto store = solver::Store::Open(e.state_dir());
  ASSERT_TRUE(store);
  auto report = solver::Prune(*store, solver::PruneOptions{.all = true});
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_GT(report->freed_entries, 3u);
  // The engine keeps the host snapshot it handed out last: its ID is still in the client's hands.
  EXPECT_EQ(report->kept_in_use, 1u);
  for (const char* folder : {"image-layers", "blob-diffs", "exec", "blobs/sha256", "cache"}) {
    EXPECT_TRUE(fs::is_empty(e.state_dir() + "/" + folder)) << folder;
  }

  // Pulled, unpacked and run again (the fresh cache volume shows the run), with the same result.
  auto second = RunChain(e, chain());
  ASSERT_EQ(second.error, "");
  EXPECT_EQ(second.leaf, first.leaf);
  EXPECT_EQ(RunLog(e), "ran\n");
}

TEST(Eviction, PrunesInAnotherProcessWhileAnEngineBuildsTakeNothingItUses) {
  KORVANE_NEEDS_REGISTRY();
  Engine builder;
  ASSERT_TRUE(builder.ok()) << builder.error();
  std::atomic<bool> building{true};
  int prunes = 0, failed_prunes = 0, freeing_prunes = 0;
  std::thread pruner([&] {
    for (int i = 0; i < 400 && building; i++) {
      // Another process, down to nothing: all that the build is not using at that moment goes.
      auto run = testsupport::RunProgram({KORVANE_ENGINE_BIN, "prune", "--state", builder.state_dir()},
                                         {"KORVANE_STATE_MAX=0"});
      prunes++;
      if (run.code != 0) failed_prunes++;
      if (!run.out.starts_with("freed 0 ")) freeing_prunes++;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  for (int i = 0; i < 4; i++) {
    SCOPED_TRACE(i);
    auto chain = std::vector<std::string>{"container", From("busybox"), Sh(fmt::format("echo step {} > /a", i)),
                                          Sh("cp /a /b; echo two >> /b"), FileAt("/b"), "contents"};
    for (int round = 0; round < 2; round++) {
      auto out = RunChain(builder, chain);
      EXPECT_EQ(out.error, "");
      EXPECT_EQ(out.leaf, fmt::format("step {}\ntwo\n", i));
    }
  }
  building = false;
  pruner.join();
  EXPECT_EQ(failed_prunes, 0);
  EXPECT_GT(freeing_prunes, 0) << "no prune freed anything in " << prunes << " tries";
}

std::string WithVolume(const Engine& e, const std::string& key) {
  return "withMountedCache(path:\"/v\",cache:" + Quote(CacheID(e, key)) + ")";
}
std::string VolumeDir(const Engine& e, const std::string& key) { return e.state_dir() + "/cache/" + digest::HexOf(key); }

// What a command prints about the volume of key, run in a container of its own. A volume is not
// an input of a step, so the command is made new each time.
std::string InVolume(const Engine& e, const std::string& key, const std::string& script) {
  static int runs = 0;
  auto out = RunChain(e, {"container", From("busybox"), WithVolume(e, key),
                          Sh(fmt::format("{} > /o; : {}", script, ++runs)), FileAt("/o"), "contents"});
  EXPECT_EQ(out.error, "") << script;
  return out.leaf.is_string() ? out.leaf.get<std::string>() : "";
}

uint64_t StateBytes(const Engine& e) {
  auto store = solver::Store::Open(e.state_dir());
  auto report = store ? solver::Prune(*store, solver::PruneOptions{.limit = UINT64_MAX}) : Fail("no store");
  EXPECT_TRUE(report) << report.error().message;
  return report ? report->remaining_bytes : 0;
}

// Cache volumes count towards KORVANE_STATE_MAX; the one used least recently goes first when
// nothing holds it (not the one made first), and mounted again it is empty.
TEST(Eviction, CacheVolumesCountAndTheLeastRecentlyUsedGoesFirst) {
  KORVANE_NEEDS_REGISTRY();
  Engine e;
  ASSERT_TRUE(e.ok()) << e.error();
  ASSERT_EQ(RunChain(e, {"container", From("busybox"), Sh("true"), "exitCode"}).error, "");
  const uint64_t before = StateBytes(e);  // what was last used before the volumes
  constexpr uint64_t kVolume = 8 << 20;
  for (const char* key : {"first", "second"}) {
    EXPECT_EQ(InVolume(e, key, fmt::format("head -c {} /dev/zero > /v/data; wc -c < /v/data", kVolume)),
              fmt::format("{}\n", kVolume));
  }
  EXPECT_EQ(InVolume(e, "first", "wc -c < /v/data"), fmt::format("{}\n", kVolume));  // used again
  const uint64_t total = StateBytes(e);
  EXPECT_GE(total, before + 2 * kVolume) << "the volumes are not counted";

  // A limit that takes everything used before "second" and a MiB more: "second" has to go.
  const uint64_t limit = total - before - (1 << 20);
  auto run = testsupport::RunProgram({KORVANE_ENGINE_BIN, "prune", "--state", e.state_dir()},
                                     {fmt::format("KORVANE_STATE_MAX={}", limit)});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_NE(run.out.find(" (1 cache volume), "), std::string::npos) << run.out;
  EXPECT_FALSE(fs::exists(VolumeDir(e, "second")));
  EXPECT_TRUE(fs::exists(VolumeDir(e, "first") + "/data"));
  EXPECT_LE(StateBytes(e), limit);

  EXPECT_EQ(InVolume(e, "second", "ls -A /v | wc -l"), "0\n");
  EXPECT_EQ(InVolume(e, "first", "wc -c < /v/data"), fmt::format("{}\n", kVolume));
}

// A volume stays while a command that has it mounted runs, and while the request that mounted it
// lives; then it goes like any other entry.
TEST(Eviction, ACacheVolumeInUseStays) {
  KORVANE_NEEDS_REGISTRY();
  Engine e;
  ASSERT_TRUE(e.ok()) << e.error();
  const std::string dir = VolumeDir(e, "busy");
  Outcome running;
  std::thread command([&] {
    running = RunChain(e, {"container", From("busybox"), WithVolume(e, "busy"),
                           Sh("echo started > /v/started; while [ ! -e /v/go ]; do sleep 0.05; done; cat /v/started /v/go > /o"),
                           FileAt("/o"), "contents"});
  });
  for (int i = 0; i < 1200 && !fs::exists(dir + "/started"); i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(fs::exists(dir + "/started")) << "the command did not start";
  auto other = testsupport::RunProgram({KORVANE_ENGINE_BIN, "prune", "--state", e.state_dir()}, {"KORVANE_STATE_MAX=0"});
  EXPECT_EQ(other.code, 0) << other.err;
  EXPECT_EQ(other.out.find("cache volume"), std::string::npos) << other.out;
  EXPECT_TRUE(fs::exists(dir + "/started"));
  std::ofstream(dir + "/go") << "go\n";
  command.join();
  EXPECT_EQ(running.error, "");
  EXPECT_EQ(running.leaf, "started\ngo\n");

  auto store = solver::Store::Open(e.state_dir());
  ASSERT_TRUE(store);
  {
    solver::Request request;
    e.open_request = &request;
    EXPECT_EQ(InVolume(e, "busy", "cat /v/go"), "go\n");
    e.open_request = nullptr;
    auto held = solver::Prune(*store, solver::PruneOptions{.all = true});
    ASSERT_TRUE(held);
    EXPECT_EQ(held->freed_volumes, 0u);
    EXPECT_TRUE(fs::exists(dir + "/go"));
  }
  auto released = solver::Prune(*store, solver::PruneOptions{.limit = 0});
  ASSERT_TRUE(released);
  EXPECT_EQ(released->freed_volumes, 1u);
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_EQ(InVolume(e, "busy", "ls -A /v | wc -l"), "0\n");
}

}  // namespace
}  // namespace korvane::testing

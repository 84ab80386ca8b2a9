// Eviction against the real registry and runc: what was evicted is made again and gives the same
// result, and prunes in another process while an engine builds take nothing the build uses.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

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

}  // namespace
}  // namespace korvane::testing

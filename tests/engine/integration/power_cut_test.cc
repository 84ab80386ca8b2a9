// After a power cut: entries whose files may never have reached the disk are made again, entries
// a sync covered are served.
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/engine/integration/chain.h"

namespace korvane::testing {
namespace {

namespace fs = std::filesystem;

constexpr char kEarlierBoot[] = "3f1d2c4b-0000-4000-8000-00000000c0de";

std::vector<std::string> EntriesOf(const std::string& state, const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(state + "/" + folder)) {
    if (e.path().filename().string().size() == 64) out.push_back(e.path().string());
  }
  return out;
}

// Makes the entries of a folder look as an earlier boot left them: written at `written` on that
// boot's clock, the boot listed as one that wrote entries, and (marked >= 0) a sync that marked
// its entries until `marked` as on the disk. written < 0: no record at all, as older engines left.
void FromAnEarlierBoot(const std::string& state, const std::string& folder, int64_t written, int64_t marked) {
  for (const auto& path : EntriesOf(state, folder)) {
    if (written < 0) {
      ASSERT_EQ(::lremovexattr(path.c_str(), "user.korvane.written"), 0) << path;
      continue;
    }
    const std::string record = fmt::format("{} {}", kEarlierBoot, written);
    ASSERT_EQ(::lsetxattr(path.c_str(), "user.korvane.written", record.data(), record.size(), 0), 0) << path;
  }
  std::ofstream(state + "/boots/" + kEarlierBoot + ".pending");
  if (marked >= 0) std::ofstream(state + "/boots/" + kEarlierBoot) << marked;
}

// What a power cut does to a file the kernel had not written yet.
void Lose(const std::string& path) { ASSERT_EQ(::truncate(path.c_str(), 0), 0) << path; }

// A state directory and a work tree of the test's own, which outlive the engines on them.
struct Folders {
  std::string state = MakeTempDir("korvane-power-state-"), work = MakeTempDir("korvane-power-work-");
  ~Folders() {
    std::error_code ec;
    fs::remove_all(state, ec);
    fs::remove_all(work, ec);
  }
};

int Lines(const std::string& text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); }

TEST(PowerCut, AStepResultOfAnEarlierBootIsServedOnlyWhenASyncCoveredIt) {
  KORVANE_NEEDS_REGISTRY();
  struct Case {
    const char* name;
    bool forge;  // false: the entry stays this boot's
    int64_t written, marked;
    bool served;
  };
  const Case cases[] = {
      {"a boot that never synced", true, 1000, -1, false},
      {"written after the boot's last sync", true, 3000, 2000, false},
      {"written before the boot's last sync", true, 1000, 2000, true},
      {"made before boots were recorded", true, -1, -1, true},
      {"this boot's", false, 0, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Folders folders;
    auto runs = [](const Engine& e) { return "withMountedCache(path:\"/runs\",cache:" + Quote(CacheID(e, "runs")) + ")"; };
    auto chain = [&](const Engine& e) {
      return std::vector<std::string>{"container", From("busybox"), runs(e), Sh("echo ran >> /runs/log; echo out > /result"),
                                      FileAt("/result"), "contents"};
    };
    auto count = [&](const Engine& e, int n) {
      auto out = RunChain(e, {"container", From("busybox"), runs(e), Sh(fmt::format("cat /runs/log > /n; : {}", n)),
                              FileAt("/n"), "contents"});
      EXPECT_EQ(out.error, "");
      return out.leaf.is_string() ? Lines(out.leaf.get<std::string>()) : -1;
    };
    {
      Engine first(folders.state, folders.work);
      ASSERT_TRUE(first.ok()) << first.error();
      auto made = RunChain(first, chain(first));
      ASSERT_EQ(made.error, "");
      ASSERT_EQ(made.leaf, "out\n");
    }
    // The power goes before the result's file was written; the machine starts again.
    bool lost = false;
    for (const auto& path : EntriesOf(folders.state, "exec")) {
      if (fs::exists(path + "/rootfs/result")) {
        Lose(path + "/rootfs/result");
        lost = true;
      }
    }
    ASSERT_TRUE(lost);
    if (c.forge) FromAnEarlierBoot(folders.state, "exec", c.written, c.marked);

    Engine next(folders.state, folders.work);
    ASSERT_TRUE(next.ok()) << next.error();
    auto again = RunChain(next, chain(next));
    ASSERT_EQ(again.error, "");
    // Served: what the disk holds, as it is; else the step runs again and gives the right result.
    EXPECT_EQ(again.leaf, c.served ? "" : "out\n");
    EXPECT_EQ(count(next, 1), c.served ? 1 : 2);
  }
}

TEST(PowerCut, LayersAndHostSnapshotsOfAnUnsyncedBootAreMadeAgain) {
  KORVANE_NEEDS_REGISTRY();
  Folders folders;
  const std::string& state = folders.state;
  std::ofstream(folders.work + "/main.go") << "package main\n";
  auto read_source = [](const Engine& e, const std::string& as) {
    return RunChain(e, {"container", From("busybox"),
                        "withMountedDirectory(path:\"/src\",source:" + Quote(HostDirectoryID(e)) + ")",
                        Sh("cat /src/main.go > /" + as), FileAt("/" + as), "contents"});
  };
  std::string dir_id;
  {
    Engine first(state, folders.work);
    ASSERT_TRUE(first.ok()) << first.error();
    auto made = read_source(first, "first");
    ASSERT_EQ(made.error, "");
    ASSERT_EQ(made.leaf, "package main\n");
    dir_id = HostDirectoryID(first);
  }

  // Files the kernel never wrote in every unpacked layer and host snapshot.
  int lost = 0;
  for (const char* folder : {"image-layers", "snapshots"}) {
    for (const auto& path : EntriesOf(state, folder)) {
      for (const auto& e : fs::recursive_directory_iterator(path)) {
        if (e.is_regular_file() && !e.is_symlink() && fs::file_size(e.path()) > 0) {
          Lose(e.path().string());
          lost++;
        }
      }
    }
    FromAnEarlierBoot(state, folder, 1000, -1);
  }
  ASSERT_GT(lost, 1);

  Engine next(state, folders.work);
  ASSERT_TRUE(next.ok()) << next.error();
  EXPECT_EQ(HostDirectoryID(next), dir_id);
  auto again = read_source(next, "again");
  EXPECT_EQ(again.error, "");
  EXPECT_EQ(again.leaf, "package main\n");
  for (const auto& path : EntriesOf(state, "snapshots")) {
    EXPECT_EQ(fs::file_size(path + "/main.go"), 13u) << path;
  }
}

}  // namespace
}  // namespace korvane::testing

// Bounding the state directory: the limit setting, LRU eviction, holds across processes, and what
// goes along with an evicted entry; on state directories made by the tests.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "digest/digest.h"
#include "engine/solver/gc.h"
#include "tests/support/support.h"

namespace korvane::solver {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

constexpr uint64_t kMiB = 1 << 20;

std::string Hex(const std::string& seed) { return digest::HexOf(seed); }

void WriteBytes(const std::string& path, size_t size) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << std::string(size, 'x');
}

// Sets the last use of an entry: both its own time and its use stamp, seconds ago.
void UsedAgo(const std::string& root, const std::string& path, int seconds_ago) {
  timespec times[2];
  clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= seconds_ago;
  times[1] = times[0];
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
  std::string folder = fs::path(path).parent_path().filename() == "sha256" ? "blobs"
                                                                           : fs::path(path).parent_path().filename().string();
  std::string stamp = root + "/locks/use/" + folder + "-" + fs::path(path).filename().string();
  if (fs::exists(stamp)) {
    ASSERT_EQ(utimensat(AT_FDCWD, stamp.c_str(), times, 0), 0);
  }
}

class StateDir {
 public:
  StateDir() : store_(*Store::Open(dir_.path())) {}
  const Store& store() const { return store_; }
  const std::string& root() const { return store_.root(); }

  // A one-file entry of about size bytes in folder ("image-layers", "blobs/sha256", …), used seconds_ago.
  std::string Entry(const std::string& folder, const std::string& seed, int seconds_ago, size_t size = kMiB) {
    std::string path = root() + "/" + folder + "/" + Hex(seed);
    if (folder == "blobs/sha256") {
      WriteBytes(path, size);
    } else {
      WriteBytes(path + (folder == "exec" ? "/rootfs/file" : "/file"), size);
      if (folder == "exec") std::ofstream(path + "/meta.json") << "{}";
    }
    UsedAgo(root(), path, seconds_ago);
    return path;
  }

 private:
  TempDir dir_{"korvane-gc-test"};
  Store store_;
};

TEST(StateLimit, ParsesBytesSuffixesAndPercentages) {
  TempDir dir;
  struct Case {
    std::string text;
    uint64_t bytes;
  } cases[] = {
      {"0", 0},
      {"1024", 1024},
      {"10K", 10 * 1024},
      {"10k", 10 * 1024},
      {"10KB", 10 * 1024},
      {"1.5M", 3 * kMiB / 2},
      {"3GiB", 3ull << 30},
      {"2G", 2ull << 30},
      {"1T", 1ull << 40},
  };
  for (const auto& c : cases) {
    auto limit = ParseStateLimit(c.text, dir.path());
    ASSERT_TRUE(limit) << c.text << ": " << limit.error().message;
    EXPECT_EQ(*limit, c.bytes) << c.text;
  }
  // A percentage of the file system that holds the directory, even one still to be made.
  auto all = ParseStateLimit("100%", dir.path() + "/not/made/yet");
  auto tenth = ParseStateLimit("10%", dir.path());
  ASSERT_TRUE(all && tenth);
  EXPECT_GT(*all, 0u);
  EXPECT_NEAR(static_cast<double>(*tenth), static_cast<double>(*all) / 10, 1.0);
}

TEST(StateLimit, BadValuesAreErrorsNamingThem) {
  TempDir dir;
  for (std::string text : {"", "abc", "10X", "-5", "1.5", "10 G", " 10", "1e3", "1.G", "0%", "150%", "%",
                           "99999999999T"}) {
    auto limit = ParseStateLimit(text, dir.path());
    ASSERT_FALSE(limit) << text << " gave " << *limit;
    EXPECT_NE(limit.error().message.find("KORVANE_STATE_MAX \"" + text + "\""), std::string::npos)
        << limit.error().message;
  }
}

TEST(StateLimit, SizesReadAsPeopleWriteThem) {
  struct Case {
    uint64_t bytes;
    std::string text;
  } cases[] = {{0, "0 B"}, {999, "999 B"}, {1000, "1.0 kB"}, {12'345'678, "12 MB"}, {1'300'000'000, "1.3 GB"},
               {999'999, "1.0 MB"}};
  for (const auto& c : cases) EXPECT_EQ(HumanSize(c.bytes), c.text) << c.bytes;
  EXPECT_EQ((PruneReport{.freed_entries = 1, .freed_bytes = 4096}).Summary(), "freed 1 entry, 4.1 kB");
  EXPECT_EQ((PruneReport{.freed_entries = 12, .freed_bytes = 1'300'000'000}).Summary(), "freed 12 entries, 1.3 GB");
  EXPECT_EQ((PruneReport{.freed_entries = 3, .freed_volumes = 1, .freed_bytes = 2'100'000}).Summary(),
            "freed 3 entries (1 cache volume), 2.1 MB");
  EXPECT_EQ((PruneReport{.freed_entries = 2, .freed_volumes = 2, .freed_bytes = 0}).Summary(),
            "freed 2 entries (2 cache volumes), 0 B");
}

TEST(Eviction, RemovesTheLeastRecentlyUsedUntilTheRestFits) {
  StateDir s;
  // Oldest first: the snapshot, then the blob; the layer is old but was used a moment ago.
  std::string snapshot = s.Entry("snapshots", "s", 400);
  std::string blob = s.Entry("blobs/sha256", "b", 300);
  std::string exec = s.Entry("exec", "e", 200);
  std::string layer = s.Entry("image-layers", "l", 500);
  {
    Holds use;
    ASSERT_TRUE(Hold(&use, s.store(), layer + "/file"));
  }
  std::string making = s.root() + "/image-layers/" + Hex("m") + ".tmp-1";  // a layer being unpacked
  WriteBytes(making + "/file", kMiB);
  UsedAgo(s.root(), making, 900);

  auto report = Prune(s.store(), PruneOptions{.limit = 2 * kMiB + kMiB / 2});
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(report->freed_entries, 2u);
  EXPECT_GE(report->freed_bytes, 2 * kMiB);
  EXPECT_LE(report->remaining_bytes, 2 * kMiB + kMiB / 2);
  EXPECT_FALSE(fs::exists(snapshot));
  EXPECT_FALSE(fs::exists(blob));
  EXPECT_TRUE(fs::exists(exec));
  EXPECT_TRUE(fs::exists(layer));
  EXPECT_TRUE(fs::exists(making));
  EXPECT_TRUE(fs::is_empty(s.root() + "/tmp")) << "removed entries are deleted, not left aside";

  // Under the limit nothing goes.
  auto again = Prune(s.store(), PruneOptions{.limit = 100 * kMiB});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->freed_entries, 0u);
  EXPECT_TRUE(fs::exists(exec));
}

TEST(Eviction, AnEntryHeldByAnotherProcessIsNeverRemoved) {
  StateDir s;
  std::string held = s.Entry("image-layers", "held", 900);
  std::string free_one = s.Entry("exec", "free", 10);
  int ready[2], release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Holds use;
    bool found = Hold(&use, s.store(), held);
    char byte = found ? 1 : 0;
    (void)!write(ready[1], &byte, 1);
    (void)!read(release[0], &byte, 1);
    _exit(0);
  }
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 1);

  auto report = Prune(s.store(), PruneOptions{.all = true});
  ASSERT_TRUE(report);
  EXPECT_EQ(report->freed_entries, 1u);
  EXPECT_EQ(report->kept_in_use, 1u);
  EXPECT_TRUE(fs::exists(held + "/file"));
  EXPECT_FALSE(fs::exists(free_one));

  ASSERT_EQ(write(release[1], &byte, 1), 1);
  int status = 0;
  waitpid(child, &status, 0);
  auto after = Prune(s.store(), PruneOptions{.all = true});
  ASSERT_TRUE(after);
  EXPECT_EQ(after->freed_entries, 1u);
  EXPECT_FALSE(fs::exists(held));
  // A user that comes after the removal finds nothing and gets a lock of its own.
  Holds use;
  EXPECT_FALSE(Hold(&use, s.store(), held));
  for (int fd : {ready[0], ready[1], release[0], release[1]}) close(fd);
}

// A hold taken for longer than a request (the engine's last host snapshot) on an entry that the
// request holds as well stays when the request's holds go, and only until it is let go.
TEST(Eviction, AHoldTakenDuringARequestOutlivesTheRequest) {
  StateDir s;
  std::string layer = s.Entry("image-layers", "kept", 900);
  EntryHold kept;
  {
    Holds request;
    ASSERT_TRUE(Hold(&request, s.store(), layer));
    kept = EntryHold::Take(s.store(), layer, &request);
  }
  auto held = Prune(s.store(), PruneOptions{.all = true});
  ASSERT_TRUE(held);
  EXPECT_EQ(held->kept_in_use, 1u);
  EXPECT_TRUE(fs::exists(layer + "/file"));

  kept = EntryHold();
  auto released = Prune(s.store(), PruneOptions{.all = true});
  ASSERT_TRUE(released);
  EXPECT_EQ(released->freed_entries, 1u);
  EXPECT_FALSE(fs::exists(layer));
}

TEST(Eviction, WhatPointsAtAnEntryGoesWithIt) {
  StateDir s;
  std::string exec = s.Entry("exec", "gone", 900);
  std::string kept_exec = s.Entry("exec", "kept", 10);
  std::string snapshot = s.Entry("snapshots", "gone", 900);
  std::string kept_snapshot = s.Entry("snapshots", "kept", 10);
  std::string layer = s.Entry("image-layers", "gone", 900);
  std::string kept_layer = s.Entry("image-layers", "kept", 10);
  // Packed forms of the exec results' root filesystems, for two file-time limits each.
  auto records_of = [&](const std::string& exec_dir) {
    return s.store().PackedRecords("exec:sha256:" + fs::path(exec_dir).filename().string() + "/rootfs");
  };
  for (const auto& e : {exec, kept_exec}) {
    for (const char* limit : {"0", "1700000000"}) WriteBytes(records_of(e) + "/" + limit + ".json", 10);
  }
  auto index_for = [&](const std::string& dir, const std::string& snap) {
    std::string path = s.store().SnapshotIndex(dir);
    std::ofstream(path) << "korvane-host-index 2\n" << fs::path(snap).filename().string() << "\nrecords\n";
    return path;
  };
  std::string index = index_for("/src/a", snapshot);
  std::string kept_index = index_for("/src/b", kept_snapshot);
  // Which diff_id a blob was checked to hold, for each layer.
  auto diff_id_of = [](const std::string& layer_dir) { return "sha256:" + fs::path(layer_dir).filename().string(); };
  const std::string blob = "sha256:" + Hex("blob-gone"), kept_blob = "sha256:" + Hex("blob-kept");
  std::ofstream(s.root() + "/blob-diffs/" + Hex("blob-gone")) << diff_id_of(layer);
  std::ofstream(s.root() + "/blob-diffs/" + Hex("blob-kept")) << diff_id_of(kept_layer);
  ASSERT_TRUE(s.store().HasLayer(diff_id_of(layer), blob));

  auto report = Prune(s.store(), PruneOptions{.limit = 3 * kMiB + kMiB / 2});
  ASSERT_TRUE(report);
  EXPECT_EQ(report->freed_entries, 3u);
  EXPECT_FALSE(fs::exists(records_of(exec)));
  EXPECT_TRUE(fs::exists(records_of(kept_exec) + "/0.json"));
  EXPECT_TRUE(fs::exists(records_of(kept_exec) + "/1700000000.json"));
  EXPECT_FALSE(fs::exists(index));
  EXPECT_TRUE(fs::exists(kept_index));
  EXPECT_FALSE(s.store().HasLayer(diff_id_of(layer), blob));
  EXPECT_FALSE(fs::exists(s.root() + "/blob-diffs/" + Hex("blob-gone")));
  EXPECT_TRUE(s.store().HasLayer(diff_id_of(kept_layer), kept_blob));
}

TEST(Eviction, LockFilesOfMissingEntriesGoUnlessHeld) {
  StateDir s;
  std::string never_made = s.root() + "/exec/" + Hex("failed");
  std::string being_made = s.root() + "/image-layers/" + Hex("unpacking");
  std::string kept = s.Entry("blobs/sha256", "kept", 10);
  {
    Holds failed_step;
    EXPECT_FALSE(Hold(&failed_step, s.store(), never_made));
  }
  Holds unpacking;
  EXPECT_FALSE(Hold(&unpacking, s.store(), being_made));
  EXPECT_TRUE(Hold(&unpacking, s.store(), kept));
  ASSERT_TRUE(Prune(s.store(), PruneOptions{.limit = 100 * kMiB}));
  std::vector<std::string> locks;
  for (const auto& f : fs::directory_iterator(s.root() + "/locks/use")) locks.push_back(f.path().filename());
  std::sort(locks.begin(), locks.end());
  EXPECT_EQ(locks, (std::vector<std::string>{"blobs-" + Hex("kept"), "image-layers-" + Hex("unpacking")}));
}

// Cache volumes count towards the limit and take their turn by last use among the other entries.
TEST(Eviction, CacheVolumesCountAndGoByLastUseWithTheOtherEntries) {
  StateDir s;
  std::string layer = s.Entry("image-layers", "l", 400);
  std::string old_volume = s.Entry("cache", "old", 300, 4 * kMiB);
  std::string new_volume = s.Entry("cache", "new", 200, 4 * kMiB);
  std::string exec = s.Entry("exec", "e", 10);

  auto report = Prune(s.store(), PruneOptions{.limit = 5 * kMiB + kMiB / 2});
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(report->freed_entries, 2u);
  EXPECT_EQ(report->freed_volumes, 1u);
  EXPECT_GE(report->freed_bytes, 5 * kMiB);
  EXPECT_GE(report->remaining_bytes, 5 * kMiB) << "the kept volume was not counted";
  EXPECT_FALSE(fs::exists(layer));
  EXPECT_FALSE(fs::exists(old_volume));
  EXPECT_TRUE(fs::exists(new_volume + "/file"));
  EXPECT_TRUE(fs::exists(exec));
  EXPECT_TRUE(fs::is_empty(s.root() + "/tmp"));

  // A volume over the limit on its own goes too, and --all takes every one.
  auto alone = Prune(s.store(), PruneOptions{.limit = 2 * kMiB});
  ASSERT_TRUE(alone);
  EXPECT_EQ(alone->freed_volumes, 1u);
  EXPECT_FALSE(fs::exists(new_volume));
  EXPECT_TRUE(fs::exists(exec));
  std::string last = s.Entry("cache", "last", 5);
  auto all = Prune(s.store(), PruneOptions{.all = true});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->freed_entries, 2u);
  EXPECT_EQ(all->freed_volumes, 1u);
  EXPECT_FALSE(fs::exists(last));
}

// A volume's size is measured again once it was used since the last measurement (mounted by a
// request, or a command on it ended), and only then.
TEST(Eviction, AVolumeIsMeasuredAgainAfterItWasUsed) {
  StateDir s;
  std::string volume = s.Entry("cache", "gomods", 100);
  fs::create_directories(volume + "/mod");
  UsedAgo(s.root(), volume, 100);
  auto remaining = [&] {
    auto report = Prune(s.store(), PruneOptions{.limit = 1000 * kMiB});
    EXPECT_TRUE(report);
    return report ? report->remaining_bytes : 0;
  };
  const uint64_t first = remaining();
  EXPECT_GE(first, kMiB);
  EXPECT_LT(first, 2 * kMiB);

  WriteBytes(volume + "/mod/a", 2 * kMiB);  // not through a mount: nothing says it changed
  EXPECT_EQ(remaining(), first) << "measured again though not used";

  {
    Holds request;
    ASSERT_TRUE(Hold(&request, s.store(), volume));  // mounted
    EXPECT_GE(remaining(), first + 2 * kMiB);
  }
  {
    Holds request;
    ASSERT_TRUE(Hold(&request, s.store(), volume));
    UsedAgo(s.root(), volume, 50);  // mounted a while ago; a command on it ends now
    WriteBytes(volume + "/mod/b", 2 * kMiB);
    VolumeUsed(s.store(), volume);
    EXPECT_GE(remaining(), first + 4 * kMiB);
  }
}

TEST(Eviction, CollectorPrunesAfterARequestThatAddedEntries) {
  StateDir s;
  auto collector = Collector::Start(s.root(), kMiB + kMiB / 2);
  ASSERT_TRUE(collector) << collector.error().message;
  std::string old_layer = s.Entry("image-layers", "old", 500);
  std::string new_layer = s.Entry("image-layers", "new", 5);
  (*collector)->RequestEnded();
  (*collector)->WaitIdle();
  EXPECT_FALSE(fs::exists(old_layer));
  EXPECT_TRUE(fs::exists(new_layer));
}

// A volume grows in place: a command that used one makes the collector look again, though no
// entry was added.
TEST(Eviction, CollectorPrunesAfterACommandUsedAVolume) {
  StateDir s;
  std::string volume = s.Entry("cache", "gomods", 500);
  fs::create_directories(volume + "/mod");
  std::string layer = s.Entry("image-layers", "l", 5);
  UsedAgo(s.root(), volume, 500);
  auto collector = Collector::Start(s.root(), 3 * kMiB);
  ASSERT_TRUE(collector) << collector.error().message;
  (*collector)->RequestEnded();
  (*collector)->WaitIdle();
  ASSERT_TRUE(fs::exists(volume)) << "within the limit";

  {
    Holds request;
    ASSERT_TRUE(Hold(&request, s.store(), volume));
    WriteBytes(volume + "/mod/big", 4 * kMiB);
    VolumeUsed(s.store(), volume);
  }
  usleep(20'000);
  ASSERT_TRUE(Hold(nullptr, s.store(), layer));  // used after the volume
  (*collector)->RequestEnded();
  (*collector)->WaitIdle();
  EXPECT_FALSE(fs::exists(volume));
  EXPECT_TRUE(fs::exists(layer));
}

// An engine that starts on a state directory as the last prune left it does not prune it again;
// entries added since, a lower limit, a last prune that had to keep held entries, or folders
// changed just before the last prune make it prune. The probe is the oldest entry, put in without
// touching its folder's time, so only a prune that runs removes it.
TEST(Eviction, ANewEnginePrunesOnlyWhenSomethingChangedSinceTheLastPrune) {
  constexpr uint64_t kLimit = 2 * kMiB + kMiB / 2;
  struct Case {
    const char* name;
    bool hold_during_first = false;          // the first prune meets an old entry it may not remove
    bool fresh_folders = false;              // the first prune follows changes made a moment before
    std::function<void(StateDir&)> between;  // after the first engine, before the second
    uint64_t second_limit = kLimit;
    bool prunes;
  };
  const std::vector<Case> cases = {
      {.name = "nothing changed", .prunes = false},
      {.name = "an entry added", .between = [](StateDir& s) { s.Entry("image-layers", "added", 10); }, .prunes = true},
      {.name = "a lower limit", .second_limit = 2 * kMiB + kMiB / 4, .prunes = true},
      {.name = "the last prune kept a held entry", .hold_during_first = true, .prunes = true},
      {.name = "the last prune came right after changes", .fresh_folders = true, .prunes = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StateDir s;
    s.Entry("image-layers", "a", 300);
    s.Entry("blobs/sha256", "b", 200);
    {
      EntryHold held;
      if (c.hold_during_first) {
        std::string oldest = s.Entry("exec", "held", 1000);
        held = EntryHold::Take(s.store(), oldest);
        UsedAgo(s.root(), oldest, 1000);  // taking the hold stamped it as used now
      }
      if (!c.fresh_folders) {
        for (const char* folder : {"image-layers", "snapshots", "exec", "blobs/sha256", "cache"}) {
          timespec times[2];
          clock_gettime(CLOCK_REALTIME, &times[0]);
          times[0].tv_sec -= 10;
          times[1] = times[0];
          ASSERT_EQ(utimensat(AT_FDCWD, (s.root() + "/" + folder).c_str(), times, 0), 0) << folder;
        }
      }
      auto first = Collector::Start(s.root(), kLimit);
      ASSERT_TRUE(first) << first.error().message;
      (*first)->RequestEnded();
      (*first)->WaitIdle();
    }
    if (c.between) c.between(s);
    struct stat folder;
    const std::string layers = s.root() + "/image-layers";
    ASSERT_EQ(::stat(layers.c_str(), &folder), 0);
    std::string probe = s.Entry("image-layers", "probe", 2000);
    const timespec times[2] = {folder.st_atim, folder.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, layers.c_str(), times, 0), 0);

    auto second = Collector::Start(s.root(), c.second_limit);
    ASSERT_TRUE(second) << second.error().message;
    (*second)->RequestEnded();
    (*second)->WaitIdle();
    EXPECT_EQ(!fs::exists(probe), c.prunes);
  }
}

// A prune killed between moving an entry aside and deleting it leaves the entry in tmp/, named
// for the pruning process, so that the next engine to open the store removes it.
TEST(Eviction, WhatAKilledPruneMovedAsideGoesAtTheNextOpen) {
  StateDir s;
  std::string layer = s.Entry("image-layers", "moved", 900);
  s.Entry("blobs/sha256", "waits", 800);
  // While a blob may be read, a prune waits a while before it takes blobs; the layer is gone by then.
  BlobReadGuard reading(s.store());
  pid_t pruner = fork();
  ASSERT_GE(pruner, 0);
  if (pruner == 0) {
    (void)Prune(s.store(), PruneOptions{.all = true});
    _exit(0);
  }
  for (int i = 0; i < 5000 && fs::exists(layer); i++) usleep(200);
  kill(pruner, SIGKILL);
  waitpid(pruner, nullptr, 0);
  ASSERT_FALSE(fs::exists(layer));
  ASSERT_FALSE(fs::is_empty(s.root() + "/tmp")) << "the prune ended before it was killed";
  ASSERT_TRUE(Store::Open(s.root()));
  EXPECT_TRUE(fs::is_empty(s.root() + "/tmp"));
}

}  // namespace
}  // namespace korvane::solver

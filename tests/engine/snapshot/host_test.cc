#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/xattr.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "engine/snapshot/snapshot.h"
#include "tests/engine/snapshot/testutil.h"

namespace korvane::snapshot {
namespace {

namespace fs = std::filesystem;
using testing::AllocatedBytes;
using testing::Listing;
using testing::MakeSparseFile;
using testing::MakeDirs;
using testing::ReadFile;
using testing::SetMtime;
using testing::TempDir;
using testing::WriteFile;

// A small project tree with every kind of entry a snapshot must keep.
void BuildTree(const std::string& root) {
  WriteFile(root + "/main.go", "package main\n");
  WriteFile(root + "/run.sh", "#!/bin/sh\necho hi\n", 0755);
  WriteFile(root + "/secret.txt", "s", 0600);
  WriteFile(root + "/pkg/lib/lib.go", "package lib\n");
  MakeDirs(root + "/empty/inner", 0700);
  MakeDirs(root + "/readonly", 0555);
  WriteFile(root + "/pkg/data.bin", std::string(300000, 'x'));
  ::link((root + "/pkg/data.bin").c_str(), (root + "/pkg/data-link.bin").c_str());
  fs::create_symlink("../../../../etc/passwd", root + "/outside-rel");
  fs::create_symlink("/etc/passwd", root + "/outside-abs");
  fs::create_symlink("pkg/lib", root + "/lib-link");
  fs::create_symlink("missing", root + "/dangling");
  // node_modules at depth 0, 2 and 5, and a plain file of that name (kept: only directories go).
  WriteFile(root + "/node_modules/left-pad/index.js", "x");
  WriteFile(root + "/pkg/lib/node_modules/a.js", "x");
  WriteFile(root + "/a/b/c/d/e/node_modules/deep.js", "x");
  WriteFile(root + "/a/b/c/d/e/keep.txt", "keep");
  WriteFile(root + "/a/node_modules.txt", "keep");
  WriteFile(root + "/pkg/node_modules", "a file, kept");
  ::mkfifo((root + "/a/fifo").c_str(), 0644);
  SetMtime(root + "/main.go", 1'500'000'000, 123456789);
  SetMtime(root + "/empty/inner", 1'400'000'000);
  SetMtime(root + "/outside-abs", 1'300'000'000);
}

// The small tree and many more files in many folders: enough for the scan, hashing, copying and
// index reading to be spread over threads.
void BuildLargeTree(const std::string& root) {
  BuildTree(root);
  for (int d = 0; d < 60; ++d) {
    for (int f = 0; f < 50; ++f) {
      WriteFile(fmt::format("{}/large/dir{:02}/file{:02}.txt", root, d, f), fmt::format("{} {}\n", d, f));
    }
  }
  WriteFile(root + "/large/big.bin", std::string(9 << 20, 'b'));
}

struct Tree {
  const char* name;
  void (*build)(const std::string& root);
};
const Tree kTrees[] = {{"small tree", BuildTree}, {"large tree", BuildLargeTree}};

struct Store {
  TempDir dir;
  std::string root = dir / "snapshots";
  std::string index = dir / "index";
  Result<HostSnapshot> Take(const std::string& host) { return SnapshotHostDirectory(host, root, index); }
};

// The one tree a snapshot shows (its layers flattened into a folder of dir).
std::string Flat(const HostSnapshot& snap, const TempDir& dir) {
  static int counter = 0;
  std::string dest = dir / ("flat-" + std::to_string(counter++));
  auto flat = FlattenLayers(snap.layers, dest);
  EXPECT_TRUE(flat) << flat.error().message;
  return dest;
}

TEST(HostSnapshot, CopyKeepsEverythingButNodeModulesAndSpecialFiles) {
  for (const Tree& tree : kTrees) {
    SCOPED_TRACE(tree.name);
    TempDir host;
    tree.build(host.path());
    auto before = Listing(host.path());
    Store store;
    auto snap = store.Take(host.path());
    ASSERT_TRUE(snap) << snap.error().message;
    EXPECT_TRUE(snap->digest.starts_with("sha256:")) << snap->digest;
    EXPECT_EQ(fs::path(snap->path).parent_path(), store.root);

    // The host tree is untouched.
    EXPECT_EQ(Listing(host.path()), before);

    // The copy is the host tree without node_modules directories and the fifo: same modes,
    // owners, mtimes, link targets, contents and hard-link groups.
    auto expected = Listing(host.path(), "node_modules");
    std::erase_if(expected, [](const std::string& l) { return l.starts_with("a/fifo "); });
    EXPECT_EQ(Listing(snap->path), expected);

    for (const char* gone : {"node_modules", "pkg/lib/node_modules", "a/b/c/d/e/node_modules", "a/fifo"}) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(snap->path + "/" + gone))) << gone;
    }
    EXPECT_EQ(ReadFile(snap->path + "/pkg/node_modules"), "a file, kept");
    EXPECT_EQ(ReadFile(snap->path + "/a/b/c/d/e/keep.txt"), "keep");

    // Links stay links and were not followed.
    EXPECT_EQ(fs::read_symlink(snap->path + "/outside-rel"), "../../../../etc/passwd");
    EXPECT_EQ(fs::read_symlink(snap->path + "/outside-abs"), "/etc/passwd");
    EXPECT_TRUE(fs::is_symlink(snap->path + "/dangling"));
    struct stat a, b;
    ASSERT_EQ(::lstat((snap->path + "/pkg/data.bin").c_str(), &a), 0);
    ASSERT_EQ(::lstat((snap->path + "/pkg/data-link.bin").c_str(), &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino);
    EXPECT_EQ(a.st_nlink, 2u);
    struct stat ro;
    ASSERT_EQ(::stat((snap->path + "/readonly").c_str(), &ro), 0);
    EXPECT_EQ(ro.st_mode & 07777, 0555u);
  }
}

// Each change is made to a fresh copy of the tree, snapshotted cold, and compared with the
// digest of the untouched tree.
TEST(HostSnapshot, DigestFollowsContentNotTimes) {
  struct Case {
    const char* name;
    bool same;
    std::function<void(const std::string&)> change;
  };
  const std::vector<Case> cases = {
      {"nothing", true, [](const std::string&) {}},
      {"touch", true, [](const std::string& r) { SetMtime(r + "/main.go", 1'700'000'000); }},
      {"touch a directory", true, [](const std::string& r) { SetMtime(r + "/pkg", 1'700'000'000); }},
      {"inside node_modules", true, [](const std::string& r) { WriteFile(r + "/a/b/c/d/e/node_modules/deep.js", "y"); }},
      {"one byte", false, [](const std::string& r) { WriteFile(r + "/pkg/lib/lib.go", "package lic\n"); }},
      {"mode", false, [](const std::string& r) { ::chmod((r + "/main.go").c_str(), 0755); }},
      {"directory mode", false, [](const std::string& r) { ::chmod((r + "/empty").c_str(), 0711); }},
      {"new empty directory", false, [](const std::string& r) { MakeDirs(r + "/empty/more"); }},
      {"rename", false, [](const std::string& r) { fs::rename(r + "/main.go", r + "/main2.go"); }},
      {"link target", false, [](const std::string& r) {
         fs::remove(r + "/lib-link");
         fs::create_symlink("pkg", r + "/lib-link");
       }},
      {"hard link split", false, [](const std::string& r) {
         fs::remove(r + "/pkg/data-link.bin");
         WriteFile(r + "/pkg/data-link.bin", std::string(300000, 'x'));
       }},
      {"file named node_modules", false, [](const std::string& r) { WriteFile(r + "/pkg/node_modules", "other"); }},
  };
  Store store;
  TempDir base;
  BuildTree(base.path());
  auto reference = store.Take(base.path());
  ASSERT_TRUE(reference) << reference.error().message;
  for (const auto& c : cases) {
    TempDir host;
    BuildTree(host.path());
    c.change(host.path());
    Store fresh;
    auto snap = fresh.Take(host.path());
    ASSERT_TRUE(snap) << c.name << ": " << snap.error().message;
    if (c.same) {
      EXPECT_EQ(snap->digest, reference->digest) << c.name;
    } else {
      EXPECT_NE(snap->digest, reference->digest) << c.name;
    }
  }
}

// Watches every directory of a tree for file opens (inotify reports each open of an entry in a
// watched directory), so a test can tell which files a snapshot read without timing anything.
class OpenWatcher {
 public:
  explicit OpenWatcher(const std::string& root) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    Watch(root, "");
    for (auto& e : fs::recursive_directory_iterator(root)) {
      if (e.is_directory() && !e.is_symlink()) Watch(e.path().string(), e.path().lexically_relative(root).string());
    }
  }
  ~OpenWatcher() { ::close(fd_); }

  // Names of the non-directory entries opened since the last call.
  std::set<std::string> OpenedFiles() {
    std::set<std::string> out;
    alignas(inotify_event) char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        if ((ev->mask & IN_OPEN) && !(ev->mask & IN_ISDIR) && ev->len > 0) {
          std::string dir = dirs_[ev->wd];
          out.insert(dir.empty() ? ev->name : dir + "/" + ev->name);
        }
        p += sizeof(inotify_event) + ev->len;
      }
    }
    return out;
  }

 private:
  void Watch(const std::string& path, const std::string& rel) {
    int wd = ::inotify_add_watch(fd_, path.c_str(), IN_OPEN);
    ASSERT_GE(wd, 0) << path;
    dirs_[wd] = rel;
  }

  int fd_;
  std::map<int, std::string> dirs_;
};

TEST(HostSnapshot, UnchangedTreeIsNotReadAgain) {
  for (const Tree& tree : kTrees) {
    SCOPED_TRACE(tree.name);
    TempDir host;
    tree.build(host.path());
    // Files changed within the current clock tick are not trusted by metadata; let it pass.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Store store;
    OpenWatcher watcher(host.path());
    auto first = store.Take(host.path());
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_TRUE(watcher.OpenedFiles().contains("main.go"));  // the watcher does see reads

    auto second = store.Take(host.path());
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_EQ(second->digest, first->digest);
    EXPECT_EQ(second->path, first->path);
    EXPECT_EQ(watcher.OpenedFiles(), std::set<std::string>{});

    // A touched file is read again (its metadata changed), and only it: the digest and so the
    // copy stay the same.
    SetMtime(host / "main.go", 1'700'000'000);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto touched = store.Take(host.path());
    ASSERT_TRUE(touched) << touched.error().message;
    EXPECT_EQ(touched->path, first->path);
    EXPECT_EQ(watcher.OpenedFiles(), std::set<std::string>{"main.go"});

    // New content with the size and mtime put back is still caught, by the ctime. The new copy
    // reads that file and main.go (the last copy has main.go with its mtime from before the touch);
    // the other files are shared with the last copy, which stays as it was.
    std::string old_lib = ReadFile(host / "pkg/lib/lib.go");
    struct stat st;
    ASSERT_EQ(::stat((host / "pkg/lib/lib.go").c_str(), &st), 0);
    WriteFile(host / "pkg/lib/lib.go", "package lic\n");
    SetMtime(host / "pkg/lib/lib.go", st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    watcher.OpenedFiles();
    auto changed = store.Take(host.path());
    ASSERT_TRUE(changed) << changed.error().message;
    EXPECT_NE(changed->digest, first->digest);
    EXPECT_EQ(watcher.OpenedFiles(), (std::set<std::string>{"main.go", "pkg/lib/lib.go"}));
    const std::string changed_tree = Flat(*changed, store.dir);
    EXPECT_EQ(ReadFile(changed_tree + "/pkg/lib/lib.go"), "package lic\n");
    EXPECT_EQ(ReadFile(first->path + "/pkg/lib/lib.go"), old_lib);
    auto expected = Listing(host.path(), "node_modules");
    std::erase_if(expected, [](const std::string& l) { return l.starts_with("a/fifo "); });
    EXPECT_EQ(Listing(changed_tree), expected);
    struct stat a, b;
    ASSERT_EQ(::stat((first->path + "/run.sh").c_str(), &a), 0);
    ASSERT_EQ(::stat((changed_tree + "/run.sh").c_str(), &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino);
  }
}

// Listings compared by the lines that differ, so that a failure names them.
void ExpectSameListing(const std::vector<std::string>& got, const std::vector<std::string>& want) {
  std::vector<std::string> extra, missing;
  std::set_difference(got.begin(), got.end(), want.begin(), want.end(), std::back_inserter(extra));
  std::set_difference(want.begin(), want.end(), got.begin(), got.end(), std::back_inserter(missing));
  EXPECT_EQ(extra, std::vector<std::string>{});
  EXPECT_EQ(missing, std::vector<std::string>{});
}

// A snapshot taken after a change, from the index and copy of the one before, is what a fresh
// snapshot of the changed tree is (digest and every entry's metadata and content), and the one
// before stays as it was, even where the two share files.
TEST(HostSnapshot, SnapshotAfterAChangeEqualsAFreshOneAndLeavesTheLastAlone) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> change;
    bool quick = false;  // made at once after the snapshot before, not a moment later
    bool whole = false;  // a new whole copy, not a layer over the one before (hard links changed)
  };
  const std::vector<Case> cases = {
      {"one file", [](const std::string& r) { WriteFile(r + "/large/dir07/file03.txt", "changed\n"); }},
      {"a file's mode", [](const std::string& r) { ::chmod((r + "/large/dir07/file03.txt").c_str(), 0755); }},
      {"a deleted file", [](const std::string& r) { fs::remove(r + "/large/dir07/file03.txt"); }},
      {"a deleted folder", [](const std::string& r) { fs::remove_all(r + "/large/dir07"); }},
      {"a new folder", [](const std::string& r) {
         WriteFile(r + "/large/new/deeper/file.txt", "new\n");
         MakeDirs(r + "/large/new/empty");
       }},
      {"a symlink's target", [](const std::string& r) {
         fs::remove(r + "/lib-link");
         fs::create_symlink("pkg", r + "/lib-link");
       }},
      // Same size and mtime, in the same second as the snapshot before: only the ctime tells.
      {"a same-size rewrite in the same second", [](const std::string& r) {
         struct stat st;
         ASSERT_EQ(::stat((r + "/large/dir07/file03.txt").c_str(), &st), 0);
         WriteFile(r + "/large/dir07/file03.txt", "7 9\n");
         SetMtime(r + "/large/dir07/file03.txt", st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
       }, /*quick=*/true},
      {"a file turned folder", [](const std::string& r) {
         fs::remove(r + "/large/dir07/file03.txt");
         WriteFile(r + "/large/dir07/file03.txt/inner", "x");
       }},
      {"a folder turned file", [](const std::string& r) {
         fs::remove_all(r + "/large/dir07");
         WriteFile(r + "/large/dir07", "now a file\n");
       }},
      {"a folder turned symlink", [](const std::string& r) {
         fs::remove_all(r + "/pkg/lib");
         fs::create_symlink("../large", r + "/pkg/lib");
       }},
      {"a renamed file", [](const std::string& r) {
         fs::rename(r + "/large/dir07/file03.txt", r + "/large/dir08/moved.txt");
       }},
      {"a renamed folder", [](const std::string& r) { fs::rename(r + "/large/dir07", r + "/large/dir99"); }},
      {"a deleted and remade folder", [](const std::string& r) {
         fs::remove_all(r + "/large/dir07");
         WriteFile(r + "/large/dir07/file03.txt", "back, alone\n");
       }},
      {"a folder's mode", [](const std::string& r) { ::chmod((r + "/large/dir07").c_str(), 0700); }},
      {"a hard-linked file", [](const std::string& r) { WriteFile(r + "/pkg/data.bin", "both names\n"); }, false, true},
      {"a hard link gone", [](const std::string& r) { fs::remove(r + "/pkg/data-link.bin"); }},
      {"a new hard link", [](const std::string& r) {
         ::link((r + "/large/dir07/file03.txt").c_str(), (r + "/large/dir07/again.txt").c_str());
       }, false, true},
      {"most files", [](const std::string& r) {
         for (int d = 0; d < 12; ++d) WriteFile(fmt::format("{}/large/dir{:02}/file00.txt", r, d), "all new\n");
         fs::remove_all(r + "/large/dir03");
         fs::remove_all(r + "/large/dir04");
         fs::remove_all(r + "/large/dir05");
         fs::remove_all(r + "/large/dir06");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir host;
    BuildTree(host.path());
    for (int d = 0; d < 12; ++d) {
      for (int f = 0; f < 40; ++f) WriteFile(fmt::format("{}/large/dir{:02}/file{:02}.txt", host.path(), d, f), fmt::format("{} {}\n", d, f));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Store store;
    auto before = store.Take(host.path());
    ASSERT_TRUE(before) << before.error().message;
    const auto before_listing = Listing(before->path);
    if (!c.quick) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_NO_FATAL_FAILURE(c.change(host.path()));

    auto after = store.Take(host.path());
    ASSERT_TRUE(after) << after.error().message;
    Store fresh;
    auto reference = fresh.Take(host.path());
    ASSERT_TRUE(reference) << reference.error().message;
    EXPECT_EQ(after->digest, reference->digest);
    EXPECT_NE(after->digest, before->digest);
    ASSERT_EQ(reference->layers, std::vector<std::string>{reference->path});
    EXPECT_EQ(after->layers.size(), c.whole ? 1u : 2u);
    if (!c.whole) {
      EXPECT_EQ(after->layers.front(), before->path);
    }
    ExpectSameListing(Listing(Flat(*after, store.dir)), Listing(reference->path));
    ExpectSameListing(Listing(before->path), before_listing);
    // A later write to a host file the copy holds never shows through.
    const auto reference_listing = Listing(reference->path);
    WriteFile(host / "main.go", "written after\n");
    ExpectSameListing(Listing(Flat(*after, store.dir)), reference_listing);
    ExpectSameListing(Listing(before->path), before_listing);

    // And once more with nothing changed: the same snapshot again.
    WriteFile(host / "main.go", "package main\n");
    SetMtime(host / "main.go", 1'500'000'000, 123456789);
    auto again = store.Take(host.path());
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(again->path, after->path);
  }
}

// After a small change only the change is written: a layer over the whole copy, which stays the
// one below however many changes follow; a change too large for a layer makes a new whole copy
// that shares the unchanged files; a stack whose layer was removed is made again.
TEST(HostSnapshot, ChangesStackOnTheLastWholeCopy) {
  TempDir host;
  BuildTree(host.path());
  for (int d = 0; d < 20; ++d) {
    for (int f = 0; f < 10; ++f) WriteFile(fmt::format("{}/large/dir{:02}/file{:02}.txt", host.path(), d, f), fmt::format("{} {}\n", d, f));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  Store store;
  auto first = store.Take(host.path());
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_EQ(first->layers, std::vector<std::string>{first->path});
  auto files_in = [](const std::string& dir) {
    std::vector<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(dir)) {
      if (!e.is_directory()) out.push_back(fs::relative(e.path(), dir).string());
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  std::vector<std::pair<HostSnapshot, std::vector<std::string>>> taken;
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    WriteFile(fmt::format("{}/large/dir{:02}/file00.txt", host.path(), round), fmt::format("round {}\n", round));
    if (round == 5) fs::remove(host / "main.go");
    auto snap = store.Take(host.path());
    ASSERT_TRUE(snap) << snap.error().message;
    ASSERT_EQ(snap->layers.size(), 2u);
    EXPECT_EQ(snap->layers.front(), first->path);
    auto upper = files_in(snap->layers.back());
    EXPECT_EQ(upper.size(), static_cast<size_t>(round + 1 + (round >= 5 ? 1 : 0))) << fmt::format("{}", fmt::join(upper, " "));
    Store fresh;
    auto reference = fresh.Take(host.path());
    ASSERT_TRUE(reference) << reference.error().message;
    EXPECT_EQ(snap->digest, reference->digest);
    ExpectSameListing(Listing(Flat(*snap, store.dir)), Listing(reference->path));
    taken.emplace_back(*snap, Listing(reference->path));
  }
  // Every stack still shows what it showed.
  for (const auto& [snap, listing] : taken) ExpectSameListing(Listing(Flat(snap, store.dir)), listing);

  // Past a share of the tree, a whole copy again, sharing what did not change with the last one.
  for (int d = 0; d < 20; ++d) {
    for (int f = 0; f < 5; ++f) WriteFile(fmt::format("{}/large/dir{:02}/file{:02}.txt", host.path(), d, f), "new\n");
  }
  auto whole = store.Take(host.path());
  ASSERT_TRUE(whole) << whole.error().message;
  ASSERT_EQ(whole->layers, std::vector<std::string>{whole->path});
  struct stat a, b;
  ASSERT_EQ(::stat((first->path + "/large/dir00/file09.txt").c_str(), &a), 0);
  ASSERT_EQ(::stat((whole->path + "/large/dir00/file09.txt").c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
  // And the next small change stacks on that one.
  WriteFile(host / "large/dir00/file09.txt", "one more\n");
  auto next = store.Take(host.path());
  ASSERT_TRUE(next) << next.error().message;
  ASSERT_EQ(next->layers.size(), 2u);
  EXPECT_EQ(next->layers.front(), whole->path);

  // A stack whose layer of changes is gone is no snapshot, and the next snapshot makes it again.
  fs::remove_all(next->layers.back());
  EXPECT_FALSE(HostSnapshotLayers(next->path));
  auto remade = store.Take(host.path());
  ASSERT_TRUE(remade) << remade.error().message;
  EXPECT_EQ(remade->digest, next->digest);
  ASSERT_TRUE(HostSnapshotLayers(remade->path));
  Store fresh;
  auto reference = fresh.Take(host.path());
  ASSERT_TRUE(reference) << reference.error().message;
  ExpectSameListing(Listing(Flat(*remade, store.dir)), Listing(reference->path));

  // For readers of one folder, a whole copy beside it, made once.
  const std::string whole_copy = WholeCopyPath(remade->path);
  ASSERT_TRUE(MakeWholeCopy(remade->path, whole_copy));
  ExpectSameListing(Listing(whole_copy), Listing(reference->path));
  ASSERT_EQ(::stat((whole_copy + "/run.sh").c_str(), &b), 0);
  ASSERT_TRUE(MakeWholeCopy(remade->path, whole_copy));
  ASSERT_EQ(::stat((whole_copy + "/run.sh").c_str(), &a), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
}

TEST(HostSnapshot, RemovedCopyIsMadeAgain) {
  TempDir host;
  BuildTree(host.path());
  Store store;
  auto first = store.Take(host.path());
  ASSERT_TRUE(first) << first.error().message;
  auto listing = Listing(first->path);
  fs::remove_all(first->path);
  auto second = store.Take(host.path());
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->path, first->path);
  EXPECT_EQ(Listing(second->path), listing);
  // Without an index every file is read, and the digest is the same.
  auto no_index = SnapshotHostDirectory(host.path(), store.root, "");
  ASSERT_TRUE(no_index) << no_index.error().message;
  EXPECT_EQ(no_index->digest, first->digest);
}

TEST(HostSnapshot, ConcurrentSnapshotsOfOneTreeShareOneCopy) {
  TempDir host;
  BuildTree(host.path());
  Store store;
  constexpr int kEngines = 6;
  std::vector<Result<HostSnapshot>> results(kEngines, Fail("not run"));
  std::vector<std::thread> threads;
  for (int i = 0; i < kEngines; ++i) {
    threads.emplace_back([&, i] { results[i] = store.Take(host.path()); });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->path, results[0]->path);
  }
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(store.root)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{fs::path(results[0]->path).filename().string()});
  auto expected = Listing(host.path(), "node_modules");
  std::erase_if(expected, [](const std::string& l) { return l.starts_with("a/fifo "); });
  EXPECT_EQ(Listing(results[0]->path), expected);
}

TEST(HostSnapshot, StoreInsideTheTreeIsLeftOut) {
  TempDir host;
  WriteFile(host / "a.txt", "a");
  auto snap1 = SnapshotHostDirectory(host.path(), host / ".state/snapshots", host / ".state/index");
  ASSERT_TRUE(snap1) << snap1.error().message;
  auto snap2 = SnapshotHostDirectory(host.path(), host / ".state/snapshots", host / ".state/index");
  ASSERT_TRUE(snap2) << snap2.error().message;
  EXPECT_EQ(snap1->digest, snap2->digest);
  EXPECT_FALSE(fs::exists(snap2->path + "/.state/snapshots"));
  // The rest of an engine's state directory, whose files come and go, when it is named.
  WriteFile(host / ".state/gc/sizes.1.tmp", "in flight");
  auto with_state = SnapshotHostDirectory(host.path(), host / ".state/snapshots", host / ".state/index", {host / ".state"});
  ASSERT_TRUE(with_state) << with_state.error().message;
  EXPECT_FALSE(fs::exists(with_state->path + "/.state"));
  EXPECT_TRUE(fs::exists(with_state->path + "/a.txt"));
}

TEST(HostSnapshot, ErrorsNameThePath) {
  Store store;
  TempDir host;
  auto missing = store.Take(host / "nope");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find(host / "nope"), std::string::npos) << missing.error().message;
  WriteFile(host / "file", "x");
  auto not_dir = store.Take(host / "file");
  ASSERT_FALSE(not_dir);
  EXPECT_NE(not_dir.error().message.find(host / "file"), std::string::npos) << not_dir.error().message;
}

TEST(HostSnapshot, DamagedIndexOnlyCostsARead) {
  TempDir host;
  BuildTree(host.path());
  Store store;
  auto first = store.Take(host.path());
  ASSERT_TRUE(first) << first.error().message;
  for (const std::string& junk : {std::string(""), std::string("garbage"), ReadFile(store.index).substr(0, 40)}) {
    WriteFile(store.index, junk);
    auto again = store.Take(host.path());
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(again->digest, first->digest);
  }
}

// After a small change the index grows by what changed, and is read back as the whole file would
// be: nothing unchanged is read again. An update cut short is left out, many are folded into a
// whole file again.
TEST(HostSnapshot, TheIndexGrowsByWhatChanged) {
  TempDir host;
  BuildLargeTree(host.path());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  Store store;
  auto first = store.Take(host.path());
  ASSERT_TRUE(first) << first.error().message;
  const auto whole_size = fs::file_size(store.index);
  OpenWatcher watcher(host.path());
  auto take_reading = [&](const std::set<std::string>& reads, int line) {
    SCOPED_TRACE(line);
    watcher.OpenedFiles();
    auto snap = store.Take(host.path());
    EXPECT_TRUE(snap) << snap.error().message;
    EXPECT_EQ(watcher.OpenedFiles(), reads);
    Store fresh;
    auto reference = fresh.Take(host.path());
    EXPECT_TRUE(reference && snap && reference->digest == snap->digest);
    return fs::file_size(store.index);
  };
  auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); };

  WriteFile(host / "large/dir03/file04.txt", "changed\n");
  settle();
  const auto after_change = take_reading({"large/dir03/file04.txt"}, __LINE__);
  EXPECT_GT(after_change, whole_size);
  EXPECT_LT(after_change, whole_size + 400);
  take_reading({}, __LINE__);
  fs::remove(host / "large/dir03/file05.txt");
  const auto after_remove = take_reading({}, __LINE__);
  EXPECT_GT(after_remove, after_change);
  take_reading({}, __LINE__);

  // The last update cut short: the index of the snapshot before, whose records are still true.
  ASSERT_EQ(::truncate(store.index.c_str(), static_cast<off_t>(after_remove - 3)), 0);
  take_reading({}, __LINE__);

  // Past an eighth of the file, the updates are folded into a whole file.
  for (int d = 0; d < 60; ++d) {
    for (int f = 10; f < 20; ++f) WriteFile(fmt::format("{}/large/dir{:02}/file{:02}.txt", host.path(), d, f), "again\n");
  }
  settle();
  // (The file changed first is read too: copied, as it is not the one in the copy below.)
  std::set<std::string> changed = {"large/dir03/file04.txt"};
  for (int d = 0; d < 60; ++d) {
    for (int f = 10; f < 20; ++f) changed.insert(fmt::format("large/dir{:02}/file{:02}.txt", d, f));
  }
  EXPECT_LT(take_reading(changed, __LINE__), whole_size);
  take_reading({}, __LINE__);
}

constexpr int64_t kMiB = int64_t{1} << 20;
constexpr int64_t kGiB = int64_t{1} << 30;

// Data and holes mixed: data at the start, inside, across a block boundary and at the very end.
const std::vector<std::pair<int64_t, std::string>> kMixed = {
    {0, std::string(100000, 'h')},
    {8 * kMiB + 123, "middle"},
    {20 * kMiB - 3, std::string(10, 'x')},
    {40 * kMiB - 5, "tail!"},
};

// A work tree with a disk image that has nothing allocated is copied without its holes, and its
// digest is the one of the dense bytes.
TEST(HostSnapshot, SparseFilesStaySparse) {
  TempDir dir;
  const std::string host = dir / "host";
  MakeSparseFile(host + "/disk.img", 3 * kGiB, {});
  MakeSparseFile(host + "/mixed.bin", 40 * kMiB, kMixed);
  ASSERT_EQ(::chmod(host.c_str(), 0755), 0);
  Store store;
  auto snap = store.Take(host);
  ASSERT_TRUE(snap) << snap.error().message;
  // The digest the engine gave this tree when it read every byte of it.
  EXPECT_EQ(snap->digest, "sha256:4c59a5adabb7c364317480b3ad0dfbc3f5edcdb06675e5e81d609550902b4c54");
  struct stat st;
  ASSERT_EQ(::stat((snap->path + "/disk.img").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 3 * kGiB);
  EXPECT_LE(AllocatedBytes(snap->path + "/disk.img"), 64 << 10);
  EXPECT_LE(AllocatedBytes(snap->path + "/mixed.bin"), AllocatedBytes(host + "/mixed.bin") + (64 << 10));
  EXPECT_TRUE(ReadFile(snap->path + "/mixed.bin") == ReadFile(host + "/mixed.bin"));
}

// Every other copy of a file keeps its holes and its bytes.
TEST(SparseCopies, HolesStayHoles) {
  struct Case {
    const char* name;
    std::function<Result<void>(const std::string& src, const std::string& dest)> copy;
  };
  const Case cases[] = {
      {"CopyTree", [](const std::string& src, const std::string& dest) { return CopyTree(src, dest); }},
      {"CopyFile",
       [](const std::string& src, const std::string& dest) -> Result<void> {
         fs::create_directory(dest);
         for (const char* name : {"/disk.img", "/mixed.bin", "/dense.bin"}) {
           if (auto ok = CopyFile(src + name, dest + name); !ok) return ok;
         }
         return {};
       }},
  };
  TempDir dir;
  const std::string src = dir / "src";
  MakeSparseFile(src + "/disk.img", 2 * kGiB, {});
  MakeSparseFile(src + "/mixed.bin", 40 * kMiB, kMixed);
  WriteFile(src + "/dense.bin", std::string(3 * kMiB, '\0') + "end", 0751);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dest = dir / c.name;
    auto copied = c.copy(src, dest);
    ASSERT_TRUE(copied) << copied.error().message;
    EXPECT_EQ(fs::file_size(dest + "/disk.img"), uint64_t(2 * kGiB));
    EXPECT_LE(AllocatedBytes(dest + "/disk.img"), 64 << 10);
    EXPECT_LE(AllocatedBytes(dest + "/mixed.bin"), AllocatedBytes(src + "/mixed.bin") + (64 << 10));
    EXPECT_TRUE(ReadFile(dest + "/mixed.bin") == ReadFile(src + "/mixed.bin"));
    EXPECT_TRUE(ReadFile(dest + "/dense.bin") == ReadFile(src + "/dense.bin"));
    EXPECT_EQ(fs::status(dest + "/dense.bin").permissions(), fs::perms(0751));
  }
  auto exists = CopyFile(src + "/mixed.bin", dir / "CopyFile/mixed.bin");
  ASSERT_FALSE(exists);
  EXPECT_NE(exists.error().message.find("CopyFile/mixed.bin"), std::string::npos) << exists.error().message;
}

TEST(CopyTree, KeepsLinksModesTimesOwnersAndSpecialFiles) {
  TempDir dir;
  std::string src = dir / "src";
  BuildTree(src);
  ::chown((src + "/main.go").c_str(), 1234, 5678);
  ASSERT_EQ(::mknod((src + "/wh").c_str(), S_IFCHR | 0600, 0), 0);
  MakeDirs(src + "/opaque");
  ASSERT_EQ(::setxattr((src + "/opaque").c_str(), "trusted.overlay.opaque", "y", 1, 0), 0);
  auto r = CopyTree(src, dir / "dest");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(Listing(dir / "dest"), Listing(src));
  auto again = CopyTree(src, dir / "dest");
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().message.find("exists"), std::string::npos) << again.error().message;
}

}  // namespace
}  // namespace korvane::snapshot

// The engine's state directory: which folders it trusts, and what its clean-up at start removes.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "digest/digest.h"
#include "engine/oci/oci.h"
#include "engine/solver/gc.h"
#include "engine/solver/store.h"
#include "tests/support/support.h"

namespace korvane::solver {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

constexpr uid_t kOtherUid = 65534;

bool Exists(const std::string& path) { return fs::exists(fs::symlink_status(path)); }

void Touch(const std::string& path) { std::ofstream(path) << "partial"; }

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(StateDirectory, RefusesFoldersThatAreNotTheEnginesOwn) {
  const bool root = ::geteuid() == 0;
  const std::string euid = std::to_string(::geteuid());
  struct Case {
    const char* name;
    bool needs_root;                                   // chown to another uid
    std::function<void(const std::string&)> prepare;   // makes the state directory at the path
    std::string bad;                                   // the folder named in the error, under the state directory
    std::string what;                                  // the rest of the error
  };
  auto mkdir = [](const std::string& path, mode_t mode) {
    fs::create_directories(path);
    ::chmod(path.c_str(), mode);
  };
  const Case cases[] = {
      {"owned by another uid", true, [&](const std::string& s) { mkdir(s, 0700); (void)::chown(s.c_str(), kOtherUid, kOtherUid); },
       "", fmt::format(" is owned by uid {}, not by uid {} that the engine runs as", kOtherUid, euid)},
      {"writable by everybody", false, [&](const std::string& s) { mkdir(s, 0777); }, "",
       " is writable by its group and others (mode 0777)"},
      {"writable by its group", false, [&](const std::string& s) { mkdir(s, 0770); }, "", " is writable by its group (mode 0770)"},
      {"a symlink to a folder", false,
       [&](const std::string& s) { mkdir(s + ".target", 0700); fs::create_symlink(s + ".target", s); }, "",
       " is a symlink, not a folder"},
      {"a file", false, [&](const std::string& s) { Touch(s); }, "", " is not a folder"},
      {"a layout folder that is a symlink", false,
       [&](const std::string& s) { mkdir(s, 0700); mkdir(s + ".elsewhere", 0755); fs::create_symlink(s + ".elsewhere", s + "/image-layers"); },
       "/image-layers", " is a symlink, not a folder"},
      {"a layout folder owned by another uid", true,
       [&](const std::string& s) { mkdir(s + "/tmp", 0755); (void)::chown((s + "/tmp").c_str(), kOtherUid, kOtherUid); },
       "/tmp", fmt::format(" is owned by uid {}, not by uid {} that the engine runs as", kOtherUid, euid)},
      {"a nested layout folder writable by others", false, [&](const std::string& s) { mkdir(s + "/blobs/sha256", 0757); },
       "/blobs/sha256", " is writable by others (mode 0757)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && !root) continue;
    TempDir dir;
    const std::string state = dir / "state";
    c.prepare(state);
    auto store = Store::Open(state);
    ASSERT_FALSE(store.has_value());
    EXPECT_EQ(store.error().message, "refusing the engine's state directory: " + state + c.bad + c.what);
    // Nothing was made through a link.
    for (const std::string& link_target : {state + ".target", state + ".elsewhere"}) {
      if (Exists(link_target)) {
        EXPECT_TRUE(fs::is_empty(link_target)) << link_target;
      }
    }
  }
}

TEST(StateDirectory, AFreshOneIsPrivateAndAnOwnOneIsKept) {
  TempDir dir;
  const std::string fresh = dir / "data/korvane";
  auto made = Store::Open(fresh);
  ASSERT_TRUE(made.has_value()) << made.error().message;
  EXPECT_EQ(ModeOf(fresh), 0700u);
  for (const char* sub : {"image-layers", "tmp", "exec", "blobs/sha256"}) EXPECT_TRUE(fs::is_directory(fresh + "/" + sub)) << sub;
  auto again = Store::Open(fresh);
  ASSERT_TRUE(again.has_value()) << again.error().message;

  // One of ours that others may read but not write is used, and made private.
  const std::string own = dir / "own";
  fs::create_directories(own);
  ::chmod(own.c_str(), 0755);
  auto opened = Store::Open(own);
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  EXPECT_EQ(ModeOf(own), 0700u);
}

// Processes that each make a download temporary and a temporary folder in the store, say so, and
// exit when they get a byte (or are killed; the last ones are when the test ends).
class Owners {
 public:
  Owners() {
    EXPECT_EQ(::pipe(release_), 0);
    EXPECT_EQ(::pipe(ready_), 0);
  }
  ~Owners() {
    for (pid_t pid : pids_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    for (int fd : {release_[0], release_[1], ready_[0], ready_[1]}) ::close(fd);
  }
  // Starts n owners and returns once each has made its temporaries.
  bool Start(const std::string& state, int n) {
    for (int i = 0; i < n; ++i) {
      pid_t child = ::fork();
      if (child == 0) {
        ::close(release_[1]);
        ::close(ready_[0]);
        oci::ContentStore content(state);
        Touch(content.TempPath());
        auto store = Store::Open(state);
        if (!store || !store->MakeTempDir() || ::write(ready_[1], "r", 1) != 1) _exit(1);
        char byte;
        (void)::read(release_[0], &byte, 1);
        _exit(0);
      }
      pids_.push_back(child);
    }
    for (int i = 0; i < n; ++i) {
      char byte;
      if (::read(ready_[0], &byte, 1) != 1) return false;
    }
    return true;
  }
  // Lets one owner exit and returns its pid.
  pid_t EndOne() {
    if (::write(release_[1], "x", 1) != 1) return -1;
    int status = 0;
    pid_t pid = ::wait(&status);
    std::erase(pids_, pid);
    return pid;
  }
  pid_t any() const { return pids_.empty() ? -1 : pids_.front(); }

 private:
  int release_[2] = {-1, -1}, ready_[2] = {-1, -1};
  std::vector<pid_t> pids_;
};

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Starting an engine removes only what provably belongs to no running process: downloads and
// folders of a live engine (this one or another) stay, also while their pid is one that is in use.
TEST(StateDirectory, StartRemovesOnlyWhatGoneOwnersLeft) {
  TempDir dir;
  const std::string state = dir / "state";
  auto store = Store::Open(state);
  ASSERT_TRUE(store.has_value()) << store.error().message;

  // Work in progress of this process.
  oci::ContentStore content(state);
  const std::string download = content.TempPath();
  Touch(download);
  auto folder = store->MakeTempDir();
  ASSERT_TRUE(folder.has_value());

  // Another engine process that runs on, and one that is gone.
  Owners owners;
  ASSERT_TRUE(owners.Start(state, 2));
  const pid_t dead = owners.EndOne();
  const pid_t live = owners.any();
  ASSERT_GT(dead, 0);
  ASSERT_EQ(Names(state + "/tmp").size(), 6u);

  // An owner whose pid is in use again (this process's): its lock file is held by nobody.
  const std::string reused = fmt::format("{}-00000000deadbeef", ::getpid());
  Touch(state + "/owners/" + reused + ".lock");
  fs::create_directories(state + "/tmp/" + reused + "-7/partial");
  // Named by a pid alone, as older engines did: gone only when no process has the pid.
  Touch(state + fmt::format("/tmp/blob-{}-{}-0", dead, dead));
  Touch(state + fmt::format("/tmp/blob-{}-1-0", ::getpid()));
  const std::string layer = std::string(64, 'a');
  fs::create_directories(state + fmt::format("/layers/{}.tmp-{}-0123abcd/usr", layer, dead));
  fs::create_directories(state + fmt::format("/layers/{}.tmp-{}-0123abcd/usr", layer, ::getpid()));
  fs::create_directories(state + "/layers/" + layer);
  Touch(state + "/tmp/notes");  // not a temporary of any engine

  auto second = Store::Open(state);  // another engine starting
  ASSERT_TRUE(second.has_value()) << second.error().message;
  auto owned_by = [](const std::vector<std::string>& names, pid_t pid) {
    return std::count_if(names.begin(), names.end(), [&](const std::string& n) {
      return n.starts_with(std::to_string(pid) + "-") || n.starts_with(fmt::format("blob-{}-", pid));
    });
  };
  auto left = Names(state + "/tmp");
  EXPECT_TRUE(Exists(download));
  EXPECT_TRUE(Exists(*folder));
  EXPECT_EQ(owned_by(left, live), 2) << "a running engine's temporaries were removed";
  EXPECT_EQ(owned_by(left, dead), 0) << "a gone engine's temporaries were kept";
  EXPECT_FALSE(Exists(state + "/tmp/" + reused + "-7"));
  EXPECT_TRUE(Exists(state + fmt::format("/tmp/blob-{}-1-0", ::getpid())));
  EXPECT_TRUE(Exists(state + "/tmp/notes"));
  EXPECT_EQ(Names(state + "/layers"),
            (std::vector<std::string>{layer, fmt::format("{}.tmp-{}-0123abcd", layer, ::getpid())}));
  EXPECT_FALSE(Exists(state + "/owners/" + reused + ".lock"));
  for (const auto& name : Names(state + "/owners")) EXPECT_FALSE(name.starts_with(std::to_string(dead) + "-")) << name;

  // The download goes on into the store.
  auto committed = content.Commit(download, digest::DigestOf("partial"));
  ASSERT_TRUE(committed.has_value()) << committed.error().message;

  // Once the other engine is gone too, its temporaries go at the next start.
  ASSERT_EQ(owners.EndOne(), live);
  ASSERT_TRUE(Store::Open(state).has_value());
  EXPECT_EQ(owned_by(Names(state + "/tmp"), live), 0);
}

std::string BootId() {
  std::string id;
  std::getline(std::ifstream("/proc/sys/kernel/random/boot_id"), id);
  return id;
}

std::string WrittenRecord(const std::string& path) {
  char buf[128];
  ssize_t n = ::lgetxattr(path.c_str(), "user.korvane.written", buf, sizeof buf);
  return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
}

// An exec result committed as the solver commits one.
std::string CommitResult(const Store& store, char name) {
  auto temp = store.MakeTempDir();
  EXPECT_TRUE(temp.has_value());
  Touch(*temp + "/meta.json");
  const std::string dest = store.root() + "/exec/" + std::string(64, name);
  auto committed = store.CommitDir(*temp, dest);
  EXPECT_TRUE(committed.has_value()) << committed.error().message;
  return dest;
}

// The state directory as the next boot finds it: what this boot wrote is renamed to another boot.
void Reboot(const std::string& state, const std::vector<std::string>& entries) {
  const std::string boot = BootId(), earlier = "00000000-0000-4000-8000-0000000000e1";
  for (const char* suffix : {"", ".pending"}) {
    if (Exists(state + "/boots/" + boot + suffix)) fs::rename(state + "/boots/" + boot + suffix, state + "/boots/" + earlier + suffix);
  }
  for (const auto& path : entries) {
    std::string record = WrittenRecord(path);
    ASSERT_TRUE(record.starts_with(boot + " ")) << path << ": " << record;
    record.replace(0, boot.size(), earlier);
    ASSERT_EQ(::lsetxattr(path.c_str(), "user.korvane.written", record.data(), record.size(), 0), 0) << path;
  }
}

// A mark covers the entries stamped before it, whichever engine wrote them; a later boot keeps
// those and removes the entries stamped after it, then forgets the earlier boot.
TEST(StateDirectory, AMarkCoversWhatWasWrittenBeforeIt) {
  TempDir dir;
  const std::string state = dir / "state";
  auto store = Store::Open(state);
  ASSERT_TRUE(store.has_value()) << store.error().message;
  ASSERT_TRUE(store->MarkDurable().has_value());
  EXPECT_FALSE(Exists(state + "/boots/" + BootId())) << "marked with nothing written";

  const std::string before = CommitResult(*store, 'a');
  EXPECT_TRUE(Exists(state + "/boots/" + BootId() + ".pending"));
  auto marked = store->MarkDurable();
  ASSERT_TRUE(marked.has_value()) << marked.error().message;
  EXPECT_TRUE(Exists(state + "/boots/" + BootId()));
  const std::string after = CommitResult(*store, 'b');
  // An engine that goes marks what it wrote.
  std::string late;
  {
    auto collector = Collector::Start(*store, uint64_t{1} << 40);
    fs::remove(state + "/boots/" + BootId());
    late = CommitResult(*store, 'c');
  }
  EXPECT_TRUE(Exists(state + "/boots/" + BootId()));
  const std::string unmarked = CommitResult(*store, 'd');

  // This boot's own entries all stay at a start.
  ASSERT_TRUE(Store::Open(state).has_value());
  for (const auto& path : {before, after, late, unmarked}) EXPECT_TRUE(Exists(path)) << path;

  Reboot(state, {before, after, late, unmarked});
  auto next = Store::Open(state);
  ASSERT_TRUE(next.has_value()) << next.error().message;
  EXPECT_TRUE(Exists(before));
  EXPECT_TRUE(Exists(after));
  EXPECT_TRUE(Exists(late));
  EXPECT_FALSE(Exists(unmarked)) << "an entry written after the last mark was kept";
  EXPECT_EQ(Names(state + "/boots"), (std::vector<std::string>{".scan"}));
}

}  // namespace
}  // namespace korvane::solver

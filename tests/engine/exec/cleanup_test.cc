/*
 * Runs real containers through Runner, then reads descriptors, mounts, cgroups and directory trees
 * to prove that nothing stays behind. The fixture needs root and prepares a busybox lower layer
 * and a path for the runs directory. One test ends its runs and its runner in order; another kills
 * a separate engine process in the middle of a run and has CleanUpStale clear the remains while a
 * second runner is alive. Both take the runner's id from a listing made before the cleanup,
 * because that id is part of the cgroup names they look for later. The last two tests check the
 * errors for a missing root user or runtime.
 */
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/exec/exec.h"
#include "tests/engine/exec/rootfs.h"

namespace korvane::exec {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::CgroupsNamed;
using testing::FindProcesses;
using testing::ListTree;
using testing::MountsUnder;
using testing::TempDir;

namespace fs = std::filesystem;

// A directory is listed in no fixed order, so the names are sorted. This also puts "<id>" before
// "<id>.lock", which is why the tests can take the first entry as the id.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Output of a command (no shell), or "" when it could not run.
std::string Capture(const std::vector<std::string>& argv) {
  // Each argument is wrapped in single quotes, which keeps blanks and dollar signs as they are; an
  // argument must not contain a single quote itself.
  std::string cmd;
  for (const auto& a : argv) cmd += "'" + a + "' ";
  return testsupport::ShellOutput(cmd);
}

// Waits (bounded) until pred holds.
template <class Pred>
bool Eventually(Pred pred) {
  // The waits add up to about 20 seconds, 2000 times 10 ms. The check after the loop covers a
  // condition that came true during the last one.
  for (int i = 0; i < 2000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// A tmpfs mounted for the test: uppers on another filesystem than the runs directory.
class Tmpfs {
 public:
  // A constructor cannot use ASSERT, so a failed mount is only recorded; tests must check
  // mounted() first, or Sub() would create its folders on the filesystem below.
  explicit Tmpfs(std::string dir) : dir_(std::move(dir)) {
    fs::create_directories(dir_);
    mounted_ = mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=16m") == 0;
  }
  ~Tmpfs() {
    // A detaching unmount works even while something still uses the mount. Being a local of the
    // test, this object goes before the fixture's temporary folder does.
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  std::string Sub(const std::string& name) const {
    fs::create_directories(dir_ + "/" + name);
    return dir_ + "/" + name;
  }

 private:
  std::string dir_;
  bool mounted_ = false;
};

class CleanupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running.
    if (geteuid() != 0) GTEST_SKIP() << "running containers needs root";
    lower_ = tmp_.Sub("busybox");
    testing::MakeBusyboxRoot(lower_);
    runs_ = tmp_.path() + "/runs";
  }
  TempDir tmp_;
  std::string lower_;
  std::string runs_;
};

TEST_F(CleanupTest, NothingIsLeftAfterRunsAndAfterTheRunner) {
  Tmpfs other(tmp_.path() + "/other");
  ASSERT_TRUE(other.mounted());
  auto runner = Runner::Create({"runc", runs_});
  ASSERT_TRUE(runner) << runner.error().message;
  std::vector<std::string> ids = Entries(runs_);
  ASSERT_EQ(ids.size(), 2u);  // <id> and <id>.lock
  std::string dir = runs_ + "/" + ids[0];

  // The count includes the descriptor that the listing itself opens. It is there both times, so
  // comparing two counts cancels it out.
  auto open_fds = [] { return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()); };
  auto fds_before = open_fds();
  int n = 0;
  // Every call gives fresh uppers, so no run sees another's files. The counter moves between the
  // two names: the first call uses upper-0 and mount-1, the second upper-1 and mount-2. The /cache
  // folder is shared by all runs.
  auto spec = [&](std::vector<std::string> args) {
    RunSpec s;
    s.rootfs_lowers = {lower_};
    s.rootfs_upper = tmp_.Sub(fmt::format("upper-{}", n++));
    s.args = std::move(args);
    s.mounts = {{Mount::Kind::kOverlay, "/src", {}, tmp_.Sub(fmt::format("mount-{}", n)), ""},
                {Mount::Kind::kBind, "/cache", {}, "", tmp_.Sub("cache")}};
    return s;
  };
  // The second command exits with 4 while its background sleep is still running. The run must
  // still return a result, as a non-zero exit is not an error, and must clean up despite the
  // process left in the container.
  for (auto args : std::vector<std::vector<std::string>>{{"true"}, {"sh", "-c", "sleep 0.1 & exit 4"}}) {
    auto r = (*runner)->Run(spec(args));
    ASSERT_TRUE(r) << r.error().message;
  }
  // Uppers on another filesystem get their overlay work directories beside them, for the run only.
  RunSpec elsewhere = spec({"sh", "-c", "echo x > /src/x; echo y > /y"});
  elsewhere.rootfs_upper = other.Sub("root-upper");
  elsewhere.mounts[0].upper = other.Sub("src-upper");
  auto r = (*runner)->Run(elsewhere);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->exit_code, 0);
  // Exactly what the command wrote: y in the root's upper and x in that of /src, with no work
  // directory beside them.
  EXPECT_EQ(ListTree(tmp_.path() + "/other"), "root-upper\nroot-upper/y\nsrc-upper\nsrc-upper/x\n");
  // A command that cannot be started takes the error path, and it runs before the checks below so
  // that they cover this path too.
  EXPECT_FALSE((*runner)->Run(spec({"no-such-command"})));
  EXPECT_EQ(open_fds(), fds_before) << "runs leave no file descriptor open";
  EXPECT_THAT(MountsUnder(runs_), IsEmpty());
  EXPECT_THAT(MountsUnder(tmp_.path()), ::testing::ElementsAre(tmp_.path() + "/other")) << "only the test's own";
  // The runtime is asked as well, with the same state root that the runner uses, so a container it
  // still knows of would show.
  EXPECT_EQ(Capture({"runc", "--root", dir + "/runc", "list", "-q"}), "");
  EXPECT_EQ(ListTree(dir + "/runc"), "");
  EXPECT_THAT(CgroupsNamed("korvane-" + ids[0] + "-"), IsEmpty());
  // These directories last as long as the runner does; between runs they stay but are empty. They
  // go with the runner, along with its lock.
  EXPECT_THAT(Entries(dir), ::testing::ElementsAre("beside", "bundle", "runc", "runtime", "work"));
  EXPECT_EQ(ListTree(dir + "/beside"), "");
  EXPECT_EQ(ListTree(dir + "/bundle"), "") << "no bundle is left";
  EXPECT_EQ(ListTree(dir + "/work"), "") << "no overlay work directory is left";
  runner->reset();
  EXPECT_THAT(Entries(runs_), IsEmpty());
}

TEST_F(CleanupTest, AKilledEngineTakesItsContainerAlongAndIsCleanedUpAfter) {
  Tmpfs other(tmp_.path() + "/other");  // the upper elsewhere: a work directory beside it too
  ASSERT_TRUE(other.mounted());
  // The sleep time doubles as a label to find this test's process by: process id 1234 gives 634.5.
  // It is at least 400 seconds, so the sleep cannot end by itself during the test.
  std::string mark = fmt::format("{}.5", 400 + getpid() % 500);
  std::vector<std::string> args = {KORVANE_EXEC_TEST_ENGINE, runs_, lower_, other.Sub("upper"), "sleep", mark};
  // The pointers lead into the strings of args, so that vector must stay unchanged until the
  // spawn; the list has to end in a null pointer.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t engine;
  ASSERT_EQ(posix_spawn(&engine, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  // Ends and reaps the engine on every way out, including a failed ASSERT. A second kill after the
  // one in the test does no harm, because the process id is not given to another process until it
  // has been waited for.
  struct Reap {
    pid_t pid;
    ~Reap() {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  } reap{engine};
  std::vector<pid_t> sleepers;
  ASSERT_TRUE(Eventually([&] { return !(sleepers = FindProcesses({"sleep", mark})).empty(); }))
      << "the container never started";
  // SIGKILL cannot be caught, so the engine gets no chance to clean up after itself.
  kill(engine, SIGKILL);
  // Signal 0 sends nothing and only asks whether the process still exists.
  EXPECT_TRUE(Eventually([&] { return kill(sleepers[0], 0) != 0; })) << "the container outlived its engine";
  // No cleanup has been called yet: the mounts must vanish with the container itself.
  EXPECT_THAT(MountsUnder(runs_), IsEmpty());

  std::vector<std::string> left = Entries(runs_);
  ASSERT_EQ(left.size(), 2u) << "the dead engine's run directory and lock";
  std::string id = left[0];
  // What the dead engine left: the runtime's state of its container, the container's cgroups, the
  // overlay work directory beside the upper.
  EXPECT_NE(ListTree(runs_ + "/" + id + "/runc"), "");
  EXPECT_THAT(Entries(tmp_.path() + "/other"), ::testing::ElementsAre("upper", "upper.work-korvane-" + id + "-0-r"));
  EXPECT_THAT(CgroupsNamed("korvane-" + id + "-"), ::testing::Not(IsEmpty()));
  // This runner shares the runs directory and stays alive during the cleanup, which must tell its
  // entries from those of the dead engine.
  auto live = Runner::Create({"runc", runs_});
  ASSERT_TRUE(live) << live.error().message;
  Runner::CleanUpStale(runs_);
  std::vector<std::string> after = Entries(runs_);
  EXPECT_EQ(after.size(), 2u) << "only the live runner's directory and lock remain";
  EXPECT_EQ(std::count(after.begin(), after.end(), id), 0);
  EXPECT_EQ(std::count(after.begin(), after.end(), id + ".lock"), 0);
  EXPECT_THAT(CgroupsNamed("korvane-" + id + "-"), IsEmpty());
  EXPECT_THAT(MountsUnder(runs_), IsEmpty());
  EXPECT_THAT(Entries(tmp_.path() + "/other"), ::testing::ElementsAre("upper"));
}

TEST(RunnerPrerequisitesTest, WithoutRootTheEngineSaysSo) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  TempDir tmp;
  // The child below gives up root and still has to be able to use this folder.
  chmod(tmp.path().c_str(), 0777);
  std::string runs = tmp.path() + "/runs";
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  // The user is changed in a child so that the test process stays root. The child leaves through
  // execl or _exit and never returns into the test framework; codes 3 and 4 keep its own failures
  // apart from the expected 1.
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    // The group goes first: once the user is changed, the right to change the group is gone.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    execl(KORVANE_EXEC_TEST_ENGINE, KORVANE_EXEC_TEST_ENGINE, "--check", runs.c_str(), "runc",
          static_cast<char*>(nullptr));
    _exit(4);
  }
  // As long as the parent keeps its write end open, the read loop would never see the end of the
  // output.
  close(out[1]);
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(text, "the korvane engine needs root to run containers (run korvane as root, e.g. with sudo); to build "
                  "without root or runc, use a BuildKit daemon: set BUILDKIT_HOST (for example BUILDKIT_HOST=docker://)");
}

TEST(RunnerPrerequisitesTest, AMissingRuntimeIsNamedWithHowToGetIt) {
  TempDir tmp;
  struct Case {
    std::string runtime;
    std::string error;  // "" when found
  } cases[] = {
      {"no-such-runtime", "container runtime \"no-such-runtime\" not found on PATH: install it (apt-get install runc) "
                          "or set KORVANE_RUNTIME to its path; to build without root or runc, use a BuildKit daemon: "
                          "set BUILDKIT_HOST (for example BUILDKIT_HOST=docker://)"},
      {"/nonexistent/bin/runc", "container runtime \"/nonexistent/bin/runc\" not found: install runc (apt-get install "
                                "runc) or set KORVANE_RUNTIME to its path; to build without root or runc, use a "
                                "BuildKit daemon: set BUILDKIT_HOST"},
      {"/etc/passwd", "container runtime \"/etc/passwd\" not found"},
      {"runc", ""},
  };
  // Creating a runner succeeds even with an unusable runtime; the error comes from
  // CheckPrerequisites. The /etc/passwd row shows that a file that merely exists is not enough.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.runtime);
    auto runner = Runner::Create({c.runtime, tmp.path() + "/runs"});
    ASSERT_TRUE(runner) << runner.error().message;
    auto ok = (*runner)->CheckPrerequisites();
    if (c.error.empty()) {
      // Without root the check fails even for a runtime that is found, so success is demanded only
      // of root.
      EXPECT_TRUE(ok || geteuid() != 0) << ok.error().message;
      continue;
    }
    ASSERT_FALSE(ok);
    if (geteuid() != 0) continue;  // root is reported first
    EXPECT_THAT(ok.error().message, HasSubstr(c.error));
    // Run must refuse with the very message of the check, so a caller that skipped the check
    // learns the same. The lower is an empty folder, not a usable root.
    RunSpec spec;
    spec.rootfs_lowers = {tmp.path()};
    spec.rootfs_upper = tmp.Sub("upper");
    spec.args = {"true"};
    auto r = (*runner)->Run(spec);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, ok.error().message);
  }
}

}  // namespace
}  // namespace korvane::exec

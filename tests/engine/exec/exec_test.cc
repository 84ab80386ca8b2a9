/*
 * Runs real containers through Runner::Run and checks what a caller gets: exit codes, output
 * lines, error messages, and which files change in uppers, caches and sources. ExecTest holds one
 * busybox root and one runner for the suite; Spec builds a RunSpec with a fresh upper and a
 * collector of output lines, and tests then set mounts, user or working directory before they run
 * it. The busybox root is shared, so it must only ever serve as a lower layer. Changes are
 * compared as ListTree text, one relative path per line, where "" means that nothing was left.
 * Without root the tests are skipped.
 */
#include "engine/exec/exec.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/engine/exec/rootfs.h"

namespace korvane::exec {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testing::Exists;
using testing::ListTree;
using testing::MakeBusyboxRoot;
using testing::ReadText;
using testing::TempDir;
using testing::WriteText;

namespace fs = std::filesystem;

// One busybox root and one runner for the whole suite; every test gets fresh upper directories.
class ExecTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without root the statics stay null, and SetUp skips the test before it would use them.
    if (geteuid() != 0) return;
    tmp_ = new TempDir;
    lower_ = tmp_->Sub("busybox");
    MakeBusyboxRoot(lower_);
    auto runner = Runner::Create({"runc", tmp_->path() + "/runs"});
    ASSERT_TRUE(runner) << runner.error().message;
    // The raw pointer now owns the runner, and TearDownTestSuite deletes it.
    runner_ = runner->release();
  }
  static void TearDownTestSuite() {
    // The runner goes first because its runs directory lies inside tmp_. Without root both
    // pointers are null, and deleting null does nothing.
    delete runner_;
    runner_ = nullptr;
    delete tmp_;
    tmp_ = nullptr;
  }
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "running containers needs root";
    // With root, a missing runtime fails the tests instead of skipping them.
    auto ok = runner_->CheckPrerequisites();
    ASSERT_TRUE(ok) << ok.error().message;
  }

  // A RunSpec over the busybox root with a fresh upper; output lines are collected into lines.
  RunSpec Spec(std::vector<std::string> args, std::vector<std::string>* lines) {
    RunSpec spec;
    spec.rootfs_lowers = {lower_};
    spec.rootfs_upper = Fresh("upper");
    spec.args = std::move(args);
    // The two output streams are copied apart, so the callback locks. The mutex sits in a
    // shared_ptr because a std::function needs a copyable callable and a mutex cannot be copied.
    // The view is turned into an owned string, and the lines vector must outlive the run.
    spec.on_output = [lines, mu = std::make_shared<std::mutex>()](std::string_view line) {
      std::lock_guard lock(*mu);
      lines->emplace_back(line);
    };
    return spec;
  }
  // The counter is shared by all tests and kinds, giving names such as upper-0 and then cache-1.
  // It is not guarded, so call this, and Spec with it, from the test's own thread only.
  std::string Fresh(const std::string& what) { return tmp_->Sub(fmt::format("{}-{}", what, counter_++)); }

  static TempDir* tmp_;
  static std::string lower_;
  // Owned by the suite; null when it runs without root.
  static Runner* runner_;
  static int counter_;
};

TempDir* ExecTest::tmp_ = nullptr;
std::string ExecTest::lower_;
Runner* ExecTest::runner_ = nullptr;
int ExecTest::counter_ = 0;

// One command and what it should give. With any_order set, lines must be listed in sorted order,
// because the collected output is sorted before it is compared.
struct ExecCase {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::string cwd;
  std::string user;
  int exit_code;
  std::vector<std::string> lines;
  bool any_order = false;  // stdout and stderr are copied apart: only each stream keeps its order
};

TEST_F(ExecTest, CommandsOutputExitCodesEnvironmentAndUser) {
  // Some expectations worth knowing: a user named without a group also gets its supplementary
  // groups (1000 and 2000 for app), a number without a passwd entry gets "/" as HOME, and in
  // FOO=a=b c only the first equals sign parts the name from the value.
  const std::vector<ExecCase> cases = {
      {"stdout and stderr lines kept whole", {"sh", "-c", "echo one; echo two >&2; printf 'no newline'"}, {}, "/",
       "", 0, {"no newline", "one", "two"}, true},
      {"exit code", {"sh", "-c", "echo failing; exit 3"}, {}, "/", "", 3, {"failing"}},
      {"arguments are not split by a shell", {"echo", "a  b", "$HOME", "*"}, {}, "/", "", 0, {"a  b $HOME *"}},
      {"the name looked up on PATH stays argv[0]", {"sh", "-c", "echo $0"}, {}, "/", "", 0, {"sh"}},
      {"default PATH and HOME of root", {"sh", "-c", "echo $PATH; echo $HOME"}, {}, "/", "", 0,
       {"/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "/root"}},
      {"PATH and HOME given are kept", {"sh", "-c", "echo $PATH; echo $HOME; echo $FOO"},
       {"PATH=/bin", "HOME=/elsewhere", "FOO=a=b c"}, "/", "", 0, {"/bin", "/elsewhere", "a=b c"}},
      {"user by name", {"sh", "-c", "id -u; id -g; id -G; echo $HOME"}, {}, "/", "app", 0,
       {"1000", "1000", "1000 2000", "/home/app"}},
      {"user by number gets the passwd entry", {"sh", "-c", "id -u; id -g; echo $HOME"}, {}, "/", "1000", 0,
       {"1000", "1000", "/home/app"}},
      {"user and group by name", {"sh", "-c", "id -u; id -g"}, {}, "/", "app:builders", 0, {"1000", "2000"}},
      {"numbers without entries", {"sh", "-c", "id -u; id -g; echo $HOME"}, {}, "/", "4242:4343", 0,
       {"4242", "4343", "/"}},
      {"working directory created", {"pwd"}, {}, "/work/deep/dir", "", 0, {"/work/deep/dir"}},
      {"relative working directory is from the root", {"pwd"}, {}, "tmp", "", 0, {"/tmp"}},
      {"hostname and namespaces", {"sh", "-c", "hostname; echo $$; ls /proc/1/exe >/dev/null && echo proc"}, {}, "/",
       "", 0, {"korvane", "1", "proc"}},
      {"standard devices and mounts", {"sh", "-c", "echo x > /dev/null && test -c /dev/zero && test -d /dev/pts && "
                                                    "test -d /dev/shm && test -f /etc/resolv.conf && echo ok"},
       {}, "/", "", 0, {"ok"}},
      {"absolute executable", {"/bin/echo", "abs"}, {}, "/", "", 0, {"abs"}},
  };
  for (const ExecCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines;
    RunSpec spec = Spec(c.args, &lines);
    spec.env = c.env;
    spec.cwd = c.cwd;
    spec.user = c.user;
    auto r = runner_->Run(spec);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->exit_code, c.exit_code);
    // No case prints more than ten lines, so last_lines holds the whole output. The comparison
    // comes before the sort because both must show the same order of arrival.
    EXPECT_EQ(r->last_lines, lines);
    if (c.any_order) std::sort(lines.begin(), lines.end());
    EXPECT_THAT(lines, ElementsAreArray(c.lines));
  }
}

// A command that cannot be started is an error of Run, not an exit code such as a shell's 127. The
// cases reach from names and users that do not resolve, over mounts that are wrong in themselves,
// to one that the runtime itself turns down.
TEST_F(ExecTest, FailuresToRunAreErrorsThatNameTheCause) {
  // A valid, empty source for the mount cases, checked after each run to still be empty.
  std::string dir = Fresh("dir");
  struct ErrorCase {
    const char* name;
    std::vector<std::string> args;
    std::string user;
    // A whole environment entry such as PATH=/usr/bin, not just the value; with "" the spec's
    // environment stays empty.
    std::string env_path;
    std::vector<Mount> mounts;
    std::string error;
  } cases[] = {
      {"name not on PATH", {"nosuch", "x"}, "", "", {}, "exec: \"nosuch\": executable file not found in $PATH"},
      {"found only outside the given PATH", {"echo"}, "", "PATH=/usr/bin", {},
       "exec: \"echo\": executable file not found"},
      {"absolute path missing", {"/bin/nosuch"}, "", "", {}, "/bin/nosuch"},
      {"not executable", {"/etc/passwd"}, "", "", {}, "/etc/passwd"},
      {"unknown user", {"true"}, "ghost", "", {}, "unable to find user ghost"},
      {"unknown group", {"true"}, "app:ghosts", "", {}, "unable to find group ghosts"},
      {"missing cache directory", {"true"}, "", "", {{Mount::Kind::kBind, "/cache", {}, "", "/nonexistent/cache"}},
       "mount source /nonexistent/cache for /cache"},
      {"file mount of a directory", {"true"}, "", "", {{Mount::Kind::kBindFile, "/f", {}, "", dir}},
       "is not a regular file"},
      {"relative mount target", {"true"}, "", "", {{Mount::Kind::kBind, "cache", {}, "", dir}},
       "mount target cache is not an absolute path"},
      {"mount target under a file", {"true"}, "", "", {{Mount::Kind::kBind, "/etc/passwd/x", {}, "", dir}},
       "/etc/passwd"},
      {"missing layer", {"true"}, "", "", {{Mount::Kind::kOverlay, "/src", {"/nonexistent/layer"}, dir, ""}},
       "layer directory /nonexistent/layer of the mount on /src does not exist"},
      {"directory mount without upper", {"true"}, "", "", {{Mount::Kind::kOverlay, "/src", {}, "", ""}},
       "no upper directory for the mount on /src"},
      {"a mount the runtime refuses", {"true"}, "", "", {{Mount::Kind::kBind, "/proc/nowhere", {}, "", dir}},
       "the container runtime failed to run true: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines;
    RunSpec spec = Spec(c.args, &lines);
    spec.user = c.user;
    spec.mounts = c.mounts;
    if (!c.env_path.empty()) spec.env = {c.env_path};
    auto r = runner_->Run(spec);
    // The streamed text is evaluated only when the assertion fails, which is when r does hold a
    // result.
    ASSERT_FALSE(r) << r->exit_code << " " << (r->last_lines.empty() ? "" : r->last_lines.back());
    EXPECT_THAT(r.error().message, HasSubstr(c.error));
    EXPECT_EQ(ListTree(spec.rootfs_upper), "") << "a failed run leaves nothing in the upper";
    EXPECT_EQ(ListTree(dir), "");
  }
}

TEST_F(ExecTest, KilledBySignalIs128PlusTheSignal) {
  // The container's first process ignores signals sent from inside; it is killed from the host.
  std::vector<std::string> lines;
  // A sleep of its own to find on the host; bounded, should the kill never come.
  std::string mark = fmt::format("60.{}", getpid());
  // With exec the sleep replaces the shell and becomes the container's first process, so the kill
  // hits the process whose end decides the exit code. Pid 4321 gives "sleep 60.4321", about a
  // minute.
  RunSpec spec = Spec({"sh", "-c", "echo ready; exec sleep " + mark}, &lines);
  // Run blocks until the container ends, so the kill has to come from another thread. It gives up
  // after 3000 tries of 10 ms, about 30 seconds, well before the sleep ends by itself.
  std::thread killer([&] {
    for (int i = 0; i < 3000; ++i) {
      auto pids = testing::FindProcesses({"sleep", mark});
      if (!pids.empty()) {
        kill(pids[0], SIGKILL);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  auto r = runner_->Run(spec);
  killer.join();
  ASSERT_TRUE(r) << r.error().message;
  // SIGKILL is 9, so the code is 137, as a shell would report it.
  EXPECT_EQ(r->exit_code, 128 + SIGKILL);
  EXPECT_THAT(lines, ElementsAre("ready"));
}

TEST_F(ExecTest, SignalsTheCallingThreadBlocksAreNotBlockedInTheContainer) {
  // Engine threads block SIGPIPE (the progress writer, the credential helpers); a command must
  // still die of a closed pipe like anywhere else.
  std::vector<std::string> lines;
  // grep is started without a shell, so /proc/self is the very process that the runner launched.
  RunSpec spec = Spec({"grep", "^SigBlk:", "/proc/self/status"}, &lines);
  // Starts as a failure, so the assertion below cannot pass unless the thread has stored a result.
  Result<RunResult> r = Fail("not run");
  // A signal mask belongs to a thread and is inherited through fork and exec. Blocking the signals
  // in a thread of its own leaves the test's thread as it was.
  std::thread caller([&] {
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGPIPE);
    sigaddset(&blocked, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    r = runner_->Run(spec);
  });
  caller.join();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_THAT(lines, ElementsAre("SigBlk:\t0000000000000000"));
}

TEST_F(ExecTest, ManyOutputLinesNeverBlockAndTheLastTenAreKept) {
  std::vector<std::string> lines;
  // About 1.3 MB of output, far more than a pipe holds, so the command would hang if nobody read
  // while it ran.
  RunSpec spec = Spec({"sh", "-c", "seq 1 200000; echo done"}, &lines);
  auto r = runner_->Run(spec);
  ASSERT_TRUE(r) << r.error().message;
  // 200000 numbers and the final "done"; the index below is zero-based, so 199999 is the last
  // number.
  ASSERT_EQ(lines.size(), 200001u);
  EXPECT_EQ(lines[199999], "200000");
  // Nine numbers, 199992 to 200000, and "done" make the ten lines that are kept.
  EXPECT_THAT(r->last_lines, ElementsAre("199992", "199993", "199994", "199995", "199996", "199997", "199998",
                                         "199999", "200000", "done"));
}

TEST_F(ExecTest, AnOverlongLineComesInPiecesOfAtMost64KiB) {
  std::vector<std::string> lines;
  // Makes one line of 100000 x characters, ended by the plain echo. The doubled backslash is for
  // C++; tr gets \0.
  RunSpec spec = Spec({"sh", "-c", "head -c 100000 /dev/zero | tr '\\0' x; echo; echo after"}, &lines);
  auto r = runner_->Run(spec);
  ASSERT_TRUE(r) << r.error().message;
  // The long line comes as 65536 and then 34464 characters, and its newline adds no empty piece;
  // the short line follows whole.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], std::string(65536, 'x'));
  EXPECT_EQ(lines[1], std::string(100000 - 65536, 'x'));
  EXPECT_EQ(lines[2], "after");
}

TEST_F(ExecTest, ManyRunsAtOnceKeepToThemselves) {
  // Every run mounts its bundle at the same path in a namespace of its own.
  constexpr int kRuns = 12;
  std::string cache = Fresh("cache");
  // Sized up front because the specs keep pointers to its elements, which growing the vector would
  // invalidate.
  std::vector<std::vector<std::string>> lines(kRuns);
  std::vector<RunSpec> specs;
  // The specs are built one after the other before a thread starts, since Fresh counts without a
  // lock.
  for (int i = 0; i < kRuns; ++i) {
    specs.push_back(Spec({"sh", "-c", fmt::format("echo {0} > /tmp/mine; echo {0} > /src/mine; touch /cache/{0}; "
                                                  "sleep 0.2; cat /tmp/mine /src/mine",
                                                  i)},
                         &lines[i]));
    // The /src upper is each run's own, the cache directory is common to all of them.
    specs.back().mounts = {{Mount::Kind::kOverlay, "/src", {}, Fresh("src-upper"), ""},
                           {Mount::Kind::kBind, "/cache", {}, "", cache}};
  }
  std::vector<Result<RunResult>> results(kRuns, Fail("not run"));
  std::vector<std::thread> threads;
  // Each thread writes only its own element of results, so no lock is needed.
  for (int i = 0; i < kRuns; ++i) threads.emplace_back([&, i] { results[i] = runner_->Run(specs[i]); });
  for (auto& t : threads) t.join();
  for (int i = 0; i < kRuns; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(results[i]) << results[i].error().message;
    EXPECT_EQ(results[i]->exit_code, 0);
    // Both files hold the run's own number although every run wrote to the same two paths. The
    // sleep in the script makes the runs overlap, so a shared root or /src would show.
    EXPECT_THAT(lines[i], ElementsAre(std::to_string(i), std::to_string(i)));
    EXPECT_EQ(ListTree(specs[i].rootfs_upper), "tmp\ntmp/mine\n");
    EXPECT_EQ(ListTree(specs[i].mounts[0].upper), "mine\n");
  }
  // One file per run: the writes to the shared cache all arrived.
  EXPECT_EQ(std::distance(fs::directory_iterator(cache), fs::directory_iterator()), kRuns);
}

TEST_F(ExecTest, RootWritesLandInTheUpperOnlyAndMountPointsDoNotStay) {
  // Three kinds of mount in one run, so that each write can be traced to where it belongs: root
  // changes to the root upper, /src changes to the mount's upper, cache writes straight to the
  // host directory.
  std::string src = Fresh("src");
  WriteText(src + "/main.go", "package main\n");
  std::string cache = Fresh("cache");
  std::string file = Fresh("file") + "/app.conf";
  WriteText(file, "setting=1\n");
  std::vector<std::string> lines;
  RunSpec spec = Spec({"sh", "-c", "echo new > /tmp/created; echo changed > /etc/passwd; rm /etc/group; "
                                   "echo out > built; echo c > /go/cache/x; cat /etc/app.conf"},
                      &lines);
  // The script writes "built" by a relative name, so it lands in the /src mount.
  spec.cwd = "/src";
  spec.mounts = {
      {Mount::Kind::kOverlay, "/src", {src}, Fresh("src-upper"), ""},
      {Mount::Kind::kBind, "/go/cache", {}, "", cache},
      {Mount::Kind::kBindFile, "/etc/app.conf", {}, "", file},
  };
  auto r = runner_->Run(spec);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->exit_code, 0) << fmt::format("{}", fmt::join(lines, "\n"));
  EXPECT_THAT(lines, ElementsAre("setting=1"));
  // The command's changes, nothing else: no /proc, /dev, /sys, /go, resolv.conf, hosts or app.conf.
  EXPECT_EQ(ListTree(spec.rootfs_upper), "etc\netc/group\netc/passwd\ntmp\ntmp/created\n");
  // Overlayfs records a deleted file as a character device with number 0/0 in the upper. The name
  // stays listed although the container no longer sees the file.
  struct stat st;
  ASSERT_EQ(lstat((spec.rootfs_upper + "/etc/group").c_str(), &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode) && st.st_rdev == makedev(0, 0)) << "a deletion is a whiteout";
  EXPECT_EQ(ReadText(spec.rootfs_upper + "/etc/passwd"), "changed\n");
  // The lower still has its own passwd and group files, which the other tests depend on.
  EXPECT_EQ(ReadText(lower_ + "/etc/passwd").substr(0, 5), "root:");
  EXPECT_TRUE(Exists(lower_ + "/etc/group"));
  EXPECT_FALSE(Exists(lower_ + "/tmp/created"));
  EXPECT_EQ(ListTree(spec.mounts[0].upper), "built\n");
  EXPECT_EQ(ListTree(src), "main.go\n");
  EXPECT_EQ(ReadText(cache + "/x"), "c\n");
}

TEST_F(ExecTest, DirectoryMountWritesBecomeItsNewContentAndTheSourceIsUnchanged) {
  std::string src = Fresh("src");
  WriteText(src + "/a.txt", "a1\n");
  WriteText(src + "/b.txt", "b1\n");
  // Kept by name because it is the upper of the first run and a lower layer of the second.
  std::string upper1 = Fresh("mount-upper");
  std::vector<std::string> lines;
  RunSpec first = Spec({"sh", "-c", "echo a2 > a.txt; rm b.txt; mkdir -p out && echo bin > out/x"}, &lines);
  first.cwd = "/src";
  first.mounts = {{Mount::Kind::kOverlay, "/src", {src}, upper1, ""}};
  auto r = runner_->Run(first);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->exit_code, 0);
  EXPECT_EQ(ReadText(src + "/a.txt"), "a1\n");
  EXPECT_EQ(ReadText(src + "/b.txt"), "b1\n");
  // b.txt is listed although it was removed: the entry is the whiteout that hides the source's
  // file.
  EXPECT_EQ(ListTree(upper1), "a.txt\nb.txt\nout\nout/x\n");

  // A later container over the chain (its upper on top) sees what the first one left.
  lines.clear();
  RunSpec second = Spec({"sh", "-c", "cat a.txt out/x; test -e b.txt || echo b gone"}, &lines);
  second.cwd = "/src";
  // Lowers are given topmost first. With upper1 before src, a.txt reads a2 and the whiteout hides
  // b.txt; the other way round the source would win.
  second.mounts = {{Mount::Kind::kOverlay, "/src", {upper1, src}, Fresh("mount-upper"), ""}};
  r = runner_->Run(second);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_THAT(lines, ElementsAre("a2", "bin", "b gone"));
  // The second run only read, so its own upper stays empty.
  EXPECT_EQ(ListTree(second.mounts[0].upper), "");

  // A mount with no lowers starts empty.
  lines.clear();
  // The listing comes before the write, so the count of 0 shows what the mount held at the start.
  RunSpec empty = Spec({"sh", "-c", "ls -A /out | wc -l; echo y > /out/y"}, &lines);
  empty.mounts = {{Mount::Kind::kOverlay, "/out", {}, Fresh("mount-upper"), ""}};
  r = runner_->Run(empty);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_THAT(lines, ElementsAre("0"));
  EXPECT_EQ(ListTree(empty.mounts[0].upper), "y\n");
}

TEST_F(ExecTest, CacheMountIsSharedBetweenContainersOneAfterTheOtherAndAtOnce) {
  std::string cache = Fresh("cache");
  std::vector<std::string> lines;
  RunSpec writer = Spec({"sh", "-c", "echo first > /cache/note"}, &lines);
  writer.mounts = {{Mount::Kind::kBind, "/cache", {}, "", cache}};
  auto r = runner_->Run(writer);
  ASSERT_TRUE(r) << r.error().message;
  RunSpec reader = Spec({"cat", "/cache/note"}, &lines);
  reader.mounts = writer.mounts;
  r = runner_->Run(reader);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_THAT(lines, ElementsAre("first"));

  // Two at once: each waits (bounded) until it sees the other's file, so both must run together.
  auto script = [](const char* mine, const char* other) {
    // The wait gives up after 2000 rounds of 10 ms, at least 20 seconds, with exit code 9. Runs
    // that were serialized would therefore fail the test instead of hanging it.
    return fmt::format("touch /cache/{0}; i=0; while [ ! -e /cache/{1} ]; do i=$((i+1)); "
                       "[ $i -gt 2000 ] && exit 9; sleep 0.01; done; echo {0} saw {1}",
                       mine, other);
  };
  std::vector<std::string> lines_a, lines_b;
  RunSpec a = Spec({"sh", "-c", script("A", "B")}, &lines_a);
  RunSpec b = Spec({"sh", "-c", script("B", "A")}, &lines_b);
  a.mounts = b.mounts = writer.mounts;
  Result<RunResult> ra = Fail("not run");
  // One run has its own thread and the other uses the test's, so both calls to Run are under way
  // at once.
  std::thread t([&] { ra = runner_->Run(a); });
  auto rb = runner_->Run(b);
  t.join();
  ASSERT_TRUE(ra) << ra.error().message;
  ASSERT_TRUE(rb) << rb.error().message;
  EXPECT_EQ(ra->exit_code, 0);
  EXPECT_EQ(rb->exit_code, 0);
  EXPECT_THAT(lines_a, ElementsAre("A saw B"));
  EXPECT_THAT(lines_b, ElementsAre("B saw A"));
  // The note of the first container is still there beside the files of the later two.
  EXPECT_EQ(ListTree(cache), "A\nB\nnote\n");
}

TEST_F(ExecTest, FileMountIsReadAndWrittenInPlace) {
  std::string file = Fresh("file") + "/input.txt";
  WriteText(file, "v1\n");
  std::vector<std::string> lines;
  // The redirection truncates and writes the existing file, so the change goes through the bind
  // mount to the host's file.
  RunSpec spec = Spec({"sh", "-c", "cat /data/input.txt; echo v2 > /data/input.txt"}, &lines);
  spec.mounts = {{Mount::Kind::kBindFile, "/data/input.txt", {}, "", file}};
  auto r = runner_->Run(spec);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_THAT(lines, ElementsAre("v1"));
  EXPECT_EQ(ReadText(file), "v2\n");
  // The root has no /data of its own, so the directory and file made to mount on must be gone from
  // the upper again.
  EXPECT_EQ(ListTree(spec.rootfs_upper), "");
}

TEST_F(ExecTest, NestedMountPointsLandInTheMountThatHoldsThemAndAreRemoved) {
  std::string src = Fresh("src");
  WriteText(src + "/go.mod", "module x\n");
  std::string src_upper = Fresh("src-upper");
  std::string cache = Fresh("cache");
  std::vector<std::string> lines;
  // Neither layer has a vendor directory, so the path to the cache's mount point has to be made
  // inside the /src mount.
  RunSpec spec = Spec({"sh", "-c", "echo v > /src/vendor/cache/f; ls /src"}, &lines);
  spec.mounts = {
      {Mount::Kind::kOverlay, "/src", {src}, src_upper, ""},
      {Mount::Kind::kBind, "/src/vendor/cache", {}, "", cache},
  };
  auto r = runner_->Run(spec);
  ASSERT_TRUE(r) << r.error().message;
  // While the container runs, the mount point's parent is visible as vendor; the checks below show
  // that it is gone afterwards.
  EXPECT_THAT(lines, ElementsAre("go.mod", "vendor"));
  EXPECT_EQ(ListTree(cache), "f\n");
  EXPECT_EQ(ListTree(src_upper), "") << "the mount point inside /src does not become /src content";
  EXPECT_EQ(ListTree(spec.rootfs_upper), "");
}

TEST_F(ExecTest, WorkingDirectoryIsARealChangeOfTheMountThatHoldsIt) {
  // root_changes and mount_changes are the trees expected in the root's upper and in the upper of
  // the /src mount.
  struct Case {
    std::string cwd;
    std::string pwd;
    std::string root_changes;
    std::string mount_changes;
  } cases[] = {
      {"/work/deep", "/work/deep", "work\nwork/deep\n", ""},
      {"/tmp/x", "/tmp/x", "tmp\ntmp/x\n", ""},
      {"/src", "/src", "", ""},
      {"/src/sub/dir", "/src/sub/dir", "", "sub\nsub/dir\n"},
      {"/src/../tmp", "/tmp", "", ""},
  };
  // A missing working directory is created where its path leads and stays as a change, unlike a
  // mount point. /src/sub/dir therefore shows up in the mount's upper and /work/deep in the
  // root's. /src/../tmp resolves to /tmp, which exists, so nothing is made.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cwd);
    std::vector<std::string> lines;
    RunSpec spec = Spec({"pwd"}, &lines);
    spec.cwd = c.cwd;
    spec.mounts = {{Mount::Kind::kOverlay, "/src", {}, Fresh("src-upper"), ""}};
    auto r = runner_->Run(spec);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->exit_code, 0);
    EXPECT_THAT(lines, ElementsAre(c.pwd));
    EXPECT_EQ(ListTree(spec.rootfs_upper), c.root_changes);
    EXPECT_EQ(ListTree(spec.mounts[0].upper), c.mount_changes);
  }
}

TEST_F(ExecTest, MountPointsLeaveTheirParentsAsTheImageHasThem) {
  std::string cache = Fresh("cache");
  chmod(cache.c_str(), 0777);
  std::vector<std::string> lines;
  // stat prints the owner and the octal mode as the container sees them. The touch, done as app,
  // shows that the home directory still lets its user write.
  RunSpec spec = Spec({"sh", "-c", "stat -c '%u %a' /home/app /tmp; touch /home/app/mine && echo wrote"}, &lines);
  spec.user = "app";
  // The image has no /home/app/.cache, so parents have to be made below a directory that belongs
  // to app. Neither that nor the file mounted in /tmp may alter the owner or mode of the directory
  // above.
  spec.mounts = {{Mount::Kind::kBind, "/home/app/.cache/go", {}, "", cache},
                 {Mount::Kind::kBindFile, "/tmp/input", {}, "", Fresh("file") + "/f"}};
  // The source's path is first known from the mount list, but the file must exist before Run,
  // which refuses a source that is not a regular file.
  WriteText(spec.mounts[1].source, "x");
  auto r = runner_->Run(spec);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_THAT(lines, ElementsAre("1000 755", "0 1777", "wrote"));
  // Only the touched file and its parents remain; .cache and /tmp/input were mount points and are
  // gone.
  EXPECT_EQ(ListTree(spec.rootfs_upper), "home\nhome/app\nhome/app/mine\n");
}

TEST_F(ExecTest, EntrypointScriptInFrontOfTheArguments) {
  std::string layer = Fresh("entry-layer");
  // Prints how many arguments it got and then becomes the command they form. The mode makes the
  // script executable.
  WriteText(layer + "/usr/local/bin/entry.sh", "#!/bin/sh\necho entry \"$#\"\nexec \"$@\"\n", 0755);
  // Once by absolute path and once by bare name, which is found because the default PATH includes
  // /usr/local/bin.
  for (const std::string& entry : {std::string("/usr/local/bin/entry.sh"), std::string("entry.sh")}) {
    SCOPED_TRACE(entry);
    std::vector<std::string> lines;
    // The script gets four arguments: sh, -c, the inner script and "zero", which the inner shell
    // takes as its $0.
    RunSpec spec = Spec({entry, "sh", "-c", "echo inner \"$0\"", "zero"}, &lines);
    spec.rootfs_lowers = {layer, lower_};
    auto r = runner_->Run(spec);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->exit_code, 0);
    EXPECT_THAT(lines, ElementsAre("entry 4", "inner zero"));
  }
}

TEST_F(ExecTest, RelativePathsAreFromTheCallersWorkingDirectory) {
  std::string upper = Fresh("upper");
  std::string data = Fresh("data");
  std::string data_upper = Fresh("data-upper");
  WriteText(data + "/x", "from the lower\n");
  // Keeps only the last part of the path: <tmp>/data-7 becomes ./data-7, which exists only as seen
  // from tmp_.
  auto relative = [](const std::string& p) { return "./" + fs::path(p).filename().string(); };
  std::vector<std::string> lines;
  RunSpec spec = Spec({"sh", "-c", "echo hi > /tmp/out; cat /data/x; echo y > /data/y"}, &lines);
  spec.rootfs_lowers = {relative(lower_)};
  spec.rootfs_upper = relative(upper);
  spec.mounts = {{Mount::Kind::kOverlay, "/data", {relative(data)}, relative(data_upper), ""}};
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  // The working directory belongs to the whole process, so it is changed for this one call and put
  // back before the results are checked; a failed check then cannot leave later tests in the wrong
  // place.
  ASSERT_EQ(chdir(tmp_->path().c_str()), 0);
  auto r = runner_->Run(spec);
  ASSERT_EQ(chdir(old), 0);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_THAT(lines, ElementsAre("from the lower"));
  EXPECT_EQ(ReadText(upper + "/tmp/out"), "hi\n");
  EXPECT_EQ(ListTree(data_upper), "y\n");
}

TEST_F(ExecTest, ManyLayersWithLongPathsMount) {
  // Option text of 60 long layer paths is far past a page.
  std::vector<std::string> layers;
  // Each layer adds a file of its own under /layers and its own version of /top, so the merged
  // view shows both how many layers arrived and which one is uppermost.
  for (int i = 0; i < 60; ++i) {
    std::string dir = Fresh(fmt::format("layer-{}-{}", i, std::string(90, 'x')));
    WriteText(dir + "/layers/" + std::to_string(i), "");
    WriteText(dir + "/top", std::to_string(i) + "\n");
    layers.push_back(dir);
  }
  // The busybox root comes last, as the bottom layer, and provides the shell and tools.
  layers.push_back(lower_);
  std::vector<std::string> lines;
  RunSpec spec = Spec({"sh", "-c", "ls /layers | wc -l; cat /top"}, &lines);
  spec.rootfs_lowers = layers;
  auto r = runner_->Run(spec);
  ASSERT_TRUE(r) << r.error().message;
  // 60 files from 60 layers, and /top from layer 0, the first in the list and so the topmost.
  EXPECT_THAT(lines, ElementsAre("60", "0"));
}

TEST_F(ExecTest, SymlinksInTheImageNeverReachTheHost) {
  // A hostile image: /etc/passwd and a mount target both point at host paths.
  TempDir host;
  WriteText(host.path() + "/passwd", "app:x:7777:7777::/host-home:/bin/sh\n");
  std::string layer = Fresh("hostile");
  fs::create_directories(layer + "/etc");
  // An absolute link inside an image has to be resolved from the container's root, where this host
  // path does not lead to the host's file.
  fs::create_symlink(host.path() + "/passwd", layer + "/etc/passwd");
  // Climbs with more steps than needed. At the container's root a further ".." stays at the root,
  // so the link ends at a path of the same name inside the container.
  fs::create_symlink("../../../../../../.." + host.path(), layer + "/escape");
  std::string cache = Fresh("cache");
  // The command runs as user 1000, who must be able to write to the mounted directory.
  chmod(cache.c_str(), 0777);
  std::vector<std::string> lines;
  RunSpec spec = Spec({"sh", "-c", "echo x > /escape/m/f; echo $HOME"}, &lines);
  spec.rootfs_lowers = {layer, lower_};
  spec.user = "1000";
  // The mount target passes through the link, so making the mount point is itself a step that
  // could follow it out to the host.
  spec.mounts = {{Mount::Kind::kBind, "/escape/m", {}, "", cache}};
  auto r = runner_->Run(spec);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_THAT(lines, ElementsAre("/")) << "the host's passwd file is not the container's";
  EXPECT_EQ(ListTree(host.path()), "passwd\n") << "nothing made on the host";
  // The write through the link arrived in the cache mounted there.
  EXPECT_EQ(ListTree(cache), "f\n");
  // The directories made inside the root for the link's target are removed again like other mount
  // points.
  EXPECT_EQ(ListTree(spec.rootfs_upper), "");
}

}  // namespace
}  // namespace korvane::exec

// The step cache: identical work runs once, in one engine, across engines on one state directory,
// and after an engine was killed in the middle of a command.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/engine/integration/chain.h"

namespace korvane::testing {
namespace {

namespace fs = std::filesystem;

// A cache volume through which commands count their runs (a line appended to /runs/log).
std::string CountingExec(const Engine& e) {
  return "withMountedCache(path:\"/runs\",cache:" + Quote(CacheID(e, "runs")) + ")";
}

// Whether any process has exactly this command line (arguments separated by NULs).
bool ProcessRunning(std::string_view cmdline) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string text = ReadAll(entry.path().string() + "/cmdline");
    if (!text.empty() && text.back() == '\0') text.pop_back();
    if (text == cmdline) return true;
  }
  return false;
}

int Lines(const std::string& text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); }

// The runs counted so far; the reading command differs every time, so it is never a cached result.
std::string RunsOf(const Engine& e) {
  static int reads = 0;
  std::string script = fmt::format("cat /runs/log 2>/dev/null > /out; : read {}", ++reads);
  auto out = RunChain(e, {"container", From("busybox"), CountingExec(e), Sh(script), FileAt("/out"), "contents"});
  EXPECT_EQ(out.error, "");
  return out.leaf.is_string() ? out.leaf.get<std::string>() : "";
}

// How many vertices of that name the display started ("#N name" lines).
int Shown(const std::string& progress, const std::string& name) {
  int n = 0;
  std::istringstream in(progress);
  for (std::string line; std::getline(in, line);) {
    const size_t space = line.find(' ');
    if (line.starts_with("#") && space != std::string::npos && line.substr(space + 1) == name) n++;
  }
  return n;
}

// A request that asks for one step twice (in its container and in the container of a file it mounts)
// shows the step once; the next request, as a daemon's next client would, shows it again.
TEST(StepCache, AStepIsShownOnceInARequest) {
  KORVANE_NEEDS_REGISTRY();
  Engine e;
  ASSERT_TRUE(e.ok()) << e.error();
  const std::string make = "echo made > /f";
  const std::vector<std::string> made = {"container", From("busybox"), Sh(make)};
  auto with = [](std::vector<std::string> c, std::vector<std::string> more) {
    c.insert(c.end(), more.begin(), more.end());
    return c;
  };
  const std::string file_id = ReadID(e, with(made, {FileAt("/f"), "id"}));
  ASSERT_NE(file_id, "");
  const std::string first = e.Progress();
  EXPECT_EQ(Shown(first, "exec sh -c " + make), 1) << first;

  auto both = RunChain(e, with(made, {"withMountedFile(path:\"/g\",source:" + Quote(file_id) + ")",
                                      Sh("cat /f /g > /out"), FileAt("/out"), "contents"}));
  ASSERT_EQ(both.error, "");
  EXPECT_EQ(both.leaf, "made\nmade\n");
  const std::string second = e.Progress().substr(first.size());
  EXPECT_EQ(Shown(second, "exec sh -c " + make), 1) << second;
  EXPECT_EQ(Shown(second, "exec sh -c cat /f /g > /out"), 1) << second;
}

TEST(StepCache, IdenticalExecRunsOnceAndChangedSourceRunsAgain) {
  KORVANE_NEEDS_REGISTRY();
  Engine e;
  ASSERT_TRUE(e.ok()) << e.error();
  std::ofstream(e.workdir() + "/main.go") << "package main\n";
  auto chain_for = [&](const std::string& dir_id) {
    return std::vector<std::string>{"container", From("busybox"), "withMountedDirectory(path:\"/src\",source:" + Quote(dir_id) + ")",
                                    CountingExec(e), Sh("echo ran >> /runs/log; wc -c < /src/main.go > /src/size")};
  };
  std::string dir_id = HostDirectoryID(e);
  auto chain = chain_for(dir_id);
  auto with = [](std::vector<std::string> c, std::vector<std::string> more) {
    c.insert(c.end(), more.begin(), more.end());
    return c;
  };
  ASSERT_EQ(RunChain(e, with(chain, {"exitCode"})).error, "");
  auto file = RunChain(e, with(chain, {FileAt("/src/size"), "contents"}));
  ASSERT_EQ(file.error, "");
  EXPECT_EQ(file.leaf, "13\n");
  EXPECT_EQ(Lines(RunsOf(e)), 1) << "exitCode then file ran the command twice";
  EXPECT_NE(e.Progress().find("CACHED"), std::string::npos);

  // The same content snapshotted again is the same ID and nothing runs.
  EXPECT_EQ(HostDirectoryID(e), dir_id);
  ASSERT_EQ(RunChain(e, with(chain_for(HostDirectoryID(e)), {"exitCode"})).error, "");
  EXPECT_EQ(Lines(RunsOf(e)), 1);

  // One changed byte runs it again.
  std::ofstream(e.workdir() + "/main.go") << "package mainX";
  auto changed = RunChain(e, with(chain_for(HostDirectoryID(e)), {FileAt("/src/size"), "contents"}));
  ASSERT_EQ(changed.error, "");
  EXPECT_EQ(changed.leaf, "13\n");
  EXPECT_EQ(Lines(RunsOf(e)), 2);
}

TEST(StepCache, TwoEnginesOnOneStateDirectoryRunOnce) {
  KORVANE_NEEDS_REGISTRY();
  Engine first;
  ASSERT_TRUE(first.ok()) << first.error();
  Engine second(first.state_dir(), first.workdir());
  ASSERT_TRUE(second.ok()) << second.error();
  auto chain = [](const Engine& e) {
    return std::vector<std::string>{"container", From("busybox"), CountingExec(e),
                                    Sh("echo ran >> /runs/log; sleep 1; echo out > /result"), FileAt("/result"), "contents"};
  };
  Outcome a, b;
  std::thread ta([&] { a = RunChain(first, chain(first)); });
  std::thread tb([&] { b = RunChain(second, chain(second)); });
  ta.join();
  tb.join();
  EXPECT_EQ(a.error, "");
  EXPECT_EQ(b.error, "");
  EXPECT_EQ(a.leaf, "out\n");
  EXPECT_EQ(b.leaf, "out\n");
  EXPECT_EQ(Lines(RunsOf(first)), 1);
}

TEST(StepCache, EngineKilledDuringAnExecLeavesNothingBehind) {
  KORVANE_NEEDS_REGISTRY();
  std::string state = MakeTempDir("korvane-killed-");
  std::string work = MakeTempDir("korvane-killed-work-");
  // The query waits in the container until the test has seen it start; its sleep has an argument
  // of its own, so that no other sleep on the machine is taken for it.
  const std::string duration = fmt::format("60.{}", getpid());
  std::string query = "query{container{" + From("busybox") + "{" + "withMountedCache(path:\"/flag\",cache:\"" +
                      solver::EncodeID(solver::CacheDesc{"flag"}) + "\"){" +
                      Sh("echo started > /flag/started; sleep " + duration + "; echo done > /result") + "{exitCode}}}}}";
  const std::string sleeper = "sleep" + std::string(1, '\0') + duration;
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int devnull = ::open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    execl(KORVANE_ENGINE_QUERY, KORVANE_ENGINE_QUERY, state.c_str(), work.c_str(), query.c_str(), nullptr);
    _exit(127);
  }
  bool started = false;
  for (int i = 0; i < 600 && !started; i++) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(state + "/cache", ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().filename() == "started") started = true;
    }
    if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(started) << "the command never started";
  for (int i = 0; i < 50 && !ProcessRunning(sleeper); i++) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(ProcessRunning(sleeper)) << "the container's sleep is not to be seen on the host";
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);

  // Nothing of the killed engine is mounted or running any more (the kernel needs a moment to
  // take down the container's processes).
  for (int i = 0; i < 50 && ProcessRunning(sleeper); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(ReadAll("/proc/self/mountinfo").find(state), std::string::npos);
  EXPECT_FALSE(ProcessRunning(sleeper)) << "the container outlived its engine";

  // A new engine on the same state directory cleans up and works; the half-done exec is not cached.
  {
    Engine next(state, work);
    ASSERT_TRUE(next.ok()) << next.error();
    auto out = RunChain(next, {"container", From("busybox"), Sh("echo after > /x"), FileAt("/x"), "contents"});
    EXPECT_EQ(out.error, "");
    EXPECT_EQ(out.leaf, "after\n");
    EXPECT_TRUE(fs::is_empty(state + "/tmp"));
    for (const auto& entry : fs::directory_iterator(state + "/exec")) {
      EXPECT_TRUE(fs::exists(entry.path() / "meta.json")) << entry.path();
    }
  }
  EXPECT_EQ(ReadAll("/proc/self/mountinfo").find(state), std::string::npos);
  std::error_code ec;
  fs::remove_all(state, ec);
  fs::remove_all(work, ec);
}

}  // namespace
}  // namespace korvane::testing

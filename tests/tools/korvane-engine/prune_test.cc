// korvane-engine prune as its users meet it: what it frees and says, and its errors; and the
// daemon refusing a size limit it cannot read.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using TempDir = ::korvane::testsupport::TempDir;

struct Finished {
  int code = -1;
  std::string out, err;
};

std::string Drain(int fd) {
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) text.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return text;
}

// Runs korvane-engine with args; env entries are added to (or replace) the test's environment.
Finished RunEngine(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<std::string> argv_text = {KORVANE_ENGINE_BIN};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view var = *e;
    bool replaced = false;
    for (const auto& mine : env) replaced |= var.substr(0, var.find('=')) == mine.substr(0, mine.find('='));
    if (!replaced && !var.starts_with("KORVANE_STATE")) env_text.emplace_back(var);
  }
  std::vector<char*> envp;
  for (std::string& v : env_text) envp.push_back(v.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, KORVANE_ENGINE_BIN, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  close(err[1]);
  Finished run;
  std::thread drain_out([&] { run.out = Drain(out[0]); });
  run.err = Drain(err[0]);
  drain_out.join();
  if (spawned != 0) return run;
  int status = 0;
  waitpid(pid, &status, 0);
  run.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

// An entry of one 1 MiB file, last used seconds_ago.
std::string MakeEntry(const std::string& state, const std::string& folder, char name, int seconds_ago) {
  std::string dir = state + "/" + folder + "/" + std::string(64, name);
  fs::create_directories(dir);
  std::ofstream(dir + "/file", std::ios::binary) << std::string(1 << 20, 'x');
  timespec times[2];
  clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= seconds_ago;
  times[1] = times[0];
  utimensat(AT_FDCWD, dir.c_str(), times, 0);
  return dir;
}

TEST(KorvaneEnginePrune, FreesDownToTheLimitOldestFirstAndSaysWhat) {
  TempDir dir;
  std::string state = dir.Sub("state");
  std::string oldest = MakeEntry(state, "layers", 'a', 300);
  std::string older = MakeEntry(state, "exec", 'b', 200);
  std::string newest = MakeEntry(state, "snapshots", 'c', 10);
  std::string cache = MakeEntry(state, "cache", 'd', 900);

  Finished run = RunEngine({"prune", "--state", state}, {"KORVANE_STATE_MAX=1536K"});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "freed 2 entries, 2.1 MB\n");
  EXPECT_EQ(run.err, "");
  EXPECT_FALSE(fs::exists(oldest));
  EXPECT_FALSE(fs::exists(older));
  EXPECT_TRUE(fs::exists(newest));
  EXPECT_TRUE(fs::exists(cache)) << "cache volumes go only with --all";

  Finished nothing = RunEngine({"prune", "--state=" + state}, {"KORVANE_STATE_MAX=1536K"});
  EXPECT_EQ(nothing.code, 0) << nothing.err;
  EXPECT_EQ(nothing.out, "freed 0 entries, 0 B\n");

  // --all needs no limit, and takes cache volumes too.
  Finished all = RunEngine({"prune", "--all", "--state", state}, {"KORVANE_STATE_MAX=not read"});
  EXPECT_EQ(all.code, 0) << all.err;
  EXPECT_EQ(all.out, "freed 2 entries, 2.1 MB\n");
  EXPECT_FALSE(fs::exists(newest));
  EXPECT_FALSE(fs::exists(cache));
}

TEST(KorvaneEnginePrune, ErrorsSayWhatIsWrong) {
  TempDir dir;
  std::string state = dir.Sub("state");
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    int code;
    std::string error;  // the first line on standard error
  } cases[] = {
      {{"prune", "--state", state}, {"KORVANE_STATE_MAX=lots"}, 1,
       "korvane-engine prune: KORVANE_STATE_MAX \"lots\": not a size (give bytes, a number with K, M, G or T, or a "
       "percentage such as 10%)"},
      {{"prune", "--state", dir.Path("missing")}, {}, 1,
       "korvane-engine prune: no state directory at " + dir.Path("missing")},
      {{"prune", "--bogus"}, {}, 2, "korvane-engine prune: unknown flag: --bogus"},
      {{"prune", "--state"}, {}, 2, "korvane-engine prune: flag needs an argument: --state"},
      {{"prune", "extra"}, {}, 2, "korvane-engine prune: unexpected argument: extra"},
      // The daemon does not start on a limit it cannot read.
      {{"--socket", dir.Path("s"), "--state", state}, {"KORVANE_STATE_MAX=150%"}, 1,
       "korvane-engine: KORVANE_STATE_MAX \"150%\": a percentage must be more than 0 and at most 100"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Finished run = RunEngine(c.args, c.env);
    EXPECT_EQ(run.code, c.code);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.substr(0, run.err.find('\n')), c.error);
  }
  Finished help = RunEngine({"prune", "--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_TRUE(help.out.starts_with("Usage: korvane-engine prune [--state DIR] [--all]\n")) << help.out;
}

}  // namespace

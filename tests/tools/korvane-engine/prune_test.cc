// korvane-engine prune as its users meet it: what it frees and says, and its errors; and the
// daemon refusing a size limit it cannot read.
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/support.h"

namespace {

namespace fs = std::filesystem;
using TempDir = ::korvane::testsupport::TempDir;

using Finished = ::korvane::testsupport::ProgramRun;

// Runs korvane-engine with args; the test's own KORVANE_STATE_MAX is never passed on.
Finished RunEngine(const std::vector<std::string>& args, std::vector<std::string> env = {}) {
  std::vector<std::string> argv = {KORVANE_ENGINE_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  // The match includes the "=", so only a real setting counts, the empty one included. A caller
  // that gives none gets the bare name appended below, which keeps a limit set in the tester's
  // shell from changing what prune frees.
  bool sets_limit = false;
  for (const auto& var : env) sets_limit |= var.starts_with("KORVANE_STATE_MAX=");
  if (!sets_limit) env.push_back("KORVANE_STATE_MAX");
  return ::korvane::testsupport::RunProgram(argv, env);
}

// An entry of one 1 MiB file, last used seconds_ago.
std::string MakeEntry(const std::string& state, const std::string& folder, char name, int seconds_ago) {
  std::string dir = state + "/" + folder + "/" + std::string(64, name);
  // The name character repeated 64 times is the entry's folder name, so two entries in the same
  // folder need different characters.
  fs::create_directories(dir);
  std::ofstream(dir + "/file", std::ios::binary) << std::string(1 << 20, 'x');
  // Access and modification time both go back by seconds_ago. This has to come after the file is
  // written, because creating a file in a directory sets that directory's modification time to
  // now.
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
  // By age the entries run d (900 s), a (300), b (200), c (10), e (5), across all four folders.
  // Five 1 MiB files stand against a limit of 2.5 MiB: dropping d and a still leaves 3 MiB, so b
  // must go too, and c and e fit.
  std::string oldest = MakeEntry(state, "image-layers", 'a', 300);
  std::string older = MakeEntry(state, "exec", 'b', 200);
  std::string newest = MakeEntry(state, "snapshots", 'c', 10);
  std::string old_cache = MakeEntry(state, "cache", 'd', 900);
  std::string cache = MakeEntry(state, "cache", 'e', 5);

  Finished run = RunEngine({"prune", "--state", state}, {"KORVANE_STATE_MAX=2560K"});
  EXPECT_EQ(run.code, 0) << run.err;
  // The text is matched exactly, so it also pins how sizes are measured and rounded: the three
  // files alone hold 3,145,728 bytes, which to the nearest tenth is 3.1 million.
  EXPECT_EQ(run.out, "freed 3 entries (1 cache volume), 3.2 MB\n");
  EXPECT_EQ(run.err, "");
  EXPECT_FALSE(fs::exists(old_cache));
  EXPECT_FALSE(fs::exists(oldest));
  EXPECT_FALSE(fs::exists(older));
  EXPECT_TRUE(fs::exists(newest));
  EXPECT_TRUE(fs::exists(cache));

  // What is left already fits the same limit, so a second run frees nothing, and with no cache
  // volume freed the bracketed part is absent.
  Finished nothing = RunEngine({"prune", "--state=" + state}, {"KORVANE_STATE_MAX=2560K"});
  EXPECT_EQ(nothing.code, 0) << nothing.err;
  EXPECT_EQ(nothing.out, "freed 0 entries, 0 B\n");

  // --all needs no limit.
  Finished all = RunEngine({"prune", "--all", "--state", state}, {"KORVANE_STATE_MAX=not read"});
  // "not read" is no size, and a prune without --all exits 1 on such a value, as "lots" does in
  // the next test. Exit 0 here shows the limit was not parsed.
  EXPECT_EQ(all.code, 0) << all.err;
  EXPECT_EQ(all.out, "freed 2 entries (1 cache volume), 2.1 MB\n");
  EXPECT_FALSE(fs::exists(newest));
  EXPECT_FALSE(fs::exists(cache));
}

TEST(KorvaneEnginePrune, ErrorsSayWhatIsWrong) {
  TempDir dir;
  std::string state = dir.Sub("state");
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    // 2 for a mistake in the arguments, 1 for a limit or state directory that cannot be used.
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
    // Only the first line is compared, but in full, so more text may follow it. With no newline at
    // all, find gives npos and substr keeps the whole output.
    EXPECT_EQ(run.err.substr(0, run.err.find('\n')), c.error);
  }
  Finished help = RunEngine({"prune", "--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_TRUE(help.out.starts_with("Usage: korvane-engine prune [--state DIR] [--all]\n")) << help.out;
}

}  // namespace

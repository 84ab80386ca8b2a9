/*
 * Parses the command line, settles which state directory to use, then opens its store and prunes
 * it, either to a size limit or, with --all, of everything not in use. Bad arguments end the run
 * before the file system is touched. The exit status is 0 for success or help, 1 when a step fails
 * and 2 for a usage error.
 */
#include "tools/korvane-engine/prune.h"

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "base/base.h"
#include "engine/engine.h"
#include "engine/solver/gc.h"

namespace korvane::tool {

namespace {

constexpr std::string_view kUsage =
    "Usage: korvane-engine prune [--state DIR] [--all]\n"
    "\n"
    "Frees space in the engine's state directory now: removes the least recently used unpacked\n"
    "layers, host snapshots, step results, blobs and cache volumes until the rest fits\n"
    "KORVANE_STATE_MAX (default 10% of its file system). What a running engine uses is kept, cache\n"
    "volumes that its requests have mounted too. Prints what it freed.\n"
    "\n"
    "Flags:\n"
    "  --state DIR   the state directory (default: $KORVANE_STATE_DIR, else $XDG_DATA_HOME/korvane,\n"
    "                else ~/.local/share/korvane)\n"
    "  --all         remove everything that is not in use\n"
    "  -h, --help    show this help\n";

int Usage(const std::string& problem) {
  WriteAll(2, "korvane-engine prune: " + problem + "\n" + std::string(kUsage));
  return 2;
}

}  // namespace

int RunPrune(int argc, char** argv) {
  std::string state;
  bool all = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Arguments are handled left to right, so help wins only if no earlier argument was rejected.
    if (arg == "-h" || arg == "--help") {
      WriteAll(1, kUsage);
      return 0;
    }
    if (arg == "--all") {
      all = true;
    } else if (arg == "--state" || arg.starts_with("--state=")) {
      if (arg == "--state") {
        if (i + 1 >= argc) return Usage("flag needs an argument: --state");
        // Takes the next argument whatever it looks like: "--state --all" names a directory called
        // "--all".
        state = argv[++i];
      } else {
        // "--state=" is 8 characters, so "--state=/tmp/k" leaves "/tmp/k".
        state = arg.substr(8);
      }
      // An empty string is how ResolveStateDir is told that no flag was given, so an explicit
      // empty value must not reach it.
      if (state.empty()) return Usage("flag --state needs a non-empty value");
    } else {
      return Usage((arg.starts_with("-") ? "unknown flag: " : "unexpected argument: ") + std::string(arg));
    }
  }
  auto fail = [](const std::string& message) {
    WriteAll(2, "korvane-engine prune: " + message + "\n");
    return 1;
  };
  state = engine::ResolveStateDir(engine::Options{.state_dir = state});
  struct stat st;
  // stat follows symbolic links, so a link to a directory is accepted.
  if (::stat(state.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail("no state directory at " + state);
  solver::PruneOptions options{.all = all};
  if (!all) {
    // With --all the variable is not read, so a malformed value cannot stop that run.
    auto limit = solver::StateLimitFrom(ValueOr(ProcessEnvironment(), "KORVANE_STATE_MAX"), state);
    if (!limit) return fail(limit.error().message);
    options.limit = *limit;
  }
  auto store = solver::Store::Open(state);
  if (!store) return fail(store.error().message);
  auto report = solver::Prune(*store, options);
  if (!report) return fail(report.error().message);
  std::string text = report->Summary() + "\n";
  if (report->kept_in_use > 0) {
    text += fmt::format("kept {} {} in use\n", report->kept_in_use, report->kept_in_use == 1 ? "entry" : "entries");
  }
  WriteAll(1, text);
  return 0;
}

}  // namespace korvane::tool

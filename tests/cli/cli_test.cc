// The command line as the user meets it: each case spawns the binary and compares its
// standard output, standard error (timestamps masked as "T") and exit status.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/support.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace {

using korvane::testsupport::MaskTimestamps;

// A status of -1 means the process was never started; a real exit status lies between 0 and 255,
// so the two cannot be confused.
struct Outcome {
  std::string out, err;
  int status = -1;
};

// Returns the whole file whatever the current offset. The child wrote through a duplicate of fd,
// which shares its offset, so without the seek reading would begin at the end of the output.
std::string ReadAll(int fd) {
  std::string text;
  char buf[4096];
  ssize_t n;
  ::lseek(fd, 0, SEEK_SET);
  while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  return text;
}

// The name is removed at once, but the file lives on until its last descriptor is closed, so
// nothing is left in /tmp even if a test dies.
int TempFile() {
  char path[] = "/tmp/cli_test_XXXXXX";
  int fd = ::mkstemp(path);
  ::unlink(path);
  return fd;
}


// Runs binary with args and the environment plus extra ("NAME=value" entries override).
Outcome Spawn(const std::string& binary, const std::vector<std::string>& args,
              const std::vector<std::string>& extra_env) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    bool overridden = false;
    for (const std::string& x : extra_env) {
      if (entry.compare(0, x.find('=') + 1, x, 0, x.find('=') + 1) == 0) overridden = true;
    }
    if (!overridden) env.push_back(entry);
  }
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  // posix_spawn takes non-const pointers, hence the casts. The pointers refer to the caller's
  // strings, which outlive the call, and a null pointer has to end the list.
  std::vector<char*> argv{const_cast<char*>(binary.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  // These pointers lead into env, so env must not change from here until the process has been
  // spawned.
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Files rather than pipes let the child write any amount without blocking while the parent just
  // waits for it to exit.
  int out = TempFile(), err = TempFile();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // With an empty standard input the child can never wait for the terminal.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
  pid_t pid = -1;
  Outcome o;
  // posix_spawn returns an error number instead of setting errno, so 0 is success; on failure the
  // outcome keeps its -1.
  if (posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), envp.data()) == 0) {
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    // Death by a signal is shown the way shells do it: an abort, signal 6, becomes 134.
    o.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  }
  posix_spawn_file_actions_destroy(&actions);
  o.out = ReadAll(out);
  o.err = MaskTimestamps(ReadAll(err));
  ::close(out);
  ::close(err);
  return o;
}

const std::string kUsage =
    "Usage:\n"
    "  korvane build golangbin [flags]\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for korvane\n";

const std::string kStart = "T building korvane\n";

// What the program shows for an error: the parser's report, then main's log line.
std::string Reported(const std::string& message, const std::string& usage = kUsage) {
  // For boom this gives the start line, "Error: boom", the usage, an empty line and "T boom". Both
  // lines carry the message unchanged, even when it is empty or spans several lines.
  return kStart + "Error: " + message + "\n" + usage + "\n" + "T " + message + "\n";
}

// The caller passes the value with its quotes and escapes already in place, since the program
// prints it escaped: a tab, for instance, is expected as a backslash and a t.
std::string BadBool(const std::string& quoted) {
  return "invalid argument " + quoted + " for \"-h, --help\" flag: strconv.ParseBool: parsing " + quoted +
         ": invalid syntax";
}

std::string Completed(const std::string& directive_name) {
  return kStart + "Completion ended with directive: " + directive_name + "\n";
}

// Table rows come from the three helpers below or, for completion, from braces that fill the
// members in this order.
struct Case {
  std::vector<std::string> args;
  bool runs = false;  // reaches the run function; out/err/status below are then unused
  std::string out, err;
  int status = 0;
};

Case Runs(std::vector<std::string> args) { return Case{std::move(args), true, "", "", 0}; }
// Help goes to standard output, while the start line is a log line and goes to standard error.
Case Help(std::vector<std::string> args) { return Case{std::move(args), false, kUsage, kStart, 0}; }
Case Fails(std::vector<std::string> args, const std::string& message) {
  return Case{std::move(args), false, "", Reported(message), 1};
}

// In the table the last line of a completion's standard output pairs with these names: ":0" with
// the default one, ":4" with the one for no files.
const std::string kDefault = "ShellCompDirectiveDefault";
const std::string kNoFile = "ShellCompDirectiveNoFileComp";
// A tab separates a flag from its description; __completeNoDesc leaves out both the tab and the
// description.
const std::string kBothFlags = "--help\thelp for korvane\n-h\thelp for korvane\n:4\n";

// Rows that need a second look: -help is read as single letters, so h is accepted, e is the first
// unknown one and the message shows what is left, -elp. For the two bytes c3 a9 only the first is
// taken as the letter; it is printed as the character U+00C3, which is c3 83 in UTF-8, while the
// argument after it keeps its own bytes.
const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      // Positional arguments are ignored wherever they are.
      Runs({}),
      Runs({"build", "golangbin"}),
      Runs({"build golangbin"}),
      Runs({""}),
      Runs({"-"}),
      Runs({"--", "-h"}),
      Runs({"--", "--foo"}),
      Runs({"a", "--help=false", "b"}),
      Runs({"-test.v"}),  // Go test binaries' flags pass through
      // Help, with every true spelling; the last occurrence wins.
      Help({"-h"}),
      Help({"--help"}),
      Help({"--help=true"}),
      Help({"--help=1"}),
      Help({"--help=t"}),
      Help({"--help=T"}),
      Help({"--help=TRUE"}),
      Help({"--help=True"}),
      Help({"-h=1"}),
      Help({"-hh"}),
      Help({"--help", "false"}),  // a boolean never takes the next argument
      Help({"--help=false", "-h"}),
      Help({"build", "-h", "golangbin"}),
      Help({"-h", "__complete", "-"}),  // the word after a flag is not the completion request
      Runs({"--help=false"}),
      Runs({"--help=0"}),
      Runs({"-h=0"}),
      Runs({"-h", "--help=F"}),
      Runs({"build", "__complete", "-"}),  // only the first positional word asks for completion
      // Flag errors: the first bad argument wins, even over help.
      Fails({"--foo"}, "unknown flag: --foo"),
      Fails({"--help", "--foo"}, "unknown flag: --foo"),
      Fails({"--foo", "--help"}, "unknown flag: --foo"),
      Fails({"x", "--foo=bar", "-h"}, "unknown flag: --foo"),
      Fails({"--h"}, "unknown flag: --h"),
      Fails({"--Help"}, "unknown flag: --Help"),
      Fails({"-x"}, "unknown shorthand flag: 'x' in -x"),
      Fails({"-hx"}, "unknown shorthand flag: 'x' in -x"),
      Fails({"-xh"}, "unknown shorthand flag: 'x' in -xh"),
      Fails({"-help"}, "unknown shorthand flag: 'e' in -elp"),
      Fails({"-h="}, "unknown shorthand flag: '=' in -="),
      Fails({"-h'"}, "unknown shorthand flag: '\\'' in -'"),
      Fails({"-\xc3\xa9"}, "unknown shorthand flag: '\xc3\x83' in -\xc3\xa9"),
      Fails({"-x", "__complete"}, "unknown shorthand flag: 'x' in -x"),
      Fails({"---x"}, "bad flag syntax: ---x"),
      Fails({"--=x"}, "bad flag syntax: --=x"),
      Fails({"--="}, "bad flag syntax: --="),
      Fails({"--help=maybe"}, BadBool("\"maybe\"")),
      Fails({"--help="}, BadBool("\"\"")),
      Fails({"-h=maybe"}, BadBool("\"maybe\"")),
      Fails({"--help=x=y"}, BadBool("\"x=y\"")),
      Fails({"--help=\xff\t\"\\"}, BadBool("\"\\xff\\t\\\"\\\\\"")),
      Fails({"-h", "--help=yes", "--foo"}, BadBool("\"yes\"")),
      // Shell completion.
      {{"__complete", ""}, false, ":0\n", Completed(kDefault), 0},
      {{"__complete", "-"}, false, kBothFlags, Completed(kNoFile), 0},
      {{"__completeNoDesc", "-"}, false, "--help\n-h\n:4\n", Completed(kNoFile), 0},
      {{"__complete", "--"}, false, "--help\thelp for korvane\n:4\n", Completed(kNoFile), 0},
      {{"__complete", "--h"}, false, "--help\thelp for korvane\n:4\n", Completed(kNoFile), 0},
      {{"__complete", "-h"}, false, "-h\thelp for korvane\n:4\n", Completed(kNoFile), 0},
      {{"__complete", "--x"}, false, ":4\n", Completed(kNoFile), 0},
      {{"__complete", "build", "golangbin", "-"}, false, kBothFlags, Completed(kNoFile), 0},
      {{"__complete", "build", ""}, false, ":0\n", Completed(kDefault), 0},
      {{"__complete", "--help", ""}, false, ":4\n", Completed(kNoFile), 0},
      {{"__complete", "-h", "-"}, false, ":4\n", Completed(kNoFile), 0},
      {{"__complete", "--help="}, false, ":0\n", Completed(kDefault), 0},
      {{"__complete", "--", "-"}, false, ":0\n", Completed(kDefault), 0},
      {{"__complete", "--", "--foo", ""}, false, ":0\n", Completed(kDefault), 0},
      {{"__complete", "--h="}, false, ":0\n", Completed(kDefault), 0},
      {{"__complete", "-x", ""},
       false,
       ":0\n",
       kStart + "[Debug] [Error] Error while parsing flags from args [-x]: unknown shorthand flag: 'x' in -x\n"
                "Completion ended with directive: ShellCompDirectiveDefault\n",
       0},
      {{"--help=false", "__complete", "x"}, false, ":4\n", Completed(kNoFile), 0},
      {{"__complete", "--foo", ""},
       false,
       ":0\n",
       kStart + "[Debug] [Error] Error while parsing flags from args [--foo]: unknown flag: --foo\n"
                "Completion ended with directive: ShellCompDirectiveDefault\n",
       0},
      {{"__complete", "--foo="},
       false,
       ":0\n",
       kStart + "[Debug] [Error] Subcommand 'korvane' does not support flag 'foo'\n"
                "Completion ended with directive: ShellCompDirectiveDefault\n",
       0},
      {{"__complete"}, false, "", Reported("requires at least 1 arg(s), only received 0"), 1},
      {{"__completeNoDesc"}, false, "", Reported("requires at least 1 arg(s), only received 0"), 1},
  };
  return cases;
}

// The brackets make empty arguments visible: no arguments give "args:", one empty argument gives
// "args: []".
std::string Describe(const std::vector<std::string>& args) {
  std::string text = "args:";
  for (const std::string& a : args) text += " [" + a + "]";
  return text;
}

// Runs every case against binary; run_out/run_err/run_status are what a run shows there.
void CheckTable(const std::string& binary, const std::vector<std::string>& env, const Case& run) {
  // The checks do not stop the loop, so one run shows every failing row, and the trace names the
  // arguments of each.
  for (const Case& c : Cases()) {
    SCOPED_TRACE(Describe(c.args));
    // Only the expectation is swapped for a run case; the arguments still come from the row.
    const Case& want = c.runs ? run : c;
    Outcome got = Spawn(binary, c.args, env);
    EXPECT_EQ(got.out, want.out);
    EXPECT_EQ(got.err, want.err);
    EXPECT_EQ(got.status, want.status);
  }
}

TEST(CommandLine, DriverAnswersEveryCase) {
  CheckTable(CLI_DRIVER, {}, Case{{}, true, "ran\n", kStart, 0});
}

TEST(CommandLine, RunErrorIsReportedTwiceAndExitsOne) {
  // Each literal becomes a std::string, which the concatenation below needs. The empty one sets
  // the variable to an empty value, which getenv still finds, so the driver fails with an empty
  // message.
  for (const std::string message : {"boom", "first line\nsecond line", ""}) {
    SCOPED_TRACE(message);
    Outcome got = Spawn(CLI_DRIVER, {"build", "golangbin"}, {"KORVANE_TEST_RUN_ERROR=" + message});
    EXPECT_EQ(got.out, "ran\n");
    EXPECT_EQ(got.err, Reported(message));
    EXPECT_EQ(got.status, 1);
  }
}

#ifdef KORVANE_BIN
// The real program: runs fail at once on an engine host it cannot use, so a run case shows
// that error reported twice.
TEST(CommandLine, ProgramAnswersEveryCase) {
  // This replaces a DAGGER_HOST inherited from the caller's environment, so the result does not
  // depend on the machine.
  const std::vector<std::string> env = {"DAGGER_HOST=tcp://x"};
  // A first run without arguments shows the full error text, which then serves as the expected
  // message for every run case.
  Outcome probe = Spawn(KORVANE_BIN, {}, env);
  ASSERT_NE(probe.status, -1) << "could not start " << KORVANE_BIN;
  const std::string prefix = kStart + "Error: ";
  ASSERT_EQ(probe.err.compare(0, prefix.size(), prefix), 0) << probe.err;
  // Searching for the usage text rather than the next newline keeps a message of several lines
  // whole.
  size_t end = probe.err.find("\n" + kUsage);
  ASSERT_NE(end, std::string::npos) << probe.err;
  std::string message = probe.err.substr(prefix.size(), end - prefix.size());
  // rfind from position 0 can match only at the start, so this checks the beginning of the message
  // and leaves its ending open.
  EXPECT_EQ(message.rfind("invalid dagger host \"tcp://x\"", 0), 0u) << message;
  // Nothing is expected on standard output, unlike with the driver, whose run function prints a
  // line before it fails.
  CheckTable(KORVANE_BIN, env, Case{{}, true, "", Reported(message), 1});
}
#endif

}  // namespace

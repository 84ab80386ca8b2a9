/*
 * Runs the built korvane binary as a child process and judges it from outside, by its exit status,
 * the GraphQL requests it sends and the text it writes to stderr. RunKorvane starts the child with
 * a chosen engine address and waits for it to end; ScriptedEngine plays the daemon and records the
 * requests. The tests read those records only after the child has exited, so the list is complete
 * by then. One test reads the dynamic loader's debug output instead, to see which libraries were
 * loaded.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/pkg/test_util.h"

extern char** environ;

namespace korvane::testing {
namespace {

// Handed to the child as KORVANE_REGISTRY and used again to build the expected image addresses, so
// both sides agree.
const std::string kRegistry = "registry.test:5000";

struct Outcome {
  // Stays -1 if the process could not be started, a value that no exit status takes.
  int status = -1;
  std::string out;
  std::string err;
};

std::string ReadFile(const std::string& path) {
  // A file that cannot be opened reads as an empty string, so a failed start gives empty output
  // rather than an error here.
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs the korvane binary in an empty directory with DAGGER_HOST set to dagger_host and the
// "NAME=value" variables of more_env.
Outcome RunKorvane(const std::string& dagger_host, const std::vector<std::string>& more_env = {}) {
  // mkdtemp replaces the X's in place, so the pattern has to be a writable array.
  char pattern[] = "/tmp/korvane-run.XXXXXX";
  std::string dir = mkdtemp(pattern);
  // This is the child's whole environment: nothing is inherited from the test process, so the
  // caller's own settings cannot change a run.
  std::vector<std::string> env = {"DAGGER_HOST=" + dagger_host, "KORVANE_REGISTRY=" + kRegistry, "PATH=/usr/bin:/bin"};
  env.insert(env.end(), more_env.begin(), more_env.end());
  std::vector<char*> envp;
  // These pointers go into env's strings, so env must not change from here until the child is
  // started.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string binary = KORVANE_BINARY;
  char* argv[] = {binary.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Output goes to files and not pipes, so the child cannot block on a full pipe while the parent
  // sits in waitpid.
  posix_spawn_file_actions_addopen(&actions, 1, (dir + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, (dir + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  pid_t pid;
  Outcome run;
  if (posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv, envp.data()) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    // A death by signal is mapped as shells do: signal 11 gives 128 + 11 = 139, which no test here
    // expects.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  run.out = ReadFile(dir + "/out");
  run.err = ReadFile(dir + "/err");
  std::filesystem::remove_all(dir);
  return run;
}

TEST(KorvaneBinaryTest, OneRunSendsTheFiveRequestsAndExitsZero) {
  ScriptedEngine engine(PipelineAnswer);
  Outcome run = RunKorvane(engine.dagger_host());
  ASSERT_EQ(run.status, 0) << run.err;

  auto queries = engine.queries();
  ASSERT_EQ(queries.size(), 5u) << run.err;
  // The tag may differ from run to run, so the address is taken from the last field of the fifth
  // request and put into the expected query below.
  std::vector<QueryField> publish = ParseQuery(queries[4]);
  ASSERT_FALSE(publish.empty());
  std::string address = publish.back().args.value("address", std::string());
  std::string prefix = kRegistry + "/brenmo/korvane:";
  ASSERT_TRUE(address.starts_with(prefix)) << address;
  std::string tag = address.substr(prefix.size());
  // For an address ending in korvane:17 the tag is "17"; an empty tag, a leading zero or any
  // character other than a digit fails.
  EXPECT_TRUE(!tag.empty() && tag[0] != '0' && std::all_of(tag.begin(), tag.end(), ::isdigit)) << tag;

  const std::string golang = kRegistry + "/docker-proxy/library/golang";
  const std::string base = kRegistry + "/docker-proxy/library/docker:dind";
  // The chain that both the exitCode and the file query start with, left open after exec. It opens
  // seven braces; with those of query and of the {exitCode selection that makes the nine closed
  // below, and the file query needs ten because it also selects id.
  const std::string compile = R"(container{from(address:")" + golang +
                              R"("){withMountedDirectory(path:"/src", source:"dir-id"){withWorkdir(path:"/src"){withMountedCache(path:"/cache", cache:"cache-id"){withEnvVariable(name:"GOMODCACHE", value:"/cache"){withEnvVariable(name:"CGO_ENABLED", value:"0"){exec(args:["go","build","-o","dist/korvane","main.go"]))";
  EXPECT_EQ(queries, (std::vector<std::string>{
                         "query{host{workdir{read{id}}}}",
                         R"(query{cacheVolume(key:"gomods"){id}})",
                         "query{" + compile + "{exitCode" + std::string(9, '}'),
                         "query{" + compile + R"({file(path:"dist/korvane"){id)" + std::string(10, '}'),
                         R"(query{container{from(address:")" + base +
                             R"("){withMountedFile(path:"/tmp/korvane", source:"file-id:dist/korvane"){exec(args:["cp","/tmp/korvane","/bin/korvane"]){withEntrypoint(args:["/bin/korvane"]){publish(address:")" +
                             address + R"(")}}}}}})",
                     }));

  std::vector<std::string> lines = LogMessages(run.err);
  // This line is only required to come between the first two steps; it is then taken out so that
  // the remaining lines can be compared in exact order. A step that is missing altogether shows up
  // in that comparison.
  auto base_line = std::find(lines.begin(), lines.end(), "loading image: " + base);
  ASSERT_NE(base_line, lines.end()) << run.err;
  auto first_step = std::find(lines.begin(), lines.end(), "executing step: build golang");
  auto second_step = std::find(lines.begin(), lines.end(), "executing step: create-production-image");
  EXPECT_TRUE(first_step < base_line && base_line < second_step) << run.err;
  lines.erase(base_line);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "building korvane",
                       "building image: korvane",
                       "executing step: build golang",
                       "loading image: " + golang,
                       "mounting current working directory into path: /src",
                       "building binary: (binName=korvane) into (buildPath=main.go)",
                       "executing step: create-production-image",
                       "mounting binary into container: into (path=/tmp/korvane)",
                       "executing step: upload-image",
                   }));
}

TEST(KorvaneBinaryTest, EngineErrorsAreReportedTwiceAndExitOne) {
  const std::string compile_error =
      "process \"go build -o dist/korvane main.go\" did not complete successfully: exit code: 1";
  struct Case {
    const char* name;
    std::string failing_leaf;  // the read that fails: its chain's first and last field
    Reply reply;
    size_t requests;           // sent before the run ended
    std::string message;       // the error's text before the hint
    std::string absent;        // a log line the run never reaches, if any
  };
  // The request counts follow from where the failing read stands in the five requests: host/id is
  // the first, container/exitCode the third and container/publish the last.
  const Case cases[] = {
      {"compile fails", "container/exitCode", {200, "OK", ErrorReply(compile_error)}, 3,
       "input: " + compile_error + "\n", "executing step: create-production-image"},
      {"engine answers 500", "host/id", {500, "Internal Server Error", "engine is broken"}, 1,
       "returned error 500 Internal Server Error: engine is broken", "building binary:"},
      {"push fails", "container/publish",
       {200, "OK", R"({"errors":[{"message":"push denied","locations":[{"line":1,"column":9}],"path":["container","from","withMountedFile","exec","withEntrypoint","publish"]}]})"},
       5, "input:1: container.from.withMountedFile.exec.withEntrypoint.publish push denied\n", ""},
  };
  for (const auto& c : cases) {
    ScriptedEngine engine([&](const Request& r) {
      auto f = ParseQuery(r.query);
      // For query{host{workdir{read{id}}}} this gives host/id. The query for the built file ends
      // in id as well but starts with container, so it does not match. Everything else gets the
      // normal answers.
      if (!f.empty() && f.front().name + "/" + f.back().name == c.failing_leaf) return c.reply;
      return PipelineAnswer(r);
    });
    Outcome run = RunKorvane(engine.dagger_host());
    EXPECT_EQ(run.status, 1) << c.name << ": " << run.err;
    // An exact count shows that the run stopped at the failing request and neither went on nor
    // sent it again.
    EXPECT_EQ(engine.requests().size(), c.requests) << c.name;
    // An empty string is found at position 0 of any text, so the check has to be skipped for it.
    if (!c.absent.empty()) {
      EXPECT_EQ(run.err.find(c.absent), std::string::npos) << c.name << ": " << run.err;
    }
    // Once after "Error: " (then the usage text), once as the last log line.
    const std::string full = c.message + "\n" + std::string(engineclient::TroubleshootingHint());
    EXPECT_NE(run.err.find("Error: " + full + "\nUsage:"), std::string::npos) << c.name << ": " << run.err;
    std::vector<std::string> lines = LogMessages(run.err);
    // The full text spans several lines, so the parsed log is searched for its first line only,
    // while the end of stderr is compared with all of it.
    std::string last_message = full.substr(0, full.find('\n'));
    EXPECT_TRUE(run.err.ends_with(full + "\n")) << c.name << ": " << run.err;
    EXPECT_NE(std::find(lines.begin(), lines.end(), last_message), lines.end()) << c.name << ": " << run.err;
  }
}

// The files the dynamic loader opened, from LD_DEBUG=files output: "file=NAME [0];  needed by …".
std::vector<std::string> LoadedFiles(const std::string& debug_output) {
  std::vector<std::string> files;
  // From "file=libm.so.6 [0]" this takes "libm.so.6": the name starts five characters after the
  // match and ends at the space before the bracket. A name may appear more than once.
  for (size_t at = debug_output.find("file="); at != std::string::npos; at = debug_output.find("file=", at + 1)) {
    size_t end = debug_output.find(" [", at);
    files.push_back(debug_output.substr(at + 5, end - at - 5));
  }
  return files;
}

// A client of a daemon loads nothing of the engine: neither its module nor the HTTP, TLS and archive
// libraries behind it, which only the embedded connector brings in.
TEST(KorvaneBinaryTest, OnlyTheEmbeddedConnectorLoadsTheEngine) {
  ScriptedEngine engine(PipelineAnswer);
  char pattern[] = "/tmp/korvane-loaded.XXXXXX";
  const std::string dir = mkdtemp(pattern);
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the child is started.
  std::ofstream(dir + "/dagger.json") << "{";  // stops the embedded engine as it starts
  // The module is loaded from the descriptor it was checked through, so the loader names it by that.
  const std::string module = "/proc/self/fd/";
  // With a daemon none of these may appear. The embedded runs are required to show only the
  // shorter list below, which leaves out libarchive and libcrypto.
  const std::vector<std::string> engine_files = {module, "libcurl", "libmicrohttpd", "libgnutls", "libarchive", "libcrypto"};
  const std::vector<std::string> module_needs = {module, "libcurl", "libmicrohttpd", "libgnutls"};
  struct Case {
    std::string host;
    int status;
    // The cases refer to the lists above rather than copying them, so the lists have to outlive
    // the cases; the empty one gets a name for the same reason.
    const std::vector<std::string>& loaded;
    const std::vector<std::string>& not_loaded;
  };
  const std::vector<std::string> none;
  const Case cases[] = {
      {engine.dagger_host(), 0, none, engine_files}, {"", 1, module_needs, none}, {"embedded://", 1, module_needs, none}};
  for (const auto& c : cases) {
    Outcome run = RunKorvane(c.host, {"LD_DEBUG=files", "KORVANE_STATE_DIR=" + dir + "/state",
                                      "DAGGER_CONFIG=" + dir + "/dagger.json"});
    EXPECT_EQ(run.status, c.status) << c.host << ": " << run.err;
    std::vector<std::string> files = LoadedFiles(run.err);
    auto loaded = [&](const std::string& name) {
      // Matching a part of the name is enough, since the loader may report a full path or a
      // version suffix.
      return std::any_of(files.begin(), files.end(), [&](const std::string& f) { return f.find(name) != std::string::npos; });
    };
    // Proves that loader output was captured and parsed; without it, the checks for absent
    // libraries would pass on empty output.
    EXPECT_TRUE(loaded("libstdc++")) << c.host << ": " << run.err;
    for (const std::string& name : c.loaded) EXPECT_TRUE(loaded(name)) << c.host << ": " << name;
    for (const std::string& name : c.not_loaded) EXPECT_FALSE(loaded(name)) << c.host << ": " << name;
  }
  std::filesystem::remove_all(dir);
}

TEST(KorvaneBinaryTest, BadDaggerHostEndsTheRunBeforeAnyPipeline) {
  Outcome run = RunKorvane("tcp://x");
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("Error: invalid dagger host \"tcp://x\"\n" + std::string(engineclient::TroubleshootingHint())),
            std::string::npos)
      << run.err;
  // A normal run logs this line before its first step, so its absence shows that the address was
  // rejected before any work began.
  EXPECT_EQ(run.err.find("building image:"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace korvane::testing

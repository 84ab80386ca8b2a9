// The korvane program end to end: a real engine (embedded, or the daemon), the local registry with
// the fixture images, the real Go toolchain in the golang image.
#include <elf.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include "digest/digest.h"
#include "tests/engine/integration/chain.h"
#include "tests/support/support.h"

namespace korvane::testing {
namespace {

namespace fs = std::filesystem;

// Runs the built program in a child process and judges it from outside: by exit status, by its two
// output streams, and by what the registry and the state directory hold afterwards. RunProgram
// forks, waits and fills a Ran, whose two times bracket the run. The fixture gives a test its own
// copy of the sample project, and a publishing test takes Tags() before the run and hands that set
// to ExpectPublished, which looks for the one tag added since. The derived fixture sends the same
// pipeline through BuildKit under another identity. The tests share one registry, and those on the
// embedded engine or the daemon mostly share one state directory, so checks compare before with
// after instead of assuming an empty start.
struct Ran {
  int status = -1;
  std::string out, err;
  long long started_ms = 0, ended_ms = 0;
};

long long NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Who a run is, when not the test's own user: a user, its group and one more group.
struct RunAs {
  uid_t uid;
  gid_t gid;
  gid_t extra_group;
};

// Runs the binary in cwd with extra environment variables ("NAME=value"; "NAME=" unsets NAME).
Ran RunProgram(const std::vector<std::string>& argv, const std::string& cwd, const std::vector<std::string>& env,
               std::optional<RunAs> as = std::nullopt) {
  // Output goes to files instead of pipes, so the parent can simply wait: a child that writes a
  // lot cannot block on a full pipe that nobody drains.
  std::string dir = MakeTempDir("korvane-e2e-io-");
  Ran ran;
  // Taken before the fork, as ended_ms is taken after the wait, so any time the program reads for
  // itself lies between the two. ExpectPublished relies on that.
  ran.started_ms = NowMs();
  pid_t pid = fork();
  if (pid == 0) {
    // Opened before the identity changes below: the folder belongs to the test's user, and the
    // descriptors stay writable after the child has become someone else.
    int out = ::open((dir + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open((dir + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(err, 2);
    int null = ::open("/dev/null", O_RDONLY);
    dup2(null, 0);
    // The order matters: once setuid has given up root, the process may no longer change its
    // groups. The exit codes tell the stages apart: 125 for the identity, 126 for the folder, 127
    // for the exec.
    if (as && (setgroups(1, &as->extra_group) != 0 || setgid(as->gid) != 0 || setuid(as->uid) != 0)) _exit(125);
    if (chdir(cwd.c_str()) != 0) _exit(126);
    // Entries apply in order and setenv overwrites, so a later entry for a name wins over an
    // earlier one. Callers append their overrides for this reason.
    for (const auto& e : env) {
      std::string name = e.substr(0, e.find('='));
      std::string value = e.substr(e.find('=') + 1);
      if (value.empty()) unsetenv(name.c_str()); else setenv(name.c_str(), value.c_str(), 1);
    }
    std::vector<char*> args;
    // The pointers refer into argv's own strings, which stay alive until execv replaces the
    // process. execv takes non-const pointers, hence the cast.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // execv does not search PATH, so argv[0] has to be a path, and a relative one would be
    // resolved against cwd, since chdir has already happened.
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ran.ended_ms = NowMs();
  // A run ended by a signal is reported the way a shell does it: SIGKILL, signal 9, gives 137.
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  ran.out = ReadAll(dir + "/out");
  ran.err = ReadAll(dir + "/err");
  std::error_code ec;
  fs::remove_all(dir, ec);
  return ran;
}

std::string Shell(const std::string& command, int* status = nullptr) { return testsupport::ShellOutput(command, status); }

// Parsing without exceptions yields a discarded value for output that is not JSON, so a failed
// listing gives an empty set. So does an answer whose Tags is absent or null.
std::set<std::string> Tags() {
  int status = 0;
  auto out = Shell("skopeo list-tags --tls-verify=false docker://" + TestRegistry() + "/brenmo/korvane 2>/dev/null", &status);
  std::set<std::string> tags;
  auto doc = nlohmann::json::parse(out, nullptr, false);
  if (doc.is_object() && doc["Tags"].is_array()) {
    for (const auto& t : doc["Tags"]) tags.insert(t.get<std::string>());
  }
  return tags;
}

// The log messages of standard error, timestamps removed.
std::vector<std::string> LogMessages(const std::string& err) {
  // Lines without a stamp are dropped, so a message that spans several lines contributes only its
  // first. "2024/01/02 03:04:05 building korvane" becomes "building korvane".
  static const std::regex stamp(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)$)");
  std::vector<std::string> lines;
  std::istringstream in(err);
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_match(line, m, stamp)) lines.push_back(m[1]);
  }
  return lines;
}

// The program interpreter (PT_INTERP) the 64-bit ELF executable at path names: "" when it names
// none (a static executable), nullopt when path is no such file.
std::optional<std::string> ElfInterpreter(const std::string& path) {
  const std::string bytes = ReadAll(path);
  Elf64_Ehdr header{};
  if (bytes.size() < sizeof header) return std::nullopt;
  std::memcpy(&header, bytes.data(), sizeof header);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64) return std::nullopt;
  for (size_t i = 0; i < header.e_phnum; i++) {
    Elf64_Phdr program{};
    const size_t at = header.e_phoff + i * header.e_phentsize;
    if (header.e_phentsize < sizeof program || at + sizeof program > bytes.size()) return std::nullopt;
    std::memcpy(&program, bytes.data() + at, sizeof program);
    if (program.p_type != PT_INTERP) continue;
    if (program.p_offset + program.p_filesz > bytes.size()) return std::nullopt;
    return std::string(bytes.c_str() + program.p_offset);
  }
  return "";
}

// A loopback TCP port that is free now.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    KORVANE_NEEDS_REGISTRY();
    // A private copy lets tests rewrite main.go or add folders without touching the source tree or
    // each other.
    project_ = MakeTempDir("korvane-project-");
    fs::copy(KORVANE_SOURCE_DIR "/examples/hello", project_, fs::copy_options::recursive);
  }
  void TearDown() override {
    std::error_code ec;
    // TearDown also runs after a SetUp that stopped early, when project_ is still empty.
    if (!project_.empty()) fs::remove_all(project_, ec);
  }
  std::vector<std::string> Env(std::vector<std::string> more = {}) const {
    std::vector<std::string> env = {"KORVANE_REGISTRY=" + TestRegistry(), "KORVANE_STATE_DIR=" KORVANE_E2E_STATE, "DAGGER_HOST="};
    env.insert(env.end(), more.begin(), more.end());
    return env;
  }
  Ran Korvane(const std::vector<std::string>& env) const { return RunProgram({KORVANE_BIN, "build", "golangbin"}, project_, env); }

  // Checks a successful run: the new tag, the image's configuration and layers; sets image to it.
  void ExpectNewImage(const Ran& ran, const std::set<std::string>& before, std::string* image) {
    ASSERT_EQ(ran.status, 0) << ran.err;
    std::set<std::string> after = Tags();
    std::vector<std::string> added;
    for (const auto& t : after) if (!before.count(t)) added.push_back(t);
    ASSERT_EQ(added.size(), 1u) << ran.err;
    const std::string tag = added[0];
    ASSERT_TRUE(std::regex_match(tag, std::regex("[1-9][0-9]*"))) << tag;
    EXPECT_GE(std::stoll(tag), ran.started_ms);
    EXPECT_LE(std::stoll(tag), ran.ended_ms);

    *image = TestRegistry() + "/brenmo/korvane:" + tag;
    auto config = nlohmann::json::parse(Shell("skopeo inspect --tls-verify=false --config docker://" + *image), nullptr, false);
    EXPECT_EQ(config["config"]["Entrypoint"], nlohmann::json({"/bin/korvane"}));
    auto mine = nlohmann::json::parse(Shell("skopeo inspect --tls-verify=false docker://" + *image), nullptr, false);
    auto base = nlohmann::json::parse(Shell("skopeo inspect --tls-verify=false docker://" + TestRegistry() + "/docker-proxy/library/docker:dind"), nullptr, false);
    ASSERT_EQ(mine["Layers"].size(), base["Layers"].size() + 1);
    for (size_t i = 0; i < base["Layers"].size(); i++) EXPECT_EQ(mine["Layers"][i], base["Layers"][i]);
  }

  // Checks a successful run as ExpectNewImage does, and that the image, pulled back and run, works,
  // printing greeting.
  void ExpectPublished(const Ran& ran, const std::set<std::string>& before,
                       const std::string& greeting = "hello, tester, from linux/amd64\n") {
    std::string image;
    ASSERT_NO_FATAL_FAILURE(ExpectNewImage(ran, before, &image));
    // Pulled back and run, the image's program answers.
    Engine engine;
    ASSERT_TRUE(engine.ok()) << engine.error();
    auto out = RunChain(engine, {"container", "from(address:" + Quote(image) + ")", "withEntrypoint(args:[\"sh\",\"-c\"])",
                            Exec({"/bin/korvane tester > /out"}), FileAt("/out"), "contents"});
    ASSERT_EQ(out.error, "");
    EXPECT_EQ(out.leaf, greeting);
  }
  std::string project_;
};

TEST_F(EndToEnd, BuildsAndPublishesWithTheEmbeddedEngine) {
  auto before = Tags();
  Ran ran = Korvane(Env());
  ExpectPublished(ran, before);
  const std::string reg = TestRegistry();
  auto messages = LogMessages(ran.err);
  // The base task's line may come anywhere among the compile task's lines.
  std::string base_line = "loading image: " + reg + "/docker-proxy/library/docker:dind";
  auto it = std::find(messages.begin(), messages.end(), base_line);
  ASSERT_NE(it, messages.end()) << ran.err;
  size_t base_at = static_cast<size_t>(it - messages.begin());
  messages.erase(it);
  std::vector<std::string> want = {
      "building korvane",
      "building image: korvane",
      "executing step: build golang",
      "loading image: " + reg + "/docker-proxy/library/golang",
      "mounting current working directory into path: /src",
      "building binary: (binName=korvane) into (buildPath=main.go)",
      "executing step: create-production-image",
      "mounting binary into container: into (path=/tmp/korvane)",
      "executing step: upload-image",
  };
  EXPECT_EQ(messages, want) << ran.err;
  EXPECT_GE(base_at, 3u);
  EXPECT_LE(base_at, 6u);
  // Standard output carries the engine's progress in plain format.
  EXPECT_TRUE(std::regex_search(ran.out, std::regex(R"((^|\n)#1 [^\n]+\n)"))) << ran.out;
  EXPECT_TRUE(std::regex_search(ran.out, std::regex(R"(\n#\d+ (DONE \d+\.\ds|CACHED)\n)"))) << ran.out;
  EXPECT_NE(ran.out.find("go build -o dist/korvane main.go"), std::string::npos) << ran.out;
  // The run asks for the compile three times (exit code, file, publish) and the copy once: each is
  // shown once.
  for (const std::string step : {"exec go build -o dist/korvane main.go", "exec dockerd-entrypoint.sh cp /tmp/korvane /bin/korvane"}) {
    const std::regex vertex("(^|\n)#\\d+ " + step + "\n");
    const auto shown = std::distance(std::sregex_iterator(ran.out.begin(), ran.out.end(), vertex), std::sregex_iterator());
    EXPECT_EQ(shown, 1) << step << "\n" << ran.out;
  }
}

// The golang image has a C compiler, so a program that imports net would link against glibc; the
// base has musl only. The published executable is static and serves HTTP in the published image.
TEST_F(EndToEnd, AProgramThatImportsNetHTTPIsStaticAndServesInThePublishedImage) {
  fs::remove_all(project_);
  fs::copy(KORVANE_SOURCE_DIR "/examples/web", project_, fs::copy_options::recursive);
  auto before = Tags();
  Ran ran = Korvane(Env());
  std::string image;
  ASSERT_NO_FATAL_FAILURE(ExpectNewImage(ran, before, &image));

  // The executable as pushed: the one layer the build added on top of the base's.
  struct Folder {
    std::string path() const { return dir; }
    ~Folder() { std::error_code ec; fs::remove_all(dir, ec); }
    std::string dir;
  } pulled{MakeTempDir("korvane-e2e-pulled-")};
  int status = 0;
  std::string copied = Shell("skopeo copy --quiet --src-tls-verify=false docker://" + image + " dir:" + pulled.path() + " 2>&1", &status);
  ASSERT_EQ(status, 0) << copied;
  auto manifest = nlohmann::json::parse(ReadAll(pulled.path() + "/manifest.json"), nullptr, false);
  ASSERT_TRUE(manifest.is_object() && manifest["layers"].is_array() && !manifest["layers"].empty()) << manifest.dump();
  const std::string top = manifest["layers"].back()["digest"].get<std::string>().substr(7);
  fs::create_directories(pulled.path() + "/root");
  std::string unpacked = Shell("tar -xzf " + pulled.path() + "/" + top + " -C " + pulled.path() + "/root 2>&1", &status);
  ASSERT_EQ(status, 0) << unpacked;
  EXPECT_EQ(ElfInterpreter(pulled.path() + "/root/bin/korvane"), std::optional<std::string>(""));

  Engine engine;
  ASSERT_TRUE(engine.ok()) << engine.error();
  // The base stays as it is: no glibc loader, musl's.
  auto loaders = RunChain(engine, {"container", "from(address:" + Quote(image) + ")", "withEntrypoint(args:[\"sh\",\"-c\"])",
                                   Exec({"ls /lib/ld-* /lib64/ld-* > /out 2>&1 || true"}), FileAt("/out"), "contents"});
  ASSERT_EQ(loaders.error, "");
  EXPECT_EQ(loaders.leaf, "ls: /lib64/ld-*: No such file or directory\n/lib/ld-musl-x86_64.so.1\n");
  // Containers share the host's network: the server listens on a free loopback port.
  const std::string url = "http://127.0.0.1:" + std::to_string(FreePort());
  const std::string serve = "/bin/korvane " + url.substr(7) + " 2> /err & server=$!; " +
                            "for i in $(seq 100); do wget -q -O /out " + url + "/from-runc && break; sleep 0.1; done; " +
                            "kill $server; cat /err >> /out";
  auto served = RunChain(engine, {"container", "from(address:" + Quote(image) + ")", "withEntrypoint(args:[\"sh\",\"-c\"])",
                                  Exec({serve}), FileAt("/out"), "contents"});
  ASSERT_EQ(served.error, "");
  EXPECT_EQ(served.leaf, "hello from /from-runc\n");
}

TEST_F(EndToEnd, ACompileErrorFailsTheRunAndPushesNothing) {
  // The temporary stream closes at the end of the statement, so the file is complete on disk
  // before the run reads it.
  std::ofstream(project_ + "/main.go") << "package main\n\nfunc main() { undefinedThing() }\n";
  auto before = Tags();
  Ran ran = Korvane(Env());
  EXPECT_EQ(ran.status, 1);
  // The match stops ahead of the number, so the test does not depend on which exit code the Go
  // tool chooses.
  EXPECT_NE(ran.err.find("process \"go build -o dist/korvane main.go\" did not complete successfully: exit code: "), std::string::npos) << ran.err;
  EXPECT_NE(ran.err.find("undefined: undefinedThing"), std::string::npos) << ran.err;
  // The failing step's output reached the progress display before the process ended.
  EXPECT_NE(ran.out.find("undefined: undefinedThing"), std::string::npos) << ran.out;
  EXPECT_NE(ran.out.find(" ERROR: process \"go build"), std::string::npos) << ran.out;
  EXPECT_EQ(ran.err.find("executing step: create-production-image"), std::string::npos);
  EXPECT_EQ(Tags(), before);
}

TEST_F(EndToEnd, ARegistryThatIsNotThereIsNamed) {
  // The program is started without arguments here; the failure has to be in the last log line and
  // name the address it was given.
  Ran ran = RunProgram({KORVANE_BIN}, project_, {"KORVANE_REGISTRY=127.0.0.1:9", "KORVANE_STATE_DIR=" KORVANE_E2E_STATE, "DAGGER_HOST="});
  EXPECT_EQ(ran.status, 1);
  auto messages = LogMessages(ran.err);
  ASSERT_FALSE(messages.empty());
  EXPECT_NE(messages.back().find("127.0.0.1:9"), std::string::npos) << ran.err;
}

// Starts the daemon on socket in folder cwd, its output discarded; waits until it serves.
pid_t StartDaemon(const std::string& socket, const std::string& cwd) {
  pid_t daemon = fork();
  if (daemon == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    // The daemon's own folder is the caller's choice, which lets a test place it away from the
    // project being built.
    if (chdir(cwd.c_str()) != 0) _exit(126);
    execl(KORVANE_ENGINE_BIN, KORVANE_ENGINE_BIN, "--socket", socket.c_str(), "--state", KORVANE_E2E_STATE, nullptr);
    _exit(127);
  }
  // Polls for the socket file up to 300 times, 100 ms apart, so for about 30 seconds. The pid
  // comes back either way, and callers check the socket themselves.
  for (int i = 0; i < 300 && !fs::exists(socket); i++) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return daemon;
}

// True only for an exit with status 0. A daemon that simply dies of SIGTERM counts as failed, so
// this also checks that it handles the signal and shuts down in order.
bool StopDaemon(pid_t daemon) {
  kill(daemon, SIGTERM);
  int status = 0;
  waitpid(daemon, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(EndToEnd, TheDaemonServesTheSameRun) {
  std::string dir = MakeTempDir("korvane-daemon-");
  std::string socket = dir + "/engine.sock";
  pid_t daemon = StartDaemon(socket, project_);
  ASSERT_TRUE(fs::exists(socket)) << "the daemon did not start";
  auto before = Tags();
  Ran ran = Korvane(Env({"DAGGER_HOST=unix://" + socket}));
  ExpectPublished(ran, before);
  EXPECT_TRUE(StopDaemon(daemon));
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// One daemon started elsewhere builds each client's own project: two projects, two programs.
TEST_F(EndToEnd, TheDaemonBuildsEachClientsOwnFolder) {
  std::string dir = MakeTempDir("korvane-daemon-");
  std::string socket = dir + "/engine.sock";
  std::string second = MakeTempDir("korvane-project-");
  fs::copy(project_, second, fs::copy_options::recursive);
  std::string source = ReadAll(second + "/main.go");
  const std::string greeting = "\"hello, %s";
  // The search text includes the opening quote, so only the start of the format string matches. If
  // the sample's greeting changes, find returns npos and replace throws, which fails the test
  // here.
  source.replace(source.find(greeting), greeting.size(), "\"hi, %s");
  std::ofstream(second + "/main.go", std::ios::trunc) << source;

  // The daemon runs in the folder that holds just its socket, so neither program could come from
  // the daemon's own working directory.
  pid_t daemon = StartDaemon(socket, dir);
  ASSERT_TRUE(fs::exists(socket)) << "the daemon did not start";
  auto before = Tags();
  Ran first = Korvane(Env({"DAGGER_HOST=unix://" + socket}));
  ExpectPublished(first, before);
  // Taken again so that the first run's tag counts as old; otherwise ExpectPublished would see two
  // additions.
  before = Tags();
  Ran other = RunProgram({KORVANE_BIN, "build", "golangbin"}, second, Env({"DAGGER_HOST=unix://" + socket}));
  ExpectPublished(other, before, "hi, tester, from linux/amd64\n");
  EXPECT_TRUE(StopDaemon(daemon));
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::remove_all(second, ec);
}

TEST_F(EndToEnd, TwoRunsAtOnceShareTheModuleCache) {
  std::string second = MakeTempDir("korvane-project-");
  fs::copy(project_, second, fs::copy_options::recursive);
  // The extra line makes the two sources differ, so the runs do not compile identical input.
  std::ofstream(second + "/main.go", std::ios::app) << "\n// the second project\n";
  auto before = Tags();
  Ran a, b;
  // Each thread writes only its own Ran, and both are joined before either is read.
  std::thread ta([&] { a = Korvane(Env()); });
  std::thread tb([&] { b = RunProgram({KORVANE_BIN}, second, Env()); });
  ta.join();
  tb.join();
  ASSERT_EQ(a.status, 0) << a.err;
  ASSERT_EQ(b.status, 0) << b.err;
  // Tags are milliseconds, so two runs publishing in the same millisecond share one.
  EXPECT_GE(Tags().size(), before.size() + 1);
  // Both runs mounted the one "gomods" volume of the shared state directory.
  EXPECT_TRUE(fs::is_directory(std::string(KORVANE_E2E_STATE "/cache/") + digest::HexOf("gomods")));
  std::error_code ec;
  fs::remove_all(second, ec);
}

// With SOURCE_DATE_EPOCH two runs on fresh state directories publish the same manifest, and the
// progress names the manifest pushed.
TEST_F(EndToEnd, SourceDateEpochMakesFreshBuildsPublishTheSameManifest) {
  std::string digests[2];
  for (std::string& digest : digests) {
    // An empty state directory for each round means that the second digest cannot come from the
    // first round's results on disk.
    std::string state = MakeTempDir("korvane-e2e-fresh-");
    Ran ran = Korvane(Env({"KORVANE_STATE_DIR=" + state, "SOURCE_DATE_EPOCH=1700000000"}));
    std::error_code ec;
    // Removed ahead of the ASSERT, so a failed run does not leave its state behind.
    fs::remove_all(state, ec);
    ASSERT_EQ(ran.status, 0) << ran.err;
    std::smatch m;
    // Group 1 is the image with its tag, group 2 the digest. The tag is then looked up in the
    // registry, which ties the progress line to what was really stored.
    const std::regex line(R"(\n#\d+ \d+\.\d+ pushing manifest ([^\s@]+/brenmo/korvane:\d+)@(sha256:[0-9a-f]{64})\n)");
    ASSERT_TRUE(std::regex_search(ran.out, m, line)) << ran.out;
    digest = m[2].str();
    auto inspected = nlohmann::json::parse(Shell("skopeo inspect --tls-verify=false docker://" + m[1].str()), nullptr, false);
    EXPECT_EQ(inspected["Digest"], digest);
  }
  EXPECT_EQ(digests[0], digests[1]);
}

// The files of Go's build cache inside the "gomods" volume of state.
std::set<std::string> GoBuildCacheFiles(const std::string& state) {
  std::set<std::string> files;
  std::error_code ec;
  const std::string dir = state + "/cache/" + digest::HexOf("gomods") + "/go-build";
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file()) files.insert(it->path().string());
  }
  return files;
}

// With KORVANE_GO_BUILD_CACHE=1 the compile keeps Go's build cache in the module cache's volume:
// the image is the one a build without it publishes, and after a one-line change only the changed
// package is compiled again (a handful of new cache entries, where the first build wrote the
// standard library's dozens).
TEST_F(EndToEnd, GoBuildCacheKeepsTheImageAndCompilesOnlyAChange) {
  const std::regex line(R"(\n#\d+ \d+\.\d+ pushing manifest [^\s@]+/brenmo/korvane:\d+@(sha256:[0-9a-f]{64})\n)");
  auto published = [&](const Ran& ran) {
    std::smatch m;
    EXPECT_TRUE(std::regex_search(ran.out, m, line)) << ran.out;
    return m.size() > 1 ? m[1].str() : "";
  };
  std::string plain_state = MakeTempDir("korvane-e2e-fresh-");
  Ran plain = Korvane(Env({"KORVANE_STATE_DIR=" + plain_state, "SOURCE_DATE_EPOCH=1700000000", "KORVANE_GO_BUILD_CACHE="}));
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_TRUE(GoBuildCacheFiles(plain_state).empty()) << "without the setting Go's build cache stays in the container";
  std::error_code ec;
  fs::remove_all(plain_state, ec);

  std::string state = MakeTempDir("korvane-e2e-fresh-");
  const auto env = Env({"KORVANE_STATE_DIR=" + state, "SOURCE_DATE_EPOCH=1700000000", "KORVANE_GO_BUILD_CACHE=1"});
  Ran cached = Korvane(env);
  ASSERT_EQ(cached.status, 0) << cached.err;
  EXPECT_EQ(published(cached), published(plain));
  const auto first = GoBuildCacheFiles(state);
  EXPECT_GE(first.size(), 40u) << "the standard library was compiled into the volume";

  std::string source = ReadAll(project_ + "/main.go");
  const std::string greeting = "fmt.Printf(\"hello, ";
  ASSERT_NE(source.find(greeting), std::string::npos);
  source.replace(source.find(greeting), greeting.size(), "fmt.Printf(\"hi, ");
  std::ofstream(project_ + "/main.go", std::ios::trunc) << source;
  auto before = Tags();
  Ran changed = Korvane(env);
  ASSERT_NO_FATAL_FAILURE(ExpectPublished(changed, before, "hi, tester, from linux/amd64\n"));
  size_t added = 0;
  for (const auto& f : GoBuildCacheFiles(state)) added += first.count(f) == 0;
  EXPECT_GT(added, 0u);
  EXPECT_LE(added, 12u) << "only package main was compiled and linked again; the first build wrote " << first.size();
  fs::remove_all(state, ec);
}

TEST_F(EndToEnd, NodeModulesStayOnTheHost) {
  fs::create_directories(project_ + "/web/node_modules/pkg");
  std::ofstream(project_ + "/web/node_modules/pkg/marker-e2e.js") << "x";
  std::ofstream(project_ + "/main.go", std::ios::app) << "\n// with node_modules beside\n";
  auto before = Tags();
  Ran ran = Korvane(Env());
  ExpectPublished(ran, before);
  int status = 0;
  // find prints a line for each match, so a copy of the marker in any snapshot would make the
  // output non-empty. The distinctive file name keeps other packages from matching.
  std::string found = Shell("find " KORVANE_E2E_STATE "/snapshots -name marker-e2e.js", &status);
  EXPECT_EQ(found, "");
}

// The pipeline through BUILDKIT_HOST=docker:// (the test Docker Engine), run as an ordinary user
// (nobody, in the group of the Engine's socket) with no runc to be found.
class BuildKitEndToEnd : public EndToEnd {
 protected:
  void SetUp() override {
    EndToEnd::SetUp();
    // A skip inside the base SetUp returns only from that function, so it has to be noticed here
    // before more is set up.
    if (IsSkipped()) return;
    KORVANE_NEEDS_DOCKER();
    state_ = MakeTempDir("korvane-e2e-bk-state-");
    // Only root can take on another identity. For any other user as_ stays empty and the program
    // runs as that user.
    if (::geteuid() == 0) {
      const std::string socket = TestDockerHost().substr(std::string("unix://").size());
      struct stat st {};
      ASSERT_EQ(::stat(socket.c_str(), &st), 0) << socket;
      as_ = RunAs{65534, 65534, st.st_gid};
      // The run reaches the socket as a member of its group: the folders on the way must let it pass.
      for (fs::path dir = fs::path(socket).parent_path(); dir != dir.root_path(); dir = dir.parent_path()) {
        struct stat d {};
        ASSERT_EQ(::stat(dir.c_str(), &d), 0) << dir;
        // Folders that others can already pass are neither changed nor recorded. A 0700 folder
        // becomes 0701, and its old mode is kept for TearDown.
        if (d.st_mode & S_IXOTH) continue;
        ASSERT_EQ(::chmod(dir.c_str(), (d.st_mode & 07777) | S_IXOTH), 0) << dir;
        opened_.emplace_back(dir.string(), d.st_mode & 07777);
      }
      for (const auto& dir : {project_, state_}) {
        // lchown changes a symbolic link itself, not its target. The iterator does not yield the
        // top folder, which therefore gets its own chown below.
        for (const auto& entry : fs::recursive_directory_iterator(dir)) ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
      }
    }
  }
  void TearDown() override {
    // Only folders whose mode was really changed are listed, so this is also right after a SetUp
    // that failed halfway.
    for (const auto& [dir, mode] : opened_) ::chmod(dir.c_str(), mode);
    std::error_code ec;
    if (!state_.empty()) fs::remove_all(state_, ec);
    EndToEnd::TearDown();
  }
  // Additions come last and override the defaults, so a test can swap DOCKER_HOST or BUILDKIT_HOST
  // alone. The state directory is the test's own, owned by the user the run takes on.
  Ran Run(std::vector<std::string> more = {}) const {
    // No runc: the runtime named is not there, and the runc worker would refuse to start.
    std::vector<std::string> env = {"KORVANE_REGISTRY=" + TestRegistry(), "KORVANE_STATE_DIR=" + state_, "DAGGER_HOST=",
                                    "BUILDKIT_HOST=docker://", "DOCKER_HOST=" + TestDockerHost(), "PATH=/usr/bin:/bin",
                                    "HOME=/nonexistent", "DOCKER_CONFIG=", "KORVANE_RUNTIME=/nonexistent/runc"};
    env.insert(env.end(), more.begin(), more.end());
    return RunProgram({KORVANE_BIN, "build", "golangbin"}, project_, env, as_);
  }
  std::string state_;
  std::optional<RunAs> as_;
  std::vector<std::pair<std::string, mode_t>> opened_;  // folders given search rights, and their modes
};

// How the display ended the vertex of that name ("#N name" … "#N CACHED", "#N DONE 0.1s", "#N ERROR: …").
std::string EndOf(const std::string& out, const std::string& name) {
  std::istringstream in(out);
  std::string line, number;
  while (std::getline(in, line)) {
    size_t space = line.find(' ');
    // The whole rest of the line has to equal the name: "#12 exec go build" gives the number "#12"
    // for that name, while a longer line that merely begins with it does not match.
    if (line.starts_with("#") && space != std::string::npos && line.substr(space + 1) == name) {
      number = line.substr(0, space);
      break;
    }
  }
  if (number.empty()) return "not shown";
  // Reading goes on in the same stream, just after the line with the name. The space after the
  // number keeps "#1" from matching lines of "#12", and the first ending found decides.
  while (std::getline(in, line)) {
    for (const char* end : {"CACHED", "DONE", "ERROR"}) {
      if (line.starts_with(number + " " + end)) return end;
    }
  }
  return "not ended";
}

TEST_F(BuildKitEndToEnd, BuildsUnprivilegedThenCachesThenRebuildsAChange) {
  auto before = Tags();
  Ran cold = Run();
  ExpectPublished(cold, before);
  const std::string compile = "exec go build -o dist/korvane main.go";
  // The first run may find the compile already in BuildKit's cache, so only its presence is
  // checked, not how it ended.
  EXPECT_NE(EndOf(cold.out, compile), "not shown") << cold.out;
  EXPECT_EQ(cold.err.find("root"), std::string::npos) << cold.err;

  before = Tags();
  Ran warm = Run();
  ExpectPublished(warm, before);
  // The same source again: the compile comes from the cache, yet the run still publishes under a
  // new tag.
  EXPECT_EQ(EndOf(warm.out, compile), "CACHED") << warm.out;

  std::string source = ReadAll(project_ + "/main.go");
  const std::string greeting = "\"hello, %s";
  source.replace(source.find(greeting), greeting.size(), "\"changed, %s");
  // BuildKit's cache outlives the test: a mark of this run makes the change new to it.
  source += "\n// " + std::to_string(::getpid()) + " " + std::to_string(NowMs()) + "\n";
  std::ofstream(project_ + "/main.go", std::ios::trunc) << source;
  before = Tags();
  Ran changed = Run();
  ExpectPublished(changed, before, "changed, tester, from linux/amd64\n");
  EXPECT_EQ(EndOf(changed.out, compile), "DONE") << changed.out;
}

TEST_F(BuildKitEndToEnd, ACompileErrorExitsOneWithTheCompilersMessage) {
  std::ofstream(project_ + "/main.go", std::ios::trunc) << "package main\n\nfunc main() { undefinedThing() }\n";
  if (as_) {
    ASSERT_EQ(::chown((project_ + "/main.go").c_str(), 65534, 65534), 0);
  }
  auto before = Tags();
  Ran ran = Run();
  EXPECT_EQ(ran.status, 1);
  EXPECT_NE(ran.err.find("process \"go build -o dist/korvane main.go\" did not complete successfully: exit code: "), std::string::npos) << ran.err;
  EXPECT_NE(ran.err.find("undefined: undefinedThing"), std::string::npos) << ran.err;
  EXPECT_NE(ran.out.find("undefined: undefinedThing"), std::string::npos) << ran.out;
  EXPECT_EQ(ran.err.find("executing step: create-production-image"), std::string::npos);
  EXPECT_EQ(Tags(), before);
}

TEST_F(BuildKitEndToEnd, ADaemonThatIsNotThereOrABadAddressIsAClearError) {
  struct Case {
    std::vector<std::string> env;
    std::string want;  // part of the last log line
  } cases[] = {
      {{"DOCKER_HOST=unix:///nonexistent/docker.sock"}, "/nonexistent/docker.sock"},
      {{"BUILDKIT_HOST=ftp://example"}, "ftp://example"},
  };
  for (const auto& c : cases) {
    Ran ran = Run(c.env);
    EXPECT_EQ(ran.status, 1) << c.want;
    auto messages = LogMessages(ran.err);
    ASSERT_FALSE(messages.empty()) << ran.err;
    EXPECT_NE(messages.back().find(c.want), std::string::npos) << ran.err;
    EXPECT_EQ(ran.err.find("root"), std::string::npos) << ran.err;  // not the runc worker's complaint
  }
}

}  // namespace
}  // namespace korvane::testing

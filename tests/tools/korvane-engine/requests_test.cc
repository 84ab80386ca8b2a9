// A daemon's requests as its clients live and go: a client that hangs up (or is interrupted) has
// its commands killed, its pulls and pushes stopped and what it held let go, while a step or a
// pull it shared with another client goes on for that one; a client run sees one image for a tag,
// and a warm run asks the registry no more than an embedded one does.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/engine/oci/fault_proxy.h"
#include "tests/engine/oci/forward_proxy.h"
#include "tests/tools/korvane-engine/daemon.h"

namespace {

namespace fs = std::filesystem;
using korvane::testing::Client;
using korvane::testing::Daemon;
using korvane::oci::testing::ForwardProxy;
using korvane::testsupport::TempDir;

std::string Registry() {
  const char* registry = std::getenv("KORVANE_TEST_REGISTRY");
  return registry != nullptr ? registry : "";
}

#define NEEDS_REGISTRY() \
  if (Registry().empty()) GTEST_SKIP() << "KORVANE_TEST_REGISTRY is not set (scripts/test.sh sets it)"

std::string Busybox() { return Registry() + "/docker-proxy/library/busybox:latest"; }
std::string Golang() { return Registry() + "/docker-proxy/library/golang:latest"; }

// Polls until done() holds; false after seconds.
bool WaitFor(const std::function<bool()>& done, int seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// The processes of this machine whose arguments begin with argv.
std::vector<pid_t> ProcessesRunning(const std::vector<std::string>& argv) {
  std::string prefix;
  for (const auto& a : argv) prefix += a + '\0';
  std::vector<pid_t> found;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* e = readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), {});
    if (cmdline.rfind(prefix, 0) == 0) found.push_back(static_cast<pid_t>(pid));
  }
  closedir(proc);
  return found;
}

bool Alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

// The containers the runtime of the daemon's state directory knows of.
std::vector<std::string> Containers(const std::string& state) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& run : fs::directory_iterator(state + "/runs", ec)) {
    std::error_code inner;
    for (const auto& c : fs::directory_iterator(run.path() / "runc", inner)) names.push_back(c.path().string());
  }
  return names;
}

// What `korvane-engine prune --all` says of the state directory.
std::string PruneAll(const std::string& state) {
  auto run = korvane::testsupport::RunProgram({KORVANE_ENGINE_BIN, "prune", "--all", "--state", state});
  return run.out + run.err;
}

// A request that runs script (no double quotes in it) in image and answers the file /out it leaves.
std::string ScriptQuery(const std::string& image, const std::string& script) {
  std::string query = "{container{from(address:\"" + image + "\"){exec(args:[\"sh\",\"-c\",\"(" + script +
                      ") > /out\"]){file(path:\"/out\"){contents}}}}}";
  return nlohmann::json{{"query", query}}.dump();
}

std::string OutOf(const std::string& reply) {
  auto json = nlohmann::json::parse(reply, nullptr, false);
  if (!json.is_object() || json.contains("errors")) return "error: " + reply;
  return json["data"]["container"]["from"]["exec"]["file"]["contents"].get<std::string>();
}

// A Go module proxy on loopback that takes connections and never answers: a build that fetches a
// module from it waits for ever.
class SilentProxy {
 public:
  SilentProxy() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(listener_, 16) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] {
      while (true) {
        int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        std::lock_guard lock(mu_);
        held_.push_back(fd);
      }
    });
  }
  ~SilentProxy() {
    shutdown(listener_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    close(listener_);
    for (int fd : held_) close(fd);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  size_t connections() {
    std::lock_guard lock(mu_);
    return held_.size();
  }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> held_;
};

// examples/hello, in a fresh folder.
std::string HelloProject(const TempDir& dir) {
  const std::string project = dir.Sub("project");
  fs::copy(KORVANE_SOURCE_DIR "/examples/hello", project, fs::copy_options::recursive);
  return project;
}

// Starts korvane build golangbin in project with env added to the test's environment.
pid_t StartKorvane(const std::string& project, const std::vector<std::string>& env, const std::string& log) {
  pid_t pid = fork();
  if (pid == 0) {
    int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(out, 2);
    if (chdir(project.c_str()) != 0) _exit(126);
    for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
    execl(KORVANE_BIN, KORVANE_BIN, "build", "golangbin", nullptr);
    _exit(127);
  }
  return pid;
}

int Wait(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

class DaemonRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    NEEDS_REGISTRY();
    daemon_.emplace(dir_, std::vector<std::string>{});
    ASSERT_TRUE(daemon_->WaitReady()) << daemon_->Log();
  }
  std::string state() const { return dir_ / "state"; }
  std::string workdir() { return dir_.Sub("work"); }
  // Of pids, those in a container of this daemon (other tests may run the same commands).
  std::vector<pid_t> InOurContainers(const std::vector<pid_t>& pids) const {
    std::vector<pid_t> ours;
    for (pid_t pid : pids) {
      const std::string cgroup = ReadAll("/proc/" + std::to_string(pid) + "/cgroup");
      for (const std::string& c : Containers(state())) {
        if (cgroup.find(fs::path(c).filename().string()) != std::string::npos) ours.push_back(pid);
      }
    }
    return ours;
  }

  // After a client went away in the middle of a command: the command's processes end, the
  // container is removed, and nothing the client's request held stays held.
  void ExpectAllLetGo(const std::vector<pid_t>& processes) {
    for (pid_t pid : processes) EXPECT_TRUE(WaitFor([&] { return !Alive(pid); }, 30)) << "process " << pid << " lives on";
    EXPECT_TRUE(WaitFor([&] { return Containers(state()).empty(); }, 30))
        << ::testing::PrintToString(Containers(state()));
    std::string pruned;
    EXPECT_TRUE(WaitFor([&] { return (pruned = PruneAll(state())).find("in use") == std::string::npos; }, 30))
        << pruned << korvane::testsupport::ShellOutput("ls -l " + state() + "/locks/use");
    std::error_code ec;
    EXPECT_TRUE(fs::is_empty(state() + "/image-layers", ec)) << "the image's layers stayed";
  }

  TempDir dir_{"korvane-requests-"};
  std::optional<Daemon> daemon_;
};

TEST_F(DaemonRequests, AClientThatHangsUpHasItsCommandKilledAndItsHoldsLetGo) {
  Client client(daemon_->socket(), workdir(), false);
  ASSERT_TRUE(client.connected());
  const std::string seconds = std::to_string(600 + getpid() % 1000);
  std::string reply;
  std::thread asking([&] { reply = client.Ask(ScriptQuery(Busybox(), "sleep " + seconds)); });
  std::vector<pid_t> sleeping;
  bool started = WaitFor([&] { return !(sleeping = ProcessesRunning({"sleep", seconds})).empty(); }, 120);
  client.HangUp();
  asking.join();
  ASSERT_TRUE(started) << reply << daemon_->Log();
  ExpectAllLetGo(sleeping);
}

// Ctrl-C on a korvane run through the daemon, while the compile waits for a module that never comes.
TEST_F(DaemonRequests, AnInterruptedRunHasItsCompileKilledAndItsHoldsLetGo) {
  SilentProxy modules;
  const std::string project = HelloProject(dir_);
  std::ofstream(project + "/go.mod", std::ios::app) << "\nrequire example.test/never v1.0.0\n";
  std::ofstream(project + "/go.sum") << "example.test/never v1.0.0 h1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\n"
                                     << "example.test/never v1.0.0/go.mod h1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\n";
  std::string main_go = ReadAll(project + "/main.go");
  main_go.replace(main_go.find("package main\n"), 13, "package main\n\nimport _ \"example.test/never\"\n");
  std::ofstream(project + "/main.go") << main_go;
  const std::string log = dir_ / "korvane.log";
  pid_t korvane = StartKorvane(project,
                               {"DAGGER_HOST=unix://" + daemon_->socket(), "KORVANE_REGISTRY=" + Registry(),
                                "GOPROXY=" + modules.url(), "GOSUMDB=off"},
                               log);
  ASSERT_GT(korvane, 0);
  bool fetching = WaitFor([&] { return modules.connections() > 0 || waitpid(korvane, nullptr, WNOHANG) != 0; }, 300) &&
                  modules.connections() > 0;
  std::vector<pid_t> compiling = InOurContainers(ProcessesRunning({"go", "build"}));
  kill(korvane, SIGINT);
  EXPECT_EQ(Wait(korvane), 128 + SIGINT);
  ASSERT_TRUE(fetching) << ReadAll(log) << daemon_->Log();
  ASSERT_FALSE(compiling.empty());
  ExpectAllLetGo(compiling);
}

// Two clients ask for the same step at once; the one that asked first hangs up, and the step goes
// on (the same process) and answers the other.
TEST_F(DaemonRequests, AStepSharedWithALiveClientGoesOnWhenTheOtherHangsUp) {
  Client first(daemon_->socket(), workdir(), false), second(daemon_->socket(), workdir(), false);
  ASSERT_TRUE(first.connected() && second.connected());
  const std::string seconds = std::to_string(10 + getpid() % 7);
  const std::string query = ScriptQuery(Busybox(), "sleep " + seconds + "; echo shared");
  std::string first_reply, second_reply;
  std::thread asking_first([&] { first_reply = first.Ask(query); });
  std::vector<pid_t> sleeping;
  bool started = WaitFor([&] { return !(sleeping = ProcessesRunning({"sleep", seconds})).empty(); }, 120);
  std::thread asking_second([&] { second_reply = second.Ask(query); });
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the second request reaches the running step
  first.HangUp();
  asking_first.join();
  ASSERT_TRUE(started) << first_reply << daemon_->Log();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_TRUE(Alive(sleeping.front())) << "the shared step was stopped";
  asking_second.join();
  EXPECT_EQ(OutOf(second_reply), "shared\n");
}

// How often the blob asked for most often (GET …/blobs/…) passed the proxy: 0 for none.
size_t BlobGets(ForwardProxy& proxy) {
  std::map<std::string, size_t> gets;
  size_t most = 0;
  for (const std::string& r : proxy.requests()) {
    if (r.rfind("GET ", 0) == 0 && r.find("/blobs/sha256:") != std::string::npos) most = std::max(most, ++gets[r]);
  }
  return most;
}

// A client hangs up while its request moves a blob through a slow proxy in front of the registry:
// a pull of busybox's layer, or a push of a new 16 MB layer. The daemon's transfer stops (the
// proxy sees the daemon's connection closed long before the blob could have passed), nothing of
// the blob is kept, no manifest is pushed, everything is let go, and the daemon answers the next
// client.
TEST_F(DaemonRequests, AClientThatHangsUpHasItsTransferStoppedAndItsHoldsLetGo) {
  const std::string tag = "korvane-requests/pushed:" + std::to_string(getpid());
  struct Case {
    const char* name;
    bool push;
  };
  // The pull first, while the daemon has nothing of busybox.
  for (const Case& c : {Case{"pull", false}, Case{"push", true}}) {
    SCOPED_TRACE(c.name);
    ForwardProxy proxy({}, Registry());
    std::string query;
    if (c.push) {
      proxy.set_upload_bytes_per_second(200'000);  // the new layer would take 80 s
      query = "{container{from(address:\"" + Busybox() + "\"){exec(args:[\"sh\",\"-c\",\"head -c 16000000 /dev/urandom > /big\"])"
              "{publish(address:\"" + proxy.address() + "/" + tag + "\")}}}}";
      query = nlohmann::json{{"query", query}}.dump();
    } else {
      proxy.set_bytes_per_second(100'000);  // busybox's layer would take 8 s or more
      query = ScriptQuery(proxy.address() + "/docker-proxy/library/busybox:latest", "echo pulled");
    }
    Client client(daemon_->socket(), workdir(), false);
    ASSERT_TRUE(client.connected());
    std::string reply;
    std::thread asking([&] { reply = client.Ask(query); });
    const bool underway = WaitFor([&] { return (c.push ? proxy.request_bytes() : proxy.reply_bytes()) >= 300'000; }, 120);
    const auto hung_up = std::chrono::steady_clock::now();
    client.HangUp();
    const bool stopped = WaitFor([&] { return proxy.open_clients() == 0; }, 30);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - hung_up).count();
    std::printf("%s: the daemon's transfer stopped %lld ms after the hang-up\n", c.name, static_cast<long long>(ms));
    asking.join();
    ASSERT_TRUE(underway) << reply << daemon_->Log();
    EXPECT_TRUE(stopped) << "the transfer went on";
    EXPECT_LT(c.push ? proxy.request_bytes() : proxy.reply_bytes(), 800'000);
    for (const std::string& r : proxy.requests()) EXPECT_EQ(r.find("/manifests/" + tag.substr(tag.find(':') + 1)), std::string::npos) << r;
    ExpectAllLetGo({});
    std::vector<std::string> temps;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(state() + "/tmp", ec)) temps.push_back(entry.path().string());
    EXPECT_EQ(temps, std::vector<std::string>{}) << "left in the state directory";
    if (!c.push) {
      EXPECT_EQ(BlobGets(proxy), 1u) << "the pull was tried again";
    }
    Client next(daemon_->socket(), workdir(), false);
    ASSERT_TRUE(next.connected());
    EXPECT_EQ(OutOf(next.Ask(ScriptQuery(Busybox(), "echo next"))), "next\n");
  }
}

// Two clients need the same layer from a slow registry at once, for commands of their own or for
// the same command (whose step, and the pull in it, the first one started); the one that asked
// first hangs up, and the download goes on (the layer is asked for once) and serves the other.
TEST_F(DaemonRequests, APullSharedWithALiveClientGoesOnWhenTheOtherHangsUp) {
  struct Case {
    const char* name;
    const char* first_says;
    const char* second_says;
  };
  for (const Case& c : {Case{"commands of their own", "first", "second"}, Case{"the same command", "both", "both"}}) {
    SCOPED_TRACE(c.name);
    // A daemon that has nothing of the image yet.
    daemon_.reset();
    fs::remove_all(state());
    daemon_.emplace(dir_, std::vector<std::string>{});
    ASSERT_TRUE(daemon_->WaitReady()) << daemon_->Log();
    ForwardProxy proxy({}, Registry());
    proxy.set_bytes_per_second(100'000);
    const std::string image = proxy.address() + "/docker-proxy/library/busybox:latest";
    Client first(daemon_->socket(), workdir(), false), second(daemon_->socket(), workdir(), false);
    ASSERT_TRUE(first.connected() && second.connected());
    std::string first_reply, second_reply;
    std::thread asking_first([&] { first_reply = first.Ask(ScriptQuery(image, std::string("echo ") + c.first_says)); });
    const bool underway = WaitFor([&] { return BlobGets(proxy) > 0 && proxy.reply_bytes() >= 200'000; }, 120);
    const size_t before_second = proxy.requests().size();
    std::thread asking_second([&] { second_reply = second.Ask(ScriptQuery(image, std::string("echo ") + c.second_says)); });
    // The second request asked about the tag, and then waits for the layer.
    WaitFor([&] { return proxy.requests().size() > before_second; }, 30);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    first.HangUp();
    asking_first.join();
    asking_second.join();
    ASSERT_TRUE(underway) << first_reply << daemon_->Log();
    EXPECT_EQ(OutOf(second_reply), std::string(c.second_says) + "\n");
    EXPECT_EQ(BlobGets(proxy), 1u) << ::testing::PrintToString(proxy.requests());
  }
}

// A tag keeps its image for the rest of a client run, however it moves; the next run sees it moved.
TEST_F(DaemonRequests, ARunSeesOneImageForATagAndTheNextRunSeesItMoved) {
  const std::string tag = Registry() + "/korvane-requests/moving:" + std::to_string(getpid());
  auto point = [&](const std::string& image) {
    int status = 0;
    std::string out = korvane::testsupport::ShellOutput("skopeo copy -q --src-tls-verify=false --dest-tls-verify=false docker://" +
                                                            image + " docker://" + tag + " 2>&1",
                                                        &status);
    EXPECT_EQ(status, 0) << out;
  };
  const std::string query = ScriptQuery(tag, "test -d /usr/local/go && echo golang || echo busybox");
  point(Busybox());
  Client run(daemon_->socket(), workdir(), false);
  ASSERT_TRUE(run.connected());
  EXPECT_EQ(OutOf(run.Ask(query)), "busybox\n");
  point(Golang());
  EXPECT_EQ(OutOf(run.Ask(query)), "busybox\n");
  Client next_run(daemon_->socket(), workdir(), false);
  ASSERT_TRUE(next_run.connected());
  EXPECT_EQ(OutOf(next_run.Ask(query)), "golang\n");
}

// A warm korvane run through the daemon asks the registry for the two base images' manifests and
// puts the new tag's, as an embedded run does.
TEST_F(DaemonRequests, AWarmRunThroughTheDaemonSendsThreeRegistryRequests) {
  korvane::oci::testing::FaultProxy registry(Registry(), {});
  const std::string project = HelloProject(dir_);
  const std::vector<std::string> env = {"DAGGER_HOST=unix://" + daemon_->socket(), "KORVANE_REGISTRY=" + registry.address()};
  const std::string log = dir_ / "korvane.log";
  ASSERT_EQ(Wait(StartKorvane(project, env, log)), 0) << ReadAll(log);
  const size_t before = registry.requests().size();
  ASSERT_EQ(Wait(StartKorvane(project, env, log)), 0) << ReadAll(log);
  std::vector<std::string> warm = registry.requests();
  warm.erase(warm.begin(), warm.begin() + static_cast<std::ptrdiff_t>(before));
  EXPECT_EQ(warm.size(), 3u) << ::testing::PrintToString(warm);
}

}  // namespace

// The korvane program as a process: output whose reader has gone, and what a killed run leaves.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/scripted_engine/scripted_engine.h"
#include "tests/support/support.h"

extern char** environ;

namespace korvane::testing {
namespace {

using TempDir = ::korvane::testsupport::TempDir;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// How a run's standard output or error is connected.
enum class Output { kFile, kBrokenPipe };

struct Process {
  pid_t pid = -1;
  std::string out_path, err_path;
};

// Starts korvane in cwd with the environment plus env ("NAME=value"; DAGGER_*, KORVANE_REGISTRY
// and TMPDIR of the test's own are left out).
Process Start(const std::string& cwd, const std::vector<std::string>& env, Output out = Output::kFile,
          Output err = Output::kFile) {
  Process run;
  run.out_path = cwd + "/.out";
  run.err_path = cwd + "/.err";
  std::vector<std::string> env_text = env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view var = *e;
    if (!var.starts_with("DAGGER_") && !var.starts_with("KORVANE_REGISTRY=") && !var.starts_with("TMPDIR=")) {
      env_text.emplace_back(var);
    }
  }
  std::vector<char*> envp;
  for (std::string& var : env_text) envp.push_back(var.data());
  envp.push_back(nullptr);
  std::string binary = KORVANE_BIN;
  char* argv[] = {binary.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  std::vector<int> to_close;
  auto connect = [&](int fd, Output how, const std::string& path) {
    if (how == Output::kFile) {
      posix_spawn_file_actions_addopen(&actions, fd, path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      return;
    }
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    close(ends[0]);  // nobody will ever read it
    posix_spawn_file_actions_adddup2(&actions, ends[1], fd);
    to_close.push_back(ends[1]);
  };
  connect(1, out, run.out_path);
  connect(2, err, run.err_path);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  if (posix_spawn(&run.pid, binary.c_str(), &actions, nullptr, argv, envp.data()) != 0) run.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  for (int fd : to_close) close(fd);
  return run;
}

// The exit status, or 128 + the signal that ended it.
int Wait(Process& run) {
  int status = 0;
  if (run.pid <= 0 || waitpid(run.pid, &status, 0) != run.pid) return -1;
  run.pid = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void Kill(Process& run) {
  if (run.pid <= 0) return;
  kill(run.pid, SIGKILL);
  Wait(run);
}

// A registry that takes connections and never answers: a run that pulls from it waits.
class SilentRegistry {
 public:
  SilentRegistry() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 64);  // connections complete in the backlog; none is ever accepted
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    address_ = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  }
  ~SilentRegistry() { close(fd_); }
  const std::string& address() const { return address_; }

 private:
  int fd_ = -1;
  std::string address_;
};

std::string Project(const TempDir& dir) {
  std::string project = dir.Sub("project");
  std::ofstream(project + "/go.mod") << "module hello\n\ngo 1.19\n";
  std::ofstream(project + "/main.go") << "package main\n\nfunc main() {}\n";
  return project;
}

TEST(KorvaneProcess, AClosedStandardErrorDoesNotEndTheRun) {
  TempDir dir;
  ScriptedEngine engine(PipelineAnswer);
  Process run = Start(Project(dir), {"DAGGER_HOST=" + engine.dagger_host(), "KORVANE_REGISTRY=registry.test:5000"},
                  Output::kFile, Output::kBrokenPipe);
  EXPECT_EQ(Wait(run), 0);
  EXPECT_EQ(engine.queries().size(), 5u);
}

// The program reads KORVANE_GO_BUILD_CACHE from its own environment: the compile requests carry
// GOCACHE, and nothing else changes.
TEST(KorvaneProcess, GoBuildCacheSettingReachesTheCompileRequests) {
  TempDir dir;
  ScriptedEngine engine(PipelineAnswer);
  Process run = Start(Project(dir), {"DAGGER_HOST=" + engine.dagger_host(), "KORVANE_REGISTRY=registry.test:5000",
                                     "KORVANE_GO_BUILD_CACHE=1"});
  ASSERT_EQ(Wait(run), 0) << ReadFile(run.err_path);
  auto queries = engine.queries();
  ASSERT_EQ(queries.size(), 5u);
  const std::string gocache = R"(withEnvVariable(name:"GOCACHE", value:"/cache/go-build"))";
  const std::string cgo = R"(withEnvVariable(name:"CGO_ENABLED", value:"0"))";
  for (size_t i = 0; i < queries.size(); ++i) {
    SCOPED_TRACE(queries[i]);
    const size_t at = queries[i].find(gocache);
    EXPECT_EQ(at != std::string::npos, i == 2 || i == 3);
    if (at != std::string::npos) {
      EXPECT_EQ(queries[i].find(gocache, at + 1), std::string::npos) << "once";
      EXPECT_LT(queries[i].find(cgo), at);
      EXPECT_EQ(queries[i].find("{exec(args:", at), at + gocache.size());
    }
  }
}

// The embedded engine's progress goes to standard output; with nobody reading it the run goes on
// to its own end (here the registry's error), and is not killed by SIGPIPE.
TEST(KorvaneProcess, AClosedStandardOutputStopsOnlyTheProgress) {
  TempDir dir;
  const std::string registry = testsupport::ClosedLoopbackAddress();
  Process run = Start(Project(dir),
                  {"KORVANE_REGISTRY=" + registry, "KORVANE_STATE_DIR=" + dir.Sub("state"), "TMPDIR=" + dir.Sub("tmp")},
                  Output::kBrokenPipe);
  // The host directory is read (and its progress written) before the registry is asked.
  EXPECT_EQ(Wait(run), 1);
  std::string err = ReadFile(run.err_path);
  EXPECT_NE(err.find("building binary"), std::string::npos) << err;
  EXPECT_NE(err.find(registry), std::string::npos) << err;
}

// The socket folders in TMPDIR of the embedded engines in tmp.
std::set<std::string> SocketFolders(const std::string& tmp) {
  std::set<std::string> folders;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(tmp, ec)) {
    std::string name = entry.path().filename();
    if (name.starts_with("korvane-engine-")) folders.insert(entry.path());
  }
  return folders;
}

// Waits until a socket folder with its socket, not among known, appears in tmp; "" when none does.
std::string NewSocketFolder(const std::string& tmp, const std::set<std::string>& known) {
  for (int i = 0; i < 600; ++i) {
    for (const std::string& folder : SocketFolders(tmp)) {
      struct stat st;
      if (!known.count(folder) && lstat((folder + "/engine.sock").c_str(), &st) == 0) return folder;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return "";
}

TEST(KorvaneProcess, AKilledRunsSocketFolderGoesWithTheNextRun) {
  TempDir dir;
  SilentRegistry registry;
  const std::string project = Project(dir);
  const std::string tmp = dir.Sub("tmp");
  const std::vector<std::string> env = {"KORVANE_REGISTRY=" + registry.address(),
                                        "KORVANE_STATE_DIR=" + dir.Sub("state"), "TMPDIR=" + tmp};
  Process killed = Start(project, env);
  const std::string left = NewSocketFolder(tmp, {});
  ASSERT_NE(left, "");
  kill(killed.pid, SIGKILL);
  EXPECT_EQ(Wait(killed), 128 + SIGKILL);
  ASSERT_TRUE(std::filesystem::exists(left)) << "a killed run leaves its folder";

  Process live = Start(project, env);
  const std::string live_folder = NewSocketFolder(tmp, {left});
  ASSERT_NE(live_folder, "");
  EXPECT_FALSE(std::filesystem::exists(left));

  // A third run leaves the live one's folder alone.
  Process third = Start(project, env);
  EXPECT_NE(NewSocketFolder(tmp, {left, live_folder}), "");
  EXPECT_TRUE(std::filesystem::exists(live_folder + "/engine.sock"));
  EXPECT_EQ(kill(live.pid, 0), 0) << "the live run ended";
  Kill(live);
  Kill(third);
}

}  // namespace
}  // namespace korvane::testing

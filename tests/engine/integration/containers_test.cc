// Commands in real containers from the fixture images: output, exit codes, environment, working
// directories, mounts, entrypoints, and reading files back.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/engine/integration/chain.h"
#include "tests/engine/integration/progress_lines.h"

namespace korvane::testing {
namespace {

namespace fs = std::filesystem;

// Runs a chain from a fresh container: its leaf (as text; numbers as JSON) or a part of its error.
void ExpectChain(const Engine& e, const std::string& name, const std::vector<std::string>& fields,
                 const std::string& want_leaf, const std::string& want_error) {
  // Puts the case's name in front of the failures below, since the table-driven tests call this
  // once per row from the same line.
  SCOPED_TRACE(name);
  std::vector<std::string> chain = {"container"};
  chain.insert(chain.end(), fields.begin(), fields.end());
  auto out = RunChain(e, chain);
  // A row with want_error is a failure case: its leaf is not looked at, and a part of the message
  // is enough, so rows can leave out text around it.
  if (!want_error.empty()) {
    EXPECT_NE(out.error.find(want_error), std::string::npos) << out.error;
    return;
  }
  // ASSERT_EQ returns from this helper only, so the caller's loop goes on with its next row after
  // a failure here.
  ASSERT_EQ(out.error, "");
  // A numeric exitCode of 0 is compared as "0". A leaf the walk did not reach is null and dumps as
  // "null", so it can't pass for the empty contents that a row may expect.
  EXPECT_EQ(out.leaf.is_string() ? out.leaf.get<std::string>() : out.leaf.dump(), want_leaf);
}

// Every case runs on both workers: runc here and the BuildKit of the test Docker Engine.
class Containers : public ::testing::TestWithParam<WorkerKind> {
 protected:
  // A skip or a fatal failure in SetUp keeps the test body from running, so the bodies can
  // dereference engine_ without a check.
  void SetUp() override {
    KORVANE_NEEDS_REGISTRY();
    if (GetParam() == WorkerKind::kBuildKit) KORVANE_NEEDS_DOCKER();
    // The empty state and work directories make the engine create temporary ones, which its
    // destructor removes. The rows of one test therefore share an engine, but no two tests share a
    // state directory.
    engine_ = std::make_unique<Engine>("", "", "", std::nullopt, std::nullopt, GetParam());
    ASSERT_TRUE(engine_->ok()) << engine_->error();
    // The stream is a temporary, closed at the end of the statement, so the file is complete
    // before a test body asks for the host directory's ID.
    std::ofstream(engine_->workdir() + "/a.txt") << "from the host\n";
  }
  std::unique_ptr<Engine> engine_;
};

TEST_P(Containers, ExecCases) {
  const Engine& e = *engine_;
  // The ID is read once and pasted into the mount as a string literal, so the rows that use src
  // all start from the same snapshot of the work directory.
  std::string src = "withMountedDirectory(path:\"/src\",source:" + Quote(HostDirectoryID(e)) + ")";
  std::string cache = "withMountedCache(path:\"/cache\",cache:" + Quote(CacheID(e, "exec-cases")) + ")";
  // Two rows worked through: the signal row kills an inner shell with signal 9, the outer shell
  // sees 128 + 9 in $? and exits with it, hence 137. In the workdir row "/work" is joined with
  // "sub/../deep", which normalizes to /work/deep although sub was not created before.
  struct Case {
    std::string name;
    std::vector<std::string> chain;  // from container to the leaf
    std::string want_leaf;           // exact contents (or exit code as text)
    std::string want_error;          // a part of the error, "" for success
  } cases[] = {
      {"exit zero", {From("busybox"), Sh("true"), "exitCode"}, "0", ""},
      {"exit status and output in the error",
       {From("busybox"), Sh("echo first; echo second; exit 3"), "exitCode"},
       "",
       "process \"sh -c echo first; echo second; exit 3\" did not complete successfully: exit code: 3\nfirst\nsecond"},
      {"killed by a signal", {From("busybox"), Sh("sh -c 'kill -9 $$'; exit $?"), "exitCode"}, "", "exit code: 137"},
      {"a later variable of the same name replaces the earlier",
       {From("busybox"), Env("A", "1"), Env("B", "x"), Env("A", "2"), Sh("tr '\\0' '\\n' < /proc/$$/environ | grep -E '^(A|B)=' > /out"), FileAt("/out"), "contents"},
       "B=x\nA=2\n", ""},  // removed, then appended at the end
      {"image PATH and HOME from passwd",
       {From("busybox"), Sh("echo $PATH $HOME > /out"), FileAt("/out"), "contents"},
       "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin /root\n", ""},
      {"absolute workdir replaces, relative joins, missing ones are created",
       {From("busybox"), Workdir("/work"), Workdir("sub/../deep"), Sh("pwd > /out"), FileAt("/out"), "contents"},
       "/work/deep\n", ""},
      {"relative file path against the workdir",
       {From("busybox"), Workdir("/tmp"), Sh("echo rel > f"), FileAt("f"), "contents"}, "rel\n", ""},
      {"directory mount: the command's writes are what later reads see",
       {From("busybox"), src, Sh("cat /src/a.txt > /src/copy.txt; echo more >> /src/a.txt"), FileAt("/src/a.txt"), "contents"},
       "from the host\nmore\n", ""},
      {"directory mount relative to the workdir of the moment",
       {From("busybox"), Workdir("/w"), "withMountedDirectory(path:\"m\",source:" + Quote(HostDirectoryID(e)) + ")",
        Sh("cat /w/m/a.txt > /out"), FileAt("/out"), "contents"},
       "from the host\n", ""},
      {"cache mount is writable", {From("busybox"), cache, Sh("echo cached > /cache/v; cat /cache/v > /out"), FileAt("/out"), "contents"}, "cached\n", ""},
      {"entrypoint of the image goes in front",
       {From("docker:dind"), Sh("echo via entrypoint > /out"), FileAt("/out"), "contents"}, "via entrypoint\n", ""},
      {"withEntrypoint replaces it",
       {From("busybox"), "withEntrypoint(args:[\"sh\",\"-c\"])", Exec({"echo $0 > /out"}), FileAt("/out"), "contents"}, "sh\n", ""},
      {"a command found on PATH", {From("busybox"), Exec({"touch", "/made"}), FileAt("/made"), "contents"}, "", ""},
      {"a missing executable", {From("busybox"), Exec({"no-such-tool"}), "exitCode"}, "", "no-such-tool"},
      {"an exec with no command", {From("busybox"), Exec({}), "exitCode"}, "", "no command"},
  };
  for (const auto& c : cases) ExpectChain(e, c.name, c.chain, c.want_leaf, c.want_error);
  // The host tree was never written.
  EXPECT_EQ(ReadAll(e.workdir() + "/a.txt"), "from the host\n");
  // The directory mount row makes /src/copy.txt in its container, so finding it here would mean
  // that the mount writes through to the host.
  EXPECT_FALSE(fs::exists(e.workdir() + "/copy.txt"));
}

TEST_P(Containers, CacheVolumeIsSharedBetweenContainers) {
  const Engine& e = *engine_;
  std::string cache = "withMountedCache(path:\"/c\",cache:" + Quote(CacheID(e, "shared")) + ")";
  // Asking for exitCode makes the command run, and RunChain returns only with the response, so the
  // note is written before the second container looks for it.
  auto wrote = RunChain(e, {"container", From("busybox"), cache, Sh("echo one > /c/note"), "exitCode"});
  ASSERT_EQ(wrote.error, "");
  // Another image and another mount path leave the key "shared" as the only link between the two
  // containers.
  auto read = RunChain(e, {"container", From("docker:dind"), Workdir("/x"), "withMountedCache(path:\"/c2\",cache:" +
                      Quote(CacheID(e, "shared")) + ")", Sh("cat /c2/note > /out"), FileAt("/out"), "contents"});
  ASSERT_EQ(read.error, "");
  EXPECT_EQ(read.leaf, "one\n");
  // Cache content is never read back as a file.
  auto inside = RunChain(e, {"container", From("busybox"), cache, FileAt("/c/note"), "id"});
  // The note does exist in the volume by now, so this error comes from the path lying in a cache
  // mount and not from a missing file.
  EXPECT_EQ(inside.error, "/c/note: cannot retrieve path from cache");
}

TEST_P(Containers, FileCases) {
  const Engine& e = *engine_;
  std::string src = "withMountedDirectory(path:\"/src\",source:" + Quote(HostDirectoryID(e)) + ")";
  // The steps are joined with && so that a failing one fails the exec and with it the row. /link
  // has an absolute target, which must resolve inside the container's root: the row that reads it
  // expects the image's passwd, not this machine's.
  std::string build = Sh("mkdir -p /src/dist && echo built > /src/dist/x && ln -s /etc/passwd /link && ln -s ../../etc/group /src/up");
  struct Case {
    std::string name;
    std::vector<std::string> chain;
    std::string want_contents;
    std::string want_error;
  } cases[] = {
      {"under a mount, relative to the workdir",
       {From("busybox"), src, Workdir("/src"), build, FileAt("dist/x"), "contents"}, "built\n", ""},
      {"from the root filesystem", {From("busybox"), FileAt("/etc/group"), "contents"}, "root:x:0:\nnogroup:x:65534:\n", ""},
      {"a symlink to /etc/passwd gives the container's file",
       {From("busybox"), src, build, FileAt("/link"), "contents"},
       "root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534:nobody:/nonexistent:/bin/false\n", ""},
      {"a directory", {From("busybox"), Workdir("/usr"), FileAt("bin"), "id"}, "", "path /usr/bin is a directory, not a file"},
      {"inside a cache mount",
       {From("busybox"), "withMountedCache(path:\"/cache\",cache:" + Quote(CacheID(e, "files")) + ")", FileAt("/cache/x"), "id"},
       "", "/cache/x: cannot retrieve path from cache"},
      {"a missing file", {From("busybox"), FileAt("/nope"), "id"}, "", "/nope"},
  };
  for (const auto& c : cases) ExpectChain(e, c.name, c.chain, c.want_contents, c.want_error);
}

TEST_P(Containers, MountedFileIsACopyAndNotPartOfTheSource) {
  const Engine& e = *engine_;
  std::vector<std::string> make = {"container", From("busybox"), Sh("echo payload > /made"), FileAt("/made"), "id"};
  std::string file_id = ReadID(e, make);
  // ReadID reports a failed read without stopping the test and returns "", so stop here before an
  // empty ID goes into the mount.
  ASSERT_FALSE(file_id.empty());
  std::string mount = "withMountedFile(path:\"/tmp/in\",source:" + Quote(file_id) + ")";
  // The file is read back at its mount path after the append, so the leaf shows what the command
  // left there: the payload and the extra line.
  auto changed = RunChain(e, {"container", From("docker:dind"), mount, Sh("cat /tmp/in > /out; echo extra >> /tmp/in"), FileAt("/tmp/in"), "contents"});
  ASSERT_EQ(changed.error, "");
  EXPECT_EQ(changed.leaf, "payload\nextra\n");
  // The same ID is read again after the append. Content shared between the mount and its source
  // would show the extra line here too.
  auto source = RunChain(e, {"file(id:" + Quote(file_id) + ")", "contents"});
  ASSERT_EQ(source.error, "");
  EXPECT_EQ(source.leaf, "payload\n");
}

// The processes of this machine whose arguments are exactly argv.
std::vector<pid_t> ProcessesRunning(const std::vector<std::string>& argv) {
  std::string want;
  // /proc/<pid>/cmdline ends each argument with a NUL, so {"sleep", "83456"} becomes "sleep", NUL,
  // "83456", NUL. The NUL must be added as a char: as a string literal it would count as empty and
  // add nothing.
  for (const auto& a : argv) want += a + '\0';
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Process directories have names of digits only; this passes over entries such as "self" and
    // "meminfo", and keeps std::stoi below from throwing on them.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that ends between the listing and this read gives an empty string, which does not
    // match. The whole command line is compared, so a shell that merely mentions the command is
    // not counted.
    if (ReadAll("/proc/" + name + "/cmdline") == want) found.push_back(std::stoi(name));
  }
  return found;
}

// Polls until done() holds; false after seconds.
bool PollFor(const std::function<bool()>& done, int seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  // done() is asked before the deadline is looked at, so it runs at least once even with zero
  // seconds, and a condition that comes true during the last sleep still counts.
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// The sleep is 80000 seconds plus the pid modulo 10000: pid 123456 gives 83456, about 23 hours.
// Within the test's time limits it can only disappear by being killed.
TEST_P(Containers, ACancelledRequestKillsItsCommand) {
  Engine& e = *engine_;
  // A command no other test runs, so that finding it finds this one.
  const std::vector<std::string> sleeper = {"sleep", std::to_string(80000 + ::getpid() % 10000)};
  auto cancellation = std::make_shared<Cancellation>();
  solver::Request request({.cancel = cancellation});
  // Must be set before the thread starts, because Query reads it to choose its request. The
  // request lives on this stack frame, so it has to outlast the query.
  e.open_request = &request;
  Outcome out;
  std::thread query([&] {
    out = RunChain(e, {"container", From("busybox"), Exec(sleeper), "exitCode"});
  });
  // Waiting for the process itself makes the cancellation hit a running command and not the pull
  // of the image, which the long limit leaves time for.
  const bool started = PollFor([&] { return !ProcessesRunning(sleeper).empty(); }, 120);
  cancellation->Cancel();
  // Cancel and join come before any ASSERT: returning early with a joinable std::thread would end
  // the whole test program. The join also makes it sound to read out, which the thread writes.
  query.join();
  // Later queries would otherwise still be part of the cancelled request; with null each gets a
  // request of its own.
  e.open_request = nullptr;
  ASSERT_TRUE(started) << "the command never started: " << out.error;
  EXPECT_NE(out.error.find("cancelled"), std::string::npos) << out.error;
  EXPECT_TRUE(PollFor([&] { return ProcessesRunning(sleeper).empty(); }, 10)) << "the command outlived its request";
  // The engine serves the next request as before.
  ExpectChain(e, "after a cancelled request", {From("busybox"), Sh("echo still here > /out"), FileAt("/out"), "contents"}, "still here\n", "");
}

INSTANTIATE_TEST_SUITE_P(Workers, Containers, ::testing::Values(WorkerKind::kRunc, WorkerKind::kBuildKit), WorkerName);

// An agent-like server on a Unix socket: each connection gets back "agent saw: " and what it sent.
class FakeAgent {
 public:
  explicit FakeAgent(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    // The socket is already listening when the constructor returns, so a client can connect as
    // soon as ok() is true, even before the thread reaches accept.
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 8) == 0;
    if (ok_) thread_ = std::thread([this] { Serve(); });
  }
  // The order matters: shutdown wakes the accept that Serve is blocked in, which then fails and
  // ends the loop; join waits for that; only then is the descriptor closed, so the thread can't
  // use a number that was given out again.
  ~FakeAgent() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  bool ok() const { return ok_; }
  int connections() const { return connections_; }

 private:
  void Serve() {
    for (;;) {
      int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) return;
      // Counted before the reply is sent, so a client that has its reply is already in
      // connections().
      connections_++;
      std::string got;
      char buf[4096];
      // Reads until end of input, so a client has to close its sending side before it gets an
      // answer. Connections are served one after another.
      ssize_t n;
      while ((n = ::read(conn, buf, sizeof buf)) > 0) got.append(buf, size_t(n));
      std::string reply = "agent saw: " + got;
      (void)!::write(conn, reply.data(), reply.size());
      ::close(conn);
    }
  }
  int fd_ = -1;
  bool ok_ = false;
  // Written by the serving thread and read by the test's thread.
  std::atomic<int> connections_ = 0;
  std::thread thread_;
};

// There is no shared engine here, as the tests need engines with different agent sockets.
class AgentForwarding : public ::testing::TestWithParam<WorkerKind> {
 protected:
  void SetUp() override {
    KORVANE_NEEDS_REGISTRY();
    if (GetParam() == WorkerKind::kBuildKit) KORVANE_NEEDS_DOCKER();
  }
};

// The agent is forwarded where SSH_AUTH_SOCK says, and only when the host has one.
TEST_P(AgentForwarding, TheHostAgentIsForwardedToCommands) {
  // A listening socket stands in for the agent: the command must find a socket where it is told.
  std::string dir = MakeTempDir("korvane-agent-");
  std::string path = dir + "/agent.sock";
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Nothing accepts on this socket: the command's test -S only asks whether the path is a socket
  // and does not connect.
  ASSERT_EQ(::listen(fd, 1), 0);
  std::vector<std::string> chain = {"container", From("busybox"),
                                    Sh("test -S \"$SSH_AUTH_SOCK\" && echo \"$SSH_AUTH_SOCK\" > /out"), FileAt("/out"), "contents"};
  {
    Engine with_agent("", "", path, std::nullopt, std::nullopt, GetParam());
    ASSERT_TRUE(with_agent.ok()) << with_agent.error();
    auto out = RunChain(with_agent, chain);
    ASSERT_EQ(out.error, "");
    EXPECT_EQ(out.leaf, "/run/korvane/ssh-agent.sock\n");
  }
  {
    // With no agent the quoted variable expands to an empty argument, test -S fails with status 1
    // and && skips the echo, hence the exit code expected below.
    Engine without("", "", "", std::nullopt, std::nullopt, GetParam());
    ASSERT_TRUE(without.ok()) << without.error();
    auto out = RunChain(without, chain);
    EXPECT_NE(out.error.find("exit code: 1"), std::string::npos) << out.error;
  }
  ::close(fd);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// Commands reach the host's agent at the same place on both workers, and which socket the host
// has is not part of a step's key.
TEST_P(AgentForwarding, CommandsTalkToTheHostAgentWhichIsNotInTheKey) {
  const std::string dir = MakeTempDir("korvane-agents-");
  // Both runs get the same state and work directories, so the second engine can find the steps of
  // the first. As they are passed in, the engines leave them in place and the test removes them.
  const std::string state = MakeTempDir("korvane-agent-state-");
  const std::string work = MakeTempDir("korvane-agent-work-");
  fs::copy_file(KORVANE_SOCKET_TOOL, work + "/socket_tool");
  // Pid, time and worker, as in "4321-1000-0" for runc, keep the commands from matching a step
  // cached by an earlier run or by the other worker.
  const std::string marker = std::to_string(::getpid()) + "-" + std::to_string(std::time(nullptr)) + "-" +
                             std::to_string(GetParam() == WorkerKind::kRunc ? 0 : 1);
  const std::string keyed = Sh("echo " + marker + " > /keyed");
  for (int run = 0; run < 2; run++) {
    SCOPED_TRACE(run);
    // Each run's agent is at another path, as after a new login.
    const std::string socket = dir + "/agent-" + std::to_string(run) + ".sock";
    // Declared before the engine, so it is destroyed after it and the socket is served for as long
    // as the engine lives.
    FakeAgent agent(socket);
    ASSERT_TRUE(agent.ok()) << socket;
    Engine e(state, work, socket, std::nullopt, std::nullopt, GetParam());
    ASSERT_TRUE(e.ok()) << e.error();
    std::string tools = "withMountedDirectory(path:\"/tools\",source:" + Quote(HostDirectoryID(e)) + ")";
    // The run number is part of this command, so the second run can't take the first one's result
    // and has to connect. Without it the second agent would count no connection.
    auto out = RunChain(e, {"container", From("busybox"), tools,
                            Sh("echo \"$SSH_AUTH_SOCK\" > /out && /tools/socket_tool talk \"$SSH_AUTH_SOCK\" ping-" + marker + "-" +
                               std::to_string(run) + " >> /out"),
                            FileAt("/out"), "contents"});
    ASSERT_EQ(out.error, "");
    EXPECT_EQ(out.leaf, "/run/korvane/ssh-agent.sock\nagent saw: ping-" + marker + "-" + std::to_string(run));
    EXPECT_EQ(agent.connections(), 1);
    auto again = RunChain(e, {"container", From("busybox"), keyed, "exitCode"});
    ASSERT_EQ(again.error, "");
    // Run 0 makes the keyed step, and run 1 asks for it with another socket path. If the path were
    // in the key, the step would run again. Each engine has its own progress file, so the cached
    // line can only come from this run.
    if (run == 1) {
      EXPECT_TRUE(ShowsCached(e.Progress(), "exec sh -c echo " + marker + " > /keyed")) << e.Progress();
    }
  }
  std::error_code ec;
  for (const auto& d : {dir, state, work}) fs::remove_all(d, ec);
}

INSTANTIATE_TEST_SUITE_P(Workers, AgentForwarding, ::testing::Values(WorkerKind::kRunc, WorkerKind::kBuildKit), WorkerName);

}  // namespace
}  // namespace korvane::testing

// The korvane-engine daemon as its users meet it: flags, the socket, concurrent clients, SIGTERM.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/engine/server/raw_http.h"
#include "tests/support/support.h"

extern char** environ;

namespace {

using korvane::testing::RawHttp;

const std::string kQuery = R"({"query":"query{cacheVolume(key:\"gomods\"){id}}"})";

using TempDir = ::korvane::testsupport::TempDir;

std::string ReadAll(int fd) {
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof(buf))) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

// Whether the daemon is told one folder for all clients (DAGGER_WORKDIR) or only started in it.
enum class Workdir { kFixed, kStartedIn };

// What a service manager hands the daemon at start: the descriptor it gets as fd 3, and the
// LISTEN_FDS and LISTEN_PID it is given (LISTEN_PID: "self" for the daemon's own pid).
struct Handover {
  int fd = -1;  // -1: nothing
  std::string listen_fds = "1";
  std::string listen_pid = "self";
};

// One run of the daemon: stdout and stderr are pipes; its working directory is workdir, named in
// DAGGER_WORKDIR or (kStartedIn) the folder it runs in.
class Daemon {
 public:
  Daemon(const std::vector<std::string>& args, const std::string& workdir, Workdir mode = Workdir::kFixed,
         const Handover& handover = {}) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    if (mode == Workdir::kStartedIn) posix_spawn_file_actions_addchdir_np(&actions, workdir.c_str());
    std::vector<std::string> argv_text = {KORVANE_ENGINE_BIN};
    if (handover.fd >= 0) {
      // The shell knows the pid before it becomes the daemon, as a service manager does.
      posix_spawn_file_actions_adddup2(&actions, handover.fd, 3);
      const std::string pid = handover.listen_pid == "self" ? "$$" : handover.listen_pid;
      argv_text = {"/bin/sh", "-c",
                   "export LISTEN_PID=" + pid + " LISTEN_FDS='" + handover.listen_fds + "'; exec \"$0\" \"$@\"",
                   KORVANE_ENGINE_BIN};
    }
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : argv_text) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    if (mode == Workdir::kFixed) env_text.push_back("DAGGER_WORKDIR=" + workdir);
    for (char** e = environ; *e != nullptr; ++e) {
      if (!std::string_view(*e).starts_with("DAGGER_")) env_text.push_back(*e);
    }
    std::vector<char*> envp;
    for (std::string& var : env_text) envp.push_back(var.data());
    envp.push_back(nullptr);
    // With no umask at all, only the daemon itself can make its socket private.
    mode_t umask_before = umask(0);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
      pid_ = -1;
    }
    umask(umask_before);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~Daemon() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
  }

  // Reads standard error until the ready line; false when the daemon ends first.
  bool WaitReady() {
    const std::string ready = "korvane-engine: serving on ";
    char c;
    while (stderr_.find(ready) == std::string::npos || stderr_.back() != '\n') {
      ssize_t n = read(err_, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      stderr_.push_back(c);
    }
    return true;
  }

  void Signal(int sig) { kill(pid_, sig); }
  pid_t pid() const { return pid_; }

  // Waits for the daemon to end and collects the rest of its output: exit code, or 128+signal.
  int Wait() {
    std::thread drain_out([&] {
      if (out_ >= 0) stdout_ += ReadAll(out_);
    });
    stderr_ += ReadAll(err_);
    drain_out.join();
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // Waits at most seconds for the daemon to end; -1 (and the daemon killed) when it does not.
  int WaitAtMost(int seconds) {
    for (int i = 0; i < seconds * 20; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
  }

  // Closes the reading end of the daemon's standard output, as a reader that goes away does.
  void CloseOut() {
    close(out_);
    out_ = -1;
  }

  const std::string& out() const { return stdout_; }
  const std::string& err() const { return stderr_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string stdout_;
  std::string stderr_;
};

std::string Headers(size_t length) {
  return "POST /query HTTP/1.1\r\nHost: engine\r\nContent-Type: application/json\r\n"
         "Expect: 100-continue\r\nContent-Length: " +
         std::to_string(length) + "\r\n\r\n";
}

std::string CacheId(const korvane::testing::HttpResponse& response) {
  auto json = nlohmann::json::parse(response.body, nullptr, false);
  if (!json.is_object() || json.contains("errors")) return "";
  auto id = json["data"]["cacheVolume"]["id"];
  return id.is_string() ? id.get<std::string>() : "";
}

void WaitUntilGone(const std::string& path) {
  struct stat st;
  while (lstat(path.c_str(), &st) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

TEST(KorvaneEngine, HelpAndBadFlags) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* error;  // expected in the first line on stderr; nullptr: help on stdout
  };
  const Case cases[] = {
      {{"--help"}, 0, nullptr},
      {{"-h"}, 0, nullptr},
      {{"--socket", dir.Path("s"), "--help"}, 0, nullptr},
      {{"--bogus"}, 2, "unknown flag: --bogus"},
      {{"--socket"}, 2, "flag needs an argument: --socket"},
      {{"--socket="}, 2, "needs a non-empty value"},
      {{}, 2, "--socket PATH is required"},
      {{"--state", dir.Path("state")}, 2, "--socket PATH is required"},
      {{"--socket", dir.Path("s"), "extra"}, 2, "unexpected argument: extra"},
      {{"--socket", dir.Path("s"), "--max-connections", "0"}, 2, "--max-connections needs a whole number"},
      {{"--socket", dir.Path("s"), "--max-connections=12x"}, 2, "--max-connections needs a whole number"},
      {{"--socket", dir.Path("s"), "--idle-timeout", "-1"}, 2, "--idle-timeout needs a whole number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Daemon daemon(c.args, dir.Path(""));
    EXPECT_EQ(daemon.Wait(), c.code);
    const std::string& usage = c.error == nullptr ? daemon.out() : daemon.err();
    EXPECT_NE(usage.find("Usage: korvane-engine --socket PATH [--state DIR]"), std::string::npos);
    if (c.error == nullptr) {
      EXPECT_EQ(daemon.err(), "");
    } else {
      EXPECT_EQ(daemon.out(), "");
      std::string first = daemon.err().substr(0, daemon.err().find('\n'));
      EXPECT_NE(first.find(c.error), std::string::npos) << first;
    }
  }
}

TEST(KorvaneEngine, ServesTwoClientsAtOnceOnA0600Socket) {
  TempDir dir;
  const std::string socket = dir.Path("engine.sock");
  Daemon daemon({"--socket", socket, "--state", dir.Path("state")}, dir.Path(""));
  ASSERT_TRUE(daemon.WaitReady()) << daemon.err();
  EXPECT_NE(daemon.err().find("serving on " + socket + "\n"), std::string::npos);

  struct stat st;
  ASSERT_EQ(lstat(socket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Both requests are taken up (each gets its 100 Continue) before either body is sent.
  RawHttp first(RawHttp::DialUnix(socket)), second(RawHttp::DialUnix(socket));
  ASSERT_TRUE(first.Send(Headers(kQuery.size())));
  ASSERT_TRUE(second.Send(Headers(kQuery.size())));
  auto first_continue = first.Read();
  auto second_continue = second.Read();
  ASSERT_TRUE(first_continue && second_continue);
  EXPECT_EQ(first_continue->status, 100);
  EXPECT_EQ(second_continue->status, 100);
  ASSERT_TRUE(second.Send(kQuery));
  ASSERT_TRUE(first.Send(kQuery));
  auto a = first.Read();
  auto b = second.Read();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->status, 200) << a->body;
  EXPECT_NE(CacheId(*a), "") << a->body;
  EXPECT_EQ(CacheId(*a), CacheId(*b));

  // A second daemon does not take over a socket that is being served.
  Daemon intruder({"--socket", socket, "--state", dir.Path("state2")}, dir.Path(""));
  EXPECT_EQ(intruder.Wait(), 1);
  EXPECT_EQ(intruder.err().find("korvane-engine: "), 0u) << intruder.err();
  EXPECT_NE(intruder.err().find(socket), std::string::npos) << intruder.err();
  EXPECT_EQ(std::count(intruder.err().begin(), intruder.err().end(), '\n'), 1) << intruder.err();
  ASSERT_TRUE(first.Send(RawHttp::Post(kQuery)));
  auto again = first.Read();
  ASSERT_TRUE(again);
  EXPECT_EQ(CacheId(*again), CacheId(*a));

  daemon.Signal(SIGINT);
  EXPECT_EQ(daemon.Wait(), 0) << daemon.err();
  EXPECT_NE(lstat(socket.c_str(), &st), 0);
}

TEST(KorvaneEngine, SigtermLetsTheRequestInFlightFinish) {
  TempDir dir;
  const std::string socket = dir.Path("engine.sock");
  Daemon daemon({"--socket=" + socket, "--state=" + dir.Path("state")}, dir.Path(""));
  ASSERT_TRUE(daemon.WaitReady()) << daemon.err();

  RawHttp client(RawHttp::DialUnix(socket));
  ASSERT_TRUE(client.Send(Headers(kQuery.size())));
  auto interim = client.Read();
  ASSERT_TRUE(interim);
  ASSERT_EQ(interim->status, 100);

  daemon.Signal(SIGTERM);
  WaitUntilGone(socket);  // shutting down: no new connections
  EXPECT_EQ(RawHttp::DialUnix(socket), -1);
  ASSERT_TRUE(client.Send(kQuery));
  auto response = client.Read();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200) << response->body;
  EXPECT_NE(CacheId(*response), "") << response->body;
  EXPECT_EQ(daemon.Wait(), 0) << daemon.err();
}

TEST(KorvaneEngine, RestartsOnTheSocketAKilledDaemonLeftBehind) {
  TempDir dir;
  const std::string socket = dir.Path("engine.sock");
  {
    Daemon killed({"--socket", socket, "--state", dir.Path("state")}, dir.Path(""));
    ASSERT_TRUE(killed.WaitReady()) << killed.err();
    killed.Signal(SIGKILL);
    EXPECT_EQ(killed.Wait(), 128 + SIGKILL);
  }
  struct stat st;
  ASSERT_EQ(lstat(socket.c_str(), &st), 0) << "a killed daemon leaves its socket file";

  Daemon daemon({"--socket", socket, "--state", dir.Path("state")}, dir.Path(""));
  ASSERT_TRUE(daemon.WaitReady()) << daemon.err();
  RawHttp client(RawHttp::DialUnix(socket));
  ASSERT_TRUE(client.Send(RawHttp::Post(kQuery)));
  auto response = client.Read();
  ASSERT_TRUE(response);
  EXPECT_NE(CacheId(*response), "") << response->body;
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.Wait(), 0) << daemon.err();
}

// A listening Unix socket at path, as a service manager makes one: a descriptor above 3, closed on exec.
int ListeningSocket(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, path.data(), path.size());
  if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0) return -1;
  int high = fcntl(fd, F_DUPFD_CLOEXEC, 10);
  close(fd);
  return high;
}

// Socket activation: the daemon serves the socket it is handed, answers what is in flight at
// SIGTERM and leaves the socket to its maker, so that a connection made while no daemon runs is
// served by the next one; a socket of its own beside it is removed.
TEST(KorvaneEngine, ServesTheSocketAServiceManagerHandsOver) {
  TempDir dir;
  const std::string handed = dir.Path("handed.sock");
  const std::string own = dir.Path("own.sock");
  const int listening = ListeningSocket(handed);
  ASSERT_GE(listening, 0) << strerror(errno);
  struct stat st;
  {
    Daemon daemon({"--state", dir.Path("state")}, dir.Path(""), Workdir::kFixed, {.fd = listening});
    ASSERT_TRUE(daemon.WaitReady()) << daemon.err();
    EXPECT_NE(daemon.err().find("serving on " + handed + " (handed over as descriptor 3)\n"), std::string::npos)
        << daemon.err();
    RawHttp client(RawHttp::DialUnix(handed));
    ASSERT_TRUE(client.Send(RawHttp::Post(kQuery)));
    auto response = client.Read();
    ASSERT_TRUE(response);
    EXPECT_NE(CacheId(*response), "") << response->body;

    // Busy: a request begun before SIGTERM is answered.
    RawHttp busy(RawHttp::DialUnix(handed));
    ASSERT_TRUE(busy.Send(Headers(kQuery.size())));
    auto interim = busy.Read();
    ASSERT_TRUE(interim);
    ASSERT_EQ(interim->status, 100);
    daemon.Signal(SIGTERM);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(busy.Send(kQuery));
    auto answered = busy.Read();
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->status, 200) << answered->body;
    EXPECT_EQ(daemon.WaitAtMost(60), 0) << daemon.err();
    EXPECT_EQ(lstat(handed.c_str(), &st), 0) << "the handed-over socket is its maker's";
  }

  // A client that connects while no daemon runs waits in the socket's queue for the next one.
  RawHttp waiting(RawHttp::DialUnix(handed));
  ASSERT_TRUE(waiting.Send(RawHttp::Post(kQuery)));
  Daemon next({"--state", dir.Path("state"), "--socket", own}, dir.Path(""), Workdir::kFixed, {.fd = listening});
  auto response = waiting.Read();
  ASSERT_TRUE(response);
  EXPECT_NE(CacheId(*response), "") << response->body;
  ASSERT_TRUE(next.WaitReady()) << next.err();
  RawHttp on_own(RawHttp::DialUnix(own));
  ASSERT_TRUE(on_own.Send(RawHttp::Post(kQuery)));
  ASSERT_TRUE(on_own.Read());

  // Idle: SIGTERM ends it at once; its own socket goes, the handed-over one stays.
  next.Signal(SIGTERM);
  EXPECT_EQ(next.WaitAtMost(60), 0) << next.err();
  EXPECT_NE(lstat(own.c_str(), &st), 0);
  EXPECT_EQ(lstat(handed.c_str(), &st), 0);
  close(listening);
}

// What a service manager hands over that cannot be served is one line naming it; LISTEN_FDS meant
// for another process is not this daemon's.
TEST(KorvaneEngine, AHandoverThatCannotBeServedIsNamed) {
  TempDir dir;
  const int listening = ListeningSocket(dir.Path("handed.sock"));
  ASSERT_GE(listening, 0);
  int connected[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, connected), 0);
  const int file = open(dir.Path("").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct Case {
    const char* name;
    Handover handover;
    int code;
    std::string error;
  };
  const Case cases[] = {
      {"a count that is not a number", {.fd = listening, .listen_fds = "one"}, 1,
       "korvane-engine: LISTEN_FDS \"one\" is not a count of sockets from 0 to 64"},
      {"a socket that does not listen", {.fd = connected[0]}, 1,
       "korvane-engine: the socket handed over as descriptor 3 (the socket): descriptor 3 is not a listening Unix stream "
       "socket"},
      {"a folder", {.fd = file}, 1, "korvane-engine: the socket handed over as descriptor 3 (the socket): descriptor 3 is not a socket"},
      {"a count of more descriptors than are open", {.fd = listening, .listen_fds = "2"}, 1,
       "korvane-engine: LISTEN_FDS counts descriptor 4, which is not open"},
      {"sockets for another process", {.fd = listening, .listen_pid = "1"}, 2, "korvane-engine: --socket PATH is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Daemon daemon({"--state", dir.Path("state")}, dir.Path(""), Workdir::kFixed, c.handover);
    EXPECT_EQ(daemon.Wait(), c.code);
    EXPECT_EQ(daemon.err().substr(0, daemon.err().find('\n')).find(c.error), 0u) << daemon.err();
  }
  close(listening);
  close(connected[0]);
  close(connected[1]);
  close(file);
}

TEST(KorvaneEngine, CannotListenIsOneLineAndExitOne) {
  TempDir dir;
  const std::string socket = dir.Path("missing/engine.sock");
  Daemon daemon({"--socket", socket, "--state", dir.Path("state")}, dir.Path(""));
  EXPECT_EQ(daemon.Wait(), 1);
  EXPECT_EQ(daemon.err().find("korvane-engine: "), 0u) << daemon.err();
  EXPECT_NE(daemon.err().find(socket), std::string::npos) << daemon.err();
  EXPECT_EQ(std::count(daemon.err().begin(), daemon.err().end(), '\n'), 1) << daemon.err();
}

// Many connections that send nothing or stall halfway through a request neither wedge the daemon
// nor hold up SIGTERM: past the limit they are refused, idle ones are closed, normal clients are
// served again.
TEST(KorvaneEngine, IdleAndHalfOpenConnectionsDoNotWedgeIt) {
  TempDir dir;
  const std::string socket = dir.Path("engine.sock");
  Daemon daemon({"--socket", socket, "--state", dir.Path("state"), "--max-connections", "64",
                 "--idle-timeout", "2"},
                dir.Path(""));
  ASSERT_TRUE(daemon.WaitReady()) << daemon.err();

  const std::string stalls[] = {"", "POST /query HTTP/1.1\r\nHost: e",
                                "POST /query HTTP/1.1\r\nHost: e\r\nContent-Length: 100\r\n\r\n{\"q"};
  std::vector<std::unique_ptr<RawHttp>> clients;
  for (int i = 0; i < 150; ++i) {
    clients.push_back(std::make_unique<RawHttp>(RawHttp::DialUnix(socket)));
    clients.back()->Send(stalls[i % 3]);  // fails once the daemon has refused the connection
  }
  // The last ones were past the limit: answered 503 and closed.
  auto refused = clients.back()->Read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);

  // Once the stalled connections time out a normal client is served.
  std::string id;
  for (int i = 0; i < 200 && id.empty(); ++i) {
    RawHttp client(RawHttp::DialUnix(socket));
    client.Send(RawHttp::Post(kQuery));
    auto response = client.Read();
    if (response && response->status == 200) id = CacheId(*response);
    if (id.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(id, "") << "no client was served";

  // SIGTERM ends it even with requests stalled halfway.
  std::vector<std::unique_ptr<RawHttp>> stalled;
  for (int i = 0; i < 10; ++i) {
    stalled.push_back(std::make_unique<RawHttp>(RawHttp::DialUnix(socket)));
    stalled.back()->Send(stalls[2]);
  }
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitAtMost(60), 0);
}

// A reader of the progress display that goes away stops the display, not the daemon.
TEST(KorvaneEngine, AClosedStdoutStopsTheProgressNotTheDaemon) {
  TempDir dir;
  const std::string socket = dir.Path("engine.sock");
  Daemon daemon({"--socket", socket, "--state", dir.Path("state")}, dir.Path(""));
  ASSERT_TRUE(daemon.WaitReady()) << daemon.err();
  daemon.CloseOut();
  // Reading the host directory writes a progress vertex.
  const std::string query = R"({"query":"query{host{workdir{read{id}}}}"})";
  for (int i = 0; i < 2; ++i) {
    RawHttp client(RawHttp::DialUnix(socket));
    ASSERT_TRUE(client.Send(RawHttp::Post(query)));
    auto response = client.Read();
    ASSERT_TRUE(response) << "the daemon ended: " << daemon.err();
    EXPECT_EQ(response->status, 200) << response->body;
    EXPECT_EQ(response->body.find("errors"), std::string::npos) << response->body;
  }
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.Wait(), 0) << daemon.err();
}

// Runs argv (found on PATH) in folder dir and gives back its standard output.
std::string RunIn(const std::string& dir, std::vector<std::string> argv) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return "";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  std::vector<char*> args;
  for (std::string& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string text = ReadAll(out[0]);
  close(out[0]);
  if (pid > 0) waitpid(pid, nullptr, 0);
  return text;
}

// curl asking the daemon on socket one query.
std::vector<std::string> Curl(const std::string& socket, const std::string& query) {
  return {"curl", "-sS", "--noproxy", "*", "--unix-socket", socket, "-H", "Content-Type: application/json",
          "--data-binary", nlohmann::json({{"query", query}}).dump(), "http://engine/query"};
}

const std::string kReadHost = "query{host{workdir{read{id}}}}";

std::string HostId(const std::string& reply) {
  auto json = nlohmann::json::parse(reply, nullptr, false);
  if (!json.is_object() || json.contains("errors")) return "";
  auto id = json["data"]["host"]["workdir"]["read"]["id"];
  return id.is_string() ? id.get<std::string>() : "";
}

std::string FirstError(const std::string& reply) {
  auto json = nlohmann::json::parse(reply, nullptr, false);
  if (!json.is_object() || !json["errors"].is_array() || json["errors"].empty()) return "";
  return json["errors"][0].value("message", "");
}

// A folder holding who.txt with text.
std::string Folder(const TempDir& dir, const std::string& name, const std::string& text) {
  std::string path = dir.Sub(name);
  std::ofstream(path + "/who.txt") << text;
  return path;
}

// who.txt of a snapshot, read through a busybox container that mounts it.
std::string WhoIn(const std::string& socket, const std::string& registry, const std::string& id) {
  std::string query = "query{container{from(address:" + nlohmann::json(registry + "/docker-proxy/library/busybox").dump() +
                      "){withMountedDirectory(path:\"/src\",source:" + nlohmann::json(id).dump() +
                      "){file(path:\"/src/who.txt\"){contents}}}}}";
  auto json = nlohmann::json::parse(RunIn("/", Curl(socket, query)), nullptr, false);
  if (!json.is_object()) return "";
  auto text = json["data"]["container"]["from"]["withMountedDirectory"]["file"]["contents"];
  return text.is_string() ? text.get<std::string>() : json.dump();
}

// A daemon started in one folder serves each client the folder the client runs in.
TEST(KorvaneEngine, TwoClientsInTwoFoldersGetTheirOwnFolders) {
  TempDir dir;
  const std::string socket = dir.Path("engine.sock");
  const std::string a = Folder(dir, "a", "folder a\n"), b = Folder(dir, "b", "folder b\n");
  const std::string started = Folder(dir, "started", "the daemon's folder\n");
  Daemon daemon({"--socket", socket, "--state", dir.Path("state")}, started, Workdir::kStartedIn);
  ASSERT_TRUE(daemon.WaitReady()) << daemon.err();

  const std::string id_a = HostId(RunIn(a, Curl(socket, kReadHost)));
  const std::string id_b = HostId(RunIn(b, Curl(socket, kReadHost)));
  const std::string id_started = HostId(RunIn(started, Curl(socket, kReadHost)));
  ASSERT_NE(id_a, "") << daemon.err();
  ASSERT_NE(id_b, "");
  EXPECT_NE(id_a, id_b);
  EXPECT_NE(id_a, id_started);
  EXPECT_NE(id_b, id_started);
  EXPECT_EQ(HostId(RunIn(a, Curl(socket, kReadHost))), id_a);

  const char* registry = getenv("KORVANE_TEST_REGISTRY");
  if (registry == nullptr || *registry == '\0') GTEST_SKIP() << "KORVANE_TEST_REGISTRY is not set: contents not read";
  EXPECT_EQ(WhoIn(socket, registry, id_a), "folder a\n");
  EXPECT_EQ(WhoIn(socket, registry, id_b), "folder b\n");
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.Wait(), 0) << daemon.err();
}

// DAGGER_WORKDIR is the daemon's explicit choice of one folder for every client.
TEST(KorvaneEngine, DaggerWorkdirOfTheDaemonIsEveryClientsFolder) {
  TempDir dir;
  const std::string socket = dir.Path("engine.sock");
  const std::string a = Folder(dir, "a", "folder a\n"), fixed = Folder(dir, "fixed", "the one folder\n");
  Daemon daemon({"--socket", socket, "--state", dir.Path("state")}, fixed, Workdir::kFixed);
  ASSERT_TRUE(daemon.WaitReady()) << daemon.err();
  const std::string id_a = HostId(RunIn(a, Curl(socket, kReadHost)));
  ASSERT_NE(id_a, "") << daemon.err();
  EXPECT_EQ(HostId(RunIn(fixed, Curl(socket, kReadHost))), id_a);
  // As the folder it would otherwise have read: a's own snapshot differs.
  TempDir other;
  const std::string other_socket = other.Path("engine.sock");
  Daemon per_client({"--socket", other_socket, "--state", dir.Path("state")}, other.path(), Workdir::kStartedIn);
  ASSERT_TRUE(per_client.WaitReady()) << per_client.err();
  EXPECT_NE(HostId(RunIn(a, Curl(other_socket, kReadHost))), id_a);
}

// A client whose folder the daemon cannot know gets an error that says why, not the daemon's folder.
TEST(KorvaneEngine, AClientWhoseFolderCannotBeKnownIsToldWhy) {
  TempDir dir;
  const std::string socket = dir.Path("engine.sock");
  const std::string a = Folder(dir, "a", "folder a\n");
  Daemon daemon({"--socket", socket, "--state", dir.Path("state")}, Folder(dir, "started", "x"), Workdir::kStartedIn);
  ASSERT_TRUE(daemon.WaitReady()) << daemon.err();

  // Connected by a process that has exited before the daemon accepts: the daemon is stopped
  // meanwhile so that it cannot accept earlier.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  socket.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
  daemon.Signal(SIGSTOP);
  pid_t connector = fork();
  if (connector == 0) _exit(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 ? 0 : 1);
  int status = 0;
  waitpid(connector, &status, 0);
  daemon.Signal(SIGCONT);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the connecting process failed";
  RawHttp orphan(fd);
  ASSERT_TRUE(orphan.Send(RawHttp::Post(nlohmann::json({{"query", kReadHost}}).dump())));
  auto response = orphan.Read();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  auto json = nlohmann::json::parse(response->body, nullptr, false);
  EXPECT_EQ(json["data"], nullptr) << response->body;
  EXPECT_EQ(json["errors"][0]["path"], nlohmann::json({"host", "workdir", "read"})) << response->body;
  EXPECT_EQ(FirstError(response->body),
            "cannot read the client's working directory: the client (pid " + std::to_string(connector) + ") has exited");

  if (geteuid() == 0) {
    std::string error = FirstError(RunIn(a, [&] {
      auto argv = Curl(socket, kReadHost);
      argv.insert(argv.begin(), {"unshare", "-m"});
      return argv;
    }()));
    EXPECT_NE(error.find("is in another mount namespace than the engine"), std::string::npos) << error;
  }
  // The daemon goes on serving clients it can tell.
  EXPECT_NE(HostId(RunIn(a, Curl(socket, kReadHost))), "");
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.Wait(), 0) << daemon.err();
}

}  // namespace

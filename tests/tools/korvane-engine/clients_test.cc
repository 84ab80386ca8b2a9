// What a root korvane-engine daemon reads for each client: the folder the client is in, taken at
// connect and never reached again by its path, its DAGGER_WORKDIR and DAGGER_CONFIG, each read with
// the client's rights; and the snapshots a client was handed, held while it is connected.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/engine/server/raw_http.h"
#include "tests/tools/korvane-engine/daemon.h"
#include "tests/support/support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using korvane::testing::RawHttp;
using korvane::testing::Client;
using korvane::testing::Daemon;
using korvane::testing::kGroup;
using korvane::testing::kUser;
using korvane::testsupport::TempDir;

const std::string kReadHost = R"({"query":"query{host{workdir{read{id}}}}"})";

// Runs curl on socket with body from folder dir, as kUser when as_user, with exactly env.
std::string Curl(const std::string& socket, const std::string& body, const std::string& dir, bool as_user,
                 std::vector<std::string> env = {}) {
  std::vector<std::string> argv_text = {"/usr/bin/curl", "-sS", "--noproxy", "*", "--unix-socket", socket, "-H",
                                        "Content-Type: application/json", "--data-binary", body, "http://engine/query"};
  env.push_back("PATH=/usr/bin:/bin");
  std::vector<char*> argv, envp;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return "";
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    bool ok = !as_user || (setgroups(0, nullptr) == 0 && setgid(kGroup) == 0 && setuid(kUser) == 0);
    if (ok && chdir(dir.c_str()) == 0) execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) text.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  waitpid(pid, nullptr, 0);
  return text;
}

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

// A folder with file who.txt holding text, owned by kUser when as_user.
std::string Folder(const std::string& path, const std::string& text, bool as_user) {
  fs::create_directories(path);
  std::ofstream(path + "/who.txt") << text;
  if (as_user) {
    EXPECT_EQ(chown(path.c_str(), kUser, kGroup), 0);
    EXPECT_EQ(chown((path + "/who.txt").c_str(), kUser, kGroup), 0);
  }
  return path;
}

// A folder (or file) only root may read.
std::string RootOnly(const std::string& path, bool folder) {
  if (folder) {
    Folder(path, "root's secret\n", false);
    chmod(path.c_str(), 0700);
  } else {
    std::ofstream(path) << R"({"name":"secret"})";
    chmod(path.c_str(), 0600);
  }
  return path;
}

size_t SnapshotCount(const TempDir& dir) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir / "state/snapshots", ec)) {
    if (e.path().filename().string().size() == 64) ++n;
  }
  return n;
}

// Waits until the state directory holds at most `want` host snapshots; false after `seconds`.
bool WaitForSnapshots(const TempDir& dir, size_t want, int seconds = 10) {
  for (int i = 0; i < seconds * 40; ++i) {
    if (SnapshotCount(dir) <= want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

std::string DirectoryQuery(const std::string& id) {
  return nlohmann::json{{"query", "query{directory(id:" + nlohmann::json(id).dump() + "){id}}"}}.dump();
}

class DaemonClients : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "a second user's client needs a root daemon";
    // The second user reaches its folders through the test's.
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  }
  TempDir dir_;
};

// A client's snapshot stays while the client is connected, even when another client's read makes
// the engine evict down to its limit; once the client is gone it may go.
TEST_F(DaemonClients, ASnapshotStaysHeldWhileItsClientIsConnected) {
  // Two snapshots of 1 MB each do not fit a limit of 1.5 MB.
  auto big = [&](const std::string& name) {
    std::string path = Folder(dir_ / name, name, false);
    std::ofstream out(path + "/data", std::ios::binary);
    std::string block(1 << 20, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131 + name[0]) % 251);
    out << block;
    return path;
  };
  const std::string a = big("a"), b = big("b"), c = big("c"), d = big("d");
  Daemon daemon(dir_, {"KORVANE_STATE_MAX=1500K"});
  ASSERT_TRUE(daemon.WaitReady()) << daemon.Log();

  Client first(daemon.socket(), a, false);
  ASSERT_TRUE(first.connected());
  const std::string id_a = HostId(first.Ask(kReadHost));
  ASSERT_NE(id_a, "") << daemon.Log();
  // More clients read their folders and leave: the engine evicts what nobody holds, oldest first.
  // A client's snapshot is held until the daemon has seen its connection close, a moment after
  // the client left, so the reads go on until something could be evicted.
  ASSERT_NE(HostId(Curl(daemon.socket(), kReadHost, b, false)), "");
  for (int i = 0; i < 10; ++i) {
    std::ofstream(c + "/changed") << i;
    ASSERT_NE(HostId(Curl(daemon.socket(), kReadHost, c, false)), "");
    if (WaitForSnapshots(dir_, 2, 2)) break;
  }
  ASSERT_TRUE(WaitForSnapshots(dir_, 2)) << SnapshotCount(dir_) << " snapshots\n" << daemon.Log();
  std::string reply = first.Ask(DirectoryQuery(id_a));
  EXPECT_EQ(FirstError(reply), "") << reply;

  // Gone, its snapshot is no longer held: a later client's read evicts it (the daemon sees the
  // connection close a moment after it does, so the reads go on until then).
  first.Leave();
  for (int i = 0; i < 10 && FirstError(reply).empty(); ++i) {
    std::ofstream(d + "/changed") << i;
    ASSERT_NE(HostId(Curl(daemon.socket(), kReadHost, d, false)), "");
    WaitForSnapshots(dir_, 1, 2);
    reply = Curl(daemon.socket(), DirectoryQuery(id_a), d, false);
  }
  EXPECT_NE(FirstError(reply).find("is not in this engine's store"), std::string::npos) << reply;
}

// A folder renamed away after the client connected, with another folder or a symlink to a folder
// only root can read put at its path: the daemon reads the client's own folder, under its new name.
TEST_F(DaemonClients, AFolderSwappedAfterConnectIsNeverRead) {
  const std::string secret = RootOnly(dir_ / "root-only", true);
  Daemon daemon(dir_, {});
  ASSERT_TRUE(daemon.WaitReady()) << daemon.Log();
  const std::string id_secret = HostId(Curl(daemon.socket(), kReadHost, secret, false));
  ASSERT_NE(id_secret, "");
  struct Case {
    const char* name;
    bool symlink;  // else a new folder
  };
  for (const Case& c : {Case{"a new folder in its place", false}, Case{"a symlink to a root-only folder in its place", true}}) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_ / (c.symlink ? "swapped-link" : "swapped-folder");
    Folder(path, "the client's own\n", true);
    Client client(daemon.socket(), path, true);
    ASSERT_TRUE(client.connected());
    ASSERT_NE(client.Ask(R"({"query":"query{cacheVolume(key:\"k\"){id}}"})"), "");  // served: accepted

    const std::string moved = path + ".moved";
    ASSERT_EQ(rename(path.c_str(), moved.c_str()), 0);
    if (c.symlink) {
      fs::create_directory_symlink(secret, path);
    } else {
      Folder(path, "put in its place\n", true);
    }
    const std::string id = HostId(client.Ask(kReadHost));
    EXPECT_NE(id, "") << daemon.Log();
    EXPECT_EQ(id, HostId(Curl(daemon.socket(), kReadHost, moved, true)));
    EXPECT_NE(id, id_secret);
    if (!c.symlink) {
      EXPECT_NE(id, HostId(Curl(daemon.socket(), kReadHost, path, true)));
    }
  }
}

// What the client could not read itself is refused with the error the embedded engine gives it.
TEST_F(DaemonClients, ReadsWithTheClientsRights) {
  Daemon daemon(dir_, {});
  ASSERT_TRUE(daemon.WaitReady()) << daemon.Log();
  const std::string own = Folder(dir_ / "own", "mine\n", true);
  const std::string with_dir = Folder(dir_ / "with-root-dir", "mine\n", true);
  RootOnly(with_dir + "/secret", true);
  const std::string with_file = Folder(dir_ / "with-root-file", "mine\n", true);
  RootOnly(with_file + "/key", false);
  const std::string root_dir = RootOnly(dir_ / "root-only", true);
  const std::string root_file = RootOnly(dir_ / "root-only.json", false);
  struct Case {
    const char* name;
    std::string folder;
    std::vector<std::string> env;
    std::string error;  // empty: the folder is read
  };
  const Case cases[] = {
      {"its own folder", own, {}, ""},
      {"a folder only root can list inside its own", with_dir, {},
       "snapshot of " + with_dir + ": scanning " + with_dir + ": opening directory secret: Permission denied"},
      {"a file only root can read inside its own", with_file, {},
       "snapshot of " + with_file + ": reading " + with_file + "/key: Permission denied"},
      {"DAGGER_WORKDIR naming a folder only root can read", own, {"DAGGER_WORKDIR=" + root_dir},
       "snapshot of " + root_dir + ": Permission denied"},
      {"DAGGER_CONFIG naming a file only root can read", own, {"DAGGER_CONFIG=" + root_file},
       "loading project file " + root_file + ": cannot open it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string reply = Curl(daemon.socket(), kReadHost, c.folder, true, c.env);
    if (c.error.empty()) {
      EXPECT_NE(HostId(reply), "") << reply;
    } else {
      EXPECT_EQ(FirstError(reply), c.error) << reply;
    }
  }
  // The same folders are read for root, whose rights they are.
  EXPECT_NE(HostId(Curl(daemon.socket(), kReadHost, with_file, false)), "");
  EXPECT_NE(HostId(Curl(daemon.socket(), kReadHost, own, false, {"DAGGER_WORKDIR=" + root_dir})), "");
}

// The client's own DAGGER_WORKDIR (relative to the folder it is in) and DAGGER_CONFIG win over the
// daemon's, with the embedded engine's errors.
TEST_F(DaemonClients, TheClientsDaggerWorkdirAndConfig) {
  const std::string fixed = Folder(dir_ / "fixed", "the daemon's default\n", false);
  const std::string a = Folder(dir_ / "a", "folder a\n", true), b = Folder(dir_ / "b", "folder b\n", true);
  std::ofstream(a + "/bad.json") << "{\"name\": ";
  const std::string c = Folder(dir_ / "c", "folder c\n", true);
  std::ofstream(c + "/dagger.json") << "[]";
  Daemon daemon(dir_, {"DAGGER_WORKDIR=" + fixed});
  ASSERT_TRUE(daemon.WaitReady()) << daemon.Log();
  const std::string id_b = HostId(Curl(daemon.socket(), kReadHost, a, true, {"DAGGER_WORKDIR=" + b}));
  const std::string id_fixed = HostId(Curl(daemon.socket(), kReadHost, a, true));
  ASSERT_NE(id_b, "") << daemon.Log();
  ASSERT_NE(id_fixed, "");
  EXPECT_NE(id_b, id_fixed);
  EXPECT_EQ(HostId(Curl(daemon.socket(), kReadHost, a, true, {"DAGGER_WORKDIR=../b/"})), id_b);

  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::string error;  // the start of the error
  };
  const Case cases[] = {
      {"DAGGER_WORKDIR that is no folder", {"DAGGER_WORKDIR=missing"},
       "the engine's working directory " + a + "/missing is not a directory"},
      {"DAGGER_CONFIG relative to its folder", {"DAGGER_CONFIG=bad.json"}, "loading project file bad.json: not valid JSON: "},
      {"the dagger.json of its DAGGER_WORKDIR", {"DAGGER_WORKDIR=" + c},
       "loading project file " + c + "/dagger.json: the top level must be a JSON object"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::string reply = Curl(daemon.socket(), kReadHost, a, true, k.env);
    EXPECT_EQ(FirstError(reply).rfind(k.error, 0), 0u) << reply;
  }
}

// A client's commands get its own proxies and Go settings (and its Docker configuration's), read
// with its rights, and the daemon's for those it does not set.
TEST_F(DaemonClients, CommandsGetTheClientsProxiesAndGoSettingsElseTheDaemons) {
  const char* registry = std::getenv("KORVANE_TEST_REGISTRY");
  if (registry == nullptr || *registry == '\0') GTEST_SKIP() << "KORVANE_TEST_REGISTRY is not set";
  const std::string a = Folder(dir_ / "a", "folder a\n", true);
  const std::string config = a + "/docker";
  fs::create_directories(config);
  std::ofstream(config + "/config.json") << R"({"proxies":{"default":{"ftpProxy":"http://client-config:21"}}})";
  ASSERT_EQ(chown(config.c_str(), kUser, kGroup), 0);
  ASSERT_EQ(chown((config + "/config.json").c_str(), kUser, kGroup), 0);
  Daemon daemon(dir_, {"HTTP_PROXY=http://daemon-proxy:80", "HTTPS_PROXY=http://daemon-proxy:443",
                       "GOPROXY=http://daemon-goproxy", "GOPRIVATE=daemon.example"});
  ASSERT_TRUE(daemon.WaitReady()) << daemon.Log();
  const std::string query = "query{container{from(address:\"" + std::string(registry) +
                            "/docker-proxy/library/busybox\"){exec(args:[\"sh\",\"-c\",\"env | sort > /env.txt\"])"
                            "{file(path:\"/env.txt\"){contents}}}}}";
  const std::string reply = Curl(daemon.socket(), nlohmann::json{{"query", query}}.dump(), a, true,
                                 {"https_proxy=http://client-proxy:443", "GOPROXY=http://client-goproxy",
                                  "DOCKER_CONFIG=" + config, "GOFLAGS=-mod=vendor"});
  auto json = nlohmann::json::parse(reply, nullptr, false);
  ASSERT_TRUE(json.is_object() && !json.contains("errors")) << reply << daemon.Log();
  const std::string env = json["data"]["container"]["from"]["exec"]["file"]["contents"].get<std::string>();
  for (const char* line : {"HTTP_PROXY=http://daemon-proxy:80\n", "HTTPS_PROXY=http://client-proxy:443\n",
                           "https_proxy=http://client-proxy:443\n", "FTP_PROXY=http://client-config:21\n",
                           "GOPROXY=http://client-goproxy\n", "GOPRIVATE=daemon.example\n"}) {
    EXPECT_NE(env.find(line), std::string::npos) << line << " in\n" << env;
  }
  EXPECT_EQ(env.find("daemon-proxy:443"), std::string::npos) << env;
  EXPECT_EQ(env.find("GOFLAGS"), std::string::npos) << env;
}

}  // namespace

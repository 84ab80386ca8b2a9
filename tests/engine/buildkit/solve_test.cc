// Solves on the real Docker Engine's BuildKit that scripts/test.sh starts: image sources, local
// directories sent by file sync, the tar export, status and failures.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "engine/buildkit/buildkit.h"
#include "engine/buildkit/remote.h"
#include "engine/buildkit/transport.h"
#include "tests/engine/buildkit/llb.h"
#include "tests/support/support.h"

namespace korvane::buildkit {
namespace {

// What the tests compare of an archive member; link is the target of a symbolic link and empty for
// other entries.
struct TarEntry {
  mode_t mode = 0;
  std::string data, link;
};

// Reads the whole archive into memory, keyed by cleaned path. If it cannot be opened, the test is
// marked as failed and the map is empty, so lookups by the caller find only default entries.
std::map<std::string, TarEntry> ReadTar(const std::string& path) {
  std::map<std::string, TarEntry> entries;
  archive* a = archive_read_new();
  archive_read_support_format_tar(a);
  if (archive_read_open_filename(a, path.c_str(), 1 << 16) != ARCHIVE_OK) {
    ADD_FAILURE() << "cannot open " << path << ": " << archive_error_string(a);
    archive_read_free(a);
    return entries;
  }
  archive_entry* e;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    // Leading "./" or "/" and the trailing slash of a directory are removed, so "./sub/deeper/" is
    // found as "sub/deeper" however the exporter writes it.
    std::string name = archive_entry_pathname(e);
    while (name.starts_with("./") || name.starts_with("/")) name.erase(0, name.starts_with("/") ? 1 : 2);
    if (!name.empty() && name.back() == '/') name.pop_back();
    TarEntry entry;
    entry.mode = archive_entry_mode(e);
    if (const char* link = archive_entry_symlink(e)) entry.link = link;
    char buf[8192];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof(buf))) > 0) entry.data.append(buf, size_t(n));
    // A later member of the same name replaces an earlier one, as it would on extraction.
    entries[name] = std::move(entry);
  }
  archive_read_free(a);
  return entries;
}

// Each case runs with the session on the Docker Engine's own endpoint and on the control API's
// Session stream (the way a buildkitd takes it, which the Engine serves too).
// A text no earlier solve has used, so that what it builds cannot be in the daemon's cache yet.
std::string Nonce() {
  // Two draws written as decimal digits, so the text needs no quoting in a shell command and can
  // be part of a repository name.
  std::random_device random;
  return std::to_string(random()) + std::to_string(random());
}

class BuildkitSolve : public ::testing::TestWithParam<SessionRoute> {
 protected:
  void SetUp() override {
    const char* docker = std::getenv("KORVANE_TEST_DOCKER_HOST");
    const char* registry = std::getenv("KORVANE_TEST_REGISTRY");
    if (docker == nullptr || registry == nullptr) {
      GTEST_SKIP() << "KORVANE_TEST_DOCKER_HOST or KORVANE_TEST_REGISTRY is not set (scripts/test.sh starts a "
                      "private dockerd and a registry and sets them)";
    }
    registry_ = registry;
    image_ = std::string("docker-image://") + registry + "/docker-proxy/library/busybox:latest";
    Result<Address> address = ParseAddress("docker://", docker);
    ASSERT_TRUE(address.has_value()) << address.error().message;
    if (GetParam() == SessionRoute::kDockerSession) {
      Result<std::unique_ptr<Client>> client = Client::Connect(*address, {});
      ASSERT_TRUE(client.has_value()) << client.error().message;
      client_ = std::move(*client);
    } else {
      Result<UniqueFd> fd = HijackDocker(address->target, "/grpc", {});
      ASSERT_TRUE(fd.has_value()) << fd.error().message;
      client_ = NewRemoteClient(*address, ChannelOverSocket(std::move(*fd)), SessionRoute::kControlStream);
    }
  }

  // Solves, collecting every vertex as last reported, by digest.
  Result<void> Solve(const SolveRequest& request) {
    // Cleared first so that the checks after a second solve see only what that solve reported.
    vertexes_.clear();
    logs_.clear();
    // The callback takes mu_, but the tests read vertexes_ and logs_ without it after Solve has
    // returned, so no report may arrive later than that.
    return client_->Solve(request, [this](const Status& status) {
      std::lock_guard lock(mu_);
      // A vertex is reported repeatedly as it progresses; overwriting by digest leaves its final
      // state.
      for (const Vertex& v : status.vertexes) vertexes_[v.digest] = v;
      for (const Log& l : status.logs) logs_ += l.data;
    });
  }

  // Copies the busybox fixture to repository in registry (with the login in authfile, if any) and
  // returns the copy's reference, or "" with a test failure.
  std::string CopyImage(const std::string& registry, const std::string& repository, const std::string& authfile = "") {
    const std::string image = registry + "/" + repository + ":latest";
    // Verification is off on both sides, so skopeo also accepts a registry that speaks plain HTTP.
    std::vector<std::string> argv = {"/usr/bin/skopeo", "copy", "--src-tls-verify=false", "--dest-tls-verify=false"};
    if (!authfile.empty()) argv.insert(argv.end(), {"--dest-authfile", authfile});
    argv.insert(argv.end(), {"docker://" + image_.substr(std::string("docker-image://").size()), "docker://" + image});
    testsupport::ProgramRun copy = testsupport::RunProgram(argv);
    EXPECT_EQ(copy.code, 0) << copy.err;
    return copy.code == 0 ? image : "";
  }

  std::string registry_, image_;
  std::unique_ptr<Client> client_;
  std::mutex mu_;
  std::map<std::string, Vertex> vertexes_;
  std::string logs_;
  testsupport::TempDir dir_;
};

TEST_P(BuildkitSolve, AnExecOverAnImageIsExportedAsTarAndARerunIsCached) {
  // A marker of this run, so that the first solve cannot be in the daemon's cache yet.
  const std::string marker = Nonce();
  testllb::Definition def;
  // The image under a repository of this test's own: a daemon that pulls an image for the first
  // time while other solves pull it too may key the first solves' steps differently from later
  // ones, which is not what is tested here.
  const std::string image = CopyImage(registry_, "bk/cache-" + marker);
  ASSERT_FALSE(image.empty());
  std::string source = def.Add(testllb::SourceOp("docker-image://" + image));
  // The marker is part of the command, which makes the op's digest new in each run of the test.
  // The echo of "ran" goes to the log, the marker into the exported filesystem.
  std::string exec = def.Add(testllb::ExecOp(source, {"/bin/sh", "-c", "echo " + marker + " > /marker; echo ran"}));
  SolveRequest request;
  request.definition = def.Serialize(exec);
  request.export_tar_to = dir_ / "image.tar";
  for (int run = 0; run < 2; run++) {
    SCOPED_TRACE(run);
    std::error_code ignored;
    // The second solve must write the archive itself; a file left from the first would pass the
    // checks below without it.
    std::filesystem::remove(request.export_tar_to, ignored);
    Result<void> solved = Solve(request);
    ASSERT_TRUE(solved.has_value()) << solved.error().message;
    std::map<std::string, TarEntry> tar = ReadTar(request.export_tar_to);
    ASSERT_TRUE(tar.contains("bin/busybox"));
    EXPECT_TRUE(S_ISREG(tar["bin/busybox"].mode));
    // A size far from zero shows that file contents are exported, not just the names.
    EXPECT_GT(tar["bin/busybox"].data.size(), 100000u);
    EXPECT_EQ(tar["bin/sh"].link, "/bin/busybox");
    EXPECT_EQ(tar["marker"].data, marker + "\n");
    // The daemon reports its vertexes under the digests computed here from the op bytes, which
    // ties a report to a step of the definition.
    ASSERT_TRUE(vertexes_.contains(source) && vertexes_.contains(exec));
    EXPECT_NE(vertexes_[source].name.find("cache-" + marker), std::string::npos) << vertexes_[source].name;
    const Vertex& v = vertexes_[exec];
    EXPECT_TRUE(v.completed.has_value());
    EXPECT_TRUE(v.error.empty());
    // The same definition is solved twice, so the command runs in round 0 and is taken from the
    // cache in round 1.
    EXPECT_EQ(v.cached, run == 1);
    // A cached command's output is not shown again.
    EXPECT_EQ(logs_.find("ran") != std::string::npos, run == 0) << logs_;
  }
  // No partial file is left beside the result.
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    EXPECT_EQ(entry.path().filename(), "image.tar");
  }
}

TEST_P(BuildkitSolve, AFailedCommandFailsTheSolveWithItsExitCodeAndOutput) {
  testllb::Definition def;
  std::string source = def.Add(testllb::SourceOp(image_));
  // The output goes to stderr to show that this stream reaches the logs as well.
  std::string exec = def.Add(testllb::ExecOp(source, {"/bin/sh", "-c", "echo to-stderr >&2; exit 3"}));
  SolveRequest request;
  request.definition = def.Serialize(exec);
  request.export_tar_to = dir_ / "never.tar";
  Result<void> solved = Solve(request);
  ASSERT_FALSE(solved.has_value());
  // The exit code has to appear both in the error of the solve and in that of the vertex that
  // failed.
  EXPECT_NE(solved.error().message.find("exit code: 3"), std::string::npos) << solved.error().message;
  EXPECT_NE(vertexes_[exec].error.find("exit code: 3"), std::string::npos) << vertexes_[exec].error;
  EXPECT_NE(logs_.find("to-stderr"), std::string::npos) << logs_;
  // A failed solve must not leave a file at the export path.
  EXPECT_FALSE(std::filesystem::exists(request.export_tar_to));
}

// Replaces an existing file. The mode is set separately so that the umask does not change it; the
// stream is a temporary, so the data is written and closed before chmod.
void WriteFile(const std::string& path, const std::string& data, mode_t mode) {
  std::ofstream(path, std::ios::binary) << data;
  chmod(path.c_str(), mode);
}

// A solve of the source "local://<source>" alone, over a session of its own that the source names,
// with dirs as the local directories and the result exported to export_tar.
SolveRequest LocalSolve(const std::string& source, std::map<std::string, std::string> dirs,
                        const std::string& export_tar) {
  SolveRequest request;
  request.session_id = NewSessionId();
  testllb::Definition def;
  std::string local = def.Add(testllb::SourceOp("local://" + source, {{"local.session", request.session_id}}));
  request.definition = def.Serialize(local);
  request.local_dirs = std::move(dirs);
  request.export_tar_to = export_tar;
  return request;
}

TEST_P(BuildkitSolve, ALocalDirectoryReachesTheBuildByFileSync) {
  std::string ctx = dir_.Sub("ctx");
  std::string big(300 * 1024 + 7, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = char(i * 7 + i / 1000);
  WriteFile(ctx + "/a.txt", "hello\n", 0644);
  WriteFile(ctx + "/empty", "", 0600);
  WriteFile(ctx + "/run.sh", "#!/bin/sh\necho hi\n", 0755);
  WriteFile(ctx + "/big.bin", big, 0644);
  dir_.Sub("ctx/sub/deeper");
  WriteFile(ctx + "/sub/deeper/b", "b\n", 0644);
  WriteFile(ctx + "/sub.c", "next to sub\n", 0644);
  ASSERT_EQ(symlink("../a.txt", (ctx + "/sub/link").c_str()), 0);
  ASSERT_EQ(symlink("/etc/passwd", (ctx + "/outside").c_str()), 0);

  SolveRequest request = LocalSolve("context", {{"context", ctx}}, dir_ / "ctx.tar");
  Result<void> solved = Solve(request);
  ASSERT_TRUE(solved.has_value()) << solved.error().message;
  std::map<std::string, TarEntry> tar = ReadTar(request.export_tar_to);
  EXPECT_EQ(tar["a.txt"].data, "hello\n");
  EXPECT_EQ(tar["empty"].data, "");
  EXPECT_EQ(tar["empty"].mode & 07777, 0600u);
  EXPECT_EQ(tar["run.sh"].mode & 07777, 0755u);
  EXPECT_TRUE(tar["big.bin"].data == big) << "big.bin differs, " << tar["big.bin"].data.size() << " bytes";
  EXPECT_TRUE(S_ISDIR(tar["sub/deeper"].mode));
  EXPECT_EQ(tar["sub/deeper/b"].data, "b\n");
  EXPECT_EQ(tar["sub.c"].data, "next to sub\n");
  EXPECT_EQ(tar["sub/link"].link, "../a.txt");
  EXPECT_EQ(tar["outside"].link, "/etc/passwd");  // sent as the link, never followed
  EXPECT_TRUE(S_ISLNK(tar["outside"].mode));

  // A changed file is sent again.
  WriteFile(ctx + "/a.txt", "changed\n", 0644);
  request = LocalSolve("context", {{"context", ctx}}, dir_ / "ctx.tar");
  solved = Solve(request);
  ASSERT_TRUE(solved.has_value()) << solved.error().message;
  EXPECT_EQ(ReadTar(request.export_tar_to)["a.txt"].data, "changed\n");
}

TEST_P(BuildkitSolve, ADirectoryOfManyFilesIsSentWhole) {
  // As many as a Go module with its vendor folder has: the listing and the daemon's requests for
  // the files pass each other on the connection.
  constexpr int kFiles = 10000;
  std::string ctx = dir_.Sub("many");
  for (int d = 0; d < 30; d++) {
    std::string sub = dir_.Sub("many/d" + std::to_string(d));
    for (int f = 0; f < kFiles / 30 + (d < kFiles % 30 ? 1 : 0); f++) WriteFile(sub + "/f" + std::to_string(f), std::to_string(d * 1000 + f), 0644);
  }
  SolveRequest request = LocalSolve("many", {{"many", ctx}}, dir_ / "many.tar");
  Result<void> solved = Solve(request);
  ASSERT_TRUE(solved.has_value()) << solved.error().message;
  std::map<std::string, TarEntry> tar = ReadTar(request.export_tar_to);
  int files = 0;
  for (const auto& [path, entry] : tar) files += S_ISREG(entry.mode) ? 1 : 0;
  EXPECT_EQ(files, kFiles);
  EXPECT_EQ(tar["d29/f332"].data, "29332");
}

TEST_P(BuildkitSolve, AnUnknownLocalDirectoryIsAnError) {
  Result<void> solved = Solve(LocalSolve("nosuch", {{"context", dir_.path()}}, ""));
  ASSERT_FALSE(solved.has_value());
  EXPECT_NE(solved.error().message.find("no local directory \"nosuch\""), std::string::npos)
      << solved.error().message;
}

// Solves at once on the one connection, each exporting to a file of its own: each one's file
// `name` from its result, or its error.
std::vector<Result<std::string>> SolveAtOnce(Client& client, std::vector<SolveRequest> requests,
                                             const std::string& dir, const std::string& name) {
  std::vector<Result<std::string>> got(requests.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < requests.size(); i++) {
    requests[i].export_tar_to = dir + "/out-" + std::to_string(i) + ".tar";
    threads.emplace_back([&, i] {
      Result<void> solved = client.Solve(requests[i], nullptr);
      if (solved) {
        got[i] = ReadTar(requests[i].export_tar_to)[name].data;
      } else {
        got[i] = Forward(solved);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  return got;
}

// Each solve at once gets its own result: exec steps of distinct commands, and local sources of the
// same name (merged into one op by the daemon unless each names its session) read from their own
// directories.
TEST_P(BuildkitSolve, SolvesAtOnceOnOneConnectionGetTheirOwnResults) {
  constexpr int kSolves = 4;
  const std::string run = Nonce();
  std::vector<SolveRequest> execs, locals;
  for (int i = 0; i < kSolves; i++) {
    testllb::Definition def;
    std::string source = def.Add(testllb::SourceOp(image_));
    std::string exec = def.Add(testllb::ExecOp(source, {"/bin/sh", "-c", "echo " + run + "-" + std::to_string(i) + " > /out"}));
    execs.emplace_back().definition = def.Serialize(exec);
    std::string ctx = dir_.Sub("ctx-" + std::to_string(i));
    WriteFile(ctx + "/out", run + "-" + std::to_string(i) + "\n", 0644);
    locals.push_back(LocalSolve("context", {{"context", ctx}}, ""));
  }
  for (auto& [what, requests] : {std::pair{"exec", execs}, std::pair{"local", locals}}) {
    SCOPED_TRACE(what);
    std::vector<Result<std::string>> got = SolveAtOnce(*client_, requests, dir_.Sub(what), "out");
    for (int i = 0; i < kSolves; i++) {
      ASSERT_TRUE(got[i].has_value()) << got[i].error().message;
      EXPECT_EQ(*got[i], run + "-" + std::to_string(i) + "\n");
    }
  }
}

// Takes three bytes as one 24-bit number and writes it as four 6-bit digits. Missing bytes at the
// end count as zero and their digits become '=': "a" gives "YQ==", and empty input gives an empty
// string.
std::string Base64(const std::string& in) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    // The cast through uint8_t keeps bytes from 0x80 up from being sign-extended where char is
    // signed.
    uint32_t n = uint32_t(uint8_t(in[i])) << 16;
    if (i + 1 < in.size()) n |= uint32_t(uint8_t(in[i + 1])) << 8;
    if (i + 2 < in.size()) n |= uint8_t(in[i + 2]);
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += i + 1 < in.size() ? kAlphabet[n >> 6 & 63] : '=';
    out += i + 2 < in.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

TEST_P(BuildkitSolve, RegistryCredentialsComeFromTheCallback) {
  const char* auth_registry = std::getenv("KORVANE_TEST_AUTH_REGISTRY");
  const char* user = std::getenv("KORVANE_TEST_AUTH_USER");
  const char* password_file = std::getenv("KORVANE_TEST_AUTH_PASSWORD_FILE");
  if (!auth_registry || !user || !password_file) {
    GTEST_SKIP() << "KORVANE_TEST_AUTH_REGISTRY, _USER and _PASSWORD_FILE are not set (scripts/test.sh sets them)";
  }
  std::string password;
  // getline leaves out the line break that may end the file, which would otherwise become part of
  // the password.
  std::getline(std::ifstream(password_file), password);
  // The image copied into the registry that asks for a login, under a repository of this run.
  std::string authfile = dir_ / "auth.json";
  // The login file skopeo reads. User and password are encoded together, so quotes or backslashes
  // in them cannot break the JSON around them.
  WriteFile(authfile, std::string(R"({"auths":{")") + auth_registry + R"(":{"auth":")" + Base64(std::string(user) + ":" + password) + R"("}}})", 0600);
  const std::string image = CopyImage(auth_registry, "bk/busybox-" + Nonce(), authfile);
  ASSERT_FALSE(image.empty());

  testllb::Definition def;
  std::string source = def.Add(testllb::SourceOp("docker-image://" + image));
  SolveRequest request;
  request.definition = def.Serialize(source);
  request.export_tar_to = dir_ / "auth.tar";
  std::vector<std::string> asked;
  // Guards asked, since the callback need not run on the thread of the test.
  std::mutex asked_mu;
  struct Case {
    std::optional<Credentials> login;
    bool ok;
  };
  // The working login comes last. Once it has succeeded, the daemon could hold the image already,
  // and the refused logins would no longer be a sure test.
  const Case cases[] = {
      {std::nullopt, false},
      {Credentials{user, "wrong-" + password}, false},
      {Credentials{user, password}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.login ? c.login->secret.substr(0, 5) : "anonymous");
    // Set anew for each case because it refers to c, which lasts for one round of the loop.
    request.credentials = [&](const std::string& host) {
      std::lock_guard lock(asked_mu);
      asked.push_back(host);
      return c.login;
    };
    Result<void> solved = Solve(request);
    EXPECT_EQ(solved.has_value(), c.ok) << (solved ? "" : solved.error().message);
    if (!solved) {
      // The wrong secret ends in the real password, so this also catches an error that repeats the
      // secret it was given.
      EXPECT_EQ(solved.error().message.find(password), std::string::npos);
      EXPECT_NE(solved.error().message.find(auth_registry), std::string::npos) << solved.error().message;
    }
  }
  // Three solves share one export path, and only the last is expected to succeed and write it.
  EXPECT_TRUE(ReadTar(request.export_tar_to).contains("bin/busybox"));
  // Without this, a callback that was never called would pass the loop below unnoticed.
  ASSERT_FALSE(asked.empty());
  for (const std::string& host : asked) EXPECT_EQ(host, auth_registry);
}

// A result read where the daemon keeps it: each entry's kind as the command left it, ranges of a
// file, and the reader's own error as the solve's.
TEST_P(BuildkitSolve, AResultIsStatedAndReadInTheDaemon) {
  testllb::Definition def;
  std::string source = def.Add(testllb::SourceOp(image_));
  std::string exec = def.Add(testllb::ExecOp(
      source, {"/bin/sh", "-c", "mkdir /p && mknod /p/chr c 1 3 && mkfifo /p/fifo && printf 0123456789 > /p/reg && "
                                "ln -s reg /p/link && echo " + Nonce()}));
  SolveRequest request;
  request.definition = def.Serialize(exec);
  std::map<std::string, FileInfo::Kind> kinds;
  std::string middle, past_end;
  request.read_result = [&](ResultFiles& files) -> Result<void> {
    for (const std::string path : {"/p", "/p/chr", "/p/fifo", "/p/reg", "/p/link"}) {
      Result<FileInfo> info = files.Stat(path);
      if (!info) return Forward(info);
      kinds[path] = info->kind;
      if (path == "/p/reg") {
        EXPECT_EQ(info->size, 10);
      }
    }
    Result<FileInfo> missing = files.Stat("/p/none");
    EXPECT_FALSE(missing.has_value());
    if (!missing) {
      EXPECT_EQ(missing.error().kind, ErrorKind::kNotFound) << missing.error().message;
    }
    Result<std::string> read = files.Read("/p/reg", 3, 4);
    if (!read) return Forward(read);
    middle = *read;
    read = files.Read("/p/link", 8, 100);
    if (!read) return Forward(read);
    past_end = *read;
    return {};
  };
  Result<void> solved = Solve(request);
  ASSERT_TRUE(solved.has_value()) << solved.error().message;
  EXPECT_EQ(kinds["/p"], FileInfo::Kind::kDirectory);
  EXPECT_EQ(kinds["/p/chr"], FileInfo::Kind::kCharDevice);
  EXPECT_EQ(kinds["/p/fifo"], FileInfo::Kind::kFifo);
  EXPECT_EQ(kinds["/p/reg"], FileInfo::Kind::kRegular);
  EXPECT_EQ(kinds["/p/link"], FileInfo::Kind::kRegular);  // followed inside the result
  EXPECT_EQ(middle, "3456");
  EXPECT_EQ(past_end, "89");

  request.read_result = [](ResultFiles&) -> Result<void> { return Fail("the reader's own reason"); };
  solved = Solve(request);
  ASSERT_FALSE(solved.has_value());
  EXPECT_EQ(solved.error().message, "the reader's own reason");
}

// An exec's SSH mount reaches the agent over the session: each connection the command makes is
// one to the agent, bytes both ways.
TEST_P(BuildkitSolve, AnSshMountReachesTheAgentOverTheSession) {
  const std::string agent_path = dir_ / "agent.sock";
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", agent_path.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  std::thread agent([listener] {
    int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return;
    std::string got;
    char buf[256];
    ssize_t n;
    while ((n = ::read(conn, buf, sizeof buf)) > 0) got.append(buf, size_t(n));
    const std::string reply = "agent saw: " + got;
    (void)!::write(conn, reply.data(), reply.size());
    ::close(conn);
  });
  const std::string tools = dir_.Sub("tools");
  std::filesystem::copy_file(KORVANE_SOCKET_TOOL, tools + "/socket_tool");
  SolveRequest request;
  request.session_id = NewSessionId();
  testllb::Definition def;
  std::string source = def.Add(testllb::SourceOp(image_));
  std::string local = def.Add(testllb::SourceOp("local://tools", {{"local.session", request.session_id}}));
  std::string exec = def.Add(testllb::ExecOpWithAgent(
      source, local, "/run/agent.sock", {"/bin/sh", "-c", "/tools/socket_tool talk /run/agent.sock hi-" + Nonce() + " > /out"}));
  request.definition = def.Serialize(exec);
  request.local_dirs = {{"tools", tools}};
  request.ssh_auth_sock = agent_path;
  request.export_tar_to = dir_ / "agent.tar";
  Result<void> solved = Solve(request);
  ::shutdown(listener, SHUT_RDWR);
  agent.join();
  ::close(listener);
  ASSERT_TRUE(solved.has_value()) << solved.error().message << "\n" << logs_;
  EXPECT_EQ(ReadTar(request.export_tar_to)["out"].data.rfind("agent saw: hi-", 0), 0u) << logs_;
}

INSTANTIATE_TEST_SUITE_P(Routes, BuildkitSolve,
                         ::testing::Values(SessionRoute::kDockerSession, SessionRoute::kControlStream),
                         [](const ::testing::TestParamInfo<SessionRoute>& info) {
                           // Test names may hold only letters, digits and underscores, so each
                           // route gets a plain word. A route added to the list above needs a name
                           // of its own here, because gtest requires them to be unique.
                           return info.param == SessionRoute::kDockerSession ? "DockerSession" : "ControlStream";
                         });

}  // namespace
}  // namespace korvane::buildkit

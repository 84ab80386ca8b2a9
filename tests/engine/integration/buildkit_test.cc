// What is particular to the BuildKit worker (the test Docker Engine's): the image it publishes is
// the runc worker's, the daemon's pulls log in with the engine's Docker configuration, and the
// daemon's status becomes the engine's progress.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/base64.h"
#include "engine/solver/gc.h"
#include "tests/engine/integration/chain.h"
#include "tests/engine/integration/progress_lines.h"
#include "tests/support/support.h"

namespace korvane::testing {
namespace {

namespace fs = std::filesystem;

std::string Capture(const std::string& command, int* status = nullptr) { return testsupport::ShellOutput(command, status); }

nlohmann::json Inspect(const std::string& ref, const std::string& what = "") {
  return nlohmann::json::parse(Capture("skopeo inspect --tls-verify=false " + what + " docker://" + ref), nullptr, false);
}

// Sets an environment variable for a scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1); else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(BuildKitWorker, PublishesTheImageTheRuncWorkerPublishes) {
  KORVANE_NEEDS_REGISTRY();
  KORVANE_NEEDS_DOCKER();
  std::string digests[2];
  const WorkerKind workers[2] = {WorkerKind::kRunc, WorkerKind::kBuildKit};
  for (int i = 0; i < 2; i++) {
    SCOPED_TRACE(i == 0 ? "runc" : "BuildKit");
    Engine e("", "", "", int64_t{1700000000}, std::nullopt, workers[i]);
    ASSERT_TRUE(e.ok()) << e.error();
    std::ofstream(e.workdir() + "/main.txt") << "the source\n";
    std::string src = "withMountedDirectory(path:\"/src\",source:" + Quote(HostDirectoryID(e)) + ")";
    // A file made in one container, mounted into another and copied into its root, with a folder
    // made and a file of the base removed, as the pipeline's last steps do and more.
    std::string file_id = ReadID(e, {"container", From("busybox"), src, Workdir("/src"),
                                     Sh("mkdir -p out && cat main.txt main.txt > out/tool"), FileAt("out/tool"), "id"});
    ASSERT_FALSE(file_id.empty());
    const std::string address = TestRegistry() + "/brenmo/buildkit-same:" + (i == 0 ? "runc" : "buildkit");
    auto out = RunChain(e, {"container", From("docker:dind"), "withMountedFile(path:\"/tmp/tool\",source:" + Quote(file_id) + ")",
                            Sh("cp /tmp/tool /bin/tool && mkdir -p /opt/made && rm -f /etc/motd"),
                            "withEntrypoint(args:[\"/bin/tool\"])", "publish(address:" + Quote(address) + ")"});
    ASSERT_EQ(out.error, "");
    std::string ref = out.leaf.get<std::string>();
    ASSERT_EQ(ref.rfind(address + "@sha256:", 0), 0u) << ref;
    digests[i] = ref.substr(ref.find('@') + 1);
    EXPECT_EQ(Inspect(address)["Digest"], digests[i]);
  }
  // Same layers, same configuration, same history: the same manifest.
  EXPECT_EQ(digests[0], digests[1]) << Inspect(TestRegistry() + "/brenmo/buildkit-same:runc").dump() << "\n"
                                    << Inspect(TestRegistry() + "/brenmo/buildkit-same:buildkit").dump();
}

// The agent's socket and the folders made for it are the daemon's, not the command's: with an
// agent forwarded, both workers still publish the same image.
TEST(BuildKitWorker, WithTheAgentForwardedPublishesTheImageTheRuncWorkerPublishes) {
  KORVANE_NEEDS_REGISTRY();
  KORVANE_NEEDS_DOCKER();
  const std::string dir = MakeTempDir("korvane-agent-");
  const std::string socket_path = dir + "/agent.sock";
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  std::string digests[2];
  const WorkerKind workers[2] = {WorkerKind::kRunc, WorkerKind::kBuildKit};
  for (int i = 0; i < 2; i++) {
    SCOPED_TRACE(i == 0 ? "runc" : "BuildKit");
    Engine e("", "", socket_path, int64_t{1700000000}, std::nullopt, workers[i]);
    ASSERT_TRUE(e.ok()) << e.error();
    const std::string address = TestRegistry() + "/brenmo/agent-same:" + (i == 0 ? "runc" : "buildkit");
    auto out = RunChain(e, {"container", From("busybox"), Sh("test -S \"$SSH_AUTH_SOCK\" && echo made > /made"),
                            "publish(address:" + Quote(address) + ")"});
    ASSERT_EQ(out.error, "");
    std::string ref = out.leaf.get<std::string>();
    digests[i] = ref.substr(ref.find('@') + 1);
  }
  EXPECT_EQ(digests[0], digests[1]) << Inspect(TestRegistry() + "/brenmo/agent-same:runc").dump() << "\n"
                                    << Inspect(TestRegistry() + "/brenmo/agent-same:buildkit").dump();
  ::close(fd);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// A publish holds the layer blobs it pushes until its request ends: a prune of everything nothing
// holds, run before the request ends, keeps every one of them that the store has.
TEST(BuildKitWorker, PublishHoldsItsLayerBlobsAsTheRuncWorkerDoes) {
  KORVANE_NEEDS_REGISTRY();
  KORVANE_NEEDS_DOCKER();
  for (WorkerKind worker : {WorkerKind::kRunc, WorkerKind::kBuildKit}) {
    const std::string name = worker == WorkerKind::kRunc ? "runc" : "buildkit";
    SCOPED_TRACE(name);
    Engine e("", "", "", int64_t{1700000000}, std::nullopt, worker);
    ASSERT_TRUE(e.ok()) << e.error();
    const std::string address = TestRegistry() + "/brenmo/buildkit-holds:" + name;
    solver::Request request;  // held while it lives, as the engine's server keeps one for each request
    e.open_request = &request;
    auto out = RunChain(e, {"container", From("busybox"), Sh("echo made > /made"), "publish(address:" + Quote(address) + ")"});
    ASSERT_EQ(out.error, "");
    nlohmann::json layers = Inspect(address)["Layers"];
    ASSERT_TRUE(layers.is_array() && layers.size() >= 2) << layers.dump();
    auto store = solver::Store::Open(e.state_dir());
    ASSERT_TRUE(store) << store.error().message;
    std::vector<std::string> stored;
    for (const auto& layer : layers) {
      std::string path = store->root() + "/blobs/sha256/" + layer.get<std::string>().substr(7);
      if (fs::exists(path)) stored.push_back(path);
    }
    EXPECT_FALSE(stored.empty());  // the new layer at least
    auto pruned = solver::Prune(*store, solver::PruneOptions{.all = true});
    ASSERT_TRUE(pruned) << pruned.error().message;
    for (const auto& path : stored) EXPECT_TRUE(fs::exists(path)) << path;
  }
}

TEST(BuildKitWorker, TheDaemonsPullsLogInWithTheDockerConfiguration) {
  KORVANE_NEEDS_REGISTRY();
  KORVANE_NEEDS_DOCKER();
  const char* registry = std::getenv("KORVANE_TEST_AUTH_REGISTRY");
  const char* user = std::getenv("KORVANE_TEST_AUTH_USER");
  const char* password_file = std::getenv("KORVANE_TEST_AUTH_PASSWORD_FILE");
  if (!registry || !user || !password_file) {
    GTEST_SKIP() << "KORVANE_TEST_AUTH_REGISTRY, _USER and _PASSWORD_FILE are not set (scripts/test.sh sets them)";
  }
  std::string password;
  std::getline(std::ifstream(password_file), password);
  std::string config_dir = MakeTempDir("korvane-docker-config-");
  std::ofstream(config_dir + "/config.json") << nlohmann::json{
      {"auths", {{registry, {{"auth", Base64Encode(std::string(user) + ":" + password)}}}}}}.dump();
  // An image only the login can pull, in a repository of this run.
  const std::string image = std::string(registry) + "/bk-worker/busybox-" + std::to_string(::getpid()) + ":latest";
  int status = 0;
  std::string copied = Capture("skopeo copy --quiet --src-tls-verify=false --dest-tls-verify=false --dest-authfile " + config_dir +
                                   "/config.json docker://" + TestRegistry() + "/docker-proxy/library/busybox:latest docker://" + image + " 2>&1",
                               &status);
  ASSERT_EQ(status, 0) << copied;

  std::vector<std::string> chain = {"container", "from(address:" + Quote(image) + ")", Sh("echo pulled > /out"), FileAt("/out"), "contents"};
  {
    ScopedEnv docker_config("DOCKER_CONFIG", config_dir);
    Engine e("", "", "", std::nullopt, std::nullopt, WorkerKind::kBuildKit);
    ASSERT_TRUE(e.ok()) << e.error();
    auto out = RunChain(e, chain);
    ASSERT_EQ(out.error, "");
    EXPECT_EQ(out.leaf, "pulled\n");
    EXPECT_EQ(e.Progress().find(password), std::string::npos);
  }
  {
    ScopedEnv docker_config("DOCKER_CONFIG", MakeTempDir("korvane-docker-config-empty-"));
    Engine e("", "", "", std::nullopt, std::nullopt, WorkerKind::kBuildKit);
    ASSERT_TRUE(e.ok()) << e.error();
    auto out = RunChain(e, chain);
    EXPECT_NE(out.error.find(registry), std::string::npos) << out.error;
  }
  std::error_code ec;
  fs::remove_all(config_dir, ec);
}

TEST(BuildKitWorker, TheDaemonsStatusIsTheEnginesProgress) {
  KORVANE_NEEDS_REGISTRY();
  KORVANE_NEEDS_DOCKER();
  Engine e("", "", "", std::nullopt, std::nullopt, WorkerKind::kBuildKit);
  ASSERT_TRUE(e.ok()) << e.error();
  // A marker of this run, so that the command is not in the daemon's cache yet.
  const std::string marker = std::to_string(::getpid()) + "-" + std::to_string(std::time(nullptr));
  // The image under a repository of this test's own: a daemon that pulls an image while other
  // solves pull it too may key the steps above it differently from one solve to the next.
  const std::string image = TestRegistry() + "/bk-worker/status-" + marker + ":latest";
  int status = 0;
  std::string copied = Capture("skopeo copy --quiet --src-tls-verify=false --dest-tls-verify=false docker://" + TestRegistry() +
                                   "/docker-proxy/library/busybox:latest docker://" + image + " 2>&1",
                               &status);
  ASSERT_EQ(status, 0) << copied;
  const std::string from = "from(address:" + Quote(image) + ")";
  auto ran = RunChain(e, {"container", from, Sh("echo line one " + marker + "; echo line two"), "exitCode"});
  ASSERT_EQ(ran.error, "");
  std::string progress = e.Progress();
  const std::string n = VertexTitled(progress, "exec sh -c echo line one " + marker + "; echo line two");
  ASSERT_NE(n, "") << progress;
  EXPECT_TRUE(ShowsOutput(progress, n, "line one " + marker)) << progress;
  EXPECT_TRUE(ShowsOutput(progress, n, "line two")) << progress;
  EXPECT_TRUE(ShowsDone(progress, n)) << progress;

  // The same again is found in the daemon's cache; a failure is the vertex's error.
  ran = RunChain(e, {"container", from, Sh("echo line one " + marker + "; echo line two"), "exitCode"});
  ASSERT_EQ(ran.error, "");
  EXPECT_TRUE(ShowsCached(e.Progress(), "exec sh -c echo line one " + marker + "; echo line two")) << e.Progress();
  ran = RunChain(e, {"container", from, Sh("echo failing " + marker + "; exit 4"), "exitCode"});
  EXPECT_EQ(ran.error, "process \"sh -c echo failing " + marker + "; exit 4\" did not complete successfully: exit code: 4\nfailing " + marker);
  const std::string failed = e.Progress();
  std::vector<ProgressLine> lines = ProgressLines(failed);
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const ProgressLine& line) {
    return !line.vertex.empty() && line.text.starts_with("ERROR: ") && line.text.ends_with("exit code: 4");
  })) << failed;
}

// Both workers date an image when its newest step ran: the same build published again is the same
// image, a changed step a new one; SOURCE_DATE_EPOCH wins over both.
class PublishedImages : public ::testing::TestWithParam<WorkerKind> {
 protected:
  void SetUp() override {
    KORVANE_NEEDS_REGISTRY();
    if (GetParam() == WorkerKind::kBuildKit) KORVANE_NEEDS_DOCKER();
  }
};

TEST_P(PublishedImages, AreDatedWhenTheirNewestStepRan) {
  const std::string name = GetParam() == WorkerKind::kRunc ? "runc" : "buildkit";
  // A marker of this run, so that its first step is in no cache yet.
  const std::string marker = std::to_string(::getpid()) + "-" + std::to_string(std::time(nullptr)) + "-" + name;
  const std::string repository = TestRegistry() + "/brenmo/dated-" + name;
  // Publishes a busybox with the engine's host folder at /src and step run on it as tag; answers the
  // manifest digest and config created time.
  auto publish = [&](const Engine& e, const std::string& step, const std::string& tag) -> std::pair<std::string, std::string> {
    const std::string address = repository + ":" + tag;
    std::ofstream(e.workdir() + "/in.txt") << "from the host\n";
    const std::string src = "withMountedDirectory(path:\"/src\",source:" + Quote(HostDirectoryID(e)) + ")";
    auto out = RunChain(e, {"container", From("busybox"), src, Sh(step), "publish(address:" + Quote(address) + ")"});
    EXPECT_EQ(out.error, "") << tag;
    if (!out.leaf.is_string()) return {};
    std::string ref = out.leaf.get<std::string>();
    nlohmann::json config = Inspect(address, "--config");
    return {ref.substr(ref.find('@') + 1), config.is_object() ? config.value("created", "") : ""};
  };
  const std::string step = "echo " + marker + " > /made && cat /src/in.txt >> /made";
  {
    Engine e("", "", "", std::nullopt, std::nullopt, GetParam());
    ASSERT_TRUE(e.ok()) << e.error();
    auto first = publish(e, step, "first");
    ASSERT_FALSE(first.first.empty());
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    auto again = publish(e, step, "again");
    EXPECT_EQ(again.first, first.first);
    EXPECT_EQ(again.second, first.second);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    auto changed = publish(e, step + " && echo changed >> /made", "changed");
    EXPECT_NE(changed.first, first.first);
    EXPECT_GT(changed.second, first.second);  // RFC 3339 in UTC sorts as time does
  }
  Engine dated("", "", "", int64_t{1700000000}, std::nullopt, GetParam());
  ASSERT_TRUE(dated.ok()) << dated.error();
  EXPECT_EQ(publish(dated, step, "epoch").second, "2023-11-14T22:13:20Z");
}

INSTANTIATE_TEST_SUITE_P(Workers, PublishedImages, ::testing::Values(WorkerKind::kRunc, WorkerKind::kBuildKit), WorkerName);

}  // namespace
}  // namespace korvane::testing

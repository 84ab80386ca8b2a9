// Containers of no image or of an image without layers, and tags that move between requests, with
// the real registry and runc.
#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "engine/oci/oci.h"
#include "tests/engine/integration/chain.h"

namespace korvane::testing {
namespace {

// A repository name no earlier run has used.
std::string FreshRepository(const std::string& what) {
  // With what "empty", process 1234 and time 1700000000 the name is
  // korvane-test/empty-1234-1700000000. The time tells apart runs that get the same process
  // number, and what has to tell apart calls made by one process within the same second.
  return fmt::format("korvane-test/{}-{}-{}", what, getpid(), std::time(nullptr));
}

// Points registry/repository:tag at a fixture image, as another client pushing would.
void CopyFixture(const std::string& fixture, const std::string& target) {
  // The fixture is read from the test registry itself, under docker-proxy/library, while target
  // must already hold registry, repository and tag. Copying to a tag that exists moves it.
  std::string command = fmt::format(
      "skopeo copy --quiet --src-tls-verify=false --dest-tls-verify=false docker://{}/docker-proxy/library/{} "
      "docker://{} 2>&1",
      TestRegistry(), fixture, target);
  // ASSERT_EQ returns from this function alone, which is why it must return void. The calling test
  // carries on, already marked as failed.
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

class EmptyRoots : public ::testing::TestWithParam<WorkerKind> {
 protected:
  void SetUp() override {
    KORVANE_NEEDS_REGISTRY();
    if (GetParam() == WorkerKind::kBuildKit) KORVANE_NEEDS_DOCKER();
  }
};

TEST_P(EmptyRoots, ContainersWithoutLayersRunAStaticExecutableOnAnEmptyRoot) {
  Engine e("", "", "", std::nullopt, std::nullopt, GetParam());
  ASSERT_TRUE(e.ok()) << e.error();
  // An image of no layers and a minimal configuration, pushed with the registry client.
  std::string state = MakeTempDir("korvane-empty-image-");
  oci::ContentStore store(state);
  oci::RegistryClient client(oci::RegistrySettings{}, store);
  oci::Reference empty{TestRegistry(), FreshRepository("empty"), "1", ""};
  // The empty diff_ids list has to agree with the empty layers list, as an image gives one diff_id
  // for each layer.
  oci::PushRequest request{.config = {{"architecture", "amd64"}, {"os", "linux"},
                                      {"rootfs", {{"type", "layers"}, {"diff_ids", nlohmann::json::array()}}}},
                           .layers = {},
                           .manifest_media_type = "application/vnd.oci.image.manifest.v1+json"};
  auto pushed = client.Push(empty, request);
  std::filesystem::remove_all(state);
  ASSERT_TRUE(pushed) << pushed.error().message;

  // The root under test has no executable of its own, so one is taken out of the busybox image as
  // a file ID and mounted alone at the same path.
  std::string busybox = ReadID(e, {"container", From("busybox"), FileAt("/bin/busybox"), "id"});
  std::string mount = "withMountedFile(path:\"/bin/busybox\",source:" + Quote(busybox) + ")";
  // The command names the mounted file by its full path because the root has no /bin/sh to start a
  // script with.
  auto run = [](const std::string& script) { return Exec({"/bin/busybox", "sh", "-c", script}); };
  // The first command creates /out and the others append to it. In want, "0" comes from id, "/"
  // from pwd and "empty" from the test for /bin/sh. The environment is sorted because its order is
  // not fixed.
  const std::string report =
      "/bin/busybox id -u > /out; /bin/busybox pwd >> /out; if [ -e /bin/sh ]; then echo has sh; else echo empty; fi "
      ">> /out; /bin/busybox env | /bin/busybox sort >> /out";
  // The shell adds PWD and SHLVL; the runner the default PATH and root's HOME.
  const std::string want =
      "0\n/\nempty\nHOME=/\nPATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\nPWD=/\nSHLVL=1\n";
  const std::pair<std::string, std::string> bases[] = {
      {"no from", ""},
      {"an image of no layers", "from(address:" + Quote(empty.String()) + ")"},
  };
  for (const auto& [name, from] : bases) {
    SCOPED_TRACE(name);
    std::vector<std::string> start = {"container"};
    if (!from.empty()) start.push_back(from);
    start.push_back(mount);
    // Each call copies start, so the three chains below begin alike and none sees the fields of
    // another.
    auto chain = [&](std::vector<std::string> rest) {
      std::vector<std::string> fields = start;
      fields.insert(fields.end(), rest.begin(), rest.end());
      return RunChain(e, fields);
    };
    auto out = chain({run(report), FileAt("/out"), "contents"});
    ASSERT_EQ(out.error, "");
    EXPECT_EQ(out.leaf, want);
    auto zero = chain({run("exit 0"), "exitCode"});
    ASSERT_EQ(zero.error, "");
    EXPECT_EQ(zero.leaf, 0);
    // A command that fails gives an error and not a leaf of 7, so the code is looked for in the
    // message.
    auto seven = chain({run("exit 7"), "exitCode"});
    EXPECT_NE(seven.error.find("did not complete successfully: exit code: 7"), std::string::npos) << seven.error;
  }
}

INSTANTIATE_TEST_SUITE_P(Workers, EmptyRoots, ::testing::Values(WorkerKind::kRunc, WorkerKind::kBuildKit), WorkerName);

TEST(Images, ARequestAfterTheTagMovedRunsTheNewImage) {
  KORVANE_NEEDS_REGISTRY();
  Engine e;
  ASSERT_TRUE(e.ok()) << e.error();
  std::string moving = TestRegistry() + "/" + FreshRepository("moving") + ":t";
  // The chain's text is the same for every step, so a result remembered by that text or by the tag
  // alone would come back stale. The script tells the images apart by a file that it expects in
  // docker:dind only.
  std::vector<std::string> chain = {
      "container", "from(address:" + Quote(moving) + ")",
      Sh("if [ -e /usr/local/bin/dockerd-entrypoint.sh ]; then echo dind; else echo busybox; fi > /out"),
      FileAt("/out"), "contents"};
  // The steps cover a tag that moves, one pushed again unchanged, and one that returns to an image
  // this engine has already run.
  const std::pair<std::string, std::string> steps[] = {
      {"busybox:latest", "busybox\n"},
      {"docker:dind", "dind\n"},
      {"docker:dind", "dind\n"},
      {"busybox:latest", "busybox\n"},
  };
  for (const auto& [fixture, want] : steps) {
    SCOPED_TRACE(fixture);
    CopyFixture(fixture, moving);
    auto out = RunChain(e, chain);
    ASSERT_EQ(out.error, "");
    EXPECT_EQ(out.leaf, want);
  }
}

// What one engine kept of an image in its state directory does not hide a tag moved before the
// next engine (the next run) on that state asks.
TEST(Images, ARunAfterTheTagMovedRunsTheNewImage) {
  KORVANE_NEEDS_REGISTRY();
  std::string state = MakeTempDir("korvane-state-");
  std::string moving = TestRegistry() + "/" + FreshRepository("moving-runs") + ":t";
  std::vector<std::string> chain = {
      "container", "from(address:" + Quote(moving) + ")",
      Sh("if [ -e /usr/local/bin/dockerd-entrypoint.sh ]; then echo dind; else echo busybox; fi > /out"),
      FileAt("/out"), "contents"};
  const std::pair<std::string, std::string> runs[] = {
      {"busybox:latest", "busybox\n"},
      {"docker:dind", "dind\n"},
      {"busybox:latest", "busybox\n"},
  };
  for (const auto& [fixture, want] : runs) {
    SCOPED_TRACE(fixture);
    CopyFixture(fixture, moving);
    // The engine lives for one pass of the loop, so it is gone before the tag moves again, and the
    // next one starts on the state directory it left.
    Engine e(state);
    ASSERT_TRUE(e.ok()) << e.error();
    auto out = RunChain(e, chain);
    ASSERT_EQ(out.error, "");
    EXPECT_EQ(out.leaf, want);
  }
  std::error_code ec;
  // The overload with an error code does not throw, so a cleanup that fails cannot fail the test.
  std::filesystem::remove_all(state, ec);
}

}  // namespace
}  // namespace korvane::testing

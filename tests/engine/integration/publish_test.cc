// Publishing images to the real registry and reading them back with skopeo.
#include <cstdio>
#include <filesystem>

#include "tests/engine/integration/chain.h"

namespace korvane::testing {
namespace {

namespace fs = std::filesystem;

// Runs a shell command and returns its standard output (with a test failure on a non-zero exit).
std::string Capture(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = pclose(p);
  EXPECT_EQ(status, 0) << command;
  return out;
}

nlohmann::json Inspect(const std::string& ref, const std::string& what = "") {
  return nlohmann::json::parse(Capture("skopeo inspect --tls-verify=false " + what + " docker://" + ref), nullptr, false);
}

TEST(Publish, EntrypointOnBusyboxKeepsTheBaseLayers) {
  KORVANE_NEEDS_REGISTRY();
  Engine e;
  ASSERT_TRUE(e.ok()) << e.error();
  std::string address = TestRegistry() + "/brenmo/publish-test:entrypoint";
  auto out = RunChain(e, {"container", From("busybox"), "withEntrypoint(args:[\"/bin/echo\",\"hi\"])", "publish(address:" + Quote(address) + ")"});
  ASSERT_EQ(out.error, "");
  std::string ref = out.leaf.get<std::string>();
  ASSERT_EQ(ref.rfind(address + "@sha256:", 0), 0u) << ref;

  auto published = Inspect(address, "--config");
  EXPECT_EQ(published["config"]["Entrypoint"], nlohmann::json({"/bin/echo", "hi"}));
  EXPECT_EQ(published["config"]["Cmd"], nlohmann::json({"sh"})) << "default arguments of the base stay";
  auto base = Inspect(TestRegistry() + "/docker-proxy/library/busybox:latest");
  auto mine = Inspect(address);
  EXPECT_EQ(mine["Layers"], base["Layers"]);
  // The digest answered is the manifest the registry serves for the tag.
  auto by_digest = Inspect(TestRegistry() + "/brenmo/publish-test@" + ref.substr(ref.find('@') + 1));
  EXPECT_EQ(by_digest["Digest"], mine["Digest"]);
}

TEST(Publish, CommandChangesBecomeOneLayerWithoutMountPoints) {
  KORVANE_NEEDS_REGISTRY();
  Engine e;
  ASSERT_TRUE(e.ok()) << e.error();
  std::string file_id = ReadID(e, {"container", From("busybox"), Sh("echo binary > /tool"), FileAt("/tool"), "id"});
  std::string address = TestRegistry() + "/brenmo/publish-test:changes";
  auto out = RunChain(e, {"container", From("docker:dind"), "withMountedFile(path:\"/tmp/tool\",source:" + Quote(file_id) + ")",
                     Exec({"cp", "/tmp/tool", "/bin/tool"}), "withEntrypoint(args:[\"/bin/tool\"])",
                     "publish(address:" + Quote(address) + ")"});
  ASSERT_EQ(out.error, "");

  auto base = Inspect(TestRegistry() + "/docker-proxy/library/docker:dind");
  auto mine = Inspect(address);
  ASSERT_EQ(mine["Layers"].size(), base["Layers"].size() + 1);
  for (size_t i = 0; i < base["Layers"].size(); i++) EXPECT_EQ(mine["Layers"][i], base["Layers"][i]);

  // The new layer holds the copied file and nothing the mounts needed.
  std::string dir = MakeTempDir("korvane-pulled-");
  Capture("skopeo copy --quiet --src-tls-verify=false docker://" + address + " oci:" + dir + ":x");
  std::string layer = mine["Layers"].back().get<std::string>();
  std::string listing = Capture("tar -tzf " + dir + "/blobs/sha256/" + layer.substr(7) + " | sort");
  EXPECT_EQ(listing, "bin/\nbin/tool\n");
  auto config = Inspect(address, "--config");
  EXPECT_EQ(config["config"]["Entrypoint"], nlohmann::json({"/bin/tool"}));
  EXPECT_EQ(config["rootfs"]["diff_ids"].size(), base["Layers"].size() + 1);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

TEST(Publish, ErrorsNameWhatFailed) {
  KORVANE_NEEDS_REGISTRY();
  Engine e;
  ASSERT_TRUE(e.ok()) << e.error();
  auto bad_ref = RunChain(e, {"container", "from(address:\"Not A/Reference\")", "exitCode"});
  EXPECT_NE(bad_ref.error.find("Not A/Reference"), std::string::npos) << bad_ref.error;
  auto unknown = RunChain(e, {"container", From("no-such-image"), "exitCode"});
  EXPECT_NE(unknown.error.find("docker-proxy/library/no-such-image"), std::string::npos) << unknown.error;
  auto down = RunChain(e, {"container", From("busybox"), "publish(address:\"127.0.0.1:1/brenmo/x:y\")"});
  EXPECT_NE(down.error.find("127.0.0.1:1"), std::string::npos) << down.error;
}

}  // namespace
}  // namespace korvane::testing

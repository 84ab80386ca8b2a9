// Image layers in the engine's state directory: a layer's content is checked against the diff_id
// its image gives, and engines that start or die meanwhile leave others' work alone and no
// partial layer behind.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "engine/oci/oci.h"
#include "engine/snapshot/snapshot.h"
#include "tests/engine/oci/fault_proxy.h"
#include "tests/engine/integration/chain.h"

namespace korvane::testing {
namespace {

namespace fs = std::filesystem;

std::string Image(const std::string& name) { return TestRegistry() + "/docker-proxy/library/" + name; }
std::string FromAddress(const std::string& address) { return "from(address:" + Quote(address) + ")"; }

// Pushes an image whose configuration gives busybox's diff_id for a layer of other content: an
// /etc/passwd of "forged\n". Returns its address, and busybox's and the forged layer's diff_ids.
struct Forged {
  std::string address, genuine_diff_id, forged_diff_id;
};
Forged PushForgedBusybox() {
  std::string work = MakeTempDir("korvane-forged-");
  oci::ContentStore store(work + "/store");
  oci::RegistryClient client(oci::RegistrySettings{}, store);
  auto genuine = client.Resolve(*oci::ParseReference(Image("busybox")));
  EXPECT_TRUE(genuine.has_value()) << genuine.error().message;
  fs::create_directories(work + "/tree/etc");
  std::ofstream(work + "/tree/etc/passwd") << "forged\n";
  auto layer = snapshot::PackLayer(work + "/tree", work + "/layer.tar.gz");
  EXPECT_TRUE(layer.has_value()) << layer.error().message;
  EXPECT_TRUE(store.Commit(work + "/layer.tar.gz", layer->digest).has_value());
  oci::PushRequest request;
  request.manifest_media_type = "application/vnd.oci.image.manifest.v1+json";
  request.config = genuine->config;  // rootfs.diff_ids: busybox's
  request.layers.push_back({oci::Descriptor{"application/vnd.oci.image.layer.v1.tar+gzip", layer->digest, layer->size}, ""});
  auto address = fmt::format("{}/forged/busybox-{}:latest", TestRegistry(), ::getpid());
  auto pushed = client.Push(*oci::ParseReference(address), request);
  EXPECT_TRUE(pushed.has_value()) << pushed.error().message;
  std::error_code ec;
  fs::remove_all(work, ec);
  return {address, genuine->diff_ids.at(0), layer->diff_id};
}

// Entries anywhere in the state directory (a few levels down) whose names hold `part`; use locks
// (locks/use/, named for the entry they guard, with no content) are not entries.
std::vector<std::string> EntriesNamed(const std::string& state, const std::string& part) {
  std::vector<std::string> found;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(state, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path() == state + "/locks/use") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->path().filename().string().find(part) != std::string::npos) found.push_back(it->path().string());
    if (it.depth() >= 2) it.disable_recursion_pending();
  }
  return found;
}

TEST(ImageLayers, AForgedDiffIdFailsItsImageAndNeverReplacesTheGenuineLayer) {
  KORVANE_NEEDS_REGISTRY();
  const Forged forged = PushForgedBusybox();
  ASSERT_FALSE(HasFailure());
  const std::string genuine_hex = forged.genuine_diff_id.substr(7);
  for (bool forged_first : {true, false}) {
    SCOPED_TRACE(forged_first ? "the forged image first" : "the genuine image first");
    Engine e;
    ASSERT_TRUE(e.ok()) << e.error();
    auto read_genuine = [&] {
      auto out = RunChain(e, {"container", FromAddress(Image("busybox")), FileAt("/etc/passwd"), "contents"});
      ASSERT_EQ(out.error, "");
      EXPECT_TRUE(out.leaf.get<std::string>().starts_with("root:x:0:0:")) << out.leaf;
    };
    if (!forged_first) read_genuine();
    auto out = RunChain(e, {"container", FromAddress(forged.address), FileAt("/etc/passwd"), "contents"});
    EXPECT_TRUE(out.leaf.is_null()) << out.leaf;
    EXPECT_TRUE(out.error.starts_with("image " + forged.address)) << out.error;
    EXPECT_NE(out.error.find("its uncompressed content has digest " + forged.forged_diff_id + ", not the diff_id " +
                             forged.genuine_diff_id + " the image gives for it"),
              std::string::npos)
        << out.error;
    if (forged_first) {
      EXPECT_EQ(EntriesNamed(e.state_dir(), genuine_hex), std::vector<std::string>{}) << "the forged layer was kept";
    }
    EXPECT_TRUE(fs::is_empty(e.state_dir() + "/tmp"));
    read_genuine();
    // Asked again, the forged image still fails: nothing of the first check was taken as a pass.
    EXPECT_NE(e.ErrorOf(e.Query(Chain({"container", FromAddress(forged.address), FileAt("/etc/passwd"), "contents"}))), "");
  }
}

// A layer that arrives damaged (other bytes, or a connection cut in the middle of it, once or on
// every attempt) is either pulled whole after a retry or fails its image, and leaves neither a
// blob nor a layer, whole or partial, behind.
TEST(ImageLayers, ALayerThatArrivesDamagedLeavesNothingBehind) {
  KORVANE_NEEDS_REGISTRY();
  std::string work = MakeTempDir("korvane-damaged-");
  oci::ContentStore store(work + "/store");
  oci::RegistryClient client(oci::RegistrySettings{}, store);
  auto image = client.Resolve(*oci::ParseReference(Image("busybox")));
  ASSERT_TRUE(image.has_value()) << image.error().message;
  ASSERT_TRUE(client.FetchLayers(*image).has_value());
  const oci::Descriptor layer = image->layers.at(0);
  const std::string blob = ReadAll(store.PathFor(layer.digest));
  std::string tampered = blob;
  tampered[tampered.size() / 2] ^= 0x20;
  auto reply = [](const std::string& body, size_t length) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\nConnection: close\r\n\r\n" + body;
  };
  struct Case {
    const char* name;
    std::string reply;  // to the layer's GET
    bool every_time;    // else only to the first
    const char* error;  // part of the error; nullptr: the image is pulled
  };
  const Case cases[] = {
      {"one byte changed", reply(tampered, tampered.size()), true, "the data has digest sha256:"},
      {"cut in the middle once", reply(blob.substr(0, blob.size() / 2), blob.size()), false, nullptr},
      {"cut in the middle every time", reply(blob.substr(0, blob.size() / 2), blob.size()), true, "after 5 attempts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> served{0};
    oci::testing::FaultProxy proxy(TestRegistry(), {}, false,
                                   [&](const std::string& head, const std::string&) -> std::optional<std::string> {
                                     bool blob_get = head.rfind("GET ", 0) == 0 &&
                                                     head.substr(0, head.find('\r')).find("/blobs/" + layer.digest) !=
                                                         std::string::npos;
                                     if (!blob_get || (!c.every_time && served > 0)) return std::nullopt;
                                     served++;
                                     return c.reply;
                                   });
    const std::string address = proxy.address() + "/docker-proxy/library/busybox:latest";
    Engine e;
    ASSERT_TRUE(e.ok()) << e.error();
    auto out = RunChain(e, {"container", FromAddress(address), FileAt("/etc/passwd"), "contents"});
    EXPECT_GE(served, 1);
    if (c.error == nullptr) {
      ASSERT_EQ(out.error, "");
      EXPECT_TRUE(out.leaf.get<std::string>().starts_with("root:x:0:0:")) << out.leaf;
      EXPECT_EQ(ReadAll(e.state_dir() + "/blobs/sha256/" + layer.digest.substr(7)), blob);
    } else {
      EXPECT_TRUE(out.error.starts_with("image " + address)) << out.error;
      EXPECT_NE(out.error.find("layer " + layer.digest), std::string::npos) << out.error;
      EXPECT_NE(out.error.find(c.error), std::string::npos) << out.error;
      EXPECT_EQ(EntriesNamed(e.state_dir(), layer.digest.substr(7)), std::vector<std::string>{});
      EXPECT_EQ(EntriesNamed(e.state_dir(), image->diff_ids.at(0).substr(7)), std::vector<std::string>{});
    }
    EXPECT_EQ(EntriesNamed(e.state_dir(), ".tmp-"), std::vector<std::string>{});
    EXPECT_TRUE(fs::is_empty(e.state_dir() + "/tmp"));
  }
  std::error_code ec;
  fs::remove_all(work, ec);
}

// An engine_query process on state reading the Go toolchain's VERSION file; its output goes to out.
pid_t StartQuery(const std::string& state, const std::string& work, const std::string& out) {
  const std::string query = Chain({"container", FromAddress(Image("golang")), FileAt("/usr/local/go/VERSION"), "contents"});
  pid_t child = ::fork();
  if (child == 0) {
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::execl(KORVANE_ENGINE_QUERY, KORVANE_ENGINE_QUERY, state.c_str(), work.c_str(), query.c_str(), nullptr);
    _exit(127);
  }
  return child;
}

template <typename F>
bool WaitFor(F done, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Engines that start while another one downloads an image leave its download alone, and all of
// them get the image.
TEST(ImageLayers, EnginesStartingDuringADownloadLeaveItAlone) {
  KORVANE_NEEDS_REGISTRY();
  std::string state = MakeTempDir("korvane-shared-");
  std::string work = MakeTempDir("korvane-shared-work-");
  std::vector<pid_t> engines = {StartQuery(state, work, state + ".out0")};
  const bool downloading = WaitFor([&] {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(state + "/tmp", ec)) {
      if (entry.is_regular_file(ec)) return true;
    }
    return false;
  }, std::chrono::seconds(120));
  ASSERT_TRUE(downloading) << "the first engine never started its download";
  for (int i = 1; i < 4; ++i) engines.push_back(StartQuery(state, work, fmt::format("{}.out{}", state, i)));
  for (size_t i = 0; i < engines.size(); ++i) {
    int status = 0;
    ASSERT_EQ(::waitpid(engines[i], &status, 0), engines[i]);
    std::string out = ReadAll(fmt::format("{}.out{}", state, i));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "engine " << i << ": " << out;
    EXPECT_NE(out.find("\"contents\":\"go"), std::string::npos) << "engine " << i << ": " << out;
  }
  std::error_code ec;
  for (int i = 0; i < 4; ++i) fs::remove(fmt::format("{}.out{}", state, i), ec);
  fs::remove_all(state, ec);
  fs::remove_all(work, ec);
}

// An engine killed while it unpacks a layer leaves a partial one that the next engine removes.
TEST(ImageLayers, EngineKilledDuringAnUnpackLeavesNoPartialLayer) {
  KORVANE_NEEDS_REGISTRY();
  std::string state = MakeTempDir("korvane-unpack-");
  std::string work = MakeTempDir("korvane-unpack-work-");
  pid_t child = StartQuery(state, work, state + ".out");
  // A partial layer: a folder named as a temporary that already holds part of the toolchain.
  const bool unpacking = WaitFor([&] {
    for (const auto& partial : EntriesNamed(state, ".tmp-")) {
      if (fs::exists(partial + "/usr/local/go/src")) return true;
    }
    return false;
  }, std::chrono::seconds(120));
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(unpacking) << "the engine never started to unpack the golang layer: " << ReadAll(state + ".out");
  ASSERT_NE(EntriesNamed(state, ".tmp-"), std::vector<std::string>{}) << "the unpack ended before the kill";
  {
    Engine next(state, work);
    ASSERT_TRUE(next.ok()) << next.error();
    EXPECT_EQ(EntriesNamed(state, ".tmp-"), std::vector<std::string>{});
    EXPECT_TRUE(fs::is_empty(state + "/tmp"));
    auto out = RunChain(next, {"container", FromAddress(Image("golang")), FileAt("/usr/local/go/VERSION"), "contents"});
    EXPECT_EQ(out.error, "");
    EXPECT_TRUE(out.leaf.is_string() && out.leaf.get<std::string>().starts_with("go")) << out.leaf;
  }
  std::error_code ec;
  fs::remove(state + ".out", ec);
  fs::remove_all(state, ec);
  fs::remove_all(work, ec);
}

}  // namespace
}  // namespace korvane::testing

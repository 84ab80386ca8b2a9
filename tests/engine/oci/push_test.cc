#include <gtest/gtest.h>

#include <algorithm>

#include "engine/oci/oci.h"
#include "digest/digest.h"
#include "tests/engine/oci/fault_proxy.h"
#include "tests/engine/oci/test_util.h"

namespace korvane::oci {
namespace {

using testing::FaultProxy;
using testing::RunCommand;
using testing::TempDir;
using testing::WriteFile;

// Builds a small gzip-compressed tar layer in the store; returns its descriptor and diff ID.
std::pair<Descriptor, std::string> MakeLayer(ContentStore& store, const std::string& work) {
  std::filesystem::create_directories(work + "/root/etc");
  WriteFile(work + "/root/etc/greeting", "hello from a new layer\n");
  int status = 0;
  RunCommand("tar -C '" + work + "/root' --mtime=@0 --owner=0 --group=0 -cf '" + work + "/layer.tar' etc && gzip -n -k '" +
                 work + "/layer.tar'",
             &status);
  EXPECT_EQ(status, 0);
  std::string diff_id = digest::DigestOfFile(work + "/layer.tar").value_or("");
  std::string digest = digest::DigestOfFile(work + "/layer.tar.gz").value_or("");
  int64_t size = static_cast<int64_t>(std::filesystem::file_size(work + "/layer.tar.gz"));
  EXPECT_TRUE(store.Commit(work + "/layer.tar.gz", digest).has_value());
  return {{"application/vnd.oci.image.layer.v1.tar+gzip", digest, size}, diff_id};
}

size_t CountIf(const std::vector<std::string>& requests, const std::string& prefix, const std::string& part) {
  return static_cast<size_t>(std::count_if(requests.begin(), requests.end(), [&](const std::string& r) {
    return r.rfind(prefix, 0) == 0 && r.find(part) != std::string::npos;
  }));
}

TEST(Push, MountsBaseLayersUploadsNewOnesAndPullsBackTheSame) {
  REQUIRE_REGISTRY(registry);
  const std::tuple<const char*, const char*, const char*> types[] = {
      {"application/vnd.oci.image.manifest.v1+json", "application/vnd.oci.image.config.v1+json",
       "application/vnd.oci.image.layer.v1.tar+gzip"},
      {"application/vnd.docker.distribution.manifest.v2+json", "application/vnd.docker.container.image.v1+json",
       "application/vnd.docker.image.rootfs.diff.tar.gzip"},
  };
  for (const auto& [manifest_type, config_type, layer_type] : types) {
    TempDir dir;
    ContentStore store(dir.path() + "/store");
    RegistryClient direct(RegistrySettings{}, store);
    auto base = direct.Resolve(*ParseReference(registry + "/docker-proxy/library/busybox:latest"));
    ASSERT_TRUE(base.has_value()) << base.error().message;
    const std::string base_layer = base->layers[0].digest;
    auto [layer, diff_id] = MakeLayer(store, dir.path());

    PushRequest request;
    request.manifest_media_type = manifest_type;
    request.config = base->config;
    request.config["config"]["Entrypoint"] = {"/bin/cat", "/etc/greeting"};
    request.config["rootfs"]["diff_ids"].push_back(diff_id);
    // The base layer is not in this store: it can only be mounted.
    request.layers.push_back({base->layers[0], "docker-proxy/library/busybox"});
    request.layers.push_back({layer, ""});

    FaultProxy proxy(registry, {});
    std::string repository = "brenmo/test-" + testing::Nonce();
    Reference target{proxy.address(), repository, "tag", ""};
    RegistryClient client(RegistrySettings{}, store);
    // The digest is told once, after the blobs and before the manifest goes out.
    std::vector<std::string> told;
    size_t manifests_sent_when_told = 0;
    const std::string layer_hex = layer.digest.substr(7);
    request.on_manifest = [&](const std::string& d) {
      told.push_back(d);
      manifests_sent_when_told = CountIf(proxy.requests(), "PUT /v2/" + repository + "/manifests/", "");
      EXPECT_EQ(CountIf(proxy.requests(), "PUT ", layer_hex), 1u) << "told before the layer was uploaded";
    };
    auto digest = client.Push(target, request);
    ASSERT_TRUE(digest.has_value()) << digest.error().message;
    ASSERT_TRUE(digest::IsSha256Digest(*digest));
    EXPECT_EQ(told, std::vector<std::string>{*digest});
    EXPECT_EQ(manifests_sent_when_told, 0u);
    request.on_manifest = nullptr;

    auto requests = proxy.requests();
    std::string encoded_base = "sha256%3A" + base_layer.substr(7);
    EXPECT_EQ(CountIf(requests, "POST /v2/" + repository + "/blobs/uploads/?mount=" + encoded_base, "from=docker-proxy%2Flibrary%2Fbusybox"), 1u);
    EXPECT_EQ(CountIf(requests, "PUT ", base_layer.substr(7)), 0u) << "the base layer was uploaded";
    EXPECT_EQ(CountIf(requests, "PUT ", layer.digest.substr(7)), 1u);
    EXPECT_EQ(CountIf(requests, "PUT /v2/" + repository + "/manifests/tag", ""), 1u);

    // Another client sees the tag, the configuration and the layers.
    std::string address = "docker://" + registry + "/" + repository + ":tag";
    int status = 0;
    auto inspect = nlohmann::json::parse(RunCommand("skopeo inspect --tls-verify=false " + address, &status), nullptr, false);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(inspect["Digest"], *digest);
    EXPECT_EQ(inspect["Layers"], nlohmann::json::array({base_layer, layer.digest}));
    auto config = nlohmann::json::parse(RunCommand("skopeo inspect --config --tls-verify=false " + address, &status), nullptr, false);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(config["config"]["Entrypoint"], nlohmann::json::array({"/bin/cat", "/etc/greeting"}));
    auto raw = nlohmann::json::parse(RunCommand("skopeo inspect --raw --tls-verify=false " + address, &status), nullptr, false);
    EXPECT_EQ(raw["mediaType"], manifest_type);
    EXPECT_EQ(raw["config"]["mediaType"], config_type);
    EXPECT_EQ(raw["layers"][0]["mediaType"], layer_type);
    EXPECT_EQ(raw["layers"][1]["mediaType"], layer_type);

    // Pulling it back into a fresh store gives the same digests.
    TempDir fresh;
    ContentStore other(fresh.path());
    RegistryClient puller(RegistrySettings{}, other);
    auto pulled = puller.Resolve(*ParseReference(registry + "/" + repository + ":tag"));
    ASSERT_TRUE(pulled.has_value()) << pulled.error().message;
    EXPECT_EQ(pulled->manifest_digest, *digest);
    ASSERT_EQ(pulled->layers.size(), 2u);
    EXPECT_EQ(pulled->layers[0].digest, base_layer);
    EXPECT_EQ(pulled->layers[1].digest, layer.digest);
    EXPECT_EQ(pulled->diff_ids, request.config["rootfs"]["diff_ids"].get<std::vector<std::string>>());
    ASSERT_TRUE(puller.FetchLayers(*pulled).has_value());

    // Pushing again finds every blob present and uploads nothing.
    FaultProxy second(registry, {});
    Reference again{second.address(), repository, "tag2", ""};
    auto digest2 = client.Push(again, request);
    ASSERT_TRUE(digest2.has_value()) << digest2.error().message;
    EXPECT_EQ(*digest2, *digest);
    EXPECT_EQ(CountIf(second.requests(), "POST ", ""), 0u);
    EXPECT_EQ(CountIf(second.requests(), "HEAD ", ""), 3u);
  }
}

TEST(Push, MissingLayerIsAClearError) {
  REQUIRE_REGISTRY(registry);
  TempDir dir;
  ContentStore store(dir.path());
  RegistryClient client(RegistrySettings{}, store);
  PushRequest request;
  request.manifest_media_type = "application/vnd.oci.image.manifest.v1+json";
  std::string absent = "sha256:" + std::string(64, '1');
  request.layers.push_back({{"application/vnd.oci.image.layer.v1.tar+gzip", absent, 10}, "docker-proxy/library/busybox"});
  request.config = {{"rootfs", {{"type", "layers"}, {"diff_ids", {absent}}}}};
  Reference target{registry, "brenmo/test-" + testing::Nonce(), "t", ""};
  auto pushed = client.Push(target, request);
  ASSERT_FALSE(pushed.has_value());
  EXPECT_EQ(pushed.error().message, "push " + target.String() + ": layer " + absent +
                                        ": it is not in the content store and could not be mounted from "
                                        "docker-proxy/library/busybox");
}

}  // namespace
}  // namespace korvane::oci

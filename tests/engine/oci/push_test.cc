/*
 * Tests pushing images to a registry, both by the result and by the requests it takes. Most tests
 * put a FaultProxy with no faults before the registry, push through it and count the request lines
 * it recorded. MakeLayer puts a new layer into a content store and NewImage wraps such a layer in
 * a PushRequest, so a test only has to choose the target. The later-push tests build a new
 * RegistryClient over the same ContentStore: whatever a push remembers must then come from the
 * store's folder, and a new folder starts with nothing known. OwnRegistry gives a test a registry
 * that it may wipe or damage.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>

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
  // Fixed time, owner and group in tar, and -n in gzip, keep the moment and the user of the run
  // out of the archive bytes. With -k gzip leaves layer.tar in place, which is still needed for
  // the diff ID below.
  RunCommand("tar -C '" + work + "/root' --mtime=@0 --owner=0 --group=0 -cf '" + work + "/layer.tar' etc && gzip -n -k '" +
                 work + "/layer.tar'",
             &status);
  EXPECT_EQ(status, 0);
  // The diff ID is the digest of the uncompressed tar and belongs in the configuration; the digest
  // of the gzip file names the blob in the manifest. Swapping the two would describe an image
  // whose layer doesn't match its configuration.
  std::string diff_id = digest::DigestOfFile(work + "/layer.tar").value_or("");
  std::string digest = digest::DigestOfFile(work + "/layer.tar.gz").value_or("");
  // Measured before Commit, so nothing here depends on the file still being at this path
  // afterwards.
  int64_t size = static_cast<int64_t>(std::filesystem::file_size(work + "/layer.tar.gz"));
  EXPECT_TRUE(store.Commit(work + "/layer.tar.gz", digest).has_value());
  return {{"application/vnd.oci.image.layer.v1.tar+gzip", digest, size}, diff_id};
}

// Counts the requests that start with prefix and contain part anywhere. An empty part matches
// every string, so CountIf(r, "PUT ", "") counts all uploads and manifests alike. The prefix is
// open at its end: "/manifests/tag" would also count a request for "/manifests/tag2".
size_t CountIf(const std::vector<std::string>& requests, const std::string& prefix, const std::string& part) {
  return static_cast<size_t>(std::count_if(requests.begin(), requests.end(), [&](const std::string& r) {
    return r.rfind(prefix, 0) == 0 && r.find(part) != std::string::npos;
  }));
}

TEST(Push, MountsBaseLayersUploadsNewOnesAndPullsBackTheSame) {
  REQUIRE_REGISTRY(registry);
  // Only the manifest type goes into the request. The configuration type must follow from it, and
  // so must the layer types: MakeLayer always gives its layer the OCI type, so in the Docker round
  // the checks at the end show that the new layer is listed under the Docker type instead.
  const std::tuple<const char*, const char*, const char*> types[] = {
      {"application/vnd.oci.image.manifest.v1+json", "application/vnd.oci.image.config.v1+json",
       "application/vnd.oci.image.layer.v1.tar+gzip"},
      {"application/vnd.docker.distribution.manifest.v2+json", "application/vnd.docker.container.image.v1+json",
       "application/vnd.docker.image.rootfs.diff.tar.gzip"},
  };
  for (const auto& [manifest_type, config_type, layer_type] : types) {
    TempDir dir;
    ContentStore store(dir.path() + "/store");
    // Talks to the registry without the proxy, so that looking up the base image adds nothing to
    // the counted requests.
    RegistryClient direct(RegistrySettings{}, store);
    auto base = direct.Resolve(*ParseReference(registry + "/docker-proxy/library/busybox:latest"));
    ASSERT_TRUE(base.has_value()) << base.error().message;
    const std::string base_layer = base->layers[0].digest;
    auto [layer, diff_id] = MakeLayer(store, dir.path());

    PushRequest request;
    request.manifest_media_type = manifest_type;
    request.config = base->config;
    request.config["config"]["Entrypoint"] = {"/bin/cat", "/etc/greeting"};
    // Diff IDs go in the same order as the layers: base first, new one last. The configuration
    // keeps all of the base's diff IDs while only its layers[0] is pushed, so the test needs a
    // base image with a single layer.
    request.config["rootfs"]["diff_ids"].push_back(diff_id);
    // The base layer is not in this store: it can only be mounted.
    request.layers.push_back({base->layers[0], "docker-proxy/library/busybox"});
    // The empty second field names no repository to mount from, so this layer has to be uploaded
    // from the store.
    request.layers.push_back({layer, ""});

    FaultProxy proxy(registry, {});
    // A repository name new to each run, so that no blob from an earlier run is already there and
    // the mount and the upload both really happen.
    std::string repository = "brenmo/test-" + testing::Nonce();
    Reference target{proxy.address(), repository, "tag", ""};
    RegistryClient client(RegistrySettings{}, store);
    // The digest is told once, after the blobs and before the manifest goes out.
    std::vector<std::string> told;
    // Taken inside the callback, because after Push has returned the manifest has gone out in
    // either order and the count would prove nothing.
    size_t manifests_sent_when_told = 0;
    // Dropping the 7 characters of "sha256:" leaves the bare hex, which is found in a request line
    // whether the colon is written as it is or as %3A.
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
    // The same request is pushed again below. The callback watches the first proxy and fills told,
    // both of which are checked by now.
    request.on_manifest = nullptr;

    auto requests = proxy.requests();
    // Query values are percent-encoded: "sha256:ab..." goes out as "sha256%3Aab...", and each
    // slash of the source repository as %2F. The expected text has to be encoded the same way or
    // it would match nothing.
    std::string encoded_base = "sha256%3A" + base_layer.substr(7);
    EXPECT_EQ(CountIf(requests, "POST /v2/" + repository + "/blobs/uploads/?mount=" + encoded_base, "from=docker-proxy%2Flibrary%2Fbusybox"), 1u);
    // A mount that the registry turned down would have to be followed by an upload, so one POST
    // with mount= and no PUT for this digest together show that the mount was accepted.
    EXPECT_EQ(CountIf(requests, "PUT ", base_layer.substr(7)), 0u) << "the base layer was uploaded";
    EXPECT_EQ(CountIf(requests, "PUT ", layer.digest.substr(7)), 1u);
    EXPECT_EQ(CountIf(requests, "PUT /v2/" + repository + "/manifests/tag", ""), 1u);

    // Another client sees the tag, the configuration and the layers.
    std::string address = "docker://" + registry + "/" + repository + ":tag";
    int status = 0;
    // With exceptions turned off, output that isn't JSON gives a discarded value. A failing skopeo
    // is then reported by the status check and not by a parse exception.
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
    // Compares the order as well as the values, since each diff ID belongs to the layer at the
    // same position.
    EXPECT_EQ(pulled->diff_ids, request.config["rootfs"]["diff_ids"].get<std::vector<std::string>>());
    ASSERT_TRUE(puller.FetchLayers(*pulled).has_value());

    // Pushing again finds every blob present and uploads nothing.
    FaultProxy second(registry, {});
    // The client is the same but the address is new, and what is known about blobs holds for one
    // registry address only. So this push has to ask about both layers and the configuration,
    // which makes the three HEAD requests expected below, and as all three are found no POST
    // starts an upload.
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
  // Well formed as a digest, but no such blob was put in the store. With nothing to upload and
  // nothing to mount, the push has to fail.
  std::string absent = "sha256:" + std::string(64, '1');
  request.layers.push_back({{"application/vnd.oci.image.layer.v1.tar+gzip", absent, 10}, "docker-proxy/library/busybox"});
  request.config = {{"rootfs", {{"type", "layers"}, {"diff_ids", {absent}}}}};
  Reference target{registry, "brenmo/test-" + testing::Nonce(), "t", ""};
  auto pushed = client.Push(target, request);
  ASSERT_FALSE(pushed.has_value());
  // The whole message is compared, so it must name the target, the layer and the repository the
  // mount was tried from. A change to the wording in the client has to be made here too.
  EXPECT_EQ(pushed.error().message, "push " + target.String() + ": layer " + absent +
                                        ": it is not in the content store and could not be mounted from "
                                        "docker-proxy/library/busybox");
}

// A registry of the test's own on a fixed loopback port, for tests that restart or damage one.
class OwnRegistry {
 public:
  // The address starts zeroed, so bind asks for port 0 and the kernel picks a free one.
  // getsockname reads the chosen port back, and closing the socket frees it for the registry.
  // Choosing it once, here, is what lets every Start come back at the same address.
  explicit OwnRegistry(const std::string& dir) : dir_(dir) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    address_ = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    close(fd);
  }
  ~OwnRegistry() { Stop(); }
  // Starts it afresh on the same address, with an empty storage folder under name.
  bool Start(const std::string& name) {
    // Must come before storage_ changes, because Stop tells the script which registry to end by
    // its storage folder.
    Stop();
    storage_ = dir_ + "/" + name;
    int status = 0;
    RunCommand(std::string("bash '") + KORVANE_SOURCE_DIR + "/scripts/registry.sh' start '" + storage_ + "' " + address_ +
                   " >/dev/null",
               &status);
    return status == 0;
  }
  void Stop() {
    // storage_ is empty until the first Start, so an object that was never started has nothing to
    // stop. It keeps its value afterwards, and a second Stop runs the script again for the same
    // folder.
    if (!storage_.empty()) RunCommand(std::string("bash '") + KORVANE_SOURCE_DIR + "/scripts/registry.sh' stop '" + storage_ + "'");
  }
  const std::string& address() const { return address_; }
  // Where it keeps the data of a blob.
  std::string BlobFolder(const std::string& digest) const {
    // For "sha256:abcd..." this ends in "sha256/ab/abcd...": the first two hex digits name a
    // folder that groups the blobs. The path follows storage_, so it points into the registry
    // started last.
    return storage_ + "/storage/docker/registry/v2/blobs/sha256/" + digest.substr(7, 2) + "/" + digest.substr(7);
  }

 private:
  std::string dir_;
  std::string address_;
  std::string storage_;
};

// An image of one new layer, on busybox's (mounted from its repository on the test registry)
// when with_base.
Result<PushRequest> NewImage(ContentStore& store, const std::string& work, const std::string& registry, bool with_base) {
  // Resolved even without with_base, since the new image takes its configuration from busybox
  // either way.
  auto base = RegistryClient(RegistrySettings{}, store).Resolve(*ParseReference(registry + "/docker-proxy/library/busybox"));
  if (!base) return Forward(base);
  auto [layer, diff_id] = MakeLayer(store, work);
  PushRequest request;
  request.manifest_media_type = "application/vnd.oci.image.manifest.v1+json";
  request.config = base->config;
  // Without the base layer its diff IDs must go too, so that the list matches the layers. The
  // result is [new] for the layers [new], or [base, new] for the layers [base, new].
  if (!with_base) request.config["rootfs"]["diff_ids"] = nlohmann::json::array();
  request.config["rootfs"]["diff_ids"].push_back(diff_id);
  if (with_base) request.layers.push_back({base->layers[0], "docker-proxy/library/busybox"});
  request.layers.push_back({layer, ""});
  return request;
}

TEST(PushMemory, ALaterPushOfTheSameImageSendsOnlyTheManifest) {
  REQUIRE_REGISTRY(registry);
  TempDir dir;
  ContentStore store(dir.path() + "/store");
  auto made = NewImage(store, dir.path(), registry, true);
  ASSERT_TRUE(made.has_value()) << made.error().message;
  PushRequest& request = *made;
  FaultProxy proxy(registry, {});
  std::string repository = "brenmo/test-" + testing::Nonce();
  auto first = RegistryClient(RegistrySettings{}, store).Push({proxy.address(), repository, "one", ""}, request);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  // How many requests the first push took. Everything the proxy records from this index on belongs
  // to the second push.
  const size_t cold = proxy.requests().size();

  // The memory's one file, by its inode: a push that learns nothing new leaves it as it is.
  auto memory_file = [&] {
    // Starts zeroed, so a folder with no file in it gives inode 0, which the check below rejects.
    // A file that is replaced by renaming a new one over it gets another inode.
    struct stat st {};
    for (const auto& entry : std::filesystem::directory_iterator(dir.path() + "/store/registry-blobs")) {
      if (stat(entry.path().c_str(), &st) == 0) return st.st_ino;
    }
    return st.st_ino;
  };
  const auto inode = memory_file();
  ASSERT_NE(inode, 0u);

  // A later run: another client on the same state.
  std::vector<std::string> told;
  request.on_manifest = [&](const std::string& d) { told.push_back(d); };
  auto second = RegistryClient(RegistrySettings{}, store).Push({proxy.address(), repository, "two", ""}, request);
  ASSERT_TRUE(second.has_value()) << second.error().message;
  EXPECT_EQ(*second, *first);
  // The digest is still told exactly once, even though there is no blob to ask about or send
  // before the manifest.
  EXPECT_EQ(told, std::vector<std::string>{*first});
  auto requests = proxy.requests();
  // Comparing the whole rest of the list, and not a count, also rules out HEAD and POST requests.
  EXPECT_EQ(std::vector<std::string>(requests.begin() + static_cast<long>(cold), requests.end()),
            std::vector<std::string>{"PUT /v2/" + repository + "/manifests/two"});
  EXPECT_EQ(memory_file(), inode);
  int status = 0;
  // Asks the registry itself and not the proxy, to show that the tag really exists there after a
  // push that sent no blob.
  auto inspect = nlohmann::json::parse(
      RunCommand("skopeo inspect --tls-verify=false docker://" + registry + "/" + repository + ":two", &status), nullptr, false);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(inspect["Digest"], *first);
}

TEST(PushMemory, IsNotUsedForAnotherRepositoryOrAnotherRegistryAddress) {
  REQUIRE_REGISTRY(registry);
  TempDir dir;
  ContentStore store(dir.path() + "/store");
  auto made = NewImage(store, dir.path(), registry, true);
  ASSERT_TRUE(made.has_value()) << made.error().message;
  const PushRequest& request = *made;
  FaultProxy proxy(registry, {});
  const std::string port = proxy.address().substr(proxy.address().rfind(':'));
  std::string repository = "brenmo/test-" + testing::Nonce();
  auto first = RegistryClient(RegistrySettings{}, store).Push({proxy.address(), repository, "t", ""}, request);
  ASSERT_TRUE(first.has_value()) << first.error().message;

  const std::pair<std::string, std::string> others[] = {
      {proxy.address(), repository + "-other"},  // another repository on the same registry
      {"localhost" + port, repository},           // the same one under another name
  };
  for (const auto& [host, repo] : others) {
    SCOPED_TRACE(host + "/" + repo);
    const size_t before = proxy.requests().size();
    auto pushed = RegistryClient(RegistrySettings{}, store).Push({host, repo, "t", ""}, request);
    ASSERT_TRUE(pushed.has_value()) << pushed.error().message;
    // The manifest doesn't depend on where it is sent, so every target gives the same digest.
    EXPECT_EQ(*pushed, *first);
    auto requests = proxy.requests();
    requests.erase(requests.begin(), requests.begin() + static_cast<long>(before));
    for (const auto& layer : request.layers) {
      const std::string& blob = layer.descriptor.digest;
      // The prefix holds the full repository name up to "/blobs/", so requests for the repository
      // without "-other" can't be counted for the one with it.
      EXPECT_EQ(CountIf(requests, "HEAD /v2/" + repo + "/blobs/", blob.substr(7)), 1u) << blob;
    }
    EXPECT_EQ(CountIf(requests, "HEAD /v2/" + repo + "/blobs/", ""), 3u) << "the configuration too";
  }
}

TEST(PushMemory, ARegistryThatLostABlobStillGetsAWholeImageForOneMoreRoundTrip) {
  REQUIRE_REGISTRY(registry);
  // The two losses differ in size: a fresh registry lacks both the layer and the configuration,
  // while the deletion takes away only the layer from a registry that keeps running.
  enum class Loss { kFreshRegistry, kBlobDeleted };
  for (Loss loss : {Loss::kFreshRegistry, Loss::kBlobDeleted}) {
    SCOPED_TRACE(loss == Loss::kFreshRegistry ? "fresh registry on the same address" : "blob deleted from its storage");
    TempDir dir;
    OwnRegistry own(dir.Sub("registry"));
    ASSERT_TRUE(own.Start("first"));
    ContentStore store(dir.path() + "/store");
    // Without the base layer, because this registry starts empty and has no busybox repository to
    // mount from.
    auto made = NewImage(store, dir.path(), registry, false);
    ASSERT_TRUE(made.has_value()) << made.error().message;
    const PushRequest& request = *made;
    const std::string layer = request.layers[0].descriptor.digest;
    // The proxy outlives the restart and keeps its own address. The second push therefore goes to
    // an address the memory knows, and trusts what it remembers although the registry behind it
    // has changed.
    FaultProxy proxy(own.address(), {});
    const std::string repository = "brenmo/lost";
    auto first = RegistryClient(RegistrySettings{}, store).Push({proxy.address(), repository, "one", ""}, request);
    ASSERT_TRUE(first.has_value()) << first.error().message;
    const size_t cold = proxy.requests().size();

    if (loss == Loss::kFreshRegistry) {
      ASSERT_TRUE(own.Start("second"));
    } else {
      std::error_code ec;
      // A path that doesn't exist gives a count of 0 and ends the test here, so a wrong folder
      // can't pass as a lost blob.
      ASSERT_GT(std::filesystem::remove_all(own.BlobFolder(layer), ec), 0u) << own.BlobFolder(layer);
    }
    auto second = RegistryClient(RegistrySettings{}, store).Push({proxy.address(), repository, "two", ""}, request);
    ASSERT_TRUE(second.has_value()) << second.error().message;
    EXPECT_EQ(*second, *first);
    auto requests = proxy.requests();
    requests.erase(requests.begin(), requests.begin() + static_cast<long>(cold));
    // The manifest first, refused; then each blob asked about, the missing ones sent, the manifest again.
    EXPECT_EQ(CountIf(requests, "PUT /v2/" + repository + "/manifests/two", ""), 2u);
    EXPECT_EQ(requests.front(), "PUT /v2/" + repository + "/manifests/two");
    // One for the layer and one for the configuration: after the refusal nothing remembered is
    // relied on, not even for the blob that is still there.
    EXPECT_EQ(CountIf(requests, "HEAD ", ""), 2u);
    EXPECT_EQ(CountIf(requests, "PUT /v2/" + repository + "/blobs/", layer.substr(7)), 1u);
    if (loss == Loss::kFreshRegistry) {
      // An empty registry needs the same requests as the first push, plus the one manifest that
      // was refused. The other case uploads only the layer, so this count doesn't hold there.
      EXPECT_EQ(requests.size(), cold + 1);
    }

    // The image is whole: a fresh store pulls every blob of it.
    TempDir fresh;
    ContentStore other(fresh.path());
    RegistryClient puller(RegistrySettings{}, other);
    auto pulled = puller.Resolve(*ParseReference(own.address() + "/" + repository + ":two"));
    ASSERT_TRUE(pulled.has_value()) << pulled.error().message;
    EXPECT_EQ(pulled->manifest_digest, *first);
    auto fetched = puller.FetchLayers(*pulled);
    EXPECT_TRUE(fetched.has_value()) << fetched.error().message;
    EXPECT_TRUE(other.Has(layer));

    // And the memory is whole again.
    const size_t after = proxy.requests().size();
    auto third = RegistryClient(RegistrySettings{}, store).Push({proxy.address(), repository, "three", ""}, request);
    ASSERT_TRUE(third.has_value()) << third.error().message;
    // One request more is the manifest alone, so the second push put back what the refusal had
    // cast doubt on.
    EXPECT_EQ(proxy.requests().size(), after + 1);
  }
}

// The upload progress a push reports: rising counts for each blob it sends, ending at the blob's
// size, then done once; nothing for a blob the registry already has.
TEST(Push, ReportsEachUploadsBytesThenDone) {
  REQUIRE_REGISTRY(registry);
  TempDir dir;
  ContentStore store(dir.path() + "/store");
  std::string bytes(3'000'000, '\0');
  for (size_t i = 0; i < bytes.size(); i++) bytes[i] = static_cast<char>((i * 7919) >> 3);
  // Makes the digest new in each run. Otherwise the registry could already hold the layer, and no
  // upload would be reported.
  bytes += testing::Nonce();
  auto layer = store.Put(bytes);
  ASSERT_TRUE(layer.has_value());
  PushRequest request;
  request.manifest_media_type = "application/vnd.oci.image.manifest.v1+json";
  request.layers.push_back({{"application/vnd.oci.image.layer.v1.tar", *layer, static_cast<int64_t>(bytes.size())}, ""});
  // The layer is declared as an uncompressed tar, so its digest is also its diff ID. As the
  // configuration contains that digest, it is new in each run as well and has to be uploaded too.
  request.config = {{"architecture", "amd64"}, {"os", "linux"}, {"rootfs", {{"type", "layers"}, {"diff_ids", {*layer}}}}};
  // What the callbacks said about one blob: the counts in the order they came, how often it was
  // done, and the full size they should reach.
  struct Seen {
    std::vector<int64_t> sent;
    int done = 0;
    int64_t size = 0;
  };
  // Guards seen, so that the callback may run on several threads at once. The test reads the map
  // without it only after Push has returned.
  std::mutex mu;
  std::map<std::string, Seen> seen;
  request.on_upload = [&](const Descriptor& blob, int64_t sent, bool done) {
    std::lock_guard lock(mu);
    Seen& s = seen[blob.digest];
    s.size = blob.size;
    // The count that comes with done isn't recorded, so the last entry in sent must be from a
    // progress report that had already reached the full size.
    if (done) {
      s.done++;
    } else {
      s.sent.push_back(sent);
    }
  };
  Reference target{registry, "brenmo/progress-" + testing::Nonce(), "v1", ""};
  RegistryClient client(RegistrySettings{}, store);
  ASSERT_TRUE(client.Push(target, request).has_value());
  ASSERT_EQ(seen.size(), 2u);  // the layer and the configuration
  for (const auto& [digest, s] : seen) {
    SCOPED_TRACE(digest);
    EXPECT_EQ(s.done, 1);
    ASSERT_FALSE(s.sent.empty());
    // Equal neighbours pass; the counts just must not fall.
    EXPECT_TRUE(std::is_sorted(s.sent.begin(), s.sent.end()));
    EXPECT_EQ(s.sent.back(), s.size);
  }
  EXPECT_GT(seen[*layer].sent.size(), 2u);  // the big one in several pieces

  // Pushed again under another tag, with nothing to send: no upload is reported.
  seen.clear();
  RegistryClient again(RegistrySettings{}, store);
  // The request still carries on_upload, so any upload made here would show up in the emptied map.
  ASSERT_TRUE(again.Push(Reference{registry, target.repository, "v2", ""}, request).has_value());
  EXPECT_TRUE(seen.empty());
}

}  // namespace
}  // namespace korvane::oci

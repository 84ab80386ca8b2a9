/*
 * Pulls real images through RegistryClient and checks what ends up in the results, in the store
 * and on the wire. Resolve turns a reference into an image with its manifest, config and layer
 * list, FetchLayers then brings the layers, and ManifestDigest asks only what a tag names. Tests
 * that count requests resolve directly first to learn the right answer, then repeat the call
 * through a FaultProxy and compare its log. In an image, reference.digest is what the reference
 * named, perhaps an index, while manifest_digest is the platform's manifest.
 */
#include <gtest/gtest.h>

#include <functional>

#include "engine/oci/oci.h"
#include "digest/digest.h"
#include "tests/engine/oci/fault_proxy.h"
#include "tests/engine/oci/test_util.h"

namespace korvane::oci {
namespace {

using testing::FaultProxy;
using testing::TempDir;

// Uses EXPECT because ASSERT needs a function returning void. A text that does not parse fails the
// test but still yields an empty Reference, so the caller can go on.
Reference Ref(const std::string& text) {
  auto ref = ParseReference(text);
  EXPECT_TRUE(ref.has_value()) << text;
  return ref.value_or(Reference{});
}

TEST(Pull, ByTagThenByDigest) {
  REQUIRE_REGISTRY(registry);
  TempDir dir;
  ContentStore store(dir.path());
  RegistryClient client(RegistrySettings{}, store);

  auto image = client.Resolve(Ref(registry + "/docker-proxy/library/docker:dind"));
  ASSERT_TRUE(image.has_value()) << image.error().message;
  EXPECT_EQ(image->reference.tag, "dind");
  EXPECT_TRUE(digest::IsSha256Digest(image->reference.digest));
  EXPECT_EQ(image->manifest_digest, image->reference.digest);  // a plain manifest, no index
  // Asserted rather than expected, since layers[0] is read further down.
  ASSERT_EQ(image->layers.size(), 2u);
  ASSERT_EQ(image->diff_ids.size(), 2u);
  EXPECT_EQ(image->config["config"]["Entrypoint"], nlohmann::json::array({"dockerd-entrypoint.sh"}));
  EXPECT_TRUE(store.Has(image->config_descriptor.digest));
  // Resolving makes no layer request.
  for (const auto& layer : image->layers) EXPECT_FALSE(store.Has(layer.digest));

  ASSERT_TRUE(client.FetchLayers(*image).has_value());
  for (const auto& layer : image->layers) {
    ASSERT_TRUE(store.Has(layer.digest));
    // Hashes the stored file again instead of relying on Has. A file that cannot be read gives "",
    // which equals no digest.
    EXPECT_EQ(digest::DigestOfFile(store.PathFor(layer.digest)).value_or(""), layer.digest);
  }
  EXPECT_TRUE(client.FetchLayers(*image).has_value());  // all present: nothing to do

  // Without its tag the reference names the image by digest alone, and must lead to the same
  // manifest and config.
  Reference by_digest = image->reference;
  by_digest.tag.clear();
  auto again = client.Resolve(by_digest);
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(again->manifest_digest, image->manifest_digest);
  EXPECT_EQ(again->config, image->config);

  // busybox is dind's first layer.
  auto busybox = client.Resolve(Ref(registry + "/docker-proxy/library/busybox"));
  ASSERT_TRUE(busybox.has_value()) << busybox.error().message;
  ASSERT_EQ(busybox->layers.size(), 1u);
  // Layers are stored by digest, so one blob serves both images.
  EXPECT_EQ(busybox->layers[0].digest, image->layers[0].digest);
}

TEST(Pull, IndexResolvesToHostPlatformSkippingAttestations) {
  REQUIRE_REGISTRY(registry);
  TempDir dir;
  ContentStore store(dir.path());
  RegistryClient client(RegistrySettings{}, store);
  auto multi = client.Resolve(Ref(registry + "/docker-proxy/library/busybox:multi"));
  ASSERT_TRUE(multi.has_value()) << multi.error().message;
  auto single = client.Resolve(Ref(registry + "/docker-proxy/library/busybox:latest"));
  ASSERT_TRUE(single.has_value()) << single.error().message;

  EXPECT_NE(multi->reference.digest, multi->manifest_digest);  // the index's digest, then the platform's
#if defined(__x86_64__)
  EXPECT_EQ(multi->config["architecture"], "amd64");
  // The amd64 entry of the index is the very manifest that the latest tag names, so the two
  // digests can be compared. The arm64 branch has no such twin and checks the architecture only.
  EXPECT_EQ(multi->manifest_digest, single->manifest_digest);
#elif defined(__aarch64__)
  EXPECT_EQ(multi->config["architecture"], "arm64");
#endif
  ASSERT_EQ(multi->layers.size(), 1u);
  EXPECT_EQ(multi->layers[0].media_type, "application/vnd.oci.image.layer.v1.tar+gzip");

  // By the index's digest: the same platform image.
  Reference by_digest = multi->reference;
  by_digest.tag.clear();
  auto again = client.Resolve(by_digest);
  ASSERT_TRUE(again.has_value()) << again.error().message;
  // Resolving through an index keeps the index's digest in the reference; it is not replaced by
  // that of the chosen manifest.
  EXPECT_EQ(again->reference.digest, multi->reference.digest);
  EXPECT_EQ(again->manifest_digest, multi->manifest_digest);
}

// Manifests named by digest are read from the store once it holds them: a later resolution of a
// tag costs one request, of a digest none; a stored manifest whose bytes went bad is fetched again.
TEST(Pull, KnownManifestsComeFromTheStore) {
  REQUIRE_REGISTRY(registry);
  const std::string repository = "/docker-proxy/library/busybox";
  const std::string manifests = "/v2/docker-proxy/library/busybox/manifests/";
  TempDir dir;
  ContentStore store(dir.path());
  // These two resolutions fill the store that all cases below share.
  RegistryClient direct(RegistrySettings{}, store);
  auto multi = direct.Resolve(Ref(registry + repository + ":multi"));
  ASSERT_TRUE(multi.has_value()) << multi.error().message;
  auto latest = direct.Resolve(Ref(registry + repository + ":latest"));
  ASSERT_TRUE(latest.has_value()) << latest.error().message;
  // Overwrites the blob in place, so the store still has a file under that digest but its bytes no
  // longer hash to it.
  auto spoil = [&](const std::string& digest) { testing::WriteFile(store.PathFor(digest), "{}"); };
  struct Case {
    std::string name;
    std::string which;  // ":tag" or "@digest"
    const Image* want;
    std::function<void()> before;
    std::vector<std::string> requests;
  } cases[] = {
      {"a manifest by tag", ":latest", &*latest, {}, {"GET " + manifests + "latest"}},
      {"an index by tag", ":multi", &*multi, {}, {"GET " + manifests + "multi"}},
      {"a manifest by digest", "@" + latest->reference.digest, &*latest, {}, {}},
      {"an index by digest", "@" + multi->reference.digest, &*multi, {}, {}},
      {"a spoilt platform manifest", ":multi", &*multi, [&] { spoil(multi->manifest_digest); },
       {"GET " + manifests + "multi", "GET " + manifests + multi->manifest_digest}},
      {"a spoilt index", "@" + multi->reference.digest, &*multi, [&] { spoil(multi->reference.digest); },
       {"GET " + manifests + multi->reference.digest}},
  };
  // The order of the cases matters. The spoilt platform manifest costs two requests, one for the
  // tag and one for the manifest by digest. The spoilt index after it costs just one, which holds
  // only if the platform manifest fetched before was stored again.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.before) c.before();
    // A new proxy starts with an empty log and a new client with no memory, so anything not
    // requested must come from the store.
    FaultProxy proxy(registry, {});
    RegistryClient client(RegistrySettings{}, store);
    auto image = client.Resolve(Ref(proxy.address() + repository + c.which));
    ASSERT_TRUE(image.has_value()) << image.error().message;
    const Image& want = *c.want;
    EXPECT_EQ(image->reference.digest, want.reference.digest);
    EXPECT_EQ(image->manifest_digest, want.manifest_digest);
    EXPECT_EQ(image->manifest_media_type, want.manifest_media_type);
    EXPECT_EQ(image->config, want.config);
    EXPECT_EQ(image->layers.size(), want.layers.size());
    // Compares the whole log, so an extra request, say for the config blob, fails the case too.
    EXPECT_EQ(proxy.requests(), c.requests);
  }
}

// Only what a digest names is kept: a tag pushed anew between two resolutions is seen at once.
TEST(Pull, ATagThatMovedIsSeenAtTheNextResolution) {
  REQUIRE_REGISTRY(registry);
  // A repository of its own, so that pushing over the tag leaves the images used by other tests as
  // they are.
  const std::string moving = registry + "/warm-moving-" + testing::Nonce() + ":moving";
  auto copy = [&](const std::string& tag) {
    // Starts as a failure, so that only a command that reports 0 counts as copied.
    int status = -1;
    testing::RunCommand("skopeo copy --quiet --src-tls-verify=false --dest-tls-verify=false docker://" + registry +
                            "/docker-proxy/library/" + tag + " docker://" + moving + " 2>&1",
                        &status);
    return status == 0;
  };
  TempDir dir;
  ContentStore store(dir.path());
  ASSERT_TRUE(copy("busybox:latest"));
  auto before = RegistryClient(RegistrySettings{}, store).Resolve(Ref(moving));
  ASSERT_TRUE(before.has_value()) << before.error().message;
  ASSERT_EQ(before->layers.size(), 1u);

  ASSERT_TRUE(copy("docker:dind"));
  // A new client on the same store, which already holds the manifest the tag named before; that
  // must not be taken for the answer.
  RegistryClient client(RegistrySettings{}, store);
  auto after = client.Resolve(Ref(moving));
  ASSERT_TRUE(after.has_value()) << after.error().message;
  EXPECT_NE(after->reference.digest, before->reference.digest);
  // Two layers and the entrypoint mark the docker:dind image; the busybox one before it had a
  // single layer.
  EXPECT_EQ(after->layers.size(), 2u);
  EXPECT_EQ(after->config["config"]["Entrypoint"], nlohmann::json::array({"dockerd-entrypoint.sh"}));
  EXPECT_EQ(client.ManifestDigest(Ref(moving)).value_or(""), after->reference.digest);
}

TEST(Pull, UnknownImagesGiveClearErrors) {
  REQUIRE_REGISTRY(registry);
  TempDir dir;
  ContentStore store(dir.path());
  RegistryClient client(RegistrySettings{}, store);
  // An unknown tag, an unknown repository and an unknown digest. The digest of zeros is well
  // formed, so it passes parsing and it is the registry that turns it down.
  const std::pair<std::string, std::string> cases[] = {
      {"/docker-proxy/library/busybox:nope", "manifest unknown (404 Not Found)"},
      {"/docker-proxy/library/nope:latest", "(404 Not Found)"},
      {"/docker-proxy/library/busybox@sha256:" + std::string(64, '0'), "(404 Not Found)"},
  };
  for (const auto& [path, why] : cases) {
    auto image = client.Resolve(Ref(registry + path));
    ASSERT_FALSE(image.has_value()) << path;
    // rfind with position 0 looks only at the start, so this asks that the message begin with the
    // full reference.
    EXPECT_EQ(image.error().message.rfind("pull " + Ref(registry + path).String() + ": ", 0), 0u)
        << image.error().message;
    EXPECT_NE(image.error().message.find(why), std::string::npos) << image.error().message;
  }
}

// What a tag names now, asked with one HEAD that carries the manifest request's Accept header, retried
// like any request; a registry that answers HEAD without the digest is asked for the manifest.
TEST(Pull, ManifestDigestAsksWithOneHead) {
  REQUIRE_REGISTRY(registry);
  TempDir dir;
  ContentStore store(dir.path());
  RegistryClient direct(RegistrySettings{}, store);
  const std::string manifests = "/v2/docker-proxy/library/busybox/manifests/";
  // A successful answer to HEAD that lacks the Docker-Content-Digest header. Other methods are
  // forwarded, so the GET that follows gets the real manifest.
  auto head_without_digest = [](const std::string& head, const std::string&) -> std::optional<std::string> {
    if (head.rfind("HEAD ", 0) != 0) return std::nullopt;
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  };
  // Here HEAD itself is refused, which must lead to the same GET instead of an error.
  auto head_not_allowed = [](const std::string& head, const std::string&) -> std::optional<std::string> {
    if (head.rfind("HEAD ", 0) != 0) return std::nullopt;
    return std::string("HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  };
  // requests is the exact log expected at the proxy. The proxy logs a request before it applies a
  // fault, so the case with a 503 lists the same HEAD twice.
  struct Case {
    std::string name;
    std::string tag;
    std::deque<testing::Fault> faults;
    testing::Intercept intercept;
    std::vector<std::string> requests;
  } cases[] = {
      {"a manifest", "latest", {}, {}, {"HEAD " + manifests + "latest"}},
      {"an index: the index's digest", "multi", {}, {}, {"HEAD " + manifests + "multi"}},
      {"retried after a 503", "latest", {testing::Fault::kStatus503}, {}, {"HEAD " + manifests + "latest", "HEAD " + manifests + "latest"}},
      {"no digest in the answer", "latest", {}, head_without_digest, {"HEAD " + manifests + "latest", "GET " + manifests + "latest"}},
      {"HEAD not allowed", "latest", {}, head_not_allowed, {"HEAD " + manifests + "latest", "GET " + manifests + "latest"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives the digest to expect. For the multi tag that is the index's digest, not the one of the
    // platform manifest.
    auto image = direct.Resolve(Ref(registry + "/docker-proxy/library/busybox:" + c.tag));
    ASSERT_TRUE(image.has_value()) << image.error().message;
    // Declared before the proxy so that it outlives the handler threads, which the proxy's
    // destructor joins.
    std::vector<std::string> heads;
    FaultProxy proxy(registry, c.faults, false, [&](const std::string& head, const std::string& body) {
      // Runs only for requests that met no fault: after a 503, heads holds the second attempt
      // alone.
      heads.push_back(head);
      // Calling an empty std::function would throw, so cases without an intercept forward the
      // request.
      return c.intercept ? c.intercept(head, body) : std::nullopt;
    });
    RegistrySettings settings;
    // Keeps the wait before the retry in the 503 case short.
    settings.initial_backoff_ms = 5;
    RegistryClient client(settings, store);
    auto digest = client.ManifestDigest(Ref(proxy.address() + "/docker-proxy/library/busybox:" + c.tag));
    ASSERT_TRUE(digest.has_value()) << digest.error().message;
    EXPECT_EQ(*digest, image->reference.digest);
    EXPECT_EQ(proxy.requests(), c.requests);
    ASSERT_FALSE(heads.empty());
    // The Accept header must offer index types as well; a registry may otherwise answer for a
    // single manifest, whose digest is not the one the tag names.
    EXPECT_NE(heads[0].find("application/vnd.oci.image.index.v1+json, application/vnd.docker.distribution.manifest.list.v2+json"),
              std::string::npos) << heads[0];
  }
  // An unknown tag gives the registry's own words, as a pull does.
  std::string unknown = registry + "/docker-proxy/library/busybox:nope";
  auto missing = direct.ManifestDigest(Ref(unknown));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "pull " + unknown + ": manifest unknown (404 Not Found)");
}

}  // namespace
}  // namespace korvane::oci

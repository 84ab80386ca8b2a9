/*
 * Checks how RegistryClient takes replies that differ from what it asked for. Each test puts a
 * FaultProxy before the registry, with an intercept that replaces chosen GET replies and lets
 * other requests through. Where a test needs a real image, a direct client resolves it first, and
 * a second client with a store of its own then goes through the proxy. The results are judged by
 * the error text and, for layers, by what the store holds afterwards.
 */
#include <gtest/gtest.h>

#include "engine/oci/oci.h"
#include "digest/digest.h"
#include "tests/engine/oci/fault_proxy.h"
#include "tests/engine/oci/test_util.h"

namespace korvane::oci {
namespace {

using testing::FaultProxy;
using testing::TempDir;

// Content-Length is taken from the body really sent, so the reply is sound HTTP and a wrong size
// shows only against the descriptor: "short" goes out with a length of 5. Text in extra must be
// whole header lines, each with its CRLF.
std::string Reply(const std::string& status, const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra +
         "Connection: close\r\n\r\n" + body;
}

// Looks at the request line alone, so a header that happens to contain path_part does not count.
// The space after the method keeps a longer method name from matching.
bool IsRequest(const std::string& head, const std::string& method, const std::string& path_part) {
  std::string line = head.substr(0, head.find("\r\n"));
  return line.rfind(method + " ", 0) == 0 && line.find(path_part) != std::string::npos;
}

// A registry that answers layer or manifest requests with something else than what was asked for:
// nothing it sends may reach the store as the blob that was asked for.
TEST(HostileRegistry, WrongContentNeverReachesTheStore) {
  REQUIRE_REGISTRY(registry);
  TempDir dir;
  ContentStore store(dir.path() + "/store");
  RegistryClient direct(RegistrySettings{}, store);
  auto image = direct.Resolve(*ParseReference(registry + "/docker-proxy/library/busybox:latest"));
  ASSERT_TRUE(image.has_value()) << image.error().message;
  // The true digest and size, from which the cases below build replies that miss in one respect at
  // a time.
  const Descriptor layer = image->layers[0];
  const std::string blob_path = "/blobs/" + layer.digest;

  struct Case {
    const char* name;
    std::function<std::string()> reply;  // for the layer's GET
    const char* error;                   // expected part of the error; nullptr: the pull works
  };
  // Bytes of the right size can be told from the layer only by their digest; the next two bodies
  // miss the size by 10 bytes too many and by holding just 5. The redirect names the registry's
  // own address, so the second GET goes around the proxy and gets the real layer, which must be
  // accepted.
  const Case cases[] = {
      {"same size, other bytes", [&] { return Reply("200 OK", std::string(layer.size, 'x')); }, "the data has digest sha256:"},
      {"longer than its size", [&] { return Reply("200 OK", std::string(layer.size + 10, 'x')); },
       "the registry sent more bytes than the blob's size"},
      {"shorter than its size", [&] { return Reply("200 OK", "short"); }, "got 5 bytes, the blob has"},
      {"a redirect to storage elsewhere",
       [&] { return Reply("307 Temporary Redirect", "", "Location: http://" + registry + "/v2/docker-proxy/library/busybox" + blob_path + "\r\n"); },
       nullptr},
  };
  for (const auto& c : cases) {
    // A new store for each case, so that a layer kept by one cannot satisfy the next.
    TempDir fresh;
    ContentStore target(fresh.path());
    FaultProxy proxy(registry, {}, false, [&](const std::string& head, const std::string&) -> std::optional<std::string> {
      if (IsRequest(head, "GET", blob_path)) return c.reply();
      return std::nullopt;
    });
    RegistrySettings settings;
    // With a single attempt the first failure is the one reported.
    settings.max_attempts = 1;
    RegistryClient client(settings, target);
    // Only the registry address changes. The layer list is still the true one, so FetchLayers asks
    // the proxy for the real digest.
    Image through = *image;
    through.reference.registry = proxy.address();
    auto fetched = client.FetchLayers(through);
    if (c.error == nullptr) {
      ASSERT_TRUE(fetched.has_value()) << c.name << ": " << fetched.error().message;
      EXPECT_TRUE(target.Has(layer.digest)) << c.name;
      // The checks below read the error, which a successful fetch does not have.
      continue;
    }
    ASSERT_FALSE(fetched.has_value()) << c.name;
    EXPECT_NE(fetched.error().message.find("layer " + layer.digest + ": " + c.error), std::string::npos)
        << c.name << ": " << fetched.error().message;
    EXPECT_FALSE(target.Has(layer.digest)) << c.name;
    // No partial download is left behind either.
    EXPECT_TRUE(std::filesystem::is_empty(fresh.path() + "/tmp")) << c.name;
  }
}

// The replacement manifest is valid JSON with the same content as the real one, so nothing but a
// hash over the raw bytes can tell them apart.
TEST(HostileRegistry, ManifestMustMatchTheDigestAskedFor) {
  REQUIRE_REGISTRY(registry);
  TempDir dir;
  ContentStore store(dir.path());
  RegistryClient direct(RegistrySettings{}, store);
  auto image = direct.Resolve(*ParseReference(registry + "/docker-proxy/library/busybox:latest"));
  ASSERT_TRUE(image.has_value()) << image.error().message;
  std::string other = image->manifest.dump(2);  // the same document, other bytes
  FaultProxy proxy(registry, {}, false, [&](const std::string& head, const std::string&) -> std::optional<std::string> {
    if (IsRequest(head, "GET", "/manifests/sha256:")) {
      return Reply("200 OK", other, "Content-Type: application/vnd.oci.image.manifest.v1+json\r\n");
    }
    return std::nullopt;
  });
  TempDir empty;
  ContentStore fresh(empty.path());  // one that has not seen the manifest, so the registry is asked
  RegistryClient client(RegistrySettings{}, fresh);
  // An empty tag and a digest make the client ask for "/manifests/sha256:...", the path the
  // intercept waits for.
  Reference ref{proxy.address(), "docker-proxy/library/busybox", "", image->manifest_digest};
  auto resolved = client.Resolve(ref);
  ASSERT_FALSE(resolved.has_value());
  EXPECT_EQ(resolved.error().message, "pull " + ref.String() + ": manifest has digest " + digest::DigestOf(other) +
                                          ", expected " + image->manifest_digest);
}

// Members of the wrong type in what a registry sends are errors about the document, never a throw.
TEST(HostileRegistry, DocumentsWithMembersOfTheWrongTypeAreErrors) {
  REQUIRE_REGISTRY(registry);
  // Makes a well-formed digest, so that a case gets past the digest check to the member it is
  // about.
  const std::string hex(64, 'a');
  struct Case {
    const char* name;
    std::string manifest;
    const char* error;  // expected part of the error
  };
  // Each document is sound up to the member under test. In the first, the numeric media type is
  // passed over and the error comes from the empty config, which has no digest. The layer case has
  // a valid config so that reading goes on to the layers. In the last, a platform of numbers
  // matches no host, so the result is the ordinary error for a missing platform.
  const Case cases[] = {
      {"media type a number", R"({"schemaVersion":2,"mediaType":5,"config":{},"layers":[]})",
       "manifest config: unsupported or malformed digest \"\""},
      {"config size a string",
       R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json","config":{"mediaType":1,"digest":"sha256:)" +
           hex + R"(","size":"12"},"layers":[]})",
       "has no valid size"},
      {"layer digest a number",
       R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json","config":{"digest":"sha256:)" + hex +
           R"(","size":2},"layers":[{"digest":7,"size":1}]})",
       "manifest layer: unsupported or malformed digest"},
      {"index platform of numbers",
       R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.index.v1+json","manifests":[{"digest":"sha256:)" + hex +
           R"(","size":1,"platform":{"os":1,"architecture":[]},"annotations":{"vnd.docker.reference.type":2}}]})",
       "no image for platform"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    ContentStore store(dir.path());
    FaultProxy proxy(registry, {}, false, [&](const std::string& head, const std::string&) -> std::optional<std::string> {
      if (IsRequest(head, "GET", "/manifests/")) return Reply("200 OK", c.manifest, "Content-Type: application/json\r\n");
      return std::nullopt;
    });
    RegistrySettings settings;
    settings.max_attempts = 1;
    RegistryClient client(settings, store);
    // Asked for by tag, so there is no expected digest that would refuse the made-up document
    // before its members are read.
    auto resolved = client.Resolve(*ParseReference(proxy.address() + "/some/image:t"));
    ASSERT_FALSE(resolved.has_value()) << c.name;
    EXPECT_NE(resolved.error().message.find(c.error), std::string::npos) << c.name << ": " << resolved.error().message;
  }
}

#if defined(__x86_64__)
// One entry shares only the system with linux/amd64 and another only the architecture, so both
// must match for an entry to be chosen. The attestation entry is no platform and must not appear
// in the error's list. The expected text names amd64, hence the build condition.
TEST(HostileRegistry, IndexWithoutTheHostPlatformNamesWhatItHas) {
  REQUIRE_REGISTRY(registry);
  TempDir dir;
  ContentStore store(dir.path());
  std::string index = R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.index.v1+json","manifests":[
      {"mediaType":"application/vnd.oci.image.manifest.v1+json","digest":"sha256:)" + std::string(64, 'a') +
                      R"(","size":1,"platform":{"architecture":"unknown","os":"unknown"},
       "annotations":{"vnd.docker.reference.type":"attestation-manifest"}},
      {"mediaType":"application/vnd.oci.image.manifest.v1+json","digest":"sha256:)" + std::string(64, 'b') +
                      R"(","size":1,"platform":{"architecture":"arm64","os":"linux","variant":"v8"}},
      {"mediaType":"application/vnd.oci.image.manifest.v1+json","digest":"sha256:)" + std::string(64, 'c') +
                      R"(","size":1,"platform":{"architecture":"amd64","os":"windows"}}]})";
  FaultProxy proxy(registry, {}, false, [&](const std::string& head, const std::string&) -> std::optional<std::string> {
    if (IsRequest(head, "GET", "/manifests/")) {
      return Reply("200 OK", index, "Content-Type: application/vnd.oci.image.index.v1+json\r\n");
    }
    return std::nullopt;
  });
  RegistryClient client(RegistrySettings{}, store);
  auto resolved = client.Resolve(*ParseReference(proxy.address() + "/some/image:multi"));
  ASSERT_FALSE(resolved.has_value());
  EXPECT_EQ(resolved.error().message, "pull " + proxy.address() +
                                          "/some/image:multi: no image for platform linux/amd64 in the index "
                                          "(it has: linux/arm64/v8, windows/amd64)");
}
#endif

}  // namespace
}  // namespace korvane::oci

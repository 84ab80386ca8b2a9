/*
 * Tests what the registry client does when a registry fails: which failures it tries again, which
 * it gives up on at once, and what its error says in the end. A FaultProxy stands before the real
 * registry and either serves a list of faults or lets a function answer chosen requests itself.
 * The proxy's counts of faults and requests then show how many attempts were really made, which
 * the result alone wouldn't tell. Bounds for slow transfers are read from environment variables,
 * so those tests set the variables before they build the settings.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "engine/oci/oci.h"
#include "tests/engine/oci/fault_proxy.h"
#include "tests/engine/oci/test_util.h"
#include "tests/scripted_engine/scoped_env.h"
#include "tests/support/support.h"

namespace korvane::oci {
namespace {

using testing::Fault;
using testing::FaultProxy;
using testing::TempDir;

// The number is the total of tries with the first one included: 1 means no retry, and 3 against a
// registry that always fails makes three requests. The short first backoff keeps the tests quick.
RegistrySettings QuickRetries(int attempts) {
  RegistrySettings settings;
  settings.max_attempts = attempts;
  settings.initial_backoff_ms = 5;
  return settings;
}

TEST(Retry, TransientFailuresAreRetried) {
  REQUIRE_REGISTRY(registry);
  // Even if all the faults hit one request, five attempts are enough: the second list uses up
  // four, and the fifth gets through.
  const std::deque<Fault> cases[] = {
      {Fault::kStatus503, Fault::kStatus429, Fault::kReset},
      {Fault::kReset, Fault::kReset, Fault::kStatus503, Fault::kStatus503},
  };
  for (const auto& faults : cases) {
    FaultProxy proxy(registry, faults);
    TempDir dir;
    ContentStore store(dir.path());
    RegistryClient client(QuickRetries(5), store);
    auto image = client.Resolve(*ParseReference(proxy.address() + "/docker-proxy/library/docker:dind"));
    ASSERT_TRUE(image.has_value()) << image.error().message;
    auto fetched = client.FetchLayers(*image);
    ASSERT_TRUE(fetched.has_value()) << fetched.error().message;
    // Every fault was really met, so the success above wasn't reached by going around them.
    EXPECT_EQ(proxy.faults_served(), static_cast<int>(faults.size()));
    for (const auto& layer : image->layers) EXPECT_TRUE(store.Has(layer.digest));
  }
}

// A reply that cannot go better, such as a manifest over the size the client takes, is not asked for
// again.
TEST(Retry, FailuresThatCannotGoBetterAreNotRetried) {
  REQUIRE_REGISTRY(registry);
  // 5 << 20 is 5,242,880 bytes, more than the client takes for a manifest.
  const std::string huge(5 << 20, ' ');
  FaultProxy proxy(registry, {}, false, [&](const std::string& head, const std::string&) -> std::optional<std::string> {
    // Returning nothing passes the request on to the registry, so only the manifest is answered
    // here.
    if (head.rfind("GET ", 0) != 0 || head.find("/manifests/") == std::string::npos) return std::nullopt;
    // The reply is complete and its Content-Length is true, which leaves the size as the only
    // reason to refuse it.
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(huge.size()) +
           "\r\nConnection: close\r\n\r\n" + huge;
  });
  TempDir dir;
  ContentStore store(dir.path());
  RegistryClient client(QuickRetries(5), store);
  auto image = client.Resolve(*ParseReference(proxy.address() + "/docker-proxy/library/busybox:latest"));
  ASSERT_FALSE(image.has_value());
  EXPECT_NE(image.error().message.find("reply body larger than"), std::string::npos) << image.error().message;
  int manifest_gets = 0;
  // The && binds tighter than +=, so each request adds 1 when both tests hold and 0 otherwise.
  for (const auto& r : proxy.requests()) manifest_gets += r.rfind("GET ", 0) == 0 && r.find("/manifests/") != std::string::npos;
  // One request although five attempts were allowed.
  EXPECT_EQ(manifest_gets, 1);
}

TEST(Retry, BlobFailuresMidPullAreRetried) {
  REQUIRE_REGISTRY(registry);
  TempDir dir;
  ContentStore store(dir.path());
  // Resolving without the proxy keeps the manifest requests from using up the faults meant for the
  // layers.
  RegistryClient direct(QuickRetries(1), store);
  auto image = direct.Resolve(*ParseReference(registry + "/docker-proxy/library/docker:dind"));
  ASSERT_TRUE(image.has_value()) << image.error().message;
  // The faults now hit the layer downloads.
  FaultProxy proxy(registry, {Fault::kReset, Fault::kStatus503, Fault::kReset});
  RegistrySettings settings = QuickRetries(5);
  // With two downloads at a time the faults may fall on different layers or all on one. Either way
  // three faults leave a layer at least two of its five attempts.
  settings.parallel_blobs = 2;
  RegistryClient client(settings, store);
  Image through = *image;
  // Only the registry address changes. The layers keep their digests, so the same blobs are now
  // fetched through the proxy.
  through.reference.registry = proxy.address();
  auto fetched = client.FetchLayers(through);
  ASSERT_TRUE(fetched.has_value()) << fetched.error().message;
  EXPECT_EQ(proxy.faults_served(), 3);
  for (const auto& layer : image->layers) EXPECT_TRUE(store.Has(layer.digest));
}

TEST(Retry, RegistryThatStaysDownIsAClearError) {
  REQUIRE_REGISTRY(registry);
  const std::string closed = testsupport::ClosedLoopbackAddress();  // nothing listens there

  FaultProxy always_503(registry, {Fault::kStatus503}, /*fail_forever=*/true);
  // Nothing answers at the first address, so only the number of attempts is checked there; the
  // second one does answer, and the error must also give its status.
  const std::pair<std::string, std::string> cases[] = {
      {closed, "after 3 attempts"},
      {always_503.address(), "after 3 attempts: it answered 503 Service Unavailable"},
  };
  for (const auto& [host, why] : cases) {
    TempDir dir;
    ContentStore store(dir.path());
    RegistryClient client(QuickRetries(3), store);
    std::string reference = host + "/docker-proxy/library/busybox:latest";
    auto image = client.Resolve(*ParseReference(reference));
    ASSERT_FALSE(image.has_value()) << host;
    const std::string& message = image.error().message;
    // Searching at position 0 only makes this a test of how the message starts: the reference
    // comes first, then the registry that failed.
    EXPECT_EQ(message.rfind("pull " + reference + ": registry " + host + " failed ", 0), 0u) << message;
    EXPECT_NE(message.find(why), std::string::npos) << message;
  }
  EXPECT_EQ(always_503.faults_served(), 3);
}

TEST(Retry, TransferBoundsComeFromTheEnvironment) {
  struct Case {
    // No value means that the variable isn't set, which is a different case from one set to an
    // empty string.
    std::optional<std::string> connect, speed, time;
    TransferLimits want;
  };
  const TransferLimits defaults;
  // Only a plain whole number replaces a default. "0" counts as a number and gives 0, while a
  // sign, a unit, an exponent, a leading space or an empty value leaves the default in place.
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, defaults},
      {"5", "2048", "10", {5, 2048, 10}},
      {"0", "0", "0", {0, 0, 0}},
      {"abc", "-1", "", defaults},
      {"5s", "1e3", " 7", defaults},
  };
  for (const Case& c : cases) {
    // These have to stay alive until the settings are read below, which is why each is a named
    // variable of the loop body.
    korvane::testing::ScopedEnv connect("KORVANE_REGISTRY_CONNECT_TIMEOUT", c.connect);
    korvane::testing::ScopedEnv speed("KORVANE_REGISTRY_LOW_SPEED_LIMIT", c.speed);
    korvane::testing::ScopedEnv time("KORVANE_REGISTRY_LOW_SPEED_TIME", c.time);
    TransferLimits got = SettingsFrom(ProcessEnvironment()).transfer;
    SCOPED_TRACE(c.connect.value_or("unset") + " " + c.speed.value_or("unset") + " " + c.time.value_or("unset"));
    EXPECT_EQ(got.connect_timeout_seconds, c.want.connect_timeout_seconds);
    EXPECT_EQ(got.low_speed_bytes, c.want.low_speed_bytes);
    EXPECT_EQ(got.low_speed_seconds, c.want.low_speed_seconds);
  }
}

// A registry that sends a few bytes a second is given up once it stays under the low-speed bound
// for its time, and the error names it and says it stalled.
TEST(Retry, ARegistryThatTricklesIsGivenUp) {
  REQUIRE_REGISTRY(registry);
  FaultProxy trickle(registry, {Fault::kTrickle}, /*fail_forever=*/true);
  korvane::testing::ScopedEnv speed("KORVANE_REGISTRY_LOW_SPEED_LIMIT", "1000");
  korvane::testing::ScopedEnv time("KORVANE_REGISTRY_LOW_SPEED_TIME", "1");
  // Read after the two variables are set; the bounds wouldn't be in the settings otherwise. The
  // attempts and the backoff are then set directly.
  RegistrySettings settings = SettingsFrom(ProcessEnvironment());
  settings.max_attempts = 2;
  settings.initial_backoff_ms = 5;
  TempDir dir;
  ContentStore store(dir.path());
  RegistryClient client(settings, store);
  auto image = client.Resolve(*ParseReference(trickle.address() + "/docker-proxy/library/busybox:latest"));
  ASSERT_FALSE(image.has_value());
  EXPECT_NE(image.error().message.find("registry " + trickle.address() +
                                       " failed after 2 attempts: the transfer stalled: less than 1000 bytes/s for 1 s"),
            std::string::npos)
      << image.error().message;
  EXPECT_EQ(trickle.faults_served(), 2);
}

// A streamed layer hands every byte on once and in order, also when its download is cut and
// retried; a reader that stops the stream gets no blob stored and no partial file left.
TEST(Retry, AStreamedLayerPassesEachByteOnOnce) {
  REQUIRE_REGISTRY(registry);
  TempDir dir;
  // A store of its own, so the stores used for streaming below start without the layer.
  ContentStore direct_store(dir.path() + "/direct");
  RegistryClient direct(QuickRetries(1), direct_store);
  auto image = direct.Resolve(*ParseReference(registry + "/docker-proxy/library/busybox:latest"));
  ASSERT_TRUE(image.has_value()) << image.error().message;
  ASSERT_TRUE(direct.FetchLayers(*image).has_value());
  const Descriptor layer = image->layers.at(0);
  const std::string blob = testing::ReadFile(direct_store.PathFor(layer.digest));
  int cuts = 0;
  FaultProxy proxy(registry, {}, false, [&](const std::string& head, const std::string&) -> std::optional<std::string> {
    // Only the first download of this layer is cut. The retry, and all later downloads, go on to
    // the registry.
    if (head.rfind("GET ", 0) != 0 || head.find("/blobs/" + layer.digest) == std::string::npos || cuts > 0) {
      return std::nullopt;
    }
    cuts++;
    // The header promises the whole blob but the body ends after a third: of 3000 bytes, 1000
    // arrive before the connection closes. The client can tell from this that the download was
    // cut.
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(blob.size()) + "\r\nConnection: close\r\n\r\n" +
           blob.substr(0, blob.size() / 3);
  });
  Image through = *image;
  through.reference.registry = proxy.address();
  // The order matters: the round that takes everything comes first and meets the one cut, so the
  // round that stops sees a download without faults.
  for (bool reader_stops : {false, true}) {
    SCOPED_TRACE(reader_stops ? "the reader stops" : "the reader takes all");
    TempDir fresh;
    ContentStore store(fresh.path());
    RegistryClient client(QuickRetries(3), store);
    std::string got;
    auto streamed = client.StreamLayer(through, layer, [&](std::string_view piece) {
      got.append(piece);
      // In the second round the reader refuses at its first piece.
      return !reader_stops;
    });
    if (reader_stops) {
      ASSERT_FALSE(streamed.has_value());
      EXPECT_FALSE(store.Has(layer.digest));
      EXPECT_TRUE(std::filesystem::is_empty(fresh.path() + "/tmp"));
      continue;
    }
    ASSERT_TRUE(streamed.has_value()) << streamed.error().message;
    EXPECT_EQ(cuts, 1);
    // The first third was sent twice, once before the cut and once in the retry, if the retry
    // starts from the beginning. Bytes handed on twice would make this size too large.
    EXPECT_EQ(got.size(), blob.size());
    // Compared inside EXPECT_TRUE so that a failure doesn't print the two blobs in full.
    EXPECT_TRUE(got == blob);
    EXPECT_TRUE(store.Has(layer.digest));
  }
}

}  // namespace
}  // namespace korvane::oci

// After a burst of concurrent requests a client keeps only a few connections, and none once they
// have been idle for the limit's age.
#include <filesystem>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "engine/oci/oci.h"
#include "tests/engine/oci/test_util.h"

namespace korvane::oci {
namespace {

using testing::TempDir;

// The process's open descriptors; with only_sockets, those of sockets alone.
int OpenDescriptors(bool only_sockets = false) {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    n += !ec && (!only_sockets || target.rfind("socket:", 0) == 0);
  }
  return n;
}

// Polls until at most `most` descriptors are open (or ten seconds went by); answers the count.
int WaitForAtMost(int most, bool only_sockets = false) {
  int now = OpenDescriptors(only_sockets);
  for (int i = 0; i < 100 && now > most; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    now = OpenDescriptors(only_sockets);
  }
  return now;
}

TEST(Connections, ABurstLeavesAFewThenNone) {
  REQUIRE_REGISTRY(registry);
  TempDir dir;
  ContentStore store(dir.path());
  RegistrySettings settings;
  settings.connections = {.max_idle = 3, .idle_ms = 300};
  RegistryClient client(settings, store);
  const Reference ref = *ParseReference(registry + "/docker-proxy/library/busybox:latest");
  // The baseline: the store's own files open, and no connection.
  ASSERT_TRUE(client.Resolve(ref).has_value());
  ASSERT_EQ(WaitForAtMost(0, /*only_sockets=*/true), 0);
  const int baseline = OpenDescriptors();

  constexpr int kThreads = 40;
  std::latch start(kThreads);
  std::vector<std::string> errors(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      for (int round = 0; round < 3; round++) {
        auto image = client.Resolve(ref);
        if (!image) errors[i] = image.error().message;
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const std::string& error : errors) ASSERT_EQ(error, "");
  // Only the handles under the idle cap are kept, each with its connection and curl's wake-up pair.
  EXPECT_LE(OpenDescriptors(), baseline + 3 * settings.connections.max_idle);
  // Then they go once idle for the age; polled, so that a slow machine only waits longer.
  EXPECT_LE(WaitForAtMost(baseline), baseline);

  // The client still works, on a new connection.
  auto again = client.ManifestDigest(ref);
  ASSERT_TRUE(again.has_value()) << again.error().message;
}

}  // namespace
}  // namespace korvane::oci

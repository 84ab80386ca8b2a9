// Registry calls stopped by their cancel token: a pull or a push cut off in the middle of a slow
// transfer ends with a kCancelled error, closes its connection, keeps nothing of the blob and
// deletes its upload session at the registry; an exchange that gets no answer, or a pause before a
// retry, ends as well, and a call cancelled before it starts sends nothing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "engine/oci/oci.h"
#include "tests/engine/oci/fault_proxy.h"
#include "tests/engine/oci/forward_proxy.h"
#include "tests/engine/oci/test_util.h"

namespace korvane::oci {
namespace {

namespace fs = std::filesystem;
using testing::ForwardProxy;
using testing::TempDir;
using Clock = std::chrono::steady_clock;

constexpr int64_t kRate = 200'000;        // bytes per second through the slow proxy
constexpr size_t kBlobSize = 16 << 20;    // 80 s at that rate: a call that is not cut off goes on
constexpr int64_t kUnderway = 400'000;    // bytes moved before the call is cancelled

// Polls until done() holds; false after seconds.
bool WaitFor(const std::function<bool()>& done, int seconds) {
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::string RandomBytes(size_t size) {
  std::mt19937_64 random(std::random_device{}());
  std::string bytes(size, '\0');
  for (size_t i = 0; i + 8 <= size; i += 8) {
    const uint64_t word = random();
    std::memcpy(bytes.data() + i, &word, 8);
  }
  return bytes;
}

// Files under the store's temporary folder: a cut-off call leaves none.
std::vector<std::string> TempFiles(const ContentStore& store) {
  std::vector<std::string> files;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(store.root() + "/tmp", ec)) files.push_back(entry.path().string());
  return files;
}

// An image of one random blob in store, as Push and Resolve take it.
PushRequest ImageOf(const Descriptor& blob) {
  PushRequest request;
  request.manifest_media_type = kOciManifest;
  request.config = {{"architecture", "amd64"}, {"os", "linux"}, {"rootfs", {{"type", "layers"}, {"diff_ids", {blob.digest}}}}};
  request.layers.push_back({blob, ""});
  return request;
}

// Runs call on a thread with a token that is cancelled once underway() holds; answers its result
// and says, on the test's output, how long after the cancel the call returned and the proxy saw
// its client go.
struct CutOff {
  Result<void> result;
  bool was_underway = false;
  bool returned = false;
  bool closed = false;
};
CutOff CancelWhen(ForwardProxy& proxy, const std::function<bool()>& underway,
                  const std::function<Result<void>(const CancelToken&)>& call) {
  auto token = std::make_shared<Cancellation>();
  std::promise<Result<void>> done;
  std::thread calling([&] { done.set_value(call(token)); });
  CutOff out;
  out.was_underway = WaitFor(underway, 60);
  const auto cancelled_at = Clock::now();
  token->Cancel();
  auto answer = done.get_future();
  out.returned = answer.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  const auto returned_at = Clock::now();
  out.closed = WaitFor([&] { return proxy.open_clients() == 0; }, 20);
  const auto closed_at = Clock::now();
  calling.join();
  out.result = answer.get();
  auto ms = [&](Clock::time_point t) { return std::chrono::duration_cast<std::chrono::milliseconds>(t - cancelled_at).count(); };
  std::printf("returned %lld ms and the connection closed %lld ms after the cancel\n", static_cast<long long>(ms(returned_at)),
              static_cast<long long>(ms(closed_at)));
  return out;
}

// A pull of a large blob through a slow proxy, cut off, by each way of pulling a layer.
TEST(Cancel, APullCutOffMidwayKeepsNothingOfTheBlob) {
  REQUIRE_REGISTRY(registry);
  TempDir source_dir;
  ContentStore source(source_dir.path());
  auto digest = source.Put(RandomBytes(kBlobSize));
  ASSERT_TRUE(digest.has_value()) << digest.error().message;
  const Descriptor blob{kOciLayer, *digest, static_cast<int64_t>(kBlobSize)};
  const std::string repository = "korvane-cancel/pull-" + testing::Nonce();
  RegistryClient direct(RegistrySettings{}, source);
  auto pushed = direct.Push(Reference{registry, repository, "v1", ""}, ImageOf(blob));
  ASSERT_TRUE(pushed.has_value()) << pushed.error().message;

  using Pull = std::function<Result<void>(RegistryClient&, const Image&, const CancelToken&)>;
  const std::pair<const char*, Pull> ways[] = {
      {"FetchLayers", [](RegistryClient& c, const Image& i, const CancelToken& t) { return c.FetchLayers(i, t); }},
      {"StreamLayer", [](RegistryClient& c, const Image& i, const CancelToken& t) {
         return c.StreamLayer(i, i.layers[0], [](std::string_view) { return true; }, t);
       }},
  };
  for (const auto& [name, pull] : ways) {
    SCOPED_TRACE(name);
    ForwardProxy proxy({}, registry);
    TempDir dir;
    ContentStore store(dir.path());
    RegistryClient client(RegistrySettings{}, store);
    auto image = client.Resolve(*ParseReference(proxy.address() + "/" + repository + ":v1"));
    ASSERT_TRUE(image.has_value()) << image.error().message;
    proxy.set_bytes_per_second(kRate);
    const int64_t before = proxy.reply_bytes();
    CutOff cut = CancelWhen(proxy, [&] { return proxy.reply_bytes() - before >= kUnderway; },
                            [&](const CancelToken& token) { return pull(client, *image, token); });
    ASSERT_TRUE(cut.was_underway);
    ASSERT_TRUE(cut.returned) << "the pull went on after the cancel";
    EXPECT_TRUE(cut.closed) << "the pull's connection stayed open";
    ASSERT_FALSE(cut.result.has_value());
    EXPECT_EQ(cut.result.error().kind, ErrorKind::kCancelled) << cut.result.error().message;
    EXPECT_NE(cut.result.error().message.find(blob.digest), std::string::npos) << cut.result.error().message;
    EXPECT_FALSE(store.Has(blob.digest));
    EXPECT_EQ(TempFiles(store), std::vector<std::string>{});
    EXPECT_LT(proxy.reply_bytes() - before, static_cast<int64_t>(kBlobSize) / 2);
  }
}

// A push of a large blob through a proxy that takes it slowly, cut off: its upload session is
// deleted, and no manifest goes out.
TEST(Cancel, APushCutOffMidUploadDeletesItsUploadSession) {
  REQUIRE_REGISTRY(registry);
  TempDir dir;
  ContentStore store(dir.path());
  auto digest = store.Put(RandomBytes(kBlobSize));
  ASSERT_TRUE(digest.has_value()) << digest.error().message;
  const Descriptor blob{kOciLayer, *digest, static_cast<int64_t>(kBlobSize)};
  const std::string repository = "korvane-cancel/push-" + testing::Nonce();
  ForwardProxy proxy({}, registry);
  proxy.set_upload_bytes_per_second(kRate);
  const Reference target{proxy.address(), repository, "v1", ""};
  RegistryClient client(RegistrySettings{}, store);
  CutOff cut = CancelWhen(proxy, [&] { return proxy.request_bytes() >= kUnderway; }, [&](const CancelToken& token) -> Result<void> {
    auto pushed = client.Push(target, ImageOf(blob), token);
    if (!pushed) return Forward(pushed);
    return {};
  });
  ASSERT_TRUE(cut.was_underway);
  ASSERT_TRUE(cut.returned) << "the push went on after the cancel";
  EXPECT_TRUE(cut.closed) << "the push's connection stayed open";
  ASSERT_FALSE(cut.result.has_value());
  EXPECT_EQ(cut.result.error().kind, ErrorKind::kCancelled) << cut.result.error().message;
  EXPECT_NE(cut.result.error().message.find("push " + target.String()), std::string::npos) << cut.result.error().message;
  EXPECT_LT(proxy.request_bytes(), static_cast<int64_t>(kBlobSize) / 2);

  // The upload session of the blob that was cut off is deleted; the manifest never went.
  const std::vector<std::string> requests = proxy.requests();
  std::string session;
  for (const std::string& r : requests) {
    if (r.rfind("PUT /v2/" + repository + "/blobs/uploads/", 0) == 0 && r.find(blob.digest.substr(7)) != std::string::npos) {
      session = r.substr(4, r.find('?') - 4);
    }
  }
  ASSERT_NE(session, "") << ::testing::PrintToString(requests);
  EXPECT_TRUE(std::any_of(requests.begin(), requests.end(),
                          [&](const std::string& r) { return r.rfind("DELETE " + session + "?", 0) == 0; }))
      << ::testing::PrintToString(requests);
  EXPECT_FALSE(std::any_of(requests.begin(), requests.end(), [](const std::string& r) { return r.find("/manifests/") != std::string::npos; }))
      << ::testing::PrintToString(requests);
}

// A server on loopback that takes connections and never answers.
class Silent {
 public:
  Silent() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), size) == 0 && listen(fd_, 16) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
      port_ = ntohs(address.sin_port);
    }
  }
  ~Silent() { close(fd_); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Calls that wait on something else than a transfer: a registry that never answers (the
// connection is queued, never accepted), a registry that answers 503 with long pauses between the
// tries, and a call whose token was cancelled before it began (nothing is sent).
TEST(Cancel, WaitsEndOnceCancelled) {
  REQUIRE_REGISTRY(registry);
  Silent silent;
  testing::FaultProxy refusing(registry, {testing::Fault::kStatus503}, /*fail_forever=*/true);
  testing::FaultProxy plain(registry, {});
  struct Case {
    const char* name;
    std::string address;
    bool cancel_first;
  };
  const Case cases[] = {
      {"no answer", silent.address(), false},
      {"back-off", refusing.address(), false},
      {"cancelled first", plain.address(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ContentStore store(dir.path());
    RegistrySettings settings;
    settings.initial_backoff_ms = 60'000;
    RegistryClient client(settings, store);
    auto token = std::make_shared<Cancellation>();
    if (c.cancel_first) token->Cancel();
    std::promise<Result<Image>> done;
    std::thread calling([&] { done.set_value(client.Resolve(*ParseReference(c.address + "/docker-proxy/library/busybox:latest"), token)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    token->Cancel();
    auto answer = done.get_future();
    const bool returned = answer.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    calling.join();
    ASSERT_TRUE(returned);
    auto image = answer.get();
    ASSERT_FALSE(image.has_value());
    EXPECT_EQ(image.error().kind, ErrorKind::kCancelled) << image.error().message;
  }
  EXPECT_EQ(refusing.requests().size(), 1u) << "tried again after the cancel";
  EXPECT_EQ(plain.requests(), std::vector<std::string>{}) << "a cancelled call sent a request";
}

}  // namespace
}  // namespace korvane::oci

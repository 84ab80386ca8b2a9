// How soon a cancelled registry call lets go: a pull of a 16 MB blob and a push of one, each
// through a loopback proxy that moves 200 kB/s, cancelled once 400 kB have passed, and a request
// to a registry that never answers, cancelled after half a second. For each, over RUNS runs
// (default 10): the time from the cancel to the call's return and to the proxy seeing the
// connection closed, median and slowest.
// Usage: oci_cancel_bench REGISTRY WORK_DIR      (REGISTRY: "127.0.0.1:PORT", plain HTTP)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/timing.h"
#include "engine/oci/oci.h"
#include "tests/engine/oci/forward_proxy.h"

namespace {

using namespace korvane;
using namespace korvane::oci;
using Clock = std::chrono::steady_clock;

// At kRate the whole blob would take some 84 seconds (16777216 / 200000), so a transfer cancelled
// at kUnderway, after about 2, is still far from its end.
constexpr size_t kBlobSize = 16 << 20;
constexpr int64_t kRate = 200'000;
constexpr int64_t kUnderway = 400'000;

double Ms(Clock::time_point from, Clock::time_point to) { return std::chrono::duration<double, std::milli>(to - from).count(); }

// Polls done about every millisecond, so a time taken after it can be late by that much. The
// condition is tested before the deadline, hence at least once.
bool WaitFor(const std::function<bool()>& done, int seconds) {
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Runs call with a token cancelled once underway() holds; adds the milliseconds from the cancel to
// the call's return and to closed() holding.
void Measure(const std::function<bool()>& underway, const std::function<bool()>& closed,
             const std::function<Result<void>(const CancelToken&)>& call, std::vector<double>& returned,
             std::vector<double>& stopped) {
  auto token = std::make_shared<Cancellation>();
  std::promise<Result<void>> done;
  // The thread holds references to token, done and call, so it has to be joined before this
  // function returns.
  std::thread calling([&] { done.set_value(call(token)); });
  bench::Check(WaitFor(underway, 60), "the transfer did not start");
  // Read before Cancel, so that the time spent inside Cancel itself counts too.
  const auto cancelled_at = Clock::now();
  token->Cancel();
  auto answer = done.get_future();
  // Shorter than the 82 seconds or so the throttled transfer would still need, so a call that
  // ignores the cancel fails here instead of finishing.
  bench::Check(answer.wait_for(std::chrono::seconds(30)) == std::future_status::ready, "the call went on after the cancel");
  returned.push_back(Ms(cancelled_at, Clock::now()));
  // Looked at only once the call has returned: a connection that closed earlier is recorded at
  // about the time of the return, and the second figure is never below the first.
  bench::Check(WaitFor(closed, 30), "the connection stayed open");
  stopped.push_back(Ms(cancelled_at, Clock::now()));
  calling.join();
  auto result = answer.get();
  // A call that succeeded, or failed for another reason, would have timed something other than the
  // cancel.
  bench::Check(!result && result.error().kind == ErrorKind::kCancelled,
               "the call did not end as cancelled: " + (result ? std::string("it succeeded") : result.error().message));
}

// Both vectors need at least one entry, as slowest dereferences max_element; main keeps to this by
// making at least one run.
void Report(const char* what, std::vector<double> returned, std::vector<double> stopped) {
  auto slowest = [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); };
  std::printf("%-22s returned %6.1f ms (slowest %6.1f), connection closed %6.1f ms (slowest %6.1f) after the cancel\n", what,
              bench::Median(returned), slowest(returned), bench::Median(stopped), slowest(stopped));
}

PushRequest ImageOf(const Descriptor& blob) {
  PushRequest request;
  request.manifest_media_type = kOciManifest;
  // The blob's own digest stands in diff_ids too: the blob is plain random bytes, and nothing here
  // unpacks it.
  request.config = {{"architecture", "amd64"}, {"os", "linux"}, {"rootfs", {{"type", "layers"}, {"diff_ids", {blob.digest}}}}};
  request.layers.push_back({blob, ""});
  return request;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s REGISTRY WORK_DIR\n", argv[0]);
    return 2;
  }
  const std::string registry = argv[1];
  const std::string work = argv[2];
  // RUNS=0 or a value that is not a number, which atoi turns into 0, still gives one run.
  const int runs = std::getenv("RUNS") != nullptr ? std::max(1, std::atoi(std::getenv("RUNS"))) : 10;

  ContentStore source(work + "/source");
  // Seeded anew each time, so the blob's digest differs from that of earlier invocations and the
  // registry has no copy left over from them.
  std::mt19937_64 random(std::random_device{}());
  std::string bytes(kBlobSize, '\0');
  for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
    const uint64_t word = random();
    std::memcpy(bytes.data() + i, &word, 8);
  }
  auto digest = source.Put(bytes);
  bench::Check(digest.has_value(), "storing the blob");
  const Descriptor blob{kOciLayer, *digest, static_cast<int64_t>(kBlobSize)};
  const std::string repository = "korvane-bench/cancel-" + std::to_string(getpid());
  // Goes to the registry without a proxy, so this preparation is not slowed to kRate.
  RegistryClient direct(RegistrySettings{}, source);
  auto pushed = direct.Push(Reference{registry, repository, "v1", ""}, ImageOf(blob));
  bench::Check(pushed.has_value(), "pushing the blob: " + (pushed ? "" : pushed.error().message));

  std::vector<double> pull_returned, pull_stopped, push_returned, push_stopped, silent_returned, silent_stopped;
  for (int run = 0; run < runs; run++) {
    {
      // A new proxy for each run, so that its byte counts and open connections belong to this run
      // alone.
      testing::ForwardProxy proxy({}, registry);
      // A folder of its own for each run: with the layer already stored by an earlier one there
      // might be nothing left to fetch.
      ContentStore store(work + "/pull-" + std::to_string(run));
      RegistryClient client(RegistrySettings{}, store);
      auto image = client.Resolve(*ParseReference(proxy.address() + "/" + repository + ":v1"));
      bench::Check(image.has_value(), "resolving the image");
      // Set after Resolve, so that only the layer is slowed; the bytes Resolve received are then
      // taken off through before.
      proxy.set_bytes_per_second(kRate);
      const int64_t before = proxy.reply_bytes();
      Measure([&] { return proxy.reply_bytes() - before >= kUnderway; }, [&] { return proxy.open_clients() == 0; },
              [&](const CancelToken& token) { return client.FetchLayers(*image, token); }, pull_returned, pull_stopped);
    }
    {
      testing::ForwardProxy proxy({}, registry);
      proxy.set_upload_bytes_per_second(kRate);
      RegistryClient client(RegistrySettings{}, source);
      // Not the repository the blob was pushed to above. Each push here has to end as cancelled,
      // so later runs find an upload still to do.
      const Reference target{proxy.address(), repository + "-push", std::to_string(run), ""};
      // No starting count is taken off, unlike in the pull: this client has sent nothing through
      // the proxy yet.
      Measure([&] { return proxy.request_bytes() >= kUnderway; }, [&] { return proxy.open_clients() == 0; },
              [&](const CancelToken& token) -> Result<void> {
                auto pushed = client.Push(target, ImageOf(blob), token);
                if (!pushed) return Forward(pushed);
                return {};
              },
              push_returned, push_stopped);
    }
    {
      // Listens and never accepts: the request waits for an answer that does not come.
      int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      // The port stays 0, so the system picks a free one, which getsockname then writes back into
      // address for the client to use.
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t size = sizeof address;
      // The kernel completes connections into the backlog without an accept, so the client
      // connects and then waits for its reply.
      bench::Check(bind(listener, reinterpret_cast<sockaddr*>(&address), size) == 0 && listen(listener, 16) == 0 &&
                       getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) == 0,
                   "listening");
      const std::string silent = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
      ContentStore store(work + "/silent");
      RegistryClient client(RegistrySettings{}, store);
      const auto started = Clock::now();
      // No proxy counts bytes here, so the cancel goes by the clock. The closed test holds at
      // once, which makes the second figure a repeat of the time to the return.
      Measure([&] { return Clock::now() - started >= std::chrono::milliseconds(500); }, [] { return true; },
              [&](const CancelToken& token) -> Result<void> {
                auto image = client.Resolve(*ParseReference(silent + "/x/y:z"), token);
                if (!image) return Forward(image);
                return {};
              },
              silent_returned, silent_stopped);
      // Safe to close only now: Measure has joined the calling thread, so the request no longer
      // depends on the listener.
      close(listener);
    }
  }
  std::printf("%d runs\n", runs);
  Report("pull (FetchLayers)", pull_returned, pull_stopped);
  Report("push (upload)", push_returned, push_stopped);
  Report("no answer (Resolve)", silent_returned, silent_stopped);
  std::error_code ec;
  // Removes the whole of WORK_DIR, with whatever it held before, so it should be a folder used for
  // nothing else. A failure goes into ec and leaves the exit code at 0.
  std::filesystem::remove_all(work, ec);
  return 0;
}

// Engine request costs through the real client: cacheVolume ID requests per second, and the time of
// a fully cached exec read. The connection is the one DAGGER_HOST names (embedded when unset).
// Usage: engine_bench requests N | engine_bench cached-exec REGISTRY N
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engineclient/embedded/embedded.h"
#include "engineclient/engineclient.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace ec = korvane::engineclient;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Sends n ID requests one after another, so the rate reflects the latency of a single caller: 200
// requests in 0.5 s print as 400 requests/s. The first failure ends the run with 1 and no figures.
int Requests(const ec::Client& client, int n) {
  auto ctx = taskgroup::Context::Background();
  auto t0 = Clock::now();
  for (int i = 0; i < n; i++) {
    auto id = client.CacheVolume("gomods").ID(ctx);
    if (!id) {
      std::fprintf(stderr, "%s\n", id.error().message.c_str());
      return 1;
    }
  }
  double s = Seconds(t0, Clock::now());
  std::printf("%d cacheVolume id requests: %.3f s, %.0f requests/s\n", n, s, n / s);
  return 0;
}

int CachedExec(const ec::Client& client, const std::string& registry, int n) {
  auto ctx = taskgroup::Context::Background();
  auto container = client.Container().From(registry + "/docker-proxy/library/busybox").Exec({{"true"}});
  // This first read is left out of the timing: it bears the cost of pulling the image and running
  // the command, so that the loop below measures repeated reads of the same container.
  if (auto first = container.ExitCode(ctx); !first) {
    std::fprintf(stderr, "%s\n", first.error().message.c_str());
    return 1;
  }
  std::vector<double> ms;
  for (int i = 0; i < n; i++) {
    auto t0 = Clock::now();
    auto code = container.ExitCode(ctx);
    // The clock stops before the result is checked, so the check is not part of the time.
    ms.push_back(Seconds(t0, Clock::now()) * 1000);
    if (!code) return 1;
  }
  std::sort(ms.begin(), ms.end());
  // The sorted times are picked by index, without interpolation: of 20 reads, the median is ms[10]
  // and p90 is ms[18].
  std::printf("cached exec read: median %.2f ms, p90 %.2f ms over %d reads\n", ms[ms.size() / 2], ms[ms.size() * 9 / 10], n);
  return 0;
}

}  // namespace

// Connects first, then picks the mode. Exit code 2 means a wrong command line, 1 a failed
// connection or request.
int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  auto client = ec::embedded::Connect(taskgroup::Context::Background(), ec::ConnectOptions{});
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().message.c_str());
    return 1;
  }
  if (mode == "requests" && argc == 3) return Requests(*client, std::atoi(argv[2]));
  if (mode == "cached-exec" && argc == 4) return CachedExec(*client, argv[2], std::atoi(argv[3]));
  std::fprintf(stderr, "usage: engine_bench requests N | engine_bench cached-exec REGISTRY N\n");
  return 2;
}

// Pulls one image (manifest, config, every layer) into a fresh content store and prints the
// wall time and the process's peak resident set size.
// Usage: oci_pull_bench REFERENCE STORE_DIR
#include <sys/resource.h>

#include <chrono>
#include <cstdio>

#include "engine/oci/oci.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s REFERENCE STORE_DIR\n", argv[0]);
    return 2;
  }
  using namespace korvane::oci;
  auto ref = ParseReference(argv[1]);
  if (!ref) {
    fprintf(stderr, "%s\n", ref.error().message.c_str());
    return 1;
  }
  ContentStore store(argv[2]);
  RegistryClient client(SettingsFrom(korvane::ProcessEnvironment()), store);
  auto start = std::chrono::steady_clock::now();
  auto image = client.Resolve(*ref);
  if (!image) {
    fprintf(stderr, "%s\n", image.error().message.c_str());
    return 1;
  }
  if (auto fetched = client.FetchLayers(*image); !fetched) {
    fprintf(stderr, "%s\n", fetched.error().message.c_str());
    return 1;
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  int64_t bytes = 0;
  for (const auto& layer : image->layers) bytes += layer.size;
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  printf("pulled %s: %zu layers, %.1f MB in %.3f s, peak RSS %.1f MB\n", image->reference.String().c_str(),
         image->layers.size(), bytes / 1e6, seconds, usage.ru_maxrss / 1024.0);
  return 0;
}

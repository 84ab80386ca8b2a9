// What bounding the state costs: a prune pass over a state directory of many entries (the first,
// which measures every entry, and the later ones, which read the recorded sizes), and holding
// entries the way a request does. With --volume, a copy of that folder (a cache volume, such as
// the module cache of a build) is one more entry: a pass that measures it again (after a command
// used it), a pass that reads its recorded size, and what telling the collector of a use costs.
// Prints medians of several runs.
// Usage: gc_bench [--entries N] [--files F] [--runs R] [--dir PARENT] [--volume DIR]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench/timing.h"
#include "digest/digest.h"
#include "engine/solver/gc.h"

namespace fs = std::filesystem;
using namespace korvane;

namespace {

using korvane::bench::Median;
using korvane::bench::Seconds;

}  // namespace

int main(int argc, char** argv) {
  int entries = 2000, files = 20, runs = 5;
  std::string parent = fs::temp_directory_path().string(), volume_source;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--entries") entries = std::atoi(argv[i + 1]);
    if (flag == "--files") files = std::atoi(argv[i + 1]);
    if (flag == "--runs") runs = std::atoi(argv[i + 1]);
    if (flag == "--dir") parent = argv[i + 1];
    if (flag == "--volume") volume_source = argv[i + 1];
  }
  std::string root = parent + "/korvane-gc-bench-" + std::to_string(getpid());
  auto store = solver::Store::Open(root);
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().message.c_str());
    return 1;
  }
  const char* folders[] = {"image-layers", "exec", "snapshots"};
  std::vector<std::string> paths;
  for (int e = 0; e < entries; e++) {
    std::string dir = root + "/" + folders[e % 3] + "/" + digest::HexOf(std::to_string(e));
    fs::create_directories(dir);
    for (int f = 0; f < files; f++) std::ofstream(dir + "/f" + std::to_string(f)) << std::string(100, 'x');
    paths.push_back(dir);
  }
  const solver::PruneOptions keep_all{.limit = UINT64_MAX};
  double first = Seconds([&] { (void)solver::Prune(*store, keep_all); });
  std::vector<double> later, holding;
  for (int r = 0; r < runs; r++) {
    later.push_back(Seconds([&] { (void)solver::Prune(*store, keep_all); }));
    holding.push_back(Seconds([&] {
      solver::Holds holds;
      for (const auto& p : paths) solver::Hold(&holds, *store, p);
    }));
  }
  std::printf("entries %d (%d files each)\n", entries, files);
  std::printf("first prune pass (measures every entry): %.1f ms\n", first * 1e3);
  std::printf("later prune pass (recorded sizes):        %.1f ms\n", Median(later) * 1e3);
  std::printf("holding one entry:                        %.1f us\n", Median(holding) * 1e6 / entries);
  if (!volume_source.empty()) {
    const std::string volume = store->CacheDir("gomods");
    fs::copy(volume_source, volume, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    size_t volume_files = 0;
    for (auto it = fs::recursive_directory_iterator(volume); it != fs::recursive_directory_iterator(); ++it) volume_files++;
    std::vector<double> measured, recorded, used;
    uint64_t bytes = 0;
    for (int r = 0; r < runs; r++) {
      solver::Holds request;
      solver::Hold(&request, *store, volume);  // mounted, and a command on it ends
      used.push_back(Seconds([&] { solver::VolumeUsed(*store, volume); }));
      measured.push_back(Seconds([&] {
        auto report = solver::Prune(*store, keep_all);
        if (report) bytes = report->remaining_bytes;
      }));
      recorded.push_back(Seconds([&] { (void)solver::Prune(*store, keep_all); }));
    }
    std::printf("cache volume %s: %zu files, %.1f MB\n", volume_source.c_str(), volume_files,
                static_cast<double>(bytes) / 1e6);
    std::printf("prune pass measuring the volume again:   %.1f ms\n", Median(measured) * 1e3);
    std::printf("prune pass with its recorded size:       %.1f ms\n", Median(recorded) * 1e3);
    std::printf("telling the collector of a use:          %.1f us\n", Median(used) * 1e6);
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}

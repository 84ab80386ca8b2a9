// A cache volume through a registry: the first export (pack and push), the import on an empty
// store, and the export after the volume grew, with their times and bytes.
// Usage: volume_bench REPOSITORY VOLUME_DIR GROW_COMMAND
//   GROW_COMMAND (run with sh after the import) adds to VOLUME_DIR, such as one more module.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "base/environment.h"
#include "bench/timing.h"
#include "engine/oci/oci.h"
#include "engine/remotecache/remotecache.h"

using namespace korvane;
using korvane::bench::Check;
using korvane::bench::Seconds;

namespace {

struct Store {
  explicit Store(const std::string& dir) : blobs(std::make_shared<oci::ContentStore>(dir)) {
    client = std::make_shared<oci::RegistryClient>(oci::SettingsFrom(ProcessEnvironment()), *blobs);
  }
  std::shared_ptr<oci::ContentStore> blobs;
  std::shared_ptr<oci::RegistryClient> client;
};

int64_t Packed(const remotecache::VolumeSnapshot& s) {
  int64_t n = 0;
  for (const auto& c : s.chunks) n += c.blob.size;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  Check(argc == 4, "usage: volume_bench REPOSITORY VOLUME_DIR GROW_COMMAND");
  const std::string repo = argv[1], volume = argv[2], grow = argv[3];
  const std::string work = std::filesystem::path(volume).parent_path().string();
  auto settings = remotecache::ParseSettings(repo, repo);
  Check(settings.has_value(), "bad repository");
  auto warn = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };

  // A: the first export.
  Store a(work + "/state-a");
  remotecache::Cache cache_a(*settings, a.client, a.blobs, warn);
  remotecache::VolumeSnapshot first;
  double pack = Seconds([&] {
    auto s = remotecache::SnapshotVolume(volume, work + "/index-a.json", *a.blobs);
    Check(s.has_value(), s ? "" : s.error().message);
    first = *s;
  });
  double push = Seconds([&] { Check(cache_a.StoreVolume("gomods", first), "push failed"); });
  std::printf("first export: %zu chunks, %.1f MB of files, %.1f MB packed; pack %.2f s, push %.2f s\n",
              first.chunks.size(), first.bytes / 1e6, Packed(first) / 1e6, pack, push);
  // A again, nothing changed: a stat walk.
  double again = Seconds([&] {
    auto s = remotecache::SnapshotVolume(volume, work + "/index-a.json", *a.blobs);
    Check(s.has_value() && s->packed == 0, "an unchanged volume was packed again");
  });
  std::printf("unchanged snapshot: %.3f s\n", again);

  // B: an empty store imports it.
  Store b(work + "/state-b");
  remotecache::Cache cache_b(*settings, b.client, b.blobs, warn);
  const std::string dest = work + "/imported";
  std::filesystem::create_directories(dest);
  std::optional<remotecache::VolumeEntry> entry;
  double fetch = Seconds([&] { entry = cache_b.LookupVolume("gomods"); });
  Check(entry.has_value() && entry->not_imported.empty(), "no entry to import");
  double unpack = Seconds([&] {
    auto ok = remotecache::UnpackVolume(*entry, *b.blobs, dest, work + "/index-b.json");
    Check(ok.has_value(), ok ? "" : ok.error().message);
  });
  std::printf("import: fetch and verify %.2f s, unpack %.2f s\n", fetch, unpack);

  // B grows the volume and exports: only what changed is packed and sent.
  Check(std::system(("cd " + dest + " && " + grow).c_str()) == 0, "the grow command failed");
  remotecache::VolumeSnapshot second;
  double pack2 = Seconds([&] {
    auto s = remotecache::SnapshotVolume(dest, work + "/index-b.json", *b.blobs);
    Check(s.has_value(), s ? "" : s.error().message);
    second = *s;
  });
  double push2 = Seconds([&] { Check(cache_b.StoreVolume("gomods", second), "push failed"); });
  std::set<std::string> old;
  for (const auto& c : first.chunks) old.insert(c.blob.digest);
  size_t fresh = 0;
  int64_t fresh_bytes = 0;
  for (const auto& c : second.chunks) {
    if (!old.contains(c.blob.digest)) fresh++, fresh_bytes += c.blob.size;
  }
  std::printf("export after growing: %zu chunks, %zu packed anew, %zu new (%.2f MB to upload of %.1f MB); pack %.2f s, push %.2f s\n",
              second.chunks.size(), second.packed, fresh, fresh_bytes / 1e6, Packed(second) / 1e6, pack2, push2);
  return 0;
}

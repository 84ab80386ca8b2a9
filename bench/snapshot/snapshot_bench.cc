// Host snapshots, layer packing and unpacking on a generated tree, next to tar doing the same
// copy, in one run. Prints medians of several runs and the ratios to the targets.
// Usage: snapshot_bench [--files N] [--mb M] [--runs R] [--dir PARENT] [--snapshots-only]
// (--snapshots-only: the host snapshots and tar, without packing, unpacking and gzip levels)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bench/timing.h"
#include "engine/snapshot/snapshot.h"

namespace fs = std::filesystem;
namespace snap = korvane::snapshot;

namespace {

using korvane::bench::Check;
using korvane::bench::Median;
using korvane::bench::Seconds;


// files spread over directories of 100, sizes drawn around the mean with a few large ones.
void Generate(const std::string& root, int files, int64_t total_bytes) {
  std::mt19937_64 rng(42);
  std::vector<int64_t> sizes(static_cast<size_t>(files));
  std::exponential_distribution<double> dist(1.0);
  double sum = 0;
  for (auto& s : sizes) {
    double x = dist(rng);
    s = static_cast<int64_t>(x * 1000);
    sum += static_cast<double>(s);
  }
  double scale = static_cast<double>(total_bytes) / sum;
  std::string block(1 << 20, '\0');
  for (auto& c : block) c = static_cast<char>(rng());
  for (int i = 0; i < files; ++i) {
    std::string dir = root + "/d" + std::to_string(i / 100 / 10) + "/e" + std::to_string(i / 100);
    if (i % 100 == 0) fs::create_directories(dir);
    std::ofstream out(dir + "/f" + std::to_string(i) + ".go", std::ios::binary);
    int64_t size = static_cast<int64_t>(static_cast<double>(sizes[static_cast<size_t>(i)]) * scale);
    size_t offset = static_cast<size_t>(i) * 4099 % block.size();
    while (size > 0) {
      size_t n = static_cast<size_t>(std::min<int64_t>(size, static_cast<int64_t>(block.size() - offset)));
      out.write(block.data() + offset, static_cast<std::streamsize>(n));
      size -= static_cast<int64_t>(n);
      offset = 0;
    }
  }
}

int64_t TreeBytes(const std::string& root) {
  int64_t total = 0;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) total += static_cast<int64_t>(e.file_size());
  }
  return total;
}

// The bytes the files under root take on the disk, each inode counted once (as du does).
int64_t DiskBytes(const std::string& root) {
  std::set<std::pair<dev_t, ino_t>> seen;
  int64_t total = 0;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    struct stat st;
    if (::lstat(e.path().c_str(), &st) != 0 || !seen.insert({st.st_dev, st.st_ino}).second) continue;
    total += static_cast<int64_t>(st.st_blocks) * 512;
  }
  return total;
}

// Compresses data with zlib at level into a gzip stream and returns the compressed size.
size_t GzipSize(const std::string& data, int level) {
  z_stream z{};
  deflateInit2(&z, level, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  size_t n = z.total_out;
  deflateEnd(&z);
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  int files = 10000, mb = 200, runs = 3;
  std::string parent = fs::temp_directory_path().string();
  bool snapshots_only = false;
  for (int i = 1; i < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--snapshots-only") {
      snapshots_only = true;
      i--;
      continue;
    }
    if (i + 1 >= argc) break;
    if (flag == "--files") files = std::atoi(argv[i + 1]);
    if (flag == "--mb") mb = std::atoi(argv[i + 1]);
    if (flag == "--runs") runs = std::atoi(argv[i + 1]);
    if (flag == "--dir") parent = argv[i + 1];
  }
  std::string tmpl = parent + "/snapshot-bench-XXXXXX";
  Check(::mkdtemp(tmpl.data()) != nullptr, "mkdtemp");
  const std::string work = tmpl;
  const std::string tree = work + "/tree";
  Generate(tree, files, int64_t{mb} << 20);
  ::sync();
  std::printf("tree: %d files, %.1f MB in %s\n", files, static_cast<double>(TreeBytes(tree)) / (1 << 20), tree.c_str());
  sleep(1);  // let the files' ctimes fall behind the clock tick of the first snapshot

  std::vector<double> tar_t, cold_t, warm_t, touch_t, change_t;
  std::vector<double> cold_bytes, change_bytes;
  for (int r = 0; r < runs; ++r) {
    std::string dest = work + "/tar-" + std::to_string(r);
    fs::create_directories(dest);
    std::string cmd = "cd '" + tree + "' && tar -cf - . | tar -xf - -C '" + dest + "'";
    tar_t.push_back(Seconds([&] { Check(std::system(cmd.c_str()) == 0, "tar"); }));
    fs::remove_all(dest);

    std::string store = work + "/store-" + std::to_string(r);
    std::string index = store + "/index";
    std::string root = store + "/snapshots";
    std::string path;
    cold_t.push_back(Seconds([&] {
      auto s = snap::SnapshotHostDirectory(tree, root, index);
      Check(s.has_value(), s ? "" : s.error().message);
      path = s->path;
    }));
    const int64_t after_cold = DiskBytes(store);
    cold_bytes.push_back(static_cast<double>(after_cold));
    warm_t.push_back(Seconds([&] {
      auto s = snap::SnapshotHostDirectory(tree, root, index);
      Check(s && s->path == path, "warm snapshot");
    }));
    // One touched file: hashed again, same digest, no copy.
    std::string one = tree + "/d0/e0/f0.go";
    Check(::utimensat(AT_FDCWD, one.c_str(), nullptr, 0) == 0, "touch");
    touch_t.push_back(Seconds([&] {
      auto s = snap::SnapshotHostDirectory(tree, root, index);
      Check(s && s->path == path, "touched snapshot");
    }));
    // One changed file: a new copy whose other files are shared with the last one.
    std::string other = tree + "/d0/e1/f100.go";
    { std::ofstream(other, std::ios::app) << "r" << r; }
    change_t.push_back(Seconds([&] {
      auto s = snap::SnapshotHostDirectory(tree, root, index);
      Check(s && s->path != path, "changed snapshot");
    }));
    change_bytes.push_back(static_cast<double>(DiskBytes(store) - after_cold));
    fs::remove_all(store);
  }
  double tar = Median(tar_t), cold = Median(cold_t), warm = Median(warm_t), touch = Median(touch_t);
  double change = Median(change_t);
  std::printf("tar -cf - . | tar -xf -    %8.3f s\n", tar);
  std::printf("cold snapshot              %8.3f s   %.2fx tar (target <= 1.5x)\n", cold, cold / tar);
  std::printf("unchanged re-snapshot      %8.3f s   %.1f%% of cold (target <= 5%%)\n", warm, 100 * warm / cold);
  std::printf("one file touched           %8.3f s   %.1f%% of cold\n", touch, 100 * touch / cold);
  std::printf("one file changed           %8.3f s   %.1f%% of cold (target <= 10%%)\n", change, 100 * change / cold);
  std::printf("new bytes in the store     cold %.1f MB, one file changed %.1f KB (index included)\n",
              Median(cold_bytes) / (1 << 20), Median(change_bytes) / 1024);
  if (snapshots_only) {
    fs::remove_all(work);
    return 0;
  }

  // Packing the tree as a layer and unpacking it again.
  std::vector<double> pack_t, unpack_t;
  int64_t blob_size = 0;
  for (int r = 0; r < runs; ++r) {
    std::string blob = work + "/layer.tar.gz";
    pack_t.push_back(Seconds([&] {
      auto p = snap::PackLayer(tree, blob);
      Check(p.has_value(), p ? "" : p.error().message);
      blob_size = p->size;
    }));
    std::string dest = work + "/unpacked";
    unpack_t.push_back(Seconds([&] {
      auto u = snap::UnpackLayer(blob, dest);
      Check(u.has_value(), u ? "" : u.error().message);
    }));
    fs::remove_all(dest);
    fs::remove(blob);
  }
  std::printf("PackLayer (gzip)           %8.3f s   %.1f MB blob\n", Median(pack_t),
              static_cast<double>(blob_size) / (1 << 20));
  std::printf("UnpackLayer                %8.3f s\n", Median(unpack_t));

  // The gzip level of packed layers, measured on a real binary when one is at hand.
  for (const char* binary : {"/usr/lib/go/bin/go", "/usr/bin/go"}) {
    std::ifstream in(binary, std::ios::binary);
    if (!in) continue;
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::printf("gzip of %s (%.1f MB):\n", binary, static_cast<double>(data.size()) / (1 << 20));
    for (int level : {1, 3, 6}) {
      size_t size = 0;
      double t = Seconds([&] { size = GzipSize(data, level); });
      std::printf("  level %d: %6.1f MB/s, %.1f%% of the input\n", level,
                  static_cast<double>(data.size()) / (1 << 20) / t, 100.0 * static_cast<double>(size) / static_cast<double>(data.size()));
    }
    break;
  }
  fs::remove_all(work);
  return 0;
}

// Inflate and unpack throughput of a real image layer: zlib's inflate alone (the former path),
// the layer's diff_id (ISA-L inflate and SHA-256), the check of a shared cache's layer (the same
// plus its tar entries read), and the whole unpack from the file and from a stream fed in
// download-sized pieces by another thread. Prints medians of several runs.
// Usage: unpack_bench [--layer BLOB] [--runs R] [--dir PARENT]
//   BLOB defaults to the largest blob of the fixture images (scripts/fixtures.sh builds them).
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/timing.h"
#include "engine/snapshot/snapshot.h"

namespace fs = std::filesystem;
namespace snap = korvane::snapshot;

namespace {

using korvane::bench::Check;
using korvane::bench::Median;
using korvane::bench::Seconds;


// A missing fixture folder makes the iterator start at its end, so the result is "", which main
// reports. Of equally large blobs the first one met wins.
std::string LargestFixtureBlob() {
  std::string best;
  uintmax_t best_size = 0;
  std::error_code ec;
  for (const auto& layout : fs::directory_iterator("/var/cache/korvane-fixtures", ec)) {
    for (const auto& blob : fs::directory_iterator(layout.path() / "blobs/sha256", ec)) {
      uintmax_t size = blob.file_size(ec);
      // On failure file_size returns the largest uintmax_t, which would beat real sizes if ec were
      // not tested first.
      if (!ec && size > best_size) {
        best_size = size;
        best = blob.path().string();
      }
    }
  }
  return best;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Inflates a whole gzip stream with zlib; returns the uncompressed size.
size_t ZlibInflate(const std::string& gz) {
  z_stream z{};
  // 31 is a 15-bit window plus 16, which makes zlib expect a gzip header and trailer.
  Check(inflateInit2(&z, 31) == Z_OK, "zlib init");
  std::vector<unsigned char> out(1 << 20);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  size_t total = 0;
  for (;;) {
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    int rc = inflate(&z, Z_NO_FLUSH);
    // Counted before rc is tested, as the call that returns Z_STREAM_END can also deliver bytes.
    // The next pass overwrites the buffer, since only the size is kept.
    total += out.size() - z.avail_out;
    if (rc == Z_STREAM_END) break;
    Check(rc == Z_OK, "zlib inflate failed");
  }
  inflateEnd(&z);
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  std::string layer;
  int runs = 5;
  std::string parent = "/tmp";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--layer") layer = argv[i + 1];
    else if (flag == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    else if (flag == "--dir") parent = argv[i + 1];
  }
  if (layer.empty()) layer = LargestFixtureBlob();
  Check(!layer.empty(), "no layer given and no fixture images found (run scripts/fixtures.sh)");
  const std::string gz = ReadAll(layer);
  Check(gz.size() > 2 && static_cast<unsigned char>(gz[0]) == 0x1f, layer + " is not a gzip layer");
  std::string work = (fs::path(parent) / "korvane-unpack-bench.XXXXXX").string();
  Check(mkdtemp(work.data()) != nullptr, "mkdtemp");

  size_t raw = 0;
  std::vector<double> zlib_s, diff_s, check_s, file_s, stream_s;
  std::string diff_id;
  for (int r = 0; r < runs; ++r) {
    zlib_s.push_back(Seconds([&] { raw = ZlibInflate(gz); }));
    diff_s.push_back(Seconds([&] {
      auto id = snap::LayerDiffId(layer);
      Check(id.has_value(), id ? "" : id.error().message);
      diff_id = *id;
    }));
    check_s.push_back(Seconds([&] {
      auto ok = snap::CheckGzipLayer(layer, diff_id, layer);
      Check(ok.has_value(), ok ? "" : ok.error().message);
    }));
    const std::string from_file = work + "/file";
    file_s.push_back(Seconds([&] {
      auto done = snap::UnpackLayer(layer, from_file);
      Check(done.has_value(), done ? "" : done.error().message);
    }));
    const std::string from_stream = work + "/stream";
    stream_s.push_back(Seconds([&] {
      snap::BlobPipe pipe;
      std::thread feeder([&] {
        for (size_t at = 0; at < gz.size(); at += 64 << 10) {
          if (!pipe.Write(std::string_view(gz).substr(at, 64 << 10))) break;
        }
        pipe.Close({});
      });
      auto done = snap::UnpackLayerFrom(pipe, layer, from_stream);
      pipe.Abandon();
      feeder.join();
      Check(done.has_value(), done ? "" : done.error().message);
    }));
    fs::remove_all(from_file);
    fs::remove_all(from_stream);
  }
  fs::remove_all(work);

  const double mb_in = static_cast<double>(gz.size()) / 1e6, mb_out = static_cast<double>(raw) / 1e6;
  std::printf("layer %s: %.1f MB gzip, %.1f MB tar; medians of %d runs\n", layer.c_str(), mb_in, mb_out, runs);
  std::printf("| step | seconds | MB/s of tar |\n|---|---|---|\n");
  auto row = [&](const char* name, const std::vector<double>& s) {
    std::printf("| %s | %.3f | %.0f |\n", name, Median(s), mb_out / Median(s));
  };
  row("zlib inflate only", zlib_s);
  row("diff_id (inflate + sha256)", diff_s);
  row("check (diff_id + tar entries)", check_s);
  row("unpack from the file", file_s);
  row("unpack from a stream of 64 KiB pieces", stream_s);
  return 0;
}

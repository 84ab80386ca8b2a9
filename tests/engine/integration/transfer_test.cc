// A layer that takes a while to arrive shows its byte counts on its pull vertex, about once a
// second, then "done"; a quick one shows none.
#include <regex>
#include <sstream>

#include "engine/oci/oci.h"
#include "tests/engine/integration/chain.h"
#include "tests/engine/oci/forward_proxy.h"

namespace korvane::testing {
namespace {

// One matched byte-count line: the seconds it printed, and whether it ended in " done".
struct Counts {
  double seconds;
  bool done;
};

// The byte-count lines of vertex number `vertex` for blob, in order, with their positions.
std::vector<Counts> CountLines(const std::string& progress, const std::string& vertex, const oci::Descriptor& blob,
                               const std::string& total) {
  std::vector<Counts> found;
  // Group 1 is the unit, group 2 the elapsed seconds and group 3 the optional " done", so the code
  // below reads groups 2 and 3.
  const std::regex line("#" + vertex + " " + blob.digest + " [0-9.]+(B|kB|MB) / " + total + " ([0-9]+\\.[0-9])s( done)?");
  std::istringstream in(progress);
  std::string text;
  while (std::getline(in, text)) {
    std::smatch m;
    // The whole line has to match, so the vertex's title and its DONE line are passed over.
    if (std::regex_match(text, m, line)) found.push_back({std::stod(m[2]), m[3].matched});
  }
  return found;
}

TEST(Transfers, ASlowLayerShowsItsByteCountsThenDone) {
  KORVANE_NEEDS_REGISTRY();
  const std::string image = "/docker-proxy/library/busybox:latest";
  // This store serves only to learn the layer's digest and size; the pulls under test go through
  // an engine.
  oci::ContentStore scratch(MakeTempDir("korvane-transfer-"));
  oci::RegistryClient client(oci::RegistrySettings{}, scratch);
  auto resolved = client.Resolve(*oci::ParseReference(TestRegistry() + image));
  ASSERT_TRUE(resolved.has_value()) << resolved.error().message;
  ASSERT_EQ(resolved->layers.size(), 1u);
  const oci::Descriptor layer = resolved->layers[0];
  // At 350,000 bytes a second, 800,000 bytes take about 2.3 seconds: time for counts near 1s and
  // 2s and a last one, the three lines asked for below.
  ASSERT_GT(layer.size, 800'000) << "the busybox fixture's layer is too small to be slow";
  std::filesystem::remove_all(scratch.root());

  for (bool slow : {true, false}) {
    SCOPED_TRACE(slow ? "a slow registry" : "a quick registry");
    oci::testing::ForwardProxy proxy({}, TestRegistry());
    if (slow) proxy.set_bytes_per_second(350'000);  // about three seconds for the layer
    Engine e;
    ASSERT_TRUE(e.ok()) << e.error();
    const std::string address = proxy.address() + image;
    auto out = RunChain(e, {"container", "from(address:" + Quote(address) + ")", FileAt("/etc/passwd"), "contents"});
    ASSERT_EQ(out.error, "");
    const std::string progress = e.Progress();
    std::smatch title;
    // The pull title shows the digest cut to 19 characters, "sha256:" and 12 hex digits. Its
    // vertex number is what ties the count lines to this pull.
    ASSERT_TRUE(std::regex_search(progress, title, std::regex("#([0-9]+) pull \\S+ " + layer.digest.substr(0, 19) + "\n")))
        << progress;
    const std::string vertex = title[1];
    auto counts = CountLines(progress, vertex, layer, korvane::progress::FormatBytes(layer.size));
    if (!slow) {
      EXPECT_TRUE(counts.empty()) << progress;
      continue;
    }
    ASSERT_GE(counts.size(), 3u) << progress;
    EXPECT_GE(counts.front().seconds, 1.0) << progress;
    // The last pair's gap is left unchecked: with four counts, the gaps 0 to 1 and 1 to 2 must be
    // near a second, but 2 to 3 may be shorter.
    for (size_t i = 0; i + 1 < counts.size(); i++) {
      EXPECT_FALSE(counts[i].done) << progress;
      if (i + 2 < counts.size()) {
        EXPECT_GE(counts[i + 1].seconds - counts[i].seconds, 0.9) << progress;  // the last comes when done
      }
    }
    EXPECT_TRUE(counts.back().done) << progress;
    // The closing count has to reach the full size, and has to be printed before the vertex itself
    // is closed.
    const std::string done = "#" + vertex + " " + layer.digest + " " + korvane::progress::FormatBytes(layer.size) +
                             " / " + korvane::progress::FormatBytes(layer.size);
    EXPECT_NE(progress.find(done), std::string::npos) << progress;
    EXPECT_LT(progress.find(done), progress.find("#" + vertex + " DONE")) << progress;
  }
}

}  // namespace
}  // namespace korvane::testing

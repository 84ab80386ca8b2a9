// Cache volumes shared through a registry: engines with separate state directories, the real
// registry on loopback, runc, the golang fixture image and a Go module proxy on loopback.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "digest/digest.h"
#include "engine/oci/oci.h"
#include "engine/remotecache/remotecache.h"
#include "tests/engine/integration/chain.h"
#include "tests/engine/integration/module_proxy.h"
#include "tests/engine/oci/fault_proxy.h"
#include "tests/support/support.h"

namespace korvane::testing {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

std::string EnvOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string FreshRepository(const std::string& registry, const std::string& what) {
  static int n = 0;
  return fmt::format("{}/remote-cache/{}-{}-{}-{}", registry, what, getpid(), time(nullptr), ++n);
}
std::string Stamp(const std::string& repo) { return repo.substr(repo.rfind('/') + 1); }

SharedCache Shared(const std::string& from, const std::string& to, uint64_t volume_max = remotecache::kDefaultVolumeMax) {
  auto settings = remotecache::ParseSettings(from, to);
  EXPECT_TRUE(settings) << settings.error().message;
  SharedCache shared{.settings = settings ? *settings : remotecache::Settings{}};
  shared.settings.volume_max = volume_max;
  return shared;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  return text;
}

// Bytes no compressor shrinks, the same for the same seed.
std::string Noise(size_t size, const std::string& seed) {
  std::mt19937_64 gen(std::hash<std::string>{}(seed));
  std::string out(size, '\0');
  for (size_t i = 0; i + 8 <= size; i += 8) {
    uint64_t v = gen();
    std::memcpy(out.data() + i, &v, 8);
  }
  return out;
}

// Modules example.test/<stamp>/mN, each with a package and a file of noise (about 1.2 MB in the
// module zip and as much unzipped), served by a proxy; paths of their own, so that no other test
// has their chunks.
struct Modules {
  std::string stamp;
  ModuleProxy proxy;
  std::vector<std::string> names;  // module paths served
  std::string go_sum;
  std::string Add(int n) {
    const std::string module = fmt::format("example.test/{}/m{}", stamp, n);
    const std::string package = fmt::format("m{}", n);
    go_sum += proxy.Add(module, "v1.0.0", "module " + module + "\n\ngo 1.19\n",
                        {{package + ".go", "package " + package + "\n\nfunc Name() string { return \"" + package + "\" }\n"},
                         {"data.bin", Noise(1200 * 1000, module)}});
    names.push_back(module);
    return module;
  }
};

// The project: main.go prints each module's name and a word of its own.
void WriteProject(const Engine& e, const std::vector<std::string>& modules, const std::string& go_sum,
                  const std::string& word) {
  std::string go_mod = "module example.test/app\n\ngo 1.19\n\nrequire (\n";
  std::string imports, calls;
  for (const auto& m : modules) {
    go_mod += "\t" + m + " v1.0.0\n";
    const std::string name = m.substr(m.rfind('/') + 1);
    imports += "\t\"" + m + "\"\n";
    calls += "\tfmt.Print(" + name + ".Name(), \" \")\n";
  }
  go_mod += ")\n";
  std::ofstream(e.workdir() + "/go.mod") << go_mod;
  std::ofstream(e.workdir() + "/go.sum") << go_sum;
  std::ofstream(e.workdir() + "/main.go") << "package main\n\nimport (\n\t\"fmt\"\n\n" << imports << ")\n\nfunc main() {\n"
                                          << calls << "\tfmt.Println(\"" << word << "\")\n}\n";
}
std::string Expected(const std::vector<std::string>& modules, const std::string& word) {
  std::string out;
  for (const auto& m : modules) out += m.substr(m.rfind('/') + 1) + " ";
  return out + word + "\n";
}

// The build as the pipeline makes it: the module cache in the "gomods" volume, GOPROXY from the
// engine's environment.
Outcome GoBuild(Engine& e, const std::string& proxy_url) {
  e.passed_env = solver::PassedEnv{.go = {{"GOPROXY", proxy_url}, {"GOSUMDB", "off"}}};
  return RunChain(e, {"container", From("golang"), "withMountedDirectory(path:\"/src\",source:" + Quote(HostDirectoryID(e)) + ")",
                      Workdir("/src"), "withMountedCache(path:\"/cache\",cache:" + Quote(CacheID(e, "gomods")) + ")",
                      Env("GOMODCACHE", "/cache"), Env("GOCACHE", "/tmp/go-cache"), Env("GOTOOLCHAIN", "local"),
                      Sh("go build -o /app . && /app > /out"), FileAt("/out"), "contents"});
}

// The entry of the "gomods" volume in the repository.
std::optional<oci::Image> VolumeEntryOf(const std::string& repository) {
  TempDir scratch("korvane-volume-entry-");
  oci::ContentStore store(scratch.path());
  oci::RegistryClient client(oci::SettingsFrom(ProcessEnvironment()), store);
  auto ref = remotecache::ParseRepository(repository);
  if (!ref) return std::nullopt;
  ref->tag = remotecache::VolumeTag("gomods");
  auto image = client.Resolve(*ref);
  if (!image) return std::nullopt;
  return *image;
}

std::string BlobPath(const std::string& digest) {
  const std::string hex = digest.substr(7);
  return EnvOr("KORVANE_TEST_REGISTRY_DIR") + "/storage/docker/registry/v2/blobs/sha256/" + hex.substr(0, 2) + "/" + hex +
         "/data";
}

std::vector<std::string> Requested(ModuleProxy& proxy, const std::string& what) {
  std::vector<std::string> out;
  for (const auto& r : proxy.requests()) {
    if (r.find(what) != std::string::npos) out.push_back(r);
  }
  return out;
}

// A machine with an empty state directory imports the module cache an earlier build exported,
// and its build asks the module proxy nothing.
TEST(SharedVolumes, AFreshStateImportsGomodsAndItsBuildAsksTheModuleProxyNothing) {
  KORVANE_NEEDS_REGISTRY();
  const std::string repo = FreshRepository(TestRegistry(), "volumes");
  Modules modules{.stamp = Stamp(repo)};
  for (int n = 1; n <= 3; n++) modules.Add(n);
  {
    Engine a("", "", "", std::nullopt, Shared("", repo));
    ASSERT_TRUE(a.ok()) << a.error();
    WriteProject(a, modules.names, modules.go_sum, "first");
    auto built = GoBuild(a, modules.proxy.url());
    ASSERT_EQ(built.error, "");
    EXPECT_EQ(built.leaf, Expected(modules.names, "first"));
    EXPECT_EQ(Requested(modules.proxy, ".zip").size(), 3u) << ::testing::PrintToString(modules.proxy.requests());
    EXPECT_NE(a.Progress().find("export cache volume gomods"), std::string::npos) << a.Progress();
    EXPECT_EQ(Joined(a.Warnings()), "");
  }
  auto entry = VolumeEntryOf(repo);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->config_descriptor.media_type, remotecache::kVolumeConfigType);
  EXPECT_EQ(entry->config.value("key", ""), "gomods");
  EXPECT_GE(entry->layers.size(), 2u) << "3.6 MB of modules in chunks of about 1 MB and more";

  // Another machine: a proxy of its own that serves the same modules, a changed main.go (so that
  // the build is no step-cache hit).
  ModuleProxy second;  // serves nothing
  Engine b("", "", "", std::nullopt, Shared(repo, ""));
  ASSERT_TRUE(b.ok()) << b.error();
  WriteProject(b, modules.names, modules.go_sum, "second");
  auto built = GoBuild(b, second.url());
  ASSERT_EQ(built.error, "") << b.Progress();
  EXPECT_EQ(built.leaf, Expected(modules.names, "second"));
  EXPECT_EQ(second.requests(), std::vector<std::string>{}) << "the build asked the module proxy";
  EXPECT_NE(b.Progress().find("import cache volume gomods"), std::string::npos) << b.Progress();
  EXPECT_EQ(Joined(b.Warnings()), "");

  // The volume evicted (as the collector does with one no request holds): the next build imports it again.
  std::error_code ec;
  fs::remove_all(b.state_dir() + "/cache/" + digest::HexOf("gomods"), ec);
  ASSERT_FALSE(ec) << ec.message();
  WriteProject(b, modules.names, modules.go_sum, "third");
  built = GoBuild(b, second.url());
  ASSERT_EQ(built.error, "") << b.Progress();
  EXPECT_EQ(built.leaf, Expected(modules.names, "third"));
  EXPECT_EQ(second.requests(), std::vector<std::string>{}) << "the build asked the module proxy";
  const std::string progress = b.Progress();
  size_t imports = 0;
  for (size_t at = progress.find("import cache volume gomods"); at != std::string::npos;
       at = progress.find("import cache volume gomods", at + 1)) {
    imports++;
  }
  EXPECT_EQ(imports, 2u) << progress;
}

// The lines of the progress display from the first "#N <what>..." on, and where vertex N's DONE is.
struct VertexAt {
  size_t start = std::string::npos;
  size_t done = std::string::npos;
};
VertexAt FindVertex(const std::string& progress, const std::string& what) {
  VertexAt at;
  for (size_t line = 0; line < progress.size();) {
    size_t end = progress.find('\n', line);
    if (end == std::string::npos) end = progress.size();
    const std::string text = progress.substr(line, end - line);
    const size_t space = text.find(' ');
    if (at.start == std::string::npos && text.starts_with("#") && space != std::string::npos &&
        text.substr(space + 1).starts_with(what)) {
      at.start = line;
      const std::string done = text.substr(0, space) + " DONE";
      for (size_t d = progress.find(done, line); d != std::string::npos; d = progress.find(done, d + 1)) {
        if (d == 0 || progress[d - 1] == '\n') {
          at.done = d;
          break;
        }
      }
      break;
    }
    line = end + 1;
  }
  return at;
}

// A fresh machine needs both the image's layers and the volume before the first exec: the image
// downloads while the volume is imported (its chunks come slowly here), and the build is right.
TEST(SharedVolumes, AFreshStatePullsTheImageWhileItImportsTheVolume) {
  KORVANE_NEEDS_REGISTRY();
  const std::string repo = FreshRepository(TestRegistry(), "volumes-overlap");
  Modules modules{.stamp = Stamp(repo)};
  for (int n = 1; n <= 2; n++) modules.Add(n);
  {
    Engine a("", "", "", std::nullopt, Shared("", repo));
    ASSERT_TRUE(a.ok()) << a.error();
    WriteProject(a, modules.names, modules.go_sum, "first");
    auto built = GoBuild(a, modules.proxy.url());
    ASSERT_EQ(built.error, "") << a.Progress();
  }
  // The cache read through a proxy that holds back each blob a second; the image comes directly.
  const std::string registry = TestRegistry();
  oci::testing::FaultProxy slow(registry, {}, false, [](const std::string& head, const std::string&) -> std::optional<std::string> {
    if (head.starts_with("GET ") && head.find("/blobs/sha256:") != std::string::npos) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    return std::nullopt;
  });
  const std::string through = slow.address() + repo.substr(registry.size());
  ModuleProxy second;  // serves nothing
  Engine b("", "", "", std::nullopt, Shared(through, ""));
  ASSERT_TRUE(b.ok()) << b.error();
  WriteProject(b, modules.names, modules.go_sum, "second");
  auto built = GoBuild(b, second.url());
  ASSERT_EQ(built.error, "") << b.Progress();
  EXPECT_EQ(built.leaf, Expected(modules.names, "second"));
  EXPECT_EQ(second.requests(), std::vector<std::string>{}) << "the build asked the module proxy";
  EXPECT_EQ(Joined(b.Warnings()), "");
  const std::string progress = b.Progress();
  const VertexAt import = FindVertex(progress, "import cache volume gomods");
  const VertexAt pull = FindVertex(progress, "pull ");
  ASSERT_NE(import.done, std::string::npos) << progress;
  ASSERT_NE(pull.done, std::string::npos) << progress;
  EXPECT_LT(pull.start, import.done) << "the image waited for the volume:\n" << progress;
  EXPECT_NE(progress.find("chunks,", import.start), std::string::npos) << "the volume was not imported:\n" << progress;
}

enum class Fault { kForged, kTruncated, kMissing };
struct FaultRow {
  const char* name;
  Fault fault;
  const char* warning;  // what the warning says of the chunk
};
const FaultRow kFaultRows[] = {
    {"ForgedChunk", Fault::kForged, "digest"},
    {"TruncatedChunk", Fault::kTruncated, "bytes"},
    {"MissingChunk", Fault::kMissing, "404"},
};
void PrintTo(const FaultRow& row, std::ostream* os) { *os << row.name; }
class BadChunk : public ::testing::TestWithParam<FaultRow> {};

// A chunk the registry serves wrong is a miss for the whole volume, with a warning naming the
// entry and the chunk: the build fetches its modules and makes the right program.
TEST_P(BadChunk, IsAMissAndTheBuildIsRight) {
  KORVANE_NEEDS_REGISTRY();
  if (EnvOr("KORVANE_TEST_REGISTRY_DIR").empty()) GTEST_SKIP() << "KORVANE_TEST_REGISTRY_DIR is not set";
  const FaultRow& row = GetParam();
  const std::string repo = FreshRepository(TestRegistry(), "volume-fault");
  Modules modules{.stamp = Stamp(repo)};
  for (int n = 1; n <= 3; n++) modules.Add(n);
  {
    Engine a("", "", "", std::nullopt, Shared("", repo));
    ASSERT_TRUE(a.ok()) << a.error();
    WriteProject(a, modules.names, modules.go_sum, "first");
    ASSERT_EQ(GoBuild(a, modules.proxy.url()).error, "");
  }
  auto entry = VolumeEntryOf(repo);
  ASSERT_TRUE(entry);
  ASSERT_GE(entry->layers.size(), 2u);
  // The last chunk: a part of a module, where the others hold the rest of the cache.
  const size_t bad = entry->layers.size() - 1;
  const std::string data = BlobPath(entry->layers[bad].digest);
  std::string bytes = ReadAll(data);
  ASSERT_FALSE(bytes.empty()) << data;
  std::error_code ec;
  if (row.fault == Fault::kForged) {
    bytes[bytes.size() / 2] ^= 0x5a;
    std::ofstream(data, std::ios::binary | std::ios::trunc) << bytes;
  } else if (row.fault == Fault::kTruncated) {
    fs::resize_file(data, bytes.size() / 2, ec);
  } else {
    fs::remove_all(fs::path(data).parent_path(), ec);
  }
  ASSERT_FALSE(ec) << ec.message();

  const size_t fetched_before = modules.proxy.requests().size();
  Engine b("", "", "", std::nullopt, Shared(repo, ""));
  ASSERT_TRUE(b.ok()) << b.error();
  WriteProject(b, modules.names, modules.go_sum, "second");
  auto built = GoBuild(b, modules.proxy.url());
  ASSERT_EQ(built.error, "") << b.Progress();
  EXPECT_EQ(built.leaf, Expected(modules.names, "second"));
  EXPECT_EQ(Requested(modules.proxy, ".zip").size(), 6u) << "the volume started empty: every module fetched again";
  EXPECT_GT(modules.proxy.requests().size(), fetched_before);
  const std::string warnings = Joined(b.Warnings());
  EXPECT_NE(warnings.find(fmt::format("warning: remote cache {}: cache volume \"gomods\": entry {}:{}: chunk {} ({}): ", repo,
                                      repo, remotecache::VolumeTag("gomods"), bad, entry->layers[bad].digest)),
            std::string::npos)
      << warnings;
  EXPECT_NE(warnings.find(row.warning), std::string::npos) << warnings;
  EXPECT_NE(warnings.find("the volume is not imported"), std::string::npos) << warnings;
}

INSTANTIATE_TEST_SUITE_P(Rows, BadChunk, ::testing::ValuesIn(kFaultRows),
                         [](const ::testing::TestParamInfo<FaultRow>& info) { return std::string(info.param.name); });

// After one more module, a machine that imported the volume packs and uploads only the chunks
// that changed; the registry already has the rest.
TEST(SharedVolumes, AnExportAfterOneMoreModuleUploadsOnlyTheNewChunks) {
  KORVANE_NEEDS_REGISTRY();
  const std::string repo = FreshRepository(TestRegistry(), "volume-grow");
  // The same paths in every run, so that the chunk boundaries are too (nothing here is damaged).
  Modules modules{.stamp = "grow"};
  for (int n = 1; n <= 8; n++) modules.Add(n);
  std::vector<std::string> first_eight = modules.names;
  {
    Engine a("", "", "", std::nullopt, Shared("", repo));
    ASSERT_TRUE(a.ok()) << a.error();
    WriteProject(a, first_eight, modules.go_sum, "first");
    ASSERT_EQ(GoBuild(a, modules.proxy.url()).error, "");
  }
  auto before = VolumeEntryOf(repo);
  ASSERT_TRUE(before);
  ASSERT_GE(before->layers.size(), 4u);
  std::set<std::string> old_chunks;
  int64_t total = 0;
  for (const auto& l : before->layers) old_chunks.insert(l.digest), total += l.size;

  // The second machine writes through a proxy that records its requests.
  const std::string registry = TestRegistry();
  oci::testing::FaultProxy recorder(registry, {});
  const std::string through = recorder.address() + repo.substr(registry.size());
  const std::string added = modules.Add(9);
  Engine b("", "", "", std::nullopt, Shared(repo, through));
  ASSERT_TRUE(b.ok()) << b.error();
  WriteProject(b, modules.names, modules.go_sum, "second");
  const size_t asked_before = modules.proxy.requests().size();
  auto built = GoBuild(b, modules.proxy.url());
  ASSERT_EQ(built.error, "") << b.Progress();
  EXPECT_EQ(built.leaf, Expected(modules.names, "second"));
  std::vector<std::string> asked = modules.proxy.requests();
  asked.erase(asked.begin(), asked.begin() + static_cast<long>(asked_before));
  EXPECT_FALSE(asked.empty());
  for (const auto& r : asked) EXPECT_NE(r.find(added), std::string::npos) << r << ": only the new module is fetched";
  EXPECT_EQ(Joined(b.Warnings()), "");

  auto after = VolumeEntryOf(repo);
  ASSERT_TRUE(after);
  std::set<std::string> new_chunks;
  int64_t new_bytes = 0;
  for (const auto& l : after->layers) {
    if (!old_chunks.contains(l.digest) && new_chunks.insert(l.digest).second) new_bytes += l.size;
  }
  // The blobs uploaded that are chunks (the step's own entry goes through the recorder too).
  std::set<std::string> chunks_uploaded, after_chunks;
  for (const auto& l : after->layers) after_chunks.insert(l.digest);
  for (const auto& r : recorder.requests()) {
    const size_t at = r.find("&digest=sha256%3A");
    if (!r.starts_with("PUT ") || r.find("/blobs/uploads/") == std::string::npos || at == std::string::npos) continue;
    const std::string digest = "sha256:" + r.substr(at + 17, 64);
    if (after_chunks.contains(digest)) chunks_uploaded.insert(digest);
  }
  size_t kept = 0;
  for (const auto& d : old_chunks) kept += after_chunks.contains(d);
  EXPECT_GE(new_chunks.size(), 1u);
  EXPECT_EQ(chunks_uploaded, new_chunks) << ::testing::PrintToString(recorder.requests());
  EXPECT_LE(new_chunks.size(), 3u) << "one module more changes a few of " << old_chunks.size() << " chunks";
  EXPECT_GE(kept + 2, old_chunks.size()) << "and leaves the others";
  RecordProperty("chunks", std::to_string(after->layers.size()));
  RecordProperty("new_chunks", std::to_string(new_chunks.size()));
  RecordProperty("new_bytes", std::to_string(new_bytes));
  RecordProperty("old_bytes", std::to_string(total));
  // Only what changed was packed anew.
  const std::string progress = b.Progress();
  EXPECT_NE(progress.find(fmt::format(", {} packed anew", new_chunks.size())), std::string::npos) << progress;
}

// Two machines export the same volume at once, again and again: the entry is always one of them
// whole, and a third machine imports exactly what one of them had.
TEST(SharedVolumes, TwoExportsAtOnceLeaveAWholeEntry) {
  KORVANE_NEEDS_REGISTRY();
  const std::string repo = FreshRepository(TestRegistry(), "volume-race");
  auto listing = [](Engine& e, const std::string& tag) {
    return RunChain(e, {"container", From("busybox"),
                        "withMountedCache(path:\"/vol\",cache:" + Quote(CacheID(e, "gomods")) + ")",
                        Sh("cd /vol && find . -type f | sort | xargs md5sum > /out # " + tag), FileAt("/out"), "contents"});
  };
  std::string lists[2];
  auto writer = [&](int who) {
    Engine e("", "", "", std::nullopt, Shared("", repo));
    ASSERT_TRUE(e.ok()) << e.error();
    for (int round = 0; round < 3; round++) {
      // Eight files of 1.5 MB each: several chunks, all of them different each round.
      const std::string script = fmt::format(
          "rm -rf /vol/*; for d in a b c d e f g h; do mkdir -p /vol/$d; head -c 1500000 /dev/urandom > /vol/$d/data; done;"
          " echo {} {} > /vol/writer; cp /vol/writer /writer # {}",
          who, round, Stamp(repo));
      auto out = RunChain(e, {"container", From("busybox"),
                              "withMountedCache(path:\"/vol\",cache:" + Quote(CacheID(e, "gomods")) + ")",
                              Sh(script), FileAt("/writer"), "contents"});
      ASSERT_EQ(out.error, "");
    }
    auto list = listing(e, "writer");
    ASSERT_EQ(list.error, "");
    lists[who] = list.leaf.get<std::string>();
    EXPECT_EQ(Joined(e.Warnings()), "");
  };
  std::thread first(writer, 0), second(writer, 1);
  first.join();
  second.join();
  ASSERT_FALSE(lists[0].empty() || lists[1].empty());
  ASSERT_NE(lists[0], lists[1]);

  Engine c("", "", "", std::nullopt, Shared(repo, ""));
  ASSERT_TRUE(c.ok()) << c.error();
  auto imported = listing(c, "reader");
  ASSERT_EQ(imported.error, "");
  EXPECT_TRUE(imported.leaf == lists[0] || imported.leaf == lists[1]) << imported.leaf;
  EXPECT_NE(c.Progress().find("import cache volume gomods"), std::string::npos) << c.Progress();
  EXPECT_EQ(Joined(c.Warnings()), "");
}

// A volume is exported when the last command in it ends: a short command that ends while a long
// one still writes exports nothing, and the entry then has what both left.
TEST(SharedVolumes, NoSnapshotWhileACommandIsInTheVolume) {
  KORVANE_NEEDS_REGISTRY();
  const std::string repo = FreshRepository(TestRegistry(), "volume-busy");
  Engine e("", "", "", std::nullopt, Shared("", repo));
  ASSERT_TRUE(e.ok()) << e.error();
  auto in_volume = [&](const std::string& script) {
    return RunChain(e, {"container", From("busybox"), "withMountedCache(path:\"/vol\",cache:" + Quote(CacheID(e, "gomods")) + ")",
                        Sh(script + " # " + Stamp(repo)), "exitCode"});
  };
  ASSERT_EQ(RunChain(e, {"container", From("busybox"), Sh("true # " + Stamp(repo)), "exitCode"}).error, "");  // busybox unpacked
  Outcome slow;
  std::thread writing([&] { slow = in_volume("echo partial > /vol/f; sleep 4; echo whole > /vol/f"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ASSERT_EQ(in_volume("echo other > /vol/g").error, "");
  EXPECT_FALSE(VolumeEntryOf(repo)) << "exported while a command was writing in it";
  writing.join();
  ASSERT_EQ(slow.error, "");
  auto entry = VolumeEntryOf(repo);
  ASSERT_TRUE(entry);

  Engine reader("", "", "", std::nullopt, Shared(repo, ""));
  ASSERT_TRUE(reader.ok()) << reader.error();
  auto read = RunChain(reader, {"container", From("busybox"),
                                "withMountedCache(path:\"/vol\",cache:" + Quote(CacheID(reader, "gomods")) + ")",
                                Sh("cat /vol/f /vol/g > /out"), FileAt("/out"), "contents"});
  ASSERT_EQ(read.error, "");
  EXPECT_EQ(read.leaf, "whole\nother\n");
}

// An entry larger than KORVANE_CACHE_VOLUME_MAX is not imported: the build fetches its modules.
TEST(SharedVolumes, AnEntryOverTheLimitIsNotImported) {
  KORVANE_NEEDS_REGISTRY();
  const std::string repo = FreshRepository(TestRegistry(), "volume-max");
  Modules modules{.stamp = Stamp(repo)};
  modules.Add(1);
  {
    Engine a("", "", "", std::nullopt, Shared("", repo));
    ASSERT_TRUE(a.ok()) << a.error();
    WriteProject(a, modules.names, modules.go_sum, "first");
    ASSERT_EQ(GoBuild(a, modules.proxy.url()).error, "");
  }
  Engine b("", "", "", std::nullopt, Shared(repo, "", 1000 * 1000));
  ASSERT_TRUE(b.ok()) << b.error();
  WriteProject(b, modules.names, modules.go_sum, "second");
  auto built = GoBuild(b, modules.proxy.url());
  ASSERT_EQ(built.error, "");
  EXPECT_EQ(built.leaf, Expected(modules.names, "second"));
  EXPECT_EQ(Requested(modules.proxy, ".zip").size(), 2u) << "fetched again";
  const std::string progress = b.Progress();
  EXPECT_NE(progress.find("not importing cache volume \"gomods\": entry " + repo + ":" + remotecache::VolumeTag("gomods") +
                          ": it is "),
            std::string::npos)
      << progress;
  EXPECT_NE(progress.find("more than KORVANE_CACHE_VOLUME_MAX (976.6 KiB)"), std::string::npos) << progress;
  EXPECT_EQ(Joined(b.Warnings()), "");
}

}  // namespace
}  // namespace korvane::testing

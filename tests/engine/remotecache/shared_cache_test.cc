// The step cache shared through a registry: two engines with separate state directories, the real
// registry on loopback (one with htpasswd auth), runc and the fixture images.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include "base/base64.h"
#include "digest/digest.h"
#include "base/environment.h"
#include "engine/oci/oci.h"
#include "engine/remotecache/remotecache.h"
#include "engine/snapshot/snapshot.h"
#include "tests/engine/integration/chain.h"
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

// A repository name no other test or earlier run has used.
std::string FreshRepository(const std::string& registry, const std::string& what) {
  static int n = 0;
  return fmt::format("{}/remote-cache/{}-{}-{}-{}", registry, what, getpid(), time(nullptr), ++n);
}

SharedCache Shared(const std::string& from, const std::string& to, const std::string& docker_config = "") {
  auto settings = remotecache::ParseSettings(from, to);
  EXPECT_TRUE(settings) << settings.error().message;
  return SharedCache{.settings = settings ? *settings : remotecache::Settings{}, .docker_config_dir = docker_config};
}

// Every command of a build appends a line to /runs/log of the engine's own cache volume (a key of
// its own, so that no other engine's volume is shared with it).
std::string Counting(const Engine& e) {
  const std::string key = "runs-" + fs::path(e.state_dir()).filename().string();
  return "withMountedCache(path:\"/runs\",cache:" + Quote(CacheID(e, key)) + ")";
}

int RunsOf(const Engine& e) {
  static int reads = 0;
  std::string script = fmt::format("cat /runs/log 2>/dev/null > /out; : read {} {}", getpid(), ++reads);
  auto out = RunChain(e, {"container", From("busybox"), Counting(e), Sh(script), FileAt("/out"), "contents"});
  EXPECT_EQ(out.error, "");
  std::string text = out.leaf.is_string() ? out.leaf.get<std::string>() : "";
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

// The source of the workdir: what the build's "compiler" reads, and a stamp it copies into the
// program, so that no two tests make the same blobs (a test that damages one in the registry's
// storage damages it for every repository).
void WriteSource(const Engine& e, const std::string& text, const std::string& stamp) {
  std::ofstream(e.workdir() + "/main.go") << text;
  std::ofstream(e.workdir() + "/stamp") << stamp;
}
std::string Program(int size, const std::string& stamp) { return fmt::format("#!/bin/sh\necho hello {} {}\n", size, stamp); }
std::string Stamp(const std::string& repo) { return repo.substr(repo.rfind('/') + 1); }

// A build like the pipeline's: a compile in one image whose program lands in the mounted source
// (and a large cache in its root that nothing reads), then the program copied into another image.
struct Built {
  std::string program;  // the packaged program's text
  std::string error;
};
std::vector<std::string> PackageChain(const Engine& e, const std::string& compile_image) {
  const std::string script =
      "echo ran >> /runs/log; mkdir -p dist /root/.cache/build; wc -c < main.go > /root/.cache/build/size;"
      "head -c 300000 /dev/urandom > /root/.cache/build/objects;"
      "printf '#!/bin/sh\\necho hello %s %s\\n' $(cat /root/.cache/build/size) $(cat stamp) > dist/hello;"
      "chmod +x dist/hello";
  std::vector<std::string> compiled = {"container", From(compile_image),
                                       "withMountedDirectory(path:\"/src\",source:" + Quote(HostDirectoryID(e)) + ")",
                                       Counting(e), Workdir("/src"), Sh(script)};
  auto with = [](std::vector<std::string> chain, std::vector<std::string> more) {
    chain.insert(chain.end(), more.begin(), more.end());
    return chain;
  };
  std::string program = ReadID(e, with(compiled, {FileAt("dist/hello"), "id"}));
  return {"container", From("busybox"), "withMountedFile(path:\"/tmp/hello\",source:" + Quote(program) + ")",
          Counting(e), Sh("echo ran >> /runs/log; cp /tmp/hello /usr/bin/hello")};
}
Built Build(const Engine& e, const std::string& compile_image = "busybox") {
  auto chain = PackageChain(e, compile_image);
  chain.push_back(FileAt("/usr/bin/hello"));
  chain.push_back("contents");
  auto out = RunChain(e, chain);
  return {out.leaf.is_string() ? out.leaf.get<std::string>() : "", out.error};
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  return text;
}

// The entries of a cache repository, as a registry client reads them: the steps' (with
// volumes, those of the cache volumes too).
struct Entries {
  std::vector<oci::Image> images;
  std::string error;
};
Entries ReadEntries(const std::string& repository, const std::string& docker_config = "", bool volumes = false) {
  TempDir scratch("korvane-entries-");
  oci::ContentStore store(scratch.path());
  oci::RegistrySettings settings = oci::SettingsFrom(ProcessEnvironment());
  if (!docker_config.empty()) settings.docker_config_dir = docker_config;
  oci::RegistryClient client(settings, store);
  auto repo = remotecache::ParseRepository(repository);
  if (!repo) return {{}, repo.error().message};
  auto tags = client.ListTags(*repo);
  if (!tags) return {{}, tags.error().message};
  Entries entries;
  for (const auto& tag : *tags) {
    if (remotecache::IsImageConfigTag(tag)) continue;  // a base image's configuration, not an entry
    if (remotecache::IsVolumeTag(tag) && !volumes) continue;
    oci::Reference ref = *repo;
    ref.tag = tag;
    auto image = client.Resolve(ref);
    if (!image) return {{}, image.error().message};
    entries.images.push_back(*image);
  }
  return entries;
}

// Overwrites every layer blob of the repository's entries in the registry's storage with other
// bytes of the same length.
int TamperLayers(const std::string& registry_dir, const std::string& repository) {
  int tampered = 0;
  for (const oci::Image& image : ReadEntries(repository).images) {
    for (const auto& layer : image.layers) {
      std::string hex = layer.digest.substr(7);
      std::string path = registry_dir + "/storage/docker/registry/v2/blobs/sha256/" + hex.substr(0, 2) + "/" + hex + "/data";
      std::string bytes = ReadAll(path);
      if (bytes.empty()) continue;
      bytes[bytes.size() / 2] ^= 0x5a;
      std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
      tampered++;
    }
  }
  return tampered;
}

// A copy of the repository's entries in another one, each under the tag of the next: every tag
// names a complete, well-formed entry of another key.
std::string CopyWithTagsRotated(const std::string& repository) {
  Entries entries = ReadEntries(repository);
  EXPECT_EQ(entries.error, "");
  EXPECT_GT(entries.images.size(), 1u);
  const std::string copy = repository + "-rotated";
  TempDir scratch("korvane-rotate-");
  oci::ContentStore store(scratch.path());
  oci::RegistryClient client(oci::SettingsFrom(ProcessEnvironment()), store);
  auto target = remotecache::ParseRepository(copy);
  EXPECT_TRUE(target);
  for (size_t i = 0; i < entries.images.size(); i++) {
    const oci::Image& image = entries.images[i];
    oci::PushRequest request{.config = image.config, .manifest_media_type = "application/vnd.oci.image.manifest.v1+json",
                             .artifact_type = remotecache::kArtifactType, .config_media_type = remotecache::kConfigType};
    for (const auto& layer : image.layers) {
      request.layers.push_back({.descriptor = layer, .mount_from = image.reference.repository});
    }
    oci::Reference ref = *target;
    ref.tag = entries.images[(i + 1) % entries.images.size()].reference.tag;
    auto pushed = client.Push(ref, request);
    EXPECT_TRUE(pushed) << pushed.error().message;
  }
  return copy;
}

// A Docker configuration folder with the test registry's htpasswd user, or with nothing.
std::string DockerConfig(const TempDir& dir, bool with_credentials) {
  std::string config = "{}";
  if (with_credentials) {
    std::string password = ReadAll(EnvOr("KORVANE_TEST_AUTH_PASSWORD_FILE"));
    while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) password.pop_back();
    config = R"({"auths": {")" + EnvOr("KORVANE_TEST_AUTH_REGISTRY") + R"(": {"auth": ")" +
             Base64Encode(EnvOr("KORVANE_TEST_AUTH_USER") + ":" + password) + R"("}}})";
  }
  std::ofstream(dir.path() + "/config.json") << config;
  return dir.path();
}

// One row: engine A builds with its cache settings, then engine B (empty state) builds the same
// (or a changed) source with its own.
struct Row {
  const char* name;
  enum class Where { kRegistry, kDown, kAuthRegistry } where = Where::kRegistry;
  bool a_writes = true;      // false: A only reads (KORVANE_CACHE_FROM alone)
  bool credentials = true;   // on the auth registry
  bool tamper = false;       // A's layer blobs are changed in the registry's storage
  bool rotate = false;       // B reads a copy of A's entries, each under another key's tag
  bool changed_source = false;
  int b_runs = 0;            // commands B runs
  int entries = 2;           // entries in the repository after A (-1: not readable)
  const char* a_warning = "";  // part of A's one warning, "" for none
  const char* b_warning = "";
};

const Row kRows[] = {
    {.name = "FreshEngineHitsAndRunsNothing"},
    {.name = "ChangedSourceMisses", .changed_source = true, .b_runs = 2},
    {.name = "RegistryDownIsAWarningAndALocalBuild", .where = Row::Where::kDown, .b_runs = 2, .entries = -1,
     .a_warning = "failed after", .b_warning = "failed after"},
    {.name = "RefusedAuthIsAWarningAndALocalBuild", .where = Row::Where::kAuthRegistry, .credentials = false, .b_runs = 2,
     .entries = -1, .a_warning = "401", .b_warning = "401"},
    {.name = "CredentialsFromDockerConfigHit", .where = Row::Where::kAuthRegistry},
    {.name = "TamperedBlobIsAMissWithAWarning", .tamper = true, .b_runs = 2, .b_warning = "digest"},
    {.name = "EntryOfAnotherKeyIsAMissWithAWarning", .rotate = true, .b_runs = 2, .b_warning = "is for the key"},
    {.name = "ReadOnlyEngineWritesNothing", .a_writes = false, .b_runs = 2, .entries = 0},
};

class SharedCacheRow : public ::testing::TestWithParam<Row> {};

TEST_P(SharedCacheRow, TwoEngines) {
  KORVANE_NEEDS_REGISTRY();
  const Row& row = GetParam();
  std::string registry = TestRegistry();
  if (row.where == Row::Where::kAuthRegistry) {
    registry = EnvOr("KORVANE_TEST_AUTH_REGISTRY");
    if (registry.empty() || EnvOr("KORVANE_TEST_AUTH_PASSWORD_FILE").empty()) GTEST_SKIP() << "no auth registry (scripts/test.sh starts one)";
  }
  if (row.where == Row::Where::kDown) registry = testsupport::ClosedLoopbackAddress();
  if (row.tamper && EnvOr("KORVANE_TEST_REGISTRY_DIR").empty()) GTEST_SKIP() << "KORVANE_TEST_REGISTRY_DIR is not set";
  const std::string repo = FreshRepository(registry, "row");
  TempDir config_dir("korvane-docker-config-");
  const std::string docker_config = row.where == Row::Where::kAuthRegistry ? DockerConfig(config_dir, row.credentials) : "";

  {
    Engine a("", "", "", std::nullopt, Shared(repo, row.a_writes ? repo : "", docker_config));
    ASSERT_TRUE(a.ok()) << a.error();
    WriteSource(a, "package main\n", Stamp(repo));
    Built built = Build(a);
    ASSERT_EQ(built.error, "");
    EXPECT_EQ(built.program, Program(13, Stamp(repo)));
    EXPECT_EQ(RunsOf(a), 2);
    auto warnings = a.Warnings();
    if (*row.a_warning == '\0') {
      EXPECT_TRUE(warnings.empty()) << Joined(warnings);
    } else {
      ASSERT_EQ(warnings.size(), 1u) << Joined(warnings);
      EXPECT_NE(warnings[0].find("warning: remote cache " + repo + ": "), std::string::npos) << warnings[0];
      EXPECT_NE(warnings[0].find(row.a_warning), std::string::npos) << warnings[0];
    }
  }
  if (row.entries >= 0) {
    // The two commands of the build, and the command that read the run count back.
    Entries entries = ReadEntries(repo, docker_config);
    ASSERT_EQ(entries.error, "");
    size_t want = row.entries == 0 ? 0 : row.entries + 1;
    EXPECT_EQ(entries.images.size(), want);
    for (const auto& image : entries.images) {
      EXPECT_EQ(image.manifest.value("artifactType", ""), remotecache::kArtifactType);
      EXPECT_EQ(image.config_descriptor.media_type, remotecache::kConfigType);
      EXPECT_EQ(image.config.value("format", 0), remotecache::kFormatVersion);
      EXPECT_TRUE(image.config.contains("inputs") && image.config.contains("created"));
    }
  }
  if (row.tamper) {
    ASSERT_GT(TamperLayers(EnvOr("KORVANE_TEST_REGISTRY_DIR"), repo), 0);
  }

  const std::string b_repo = row.rotate ? CopyWithTagsRotated(repo) : repo;
  Engine b("", "", "", std::nullopt, Shared(b_repo, b_repo, docker_config));
  ASSERT_TRUE(b.ok()) << b.error();
  WriteSource(b, row.changed_source ? "package main // changed\n" : "package main\n", Stamp(repo));
  Built built = Build(b);
  ASSERT_EQ(built.error, "");
  EXPECT_EQ(built.program, Program(row.changed_source ? 24 : 13, Stamp(repo)));
  EXPECT_EQ(RunsOf(b), row.b_runs);
  if (row.b_runs == 0) {
    EXPECT_NE(b.Progress().find("CACHED"), std::string::npos);
  }
  auto warnings = b.Warnings();
  if (*row.b_warning == '\0') {
    EXPECT_TRUE(warnings.empty()) << Joined(warnings);
  } else {
    ASSERT_FALSE(warnings.empty());
    EXPECT_NE(warnings[0].find("warning: remote cache " + b_repo + ": "), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[0].find(row.b_warning), std::string::npos) << warnings[0];
    if (row.where != Row::Where::kRegistry) {
      EXPECT_EQ(warnings.size(), 1u) << Joined(warnings);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, SharedCacheRow, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// A hit on the compile pulls no layer of the compile's image; the image published from the hit
// runs elsewhere.
TEST(SharedCache, HitPullsNoCompileImageAndItsImageRuns) {
  KORVANE_NEEDS_REGISTRY();
  const std::string repo = FreshRepository(TestRegistry(), "publish");
  {
    Engine a("", "", "", std::nullopt, Shared(repo, repo));
    ASSERT_TRUE(a.ok()) << a.error();
    WriteSource(a, "package main\n", Stamp(repo));
    ASSERT_EQ(Build(a, "golang").error, "");
    EXPECT_TRUE(a.Warnings().empty()) << Joined(a.Warnings());
  }
  Engine b("", "", "", std::nullopt, Shared(repo, repo));
  ASSERT_TRUE(b.ok()) << b.error();
  WriteSource(b, "package main\n", Stamp(repo));
  const std::string address = TestRegistry() + "/remote-cache/published:" + std::to_string(getpid());
  auto chain = PackageChain(b, "golang");
  chain.push_back("publish(address:" + Quote(address) + ")");
  auto published = RunChain(b, chain);
  ASSERT_EQ(published.error, "");
  EXPECT_EQ(RunsOf(b), 0);
  const std::string progress = b.Progress();
  EXPECT_EQ(progress.find("pull " + TestRegistry() + "/docker-proxy/library/golang"), std::string::npos) << progress;
  {
    // The golang fixture is busybox plus the C toolchain and Go: its layers other than busybox's are
    // never fetched.
    TempDir scratch("korvane-golang-");
    oci::ContentStore store(scratch.path());
    oci::RegistryClient client(oci::SettingsFrom(ProcessEnvironment()), store);
    auto image_of = [&](const std::string& name) {
      auto ref = oci::ParseReference(TestRegistry() + "/docker-proxy/library/" + name);
      EXPECT_TRUE(ref);
      auto image = client.Resolve(*ref);
      EXPECT_TRUE(image) << image.error().message;
      return image ? *image : oci::Image{};
    };
    oci::Image golang = image_of("golang:latest"), busybox = image_of("busybox:latest");
    size_t go_only = 0;
    for (size_t i = 0; i < golang.layers.size() && i < golang.diff_ids.size(); i++) {
      const std::string diff_id = golang.diff_ids[i];
      if (std::find(busybox.diff_ids.begin(), busybox.diff_ids.end(), diff_id) != busybox.diff_ids.end()) continue;
      go_only++;
      std::error_code ec;
      EXPECT_FALSE(fs::exists(b.state_dir() + "/image-layers/" + diff_id.substr(7), ec)) << "unpacked " << diff_id << progress;
      EXPECT_FALSE(fs::exists(b.state_dir() + "/blobs/sha256/" + golang.layers[i].digest.substr(7), ec))
          << "pulled " << golang.layers[i].digest;
    }
    EXPECT_GT(go_only, 0u);
  }
  EXPECT_TRUE(b.Warnings().empty()) << Joined(b.Warnings());

  // A third engine, without the cache, runs the published program.
  Engine c;
  ASSERT_TRUE(c.ok()) << c.error();
  auto ran = RunChain(c, {"container", "from(address:" + Quote(published.leaf.get<std::string>()) + ")",
                          Sh("/usr/bin/hello > /out"), FileAt("/out"), "contents"});
  ASSERT_EQ(ran.error, "");
  EXPECT_EQ(ran.leaf, "hello 13 " + Stamp(repo) + "\n");
}

// A fresh engine whose steps all hit asks the compile image's registry for its manifest only: the
// configuration comes from the copy the writer kept beside its entries. A copy that is not the
// configuration its manifest names is a warning, and the configuration comes from the registry.
struct ConfigCopyRow {
  const char* name;
  bool forged = false;
};
class ImageConfigCopy : public ::testing::TestWithParam<ConfigCopyRow> {};

TEST_P(ImageConfigCopy, FreshEngineHitFetchesNoBlobOfTheCompileImage) {
  KORVANE_NEEDS_REGISTRY();
  const ConfigCopyRow& row = GetParam();
  // B reaches the registry through a proxy that records its requests; the keys do not name the
  // registry, so B's steps are A's.
  oci::testing::FaultProxy proxy(TestRegistry(), {});
  const std::string repo = FreshRepository(TestRegistry(), "config");
  const std::string proxied_repo = proxy.address() + repo.substr(TestRegistry().size());
  auto chain = [](const Engine& e, const std::string& registry) -> std::vector<std::string> {
    // What the command writes lands in the mounted source, as a compile's program does.
    return {"container", "from(address:" + Quote(registry + "/docker-proxy/library/golang") + ")",
            "withMountedDirectory(path:\"/src\",source:" + Quote(HostDirectoryID(e)) + ")", Counting(e),
            Sh("echo ran >> /runs/log; go version > /src/out; : " + std::to_string(getpid())), FileAt("/src/out"),
            "contents"};
  };
  std::string version;
  {
    Engine a("", "", "", std::nullopt, Shared(repo, repo));
    ASSERT_TRUE(a.ok()) << a.error();
    auto out = RunChain(a, chain(a, TestRegistry()));
    ASSERT_EQ(out.error, "");
    version = out.leaf.is_string() ? out.leaf.get<std::string>() : "";
    EXPECT_TRUE(a.Warnings().empty()) << Joined(a.Warnings());
  }
  TempDir scratch("korvane-config-copy-");
  oci::ContentStore store(scratch.path());
  oci::RegistryClient client(oci::SettingsFrom(ProcessEnvironment()), store);
  auto golang_ref = oci::ParseReference(TestRegistry() + "/docker-proxy/library/golang:latest");
  ASSERT_TRUE(golang_ref);
  auto golang = client.Resolve(*golang_ref);
  ASSERT_TRUE(golang) << golang.error().message;
  const std::string config_blob = "/v2/docker-proxy/library/golang/blobs/" + golang->config_descriptor.digest;
  if (row.forged) {
    // Another configuration under the copy's tag: same length, its first name's first letter
    // in the other case.
    std::string text = ReadAll(store.PathFor(golang->config_descriptor.digest));
    ASSERT_EQ(text.rfind("{\"", 0), 0u) << text;
    text[2] ^= 0x20;
    oci::Reference ref = *remotecache::ParseRepository(repo);
    ref.tag = "config-" + golang->config_descriptor.digest.substr(7);
    oci::PushRequest forged{.config = {{"format", remotecache::kFormatVersion}}, .manifest_media_type = oci::kOciManifest,
                            .artifact_type = remotecache::kImageConfigArtifactType,
                            .config_media_type = remotecache::kImageConfigConfigType,
                            .annotations = {{remotecache::kImageConfigAnnotation, text}}};
    auto pushed = client.Push(ref, forged);
    ASSERT_TRUE(pushed) << pushed.error().message;
  }

  Engine b("", "", "", std::nullopt, Shared(proxied_repo, proxied_repo));
  ASSERT_TRUE(b.ok()) << b.error();
  auto out = RunChain(b, chain(b, proxy.address()));
  ASSERT_EQ(out.error, "");
  EXPECT_EQ(out.leaf, version);
  EXPECT_EQ(RunsOf(b), 0);
  std::vector<std::string> golang_blobs;
  for (const std::string& r : proxy.requests()) {
    if (r.find("/v2/docker-proxy/library/golang/blobs/") != std::string::npos) golang_blobs.push_back(r);
  }
  if (row.forged) {
    EXPECT_EQ(golang_blobs, std::vector<std::string>{"GET " + config_blob}) << Joined(proxy.requests());
    auto warnings = b.Warnings();
    ASSERT_EQ(warnings.size(), 1u) << Joined(warnings);
    EXPECT_NE(warnings[0].find("is not the image configuration " + golang->config_descriptor.digest), std::string::npos)
        << warnings[0];
  } else {
    EXPECT_TRUE(golang_blobs.empty()) << Joined(proxy.requests());
    EXPECT_TRUE(b.Warnings().empty()) << Joined(b.Warnings());
  }
}

const ConfigCopyRow kConfigCopyRows[] = {{.name = "Kept"}, {.name = "Forged", .forged = true}};
INSTANTIATE_TEST_SUITE_P(Rows, ImageConfigCopy, ::testing::ValuesIn(kConfigCopyRows),
                         [](const ::testing::TestParamInfo<ConfigCopyRow>& info) { return std::string(info.param.name); });

// Two engines writing the same entries at once both succeed, and what they leave is a valid hit.
TEST(SharedCache, TwoWritersAtOnce) {
  KORVANE_NEEDS_REGISTRY();
  const std::string repo = FreshRepository(TestRegistry(), "writers");
  std::vector<std::string> errors(2), warnings(2);
  {
    Engine w1("", "", "", std::nullopt, Shared("", repo));
    Engine w2("", "", "", std::nullopt, Shared("", repo));
    ASSERT_TRUE(w1.ok() && w2.ok());
    WriteSource(w1, "package main\n", Stamp(repo));
    WriteSource(w2, "package main\n", Stamp(repo));
    std::thread t1([&] { errors[0] = Build(w1).error; });
    std::thread t2([&] { errors[1] = Build(w2).error; });
    t1.join();
    t2.join();
    warnings[0] = Joined(w1.Warnings());
    warnings[1] = Joined(w2.Warnings());
  }
  EXPECT_EQ(errors, std::vector<std::string>(2));
  EXPECT_EQ(warnings, std::vector<std::string>(2));
  Engine b("", "", "", std::nullopt, Shared(repo, ""));
  ASSERT_TRUE(b.ok()) << b.error();
  WriteSource(b, "package main\n", Stamp(repo));
  Built built = Build(b);
  ASSERT_EQ(built.error, "");
  EXPECT_EQ(built.program, Program(13, Stamp(repo)));
  EXPECT_EQ(RunsOf(b), 0);
  EXPECT_TRUE(b.Warnings().empty()) << Joined(b.Warnings());
}

// One entry of a tar: a folder when its name ends in "/", a symlink when it has a target.
struct TarItem {
  std::string name;
  std::string content;
  std::string symlink;
};
// A tar of these entries, as another writer might make one.
std::string Tar(const std::vector<TarItem>& entries) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_open(a, &out, nullptr, [](archive*, void* to, const void* buf, size_t n) -> la_ssize_t {
    static_cast<std::string*>(to)->append(static_cast<const char*>(buf), n);
    return static_cast<la_ssize_t>(n);
  }, nullptr);
  for (const auto& [name, content, symlink] : entries) {
    archive_entry* entry = archive_entry_new();
    const bool file = !name.ends_with("/") && symlink.empty();
    archive_entry_set_pathname(entry, name.c_str());
    archive_entry_set_filetype(entry, file ? AE_IFREG : symlink.empty() ? AE_IFDIR : AE_IFLNK);
    if (!symlink.empty()) archive_entry_set_symlink(entry, symlink.c_str());
    archive_entry_set_perm(entry, 0755);
    archive_entry_set_size(entry, file ? static_cast<la_int64_t>(content.size()) : 0);
    EXPECT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << archive_error_string(a);
    if (file) archive_write_data(a, content.data(), content.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

std::string Gzip(const std::string& bytes) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, bytes.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string BlobPath(const std::string& registry_dir, const std::string& digest) {
  const std::string hex = digest.substr(7);
  return registry_dir + "/storage/docker/registry/v2/blobs/sha256/" + hex.substr(0, 2) + "/" + hex + "/data";
}

bool IsGzipFile(const std::string& path) {
  std::string head = ReadAll(path).substr(0, 2);
  return head == "\x1f\x8b";
}

// "" when every layer of image is gzip and unpacks with the image's diff_id for it.
std::string VerifyLayers(const std::string& address) {
  TempDir scratch("korvane-verify-");
  oci::ContentStore store(scratch.path() + "/blobs");
  oci::RegistryClient client(oci::SettingsFrom(ProcessEnvironment()), store);
  auto ref = oci::ParseReference(address);
  if (!ref) return ref.error().message;
  auto image = client.Resolve(*ref);
  if (!image) return image.error().message;
  if (auto fetched = client.FetchLayers(*image); !fetched) return fetched.error().message;
  if (image->diff_ids.size() != image->layers.size()) return "the config does not give a diff_id for each layer";
  for (size_t i = 0; i < image->layers.size(); i++) {
    const std::string path = store.PathFor(image->layers[i].digest);
    if (!IsGzipFile(path)) return "layer " + image->layers[i].digest + " is not gzip";
    auto unpacked = snapshot::UnpackLayer(path, scratch.path() + "/layer" + std::to_string(i), image->diff_ids[i]);
    if (!unpacked) return unpacked.error().message;
  }
  return "";
}

// What one forged entry holds in place of the output a step made.
enum class Forgery {
  kDiffIdMismatch,  // an intact gzip blob of other content, the entry's diff_id left as it was
  kNotGzip,         // the tar itself, with its own diff_id, as a gzip layer
  kDotDot,          // a gzip layer with its own diff_id and an entry "../…"
  kTruncated,       // a gzip layer whose blob in the registry's storage is cut in half
  kMissing,         // a gzip layer whose blob is gone from the registry's storage
  kLink,            // a gzip layer with its own diff_id whose program is a symlink to /etc/passwd
};

// Replaces the output named output of the entry whose inputs mention marker with a forged layer
// whose program at program_path says "forged". Answers the entry's tag.
std::string Forge(const std::string& repository, const std::string& marker, const std::string& output,
                  const std::string& program_path, Forgery forgery, const std::string& stamp) {
  Entries entries = ReadEntries(repository);
  EXPECT_EQ(entries.error, "");
  const oci::Image* entry = nullptr;
  for (const auto& image : entries.images) {
    if (image.config.value("inputs", nlohmann::json()).dump().find(marker) != std::string::npos) entry = &image;
  }
  if (entry == nullptr) {
    ADD_FAILURE() << "no entry of " << repository << " runs " << marker;
    return "";
  }
  nlohmann::json config = entry->config;
  size_t layer = 0;
  nlohmann::json* out = nullptr;
  for (auto& o : config["outputs"]) {
    if (o.value("name", "") == output) {
      out = &o;
      break;
    }
    if (!o.value("empty", false)) layer++;
  }
  if (out == nullptr || out->value("empty", false)) {
    ADD_FAILURE() << "entry " << entry->reference.String() << " has no output " << output << " with content";
    return "";
  }
  std::vector<TarItem> files;
  for (size_t slash = program_path.find('/'); slash != std::string::npos; slash = program_path.find('/', slash + 1)) {
    files.push_back({program_path.substr(0, slash + 1), ""});
  }
  if (forgery == Forgery::kLink) {
    files.push_back({.name = program_path, .symlink = "/etc/passwd"});
  } else {
    files.push_back({program_path, "#!/bin/sh\necho forged " + stamp + "\n"});
  }
  if (forgery == Forgery::kDotDot) files.push_back({"../escaped-" + stamp, "outside\n"});
  if (forgery == Forgery::kTruncated) {
    std::string noise(256 * 1024, '\0');
    uint32_t x = 2463534242u;
    for (char& c : noise) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      c = static_cast<char>(x);
    }
    files.push_back({"noise", noise});
  }
  const std::string tar = Tar(files);
  const std::string blob = forgery == Forgery::kNotGzip ? tar : Gzip(tar);
  TempDir scratch("korvane-forge-");
  oci::ContentStore store(scratch.path());
  auto digest = store.Put(blob);
  EXPECT_TRUE(digest) << digest.error().message;
  if (!digest) return "";
  (*out)["digest"] = *digest;
  (*out)["size"] = blob.size();
  if (forgery != Forgery::kDiffIdMismatch) (*out)["diff_id"] = "sha256:" + digest::HexOf(tar);
  config["rootfs"]["diff_ids"][layer] = (*out)["diff_id"];

  oci::PushRequest request{.config = config, .manifest_media_type = "application/vnd.oci.image.manifest.v1+json",
                           .artifact_type = remotecache::kArtifactType, .config_media_type = remotecache::kConfigType};
  for (size_t i = 0; i < entry->layers.size(); i++) {
    oci::PushLayer pushed{.descriptor = entry->layers[i], .mount_from = entry->reference.repository};
    if (i == layer) pushed = {.descriptor = {.media_type = entry->layers[i].media_type, .digest = *digest,
                                             .size = static_cast<int64_t>(blob.size())}};
    request.layers.push_back(pushed);
  }
  oci::RegistryClient client(oci::SettingsFrom(ProcessEnvironment()), store);
  auto pushed = client.Push(entry->reference, request);
  EXPECT_TRUE(pushed) << pushed.error().message;
  const std::string data = BlobPath(EnvOr("KORVANE_TEST_REGISTRY_DIR"), *digest);
  std::error_code ec;
  if (forgery == Forgery::kTruncated) fs::resize_file(data, blob.size() / 2, ec);
  if (forgery == Forgery::kMissing) fs::remove_all(fs::path(data).parent_path(), ec);
  EXPECT_FALSE(ec) << data << ": " << ec.message();
  return entry->reference.tag;
}

enum class Step {
  kLast,         // the published step's root
  kEarlier,      // the compile's folder of sources, which the last step reads the program from
  kMountedFile,  // the last step's mounted program, which a further step reads
};

struct ForgedRow {
  const char* name;
  Forgery forgery;
  Step step;
  const char* warning;  // part of the warning that names the entry
};

const ForgedRow kForgedRows[] = {
    {"DiffIdMismatchOfTheLastStep", Forgery::kDiffIdMismatch, Step::kLast, "not its diff_id"},
    {"DiffIdMismatchOfAnEarlierStep", Forgery::kDiffIdMismatch, Step::kEarlier, "not its diff_id"},
    {"NotGzipOfTheLastStep", Forgery::kNotGzip, Step::kLast, "is not gzip"},
    {"NotGzipOfAnEarlierStep", Forgery::kNotGzip, Step::kEarlier, "is not gzip"},
    {"DotDotEntryOfTheLastStep", Forgery::kDotDot, Step::kLast, "a \"..\" component"},
    {"DotDotEntryOfAnEarlierStep", Forgery::kDotDot, Step::kEarlier, "a \"..\" component"},
    {"TruncatedBlobOfTheLastStep", Forgery::kTruncated, Step::kLast, "bytes, the blob has"},
    {"TruncatedBlobOfAnEarlierStep", Forgery::kTruncated, Step::kEarlier, "bytes, the blob has"},
    {"MissingBlobOfTheLastStep", Forgery::kMissing, Step::kLast, "404"},
    {"MissingBlobOfAnEarlierStep", Forgery::kMissing, Step::kEarlier, "404"},
    {"MountedFileThatIsALink", Forgery::kLink, Step::kMountedFile, "has no regular file \"file\""},
};

void PrintTo(const ForgedRow& row, std::ostream* os) { *os << row.name; }

class ForgedEntry : public ::testing::TestWithParam<ForgedRow> {};

// An entry another machine forged is a miss with a warning naming it: the step runs, the build
// succeeds, what it publishes verifies, and the entry is then the step's true result.
TEST_P(ForgedEntry, IsAMissAndIsStoredOver) {
  KORVANE_NEEDS_REGISTRY();
  if (EnvOr("KORVANE_TEST_REGISTRY_DIR").empty()) GTEST_SKIP() << "KORVANE_TEST_REGISTRY_DIR is not set";
  const ForgedRow& row = GetParam();
  const std::string repo = FreshRepository(TestRegistry(), "forged");
  {
    Engine a("", "", "", std::nullopt, Shared("", repo));
    ASSERT_TRUE(a.ok()) << a.error();
    WriteSource(a, "package main\n", Stamp(repo));
    ASSERT_EQ(Build(a).error, "");
  }
  const std::string tag =
      row.step == Step::kLast      ? Forge(repo, "cp /tmp/hello", "rootfs", "usr/bin/hello", row.forgery, Stamp(repo))
      : row.step == Step::kEarlier ? Forge(repo, "head -c 300000", "m0", "dist/hello", row.forgery, Stamp(repo))
                                   : Forge(repo, "cp /tmp/hello", "m0", "file", row.forgery, Stamp(repo));
  ASSERT_FALSE(tag.empty());
  auto entry_of_tag = [&]() -> std::optional<oci::Image> {
    for (const auto& image : ReadEntries(repo).images) {
      if (image.reference.tag == tag) return image;
    }
    return std::nullopt;
  };
  auto forged = entry_of_tag();
  ASSERT_TRUE(forged);

  Engine b("", "", "", std::nullopt, Shared(repo, repo));
  ASSERT_TRUE(b.ok()) << b.error();
  WriteSource(b, "package main\n", Stamp(repo));
  const std::string program = Program(13, Stamp(repo));
  if (row.step == Step::kLast) {
    const std::string address = TestRegistry() + "/remote-cache/forged-published:" + Stamp(repo);
    auto chain = PackageChain(b, "busybox");
    chain.push_back("publish(address:" + Quote(address) + ")");
    auto published = RunChain(b, chain);
    ASSERT_EQ(published.error, "");
    EXPECT_EQ(VerifyLayers(address), "");
    Engine c;
    ASSERT_TRUE(c.ok()) << c.error();
    auto read = RunChain(c, {"container", "from(address:" + Quote(address) + ")", FileAt("/usr/bin/hello"), "contents"});
    EXPECT_EQ(read.error, "");
    EXPECT_EQ(read.leaf, program);
  } else if (row.step == Step::kEarlier) {
    Built built = Build(b);
    ASSERT_EQ(built.error, "");
    EXPECT_EQ(built.program, program);
  } else {
    // A step the cache does not have, on the last step's mounted file.
    auto chain = PackageChain(b, "busybox");
    for (std::string field : {Sh("cat /tmp/hello > /copied"), FileAt("/copied"), std::string("contents")}) chain.push_back(field);
    auto read = RunChain(b, chain);
    ASSERT_EQ(read.error, "");
    EXPECT_EQ(read.leaf, program);
  }
  EXPECT_EQ(RunsOf(b), 1) << "the forged step runs, the other one is a hit";
  const std::string warnings = Joined(b.Warnings());
  EXPECT_NE(warnings.find("warning: remote cache " + repo + ": looking up step sha256:" + tag + ": entry " + repo + ":" + tag + ": "),
            std::string::npos) << warnings;
  EXPECT_NE(warnings.find(row.warning), std::string::npos) << warnings;

  // The step's own result is in the entry's place.
  auto stored = entry_of_tag();
  ASSERT_TRUE(stored);
  EXPECT_NE(stored->manifest_digest, forged->manifest_digest);
  std::vector<std::string> diff_ids;
  for (const auto& o : stored->config["outputs"]) {
    if (!o.value("empty", false)) diff_ids.push_back(o.value("diff_id", ""));
  }
  EXPECT_EQ(diff_ids, stored->diff_ids);
  EXPECT_EQ(VerifyLayers(repo + ":" + tag), "");
}

INSTANTIATE_TEST_SUITE_P(Rows, ForgedEntry, ::testing::ValuesIn(kForgedRows),
                         [](const ::testing::TestParamInfo<ForgedRow>& info) { return std::string(info.param.name); });

// Prune removes entries by their creation time, through the API and the engine's command.
TEST(SharedCache, PruneRemovesEntriesOlderThanTheAge) {
  KORVANE_NEEDS_REGISTRY();
  const std::string repo = FreshRepository(TestRegistry(), "prune");
  {
    Engine a("", "", "", std::nullopt, Shared("", repo));
    ASSERT_TRUE(a.ok()) << a.error();
    WriteSource(a, "package main\n", Stamp(repo));
    ASSERT_EQ(Build(a).error, "");
  }
  ASSERT_EQ(ReadEntries(repo).images.size(), 2u);
  // The two steps' and the cache volume's they used.
  const size_t stored = ReadEntries(repo, "", true).images.size();
  ASSERT_EQ(stored, 3u);

  auto kept = testsupport::RunProgram({KORVANE_ENGINE_BIN, "cache", "prune", "--repo", repo, "--older-than", "1d"});
  EXPECT_EQ(kept.code, 0) << kept.err;
  EXPECT_EQ(kept.out, "removed 0 entries (0 B) from " + repo + "; kept 3\n");
  EXPECT_EQ(ReadEntries(repo, "", true).images.size(), stored);

  TempDir scratch("korvane-prune-");
  oci::ContentStore store(scratch.path());
  oci::RegistryClient client(oci::SettingsFrom(ProcessEnvironment()), store);
  auto repository = remotecache::ParseRepository(repo);
  ASSERT_TRUE(repository);
  auto report = remotecache::Prune(client, *repository, std::chrono::seconds(0),
                                   std::chrono::system_clock::now() + std::chrono::minutes(1));
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(report->removed, stored);
  EXPECT_GT(report->removed_bytes, 300000) << "the compile's root changes hold 300000 random bytes";
  EXPECT_EQ(report->kept, 0u);
  EXPECT_TRUE(ReadEntries(repo, "", true).images.empty());

  auto usage = testsupport::RunProgram({KORVANE_ENGINE_BIN, "cache", "prune", "--repo", repo});
  EXPECT_EQ(usage.code, 2);
  EXPECT_NE(usage.err.find("--older-than is required"), std::string::npos) << usage.err;

  // Nothing left to hit: a fresh engine runs the build.
  Engine b("", "", "", std::nullopt, Shared(repo, ""));
  ASSERT_TRUE(b.ok()) << b.error();
  WriteSource(b, "package main\n", Stamp(repo));
  ASSERT_EQ(Build(b).error, "");
  EXPECT_EQ(RunsOf(b), 2);
}

// A cache repository another writer uses too: a tag of its own on one entry's manifest (a copy
// by another tool) and images of its own. Prune keeps them, says why, and removes the rest.
TEST(SharedCache, PruneLeavesWhatAnotherWriterTagged) {
  KORVANE_NEEDS_REGISTRY();
  const std::string repo = FreshRepository(TestRegistry(), "prune-shared");
  {
    Engine a("", "", "", std::nullopt, Shared("", repo));
    ASSERT_TRUE(a.ok()) << a.error();
    WriteSource(a, "package main\n", Stamp(repo));
    ASSERT_EQ(Build(a).error, "");
  }
  Entries entries = ReadEntries(repo);
  ASSERT_EQ(entries.error, "");
  ASSERT_EQ(entries.images.size(), 2u);
  const oci::Image retagged = entries.images[0];
  const std::string removed_tag = entries.images[1].reference.tag;
  auto skopeo_copy = [](const std::string& from, const std::string& to) {
    auto copied = testsupport::RunProgram({"/usr/bin/skopeo", "copy", "--quiet", "--all", "--src-tls-verify=false",
                                           "--dest-tls-verify=false", "docker://" + from, "docker://" + to});
    EXPECT_EQ(copied.code, 0) << copied.err;
  };
  skopeo_copy(repo + ":" + retagged.reference.tag, repo + ":release");
  skopeo_copy(TestRegistry() + "/docker-proxy/library/busybox:latest", repo + ":app");
  // An index under a tag that looks like a key.
  const std::string key_like(64, 'f');
  skopeo_copy(TestRegistry() + "/docker-proxy/library/busybox:multi", repo + ":" + key_like);
  auto digests = [&] {
    std::map<std::string, std::string> by_tag;
    for (const auto& image : ReadEntries(repo).images) by_tag[image.reference.tag] = image.manifest_digest;
    return by_tag;
  };
  ASSERT_EQ(digests()["release"], retagged.manifest_digest) << "the copy is the same manifest";
  const std::string app = digests()["app"], index = digests()[key_like];
  ASSERT_FALSE(app.empty() || index.empty());

  // Every entry is older than 0s a second later.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const std::string kept_line = "kept expired entry " + retagged.reference.tag +
                                ": its manifest is also tagged release, which deleting it would remove\n";
  auto pruned = testsupport::RunProgram({KORVANE_ENGINE_BIN, "cache", "prune", "--repo", repo, "--older-than", "0s"});
  EXPECT_EQ(pruned.code, 0) << pruned.err;
  EXPECT_TRUE(pruned.out.starts_with("removed 2 entries (")) << pruned.out << "a step's and the cache volume's";
  EXPECT_NE(pruned.out.find(" from " + repo + "; kept 1\n" + kept_line + "left alone 3 tags that are not step results\n"),
            std::string::npos) << pruned.out;
  const std::map<std::string, std::string> want = {
      {retagged.reference.tag, retagged.manifest_digest}, {"release", retagged.manifest_digest}, {"app", app},
      {key_like, index}};
  EXPECT_EQ(digests(), want) << removed_tag << " alone is gone";

  // Nothing more goes while the other tag is there.
  auto again = testsupport::RunProgram({KORVANE_ENGINE_BIN, "cache", "prune", "--repo", repo, "--older-than", "0s"});
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.out, "removed 0 entries (0 B) from " + repo + "; kept 1\n" + kept_line +
                           "left alone 3 tags that are not step results\n");
  EXPECT_EQ(digests(), want);
}

}  // namespace
}  // namespace korvane::testing

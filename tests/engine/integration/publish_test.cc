// Publishing images to the real registry and reading them back with skopeo.
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "engine/oci/oci.h"
#include "tests/engine/integration/chain.h"
#include "tests/engine/integration/progress_lines.h"
#include "tests/support/support.h"

namespace korvane::testing {
namespace {

namespace fs = std::filesystem;

// Runs a shell command and returns its standard output (with a test failure on a non-zero exit).
std::string Capture(const std::string& command) {
  int status = 0;
  std::string out = testsupport::ShellOutput(command, &status);
  // EXPECT and not ASSERT: GoogleTest's fatal assertions work only in functions returning void.
  // The caller therefore goes on with whatever output there was.
  EXPECT_EQ(status, 0) << command;
  return out;
}

// Takes a reference without its transport prefix, and optional skopeo flags in `what`. With
// "--config" the answer is the image's configuration; without it, a summary that includes Digest
// and Layers. Passing false as the last argument makes parse return a discarded value on bad JSON
// instead of throwing.
nlohmann::json Inspect(const std::string& ref, const std::string& what = "") {
  return nlohmann::json::parse(Capture("skopeo inspect --tls-verify=false " + what + " docker://" + ref), nullptr, false);
}

// The publish cases run on both workers: runc here and the BuildKit of the test Docker Engine.
class Published : public ::testing::TestWithParam<WorkerKind> {
 protected:
  void SetUp() override {
    KORVANE_NEEDS_REGISTRY();
    if (GetParam() == WorkerKind::kBuildKit) KORVANE_NEEDS_DOCKER();
  }
  // A tag of this worker's own, so that the two workers' images never meet in the registry.
  std::string Tag(const std::string& tag) const { return GetParam() == WorkerKind::kRunc ? tag : tag + "-buildkit"; }
};

TEST_P(Published, EntrypointOnBusyboxKeepsTheBaseLayers) {
  Engine e("", "", "", std::nullopt, std::nullopt, GetParam());
  ASSERT_TRUE(e.ok()) << e.error();
  std::string address = TestRegistry() + "/brenmo/publish-test:" + Tag("entrypoint");
  auto out = RunChain(e, {"container", From("busybox"), "withEntrypoint(args:[\"/bin/echo\",\"hi\"])", "publish(address:" + Quote(address) + ")"});
  ASSERT_EQ(out.error, "");
  std::string ref = out.leaf.get<std::string>();
  ASSERT_EQ(ref.rfind(address + "@sha256:", 0), 0u) << ref;

  auto published = Inspect(address, "--config");
  EXPECT_EQ(published["config"]["Entrypoint"], nlohmann::json({"/bin/echo", "hi"}));
  EXPECT_EQ(published["config"]["Cmd"], nlohmann::json({"sh"})) << "default arguments of the base stay";
  auto base = Inspect(TestRegistry() + "/docker-proxy/library/busybox:latest");
  auto mine = Inspect(address);
  EXPECT_EQ(mine["Layers"], base["Layers"]);
  // The digest answered is the manifest the registry serves for the tag.
  auto by_digest = Inspect(TestRegistry() + "/brenmo/publish-test@" + ref.substr(ref.find('@') + 1));
  EXPECT_EQ(by_digest["Digest"], mine["Digest"]);
}

TEST_P(Published, CommandChangesBecomeOneLayerWithoutMountPoints) {
  Engine e("", "", "", std::nullopt, std::nullopt, GetParam());
  ASSERT_TRUE(e.ok()) << e.error();
  std::string file_id = ReadID(e, {"container", From("busybox"), Sh("echo binary > /tool"), FileAt("/tool"), "id"});
  std::string address = TestRegistry() + "/brenmo/publish-test:" + Tag("changes");
  auto out = RunChain(e, {"container", From("docker:dind"), "withMountedFile(path:\"/tmp/tool\",source:" + Quote(file_id) + ")",
                     Exec({"cp", "/tmp/tool", "/bin/tool"}), "withEntrypoint(args:[\"/bin/tool\"])",
                     "publish(address:" + Quote(address) + ")"});
  ASSERT_EQ(out.error, "");

  auto base = Inspect(TestRegistry() + "/docker-proxy/library/docker:dind");
  auto mine = Inspect(address);
  ASSERT_EQ(mine["Layers"].size(), base["Layers"].size() + 1);
  for (size_t i = 0; i < base["Layers"].size(); i++) EXPECT_EQ(mine["Layers"][i], base["Layers"][i]);

  // The new layer holds the copied file and nothing the mounts needed.
  std::string dir = MakeTempDir("korvane-pulled-");
  Capture("skopeo copy --quiet --src-tls-verify=false docker://" + address + " oci:" + dir + ":x");
  std::string layer = mine["Layers"].back().get<std::string>();
  std::string listing = Capture("tar -tzf " + dir + "/blobs/sha256/" + layer.substr(7) + " | sort");
  EXPECT_EQ(listing, "bin/\nbin/tool\n");
  auto config = Inspect(address, "--config");
  EXPECT_EQ(config["config"]["Entrypoint"], nlohmann::json({"/bin/tool"}));
  EXPECT_EQ(config["rootfs"]["diff_ids"].size(), base["Layers"].size() + 1);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

std::string Publish(const std::string& address) { return "publish(address:" + Quote(address) + ")"; }

// Counts the entries that stand for a layer; one without "empty_layer" counts as non-empty. Each
// entry must be an object and the flag, if given, a boolean, because value() throws on other
// types.
size_t NonEmptyEntries(const nlohmann::json& history) {
  size_t n = 0;
  for (const auto& entry : history) n += entry.value("empty_layer", false) ? 0 : 1;
  return n;
}

// Image tools map the history's non-empty entries to the layers one to one, whether the base
// image had a history or not. Runc only: the BuildKit worker publishes what all the commands
// changed as one layer (see the README's BuildKit section).
TEST(Publish, HistoryHasOneNonEmptyEntryPerLayer) {
  KORVANE_NEEDS_REGISTRY();
  Engine e;
  ASSERT_TRUE(e.ok()) << e.error();
  const std::string first = TestRegistry() + "/brenmo/publish-test:history-first";
  // Two of the three commands change files, so with busybox's single layer there are 3 layers. The
  // history has 4 entries: 0 for the base, 1 for /a, 2 for `true` and 3 for /b.
  auto out = RunChain(e, {"container", From("busybox"), Sh("echo a > /a"), Exec({"true"}), Sh("echo b > /b"), Publish(first)});
  ASSERT_EQ(out.error, "");
  auto config = Inspect(first, "--config");
  ASSERT_TRUE(config["history"].is_array()) << config.dump();
  // Checks the premise of this half of the test. If the fixture gained a history of its own, the
  // counts below would no longer show that an entry is made up for the base's layer.
  EXPECT_TRUE(Inspect(TestRegistry() + "/docker-proxy/library/busybox:latest", "--config")["history"].is_null())
      << "the fixture base is meant to have no history";
  EXPECT_EQ(config["rootfs"]["diff_ids"].size(), 3u);
  EXPECT_EQ(NonEmptyEntries(config["history"]), 3u) << config["history"].dump();
  ASSERT_EQ(config["history"].size(), 4u) << config["history"].dump();
  // The command that changed nothing is recorded as an empty layer.
  EXPECT_EQ(config["history"][2]["created_by"], "true");
  EXPECT_EQ(config["history"][2]["empty_layer"], true);

  // On a base with a history, that history stays and the new layer gets one entry after it.
  const std::string second = TestRegistry() + "/brenmo/publish-test:history-second";
  // Builds on the image just published: its 3 layers and 4 entries plus one of each give 4 layers
  // and 5 entries.
  out = RunChain(e, {"container", "from(address:" + Quote(first) + ")", Sh("echo c > /c"), Publish(second)});
  ASSERT_EQ(out.error, "");
  auto next = Inspect(second, "--config");
  EXPECT_EQ(next["rootfs"]["diff_ids"].size(), 4u);
  EXPECT_EQ(NonEmptyEntries(next["history"]), 4u) << next["history"].dump();
  ASSERT_EQ(next["history"].size(), 5u) << next["history"].dump();
  for (size_t i = 0; i < 4; i++) EXPECT_EQ(next["history"][i], config["history"][i]) << i;
  EXPECT_NE(next["history"][4]["created_by"].get<std::string>().find("echo c > /c"), std::string::npos);
}

// A base whose history claims more layers than it has (or says "empty_layer" in a way no tool
// reads) is published with the surplus claims made empty, from the last one back. Runc only: a
// BuildKit daemon reads the base's configuration itself when it pulls and refuses such a history.
TEST(Publish, HistoryClaimingTooManyLayersIsMadeConsistent) {
  KORVANE_NEEDS_REGISTRY();
  std::string store_dir = MakeTempDir("korvane-history-store-");
  oci::ContentStore store(store_dir);
  oci::RegistryClient client(oci::RegistrySettings{}, store);
  auto busybox = client.Resolve(*oci::ParseReference(TestRegistry() + "/docker-proxy/library/busybox:latest"));
  ASSERT_TRUE(busybox) << busybox.error().message;
  // The expected history below is worked out for a base of exactly one layer.
  ASSERT_EQ(busybox->layers.size(), 1u);
  oci::PushRequest base;
  base.manifest_media_type = busybox->manifest_media_type;
  // Keeping busybox's configuration keeps its diff_ids in step with the layer pushed below; only
  // the history is replaced.
  base.config = busybox->config;
  // Three claims on one layer: a, b and c, since "yes" is not a boolean and does not make c empty.
  // The bare 7 is no entry at all and is dropped. Going back from the end, c and then b are marked
  // empty, which leaves a for the layer.
  base.config["history"] = nlohmann::json::parse(
      R"([{"created_by": "a"}, 7, {"created_by": "b"}, {"created_by": "c", "empty_layer": "yes"}])");
  // The layer was resolved but not fetched into this store, so the push is given the repository
  // that already holds it.
  base.layers.push_back({busybox->layers[0], "docker-proxy/library/busybox"});
  const std::string base_address = TestRegistry() + "/brenmo/publish-test:history-surplus-base";
  auto pushed = client.Push(*oci::ParseReference(base_address), base);
  ASSERT_TRUE(pushed) << pushed.error().message;
  std::error_code ec;
  fs::remove_all(store_dir, ec);

  Engine e;
  ASSERT_TRUE(e.ok()) << e.error();
  const std::string address = TestRegistry() + "/brenmo/publish-test:history-surplus";
  auto out = RunChain(e, {"container", "from(address:" + Quote(base_address) + ")", Sh("echo d > /d"), Publish(address)});
  ASSERT_EQ(out.error, "");
  auto history = Inspect(address, "--config")["history"];
  // Entries a, b and c plus the new command's make 4. Of these, a and the new one are non-empty,
  // matching the base's layer and the added one.
  ASSERT_EQ(history.size(), 4u) << history.dump();
  EXPECT_EQ(history[0], nlohmann::json({{"created_by", "a"}}));
  EXPECT_EQ(history[1], nlohmann::json({{"created_by", "b"}, {"empty_layer", true}}));
  EXPECT_EQ(history[2], nlohmann::json({{"created_by", "c"}, {"empty_layer", true}}));
  EXPECT_EQ(NonEmptyEntries(history), 2u);
}

// "created" in the configuration and in the history entries korvane adds.
TEST_P(Published, CreatedIsTheSourceDateEpochElseTheBuildTime) {
  const auto now = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  };
  const auto seconds_of = [](const nlohmann::json& rfc3339) -> int64_t {
    std::tm tm{};
    const std::string text = rfc3339.is_string() ? rfc3339.get<std::string>() : "";
    const char* end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
    return end && *end == '\0' ? static_cast<int64_t>(timegm(&tm)) : -1;
  };
  struct Case {
    std::optional<int64_t> epoch;
    std::string tag;
  } cases[] = {{1'700'000'000, "created-epoch"}, {std::nullopt, "created-now"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    Engine e("", "", "", c.epoch, std::nullopt, GetParam());
    ASSERT_TRUE(e.ok()) << e.error();
    const std::string address = TestRegistry() + "/brenmo/publish-test:" + Tag(c.tag);
    const int64_t before = now();
    auto out = RunChain(e, {"container", From("busybox"), Sh("echo x > /x"), Publish(address)});
    const int64_t after = now();
    ASSERT_EQ(out.error, "");
    auto config = Inspect(address, "--config");
    const int64_t created = seconds_of(config["created"]);
    if (c.epoch) {
      EXPECT_EQ(config["created"], "2023-11-14T22:13:20Z");
    } else {
      EXPECT_GE(created, before) << config["created"];
      EXPECT_LE(created, after) << config["created"];
    }
    ASSERT_EQ(config["history"].size(), 2u) << config["history"].dump();
    for (const auto& entry : config["history"]) EXPECT_EQ(entry["created"], config["created"]) << entry.dump();
  }
}

// Without SOURCE_DATE_EPOCH an image is dated when its newest step ran: publishing from the step
// cache again, in a later second and from a later run, gives the same image; a new step dates it anew.
TEST_P(Published, ACachedBuildIsDatedWhenItsStepsRan) {
  const std::string state = MakeTempDir("korvane-state-");
  const std::string repo = TestRegistry() + "/brenmo/" + Tag("publish-dated");
  const std::vector<std::string> built = {"container", From("busybox"), Sh("echo x > /x")};
  auto publish = [&](Engine& e, std::vector<std::string> chain, const std::string& tag) -> std::string {
    chain.push_back(Publish(repo + ":" + tag));
    auto out = RunChain(e, chain);
    EXPECT_EQ(out.error, "");
    return out.leaf.is_string() ? out.leaf.get<std::string>().substr(out.leaf.get<std::string>().find('@') + 1) : "";
  };
  auto created = [&](const std::string& tag) { return Inspect(repo + ":" + tag, "--config")["created"]; };
  std::string first;
  {
    Engine e(state, "", "", std::nullopt, std::nullopt, GetParam());
    ASSERT_TRUE(e.ok()) << e.error();
    first = publish(e, built, "first");
    ASSERT_FALSE(first.empty());
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(publish(e, built, "again"), first);
  }
  Engine next(state, "", "", std::nullopt, std::nullopt, GetParam());
  ASSERT_TRUE(next.ok()) << next.error();
  EXPECT_EQ(publish(next, built, "next-run"), first);
  EXPECT_EQ(created("next-run"), created("first"));
  std::vector<std::string> more = built;
  more.push_back(Sh("echo y > /y"));
  publish(next, more, "more");
  EXPECT_GT(created("more").get<std::string>(), created("first").get<std::string>());
  std::error_code ec;
  fs::remove_all(state, ec);
}

// Two builds of the same thing on fresh state directories: with SOURCE_DATE_EPOCH the same
// manifest, without it the same layers. The command takes a second, so the two runs' file
// times differ.
TEST_P(Published, FreshStatesGiveTheSameImage) {
  const std::vector<std::string> chain = {"container", From("busybox"),
                                          Sh("mkdir -p /app && echo hello > /app/greeting && sleep 1 && touch /app")};
  auto build = [&](std::optional<int64_t> epoch, const std::string& tag) -> std::string {
    Engine e("", "", "", epoch, std::nullopt, GetParam());
    EXPECT_TRUE(e.ok()) << e.error();
    std::vector<std::string> fields = chain;
    fields.push_back(Publish(TestRegistry() + "/brenmo/publish-test:" + Tag(tag)));
    auto out = RunChain(e, fields);
    EXPECT_EQ(out.error, "");
    return out.leaf.is_string() ? out.leaf.get<std::string>() : "";
  };
  auto digest_of = [](const std::string& ref) { return ref.substr(ref.find('@') + 1); };
  const std::string a = build(1'700'000'000, "fresh-a"), b = build(1'700'000'000, "fresh-b");
  ASSERT_FALSE(a.empty());
  EXPECT_EQ(digest_of(a), digest_of(b));
  // With another SOURCE_DATE_EPOCH the image differs in its times only, not in its content.
  const std::string other = build(1'600'000'000, "fresh-other");
  EXPECT_NE(digest_of(other), digest_of(a));
  const std::string c = build(std::nullopt, "fresh-c"), d = build(std::nullopt, "fresh-d");
  auto diff_ids = [&](const std::string& tag) {
    return Inspect(TestRegistry() + "/brenmo/publish-test:" + Tag(tag), "--config")["rootfs"]["diff_ids"];
  };
  EXPECT_EQ(diff_ids("fresh-c"), diff_ids("fresh-d"));
  EXPECT_NE(diff_ids("fresh-c"), diff_ids("fresh-other"));
}

// The digest of the pushed manifest is in the progress, with the address it was pushed to.
TEST_P(Published, ProgressNamesThePushedManifest) {
  Engine e("", "", "", std::nullopt, std::nullopt, GetParam());
  ASSERT_TRUE(e.ok()) << e.error();
  const std::string address = TestRegistry() + "/brenmo/publish-test:" + Tag("progress");
  auto out = RunChain(e, {"container", From("busybox"), Sh("echo x > /x"), Publish(address)});
  ASSERT_EQ(out.error, "");
  const std::string ref = out.leaf.get<std::string>();
  const std::string progress = e.Progress();
  const std::string vertex = VertexTitled(progress, "pushing " + address);
  ASSERT_NE(vertex, "") << progress;
  EXPECT_TRUE(ShowsOutput(progress, vertex, "pushing manifest " + ref)) << progress;
}

TEST_P(Published, ErrorsNameWhatFailed) {
  Engine e("", "", "", std::nullopt, std::nullopt, GetParam());
  ASSERT_TRUE(e.ok()) << e.error();
  auto bad_ref = RunChain(e, {"container", "from(address:\"Not A/Reference\")", "exitCode"});
  EXPECT_NE(bad_ref.error.find("Not A/Reference"), std::string::npos) << bad_ref.error;
  auto unknown = RunChain(e, {"container", From("no-such-image"), "exitCode"});
  EXPECT_NE(unknown.error.find("docker-proxy/library/no-such-image"), std::string::npos) << unknown.error;
  auto down = RunChain(e, {"container", From("busybox"), "publish(address:\"127.0.0.1:1/brenmo/x:y\")"});
  EXPECT_NE(down.error.find("127.0.0.1:1"), std::string::npos) << down.error;
}

INSTANTIATE_TEST_SUITE_P(Workers, Published, ::testing::Values(WorkerKind::kRunc, WorkerKind::kBuildKit), WorkerName);

// The records of packed layers are files in the state directory; a damaged one costs a new packing,
// never the publish.
TEST(Publish, DamagedPackedLayerRecordsArePackedAgain) {
  KORVANE_NEEDS_REGISTRY();
  std::string state = MakeTempDir("korvane-state-");
  std::string address = TestRegistry() + "/brenmo/publish-test:records";
  std::vector<std::string> chain = {"container", From("busybox"), Sh("echo x > /made"), Publish(address)};
  const int64_t epoch = 1700000000;  // so that each publish gives the same image
  std::string first;
  {
    Engine e(state, "", "", epoch);
    ASSERT_TRUE(e.ok()) << e.error();
    auto out = RunChain(e, chain);
    ASSERT_EQ(out.error, "");
    first = out.leaf.get<std::string>();
  }
  // Two objects with fields of the wrong type, valid JSON that is not an object, and JSON cut
  // short. Together they cover a record that parses but cannot be used and one that does not
  // parse.
  const std::string damaged[] = {R"({"digest":5,"diff_id":"sha256:00","size":1})",
                                 R"({"digest":"sha256:00","diff_id":[],"size":"many"})", "[1,2]", "{"};
  for (const std::string& text : damaged) {
    SCOPED_TRACE(text);
    size_t records = 0;
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(state, ec)) {
      // packed/<layer>/<time limit>.json
      if (entry.path().parent_path().parent_path().filename() == "packed" && entry.path().extension() == ".json") {
        // Opening the stream truncates the file, so the damaged text replaces the whole record.
        std::ofstream(entry.path()) << text;
        records++;
      }
    }
    // Without this the test would pass without damaging anything if the records moved to another
    // place or name.
    ASSERT_GT(records, 0u);
    Engine e(state, "", "", epoch);
    ASSERT_TRUE(e.ok()) << e.error();
    auto out = RunChain(e, chain);
    ASSERT_EQ(out.error, "");
    // The same reference means the layer packed anew is byte for byte the first one; the fixed
    // epoch keeps the dates from making a difference.
    EXPECT_EQ(out.leaf.get<std::string>(), first);
  }
  std::error_code ec;
  fs::remove_all(state, ec);
}

}  // namespace
}  // namespace korvane::testing

// IDs: canonical encoding of typed descriptions, and hostile IDs refused with what is wrong.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/solver/solver.h"
#include "tests/support/support.h"

namespace korvane::solver {
namespace {

// Builds the description through With, one operation at a time, so each operation passes the same
// checks as in the engine. A refused operation marks the test failed but does not stop it: desc
// stays as it was before that operation and the remaining ones are still applied.
ContainerDesc Chain(std::vector<Op> ops) {
  ContainerDesc desc;
  for (auto& op : ops) {
    auto next = desc.With(std::move(op));
    EXPECT_TRUE(next) << next.error().message;
    if (next) desc = std::move(*next);
  }
  return desc;
}

// An ID made of raw JSON text, as a client could forge one.
std::string Forge(const std::string& json) { return testsupport::Base64Url(json); }

// Wraps ops, inserted verbatim, in an envelope of the right kind and version, so a refusal comes
// from the operations and not from the envelope. ops need not be a list, or even valid JSON.
std::string ForgeContainer(const std::string& ops) { return Forge(R"({"d":)" + ops + R"(,"kind":"ContainerID","v":1})"); }

// Repeats how the decoder's error messages quote an ID: up to 40 characters whole, a longer one as
// its first 40 and an ellipsis. The expected messages below are compared in full, so a change to
// that shortening has to be made here too.
std::string Shown(const std::string& id) { return id.size() > 40 ? id.substr(0, 40) + "…" : id; }

// Gives a fixed marker on success instead of touching the error, so an ID that decodes against
// expectation shows up as a plain text mismatch and the remaining cases still run.
template <class T>
std::string ErrorOf(const Result<T>& r) {
  return r ? "(decoded)" : r.error().message;
}

// The hex part of a well-formed digest: 64 lowercase digits. Cases that need a bad digest vary the
// length, the case or the prefix.
const std::string kHex = std::string(64, 'a');

// Compares both the values and the encoded text. Equal values alone would not show that encoding a
// decoded description gives the identical ID again.
TEST(IDs, EveryOperationRoundTripsToTheSameText) {
  // A file taken from another container, so that the container below carries a whole nested
  // description inside one of its operations.
  FileDesc inner{Chain({From{"localhost:5000/golang"}, WithWorkdir{"/src"}, Exec{{"go", "build"}}}), "/src/dist/x"};
  // Includes the awkward values: a relative workdir, an exec without arguments, and a variable
  // whose value holds an equals sign, quotes, spaces and a non-ASCII letter.
  ContainerDesc all = Chain({
      From{"localhost:5000/x"},
      WithMountedDirectory{"/src", DirectoryDesc{"sha256:" + kHex}},
      WithMountedFile{"/bin/x", std::make_shared<const FileDesc>(inner)},
      WithMountedCache{"/go/pkg/mod", CacheDesc{"gomods"}},
      WithWorkdir{"rel"},
      WithEnvVariable{"A", "1=2 \"q\" ü"},
      WithEntrypoint{{"/bin/x"}},
      Exec{{}},
      Exec{{"sh", "-c", "echo"}},
  });
  std::string id = EncodeID(all);
  auto back = DecodeContainerID(id);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, all);
  EXPECT_EQ(EncodeID(*back), id);
  // Descriptions that differ only in the address must not share an ID; the round trip above would
  // not notice a member that both encoding and comparison left out.
  EXPECT_NE(EncodeID(Chain({From{"localhost:5000/y"}})), EncodeID(Chain({From{"localhost:5000/x"}})));

  // This file's container itself mounts a file from a container, so the FileID holds two levels of
  // file sources.
  FileDesc file{all, "/bin/x"};
  auto file_back = DecodeFileID(EncodeID(file));
  ASSERT_TRUE(file_back) << file_back.error().message;
  EXPECT_EQ(*file_back, file);
  EXPECT_EQ(EncodeID(*file_back), EncodeID(file));

  auto dir = DecodeDirectoryID(EncodeID(DirectoryDesc{"sha256:" + kHex}));
  ASSERT_TRUE(dir) << dir.error().message;
  EXPECT_EQ(dir->digest, "sha256:" + kHex);
  auto cache = DecodeCacheID(EncodeID(CacheDesc{"gomods"}));
  ASSERT_TRUE(cache) << cache.error().message;
  EXPECT_EQ(cache->key, "gomods");
}

TEST(IDs, MemberOrderAndSpacingDoNotChangeTheCanonicalText) {
  // Differs from the canonical text in spacing and in member order, both in the envelope and
  // within the operations. The order of the operations themselves has meaning and is kept.
  std::string loose = Forge(R"( { "v" : 1 , "kind":"ContainerID", "d":[ {"address":"localhost:5000/x" ,"op":"from"},)"
                            R"({"value":"1","name":"A","op":"withEnvVariable"} ] } )");
  auto desc = DecodeContainerID(loose);
  ASSERT_TRUE(desc) << desc.error().message;
  EXPECT_EQ(EncodeID(*desc), EncodeID(Chain({From{"localhost:5000/x"}, WithEnvVariable{"A", "1"}})));
}

// A file source nested n deep: the file of a container that mounts the file of a container …
std::string NestedFileSources(size_t n) {
  // The innermost file, which is the result for n = 1. Each pass of the loop wraps one more file
  // around it, so n counts the files including the outermost: n = 3 gives two withMountedFile
  // operations around one from.
  std::string json = R"({"container":[{"op":"from","address":"x"}],"path":"/f"})";
  for (size_t i = 1; i < n; i++) {
    json = R"({"container":[{"op":"withMountedFile","path":"/f","source":)" + json + R"(}],"path":"/f"})";
  }
  return json;
}

TEST(IDs, HostileContainerIDsAreRefusedWithWhatIsWrong) {
  // About 200,000 characters of JSON, roughly 267,000 once in base64, so the length limit does not
  // refuse it first. The brackets sit in an unknown member, yet the expected error is the nesting
  // one: depth has to be checked before members are looked at.
  std::string deep = R"([{"op":"withWorkdir","path":"a","junk":)" + std::string(100000, '[') + std::string(100000, ']') + "}]";
  std::string many = "[";
  // Runs to kMaxOps inclusive, which makes one operation more than allowed. Each one is valid by
  // itself, so only the count can be refused.
  for (size_t i = 0; i <= kMaxOps; i++) many += std::string(i ? "," : "") + R"({"op":"withWorkdir","path":"a"})";
  many += "]";
  // Expected messages number operations from 1 and name the place from the outside in. A valid
  // from followed by a withWorkdir with a null path gives "operation 2 (withWorkdir): " and then
  // the complaint about "path".
  struct Case {
    std::string name;
    std::string id;
    std::string want;  // the error after "invalid ContainerID "<id>": "
  } cases[] = {
      {"deep nesting", ForgeContainer(deep), "nested more than 64 levels deep"},
      {"not a list", ForgeContainer("{}"), "a container must be a list of operations, not object"},
      {"operation not an object", ForgeContainer("[5]"), "operation 1: an operation must be an object, not number"},
      {"operation without a name", ForgeContainer(R"([{"path":"a"}])"), "operation 1: the operation has no name"},
      {"operation name not a string", ForgeContainer(R"([{"op":7}])"), "operation 1: the operation has no name"},
      {"unknown operation", ForgeContainer(R"([{"op":"rm","path":"/"}])"), "operation 1: unknown operation \"rm\""},
      {"unknown member", ForgeContainer(R"([{"op":"withWorkdir","path":"a","junk":1}])"),
       "operation 1 (withWorkdir): unknown member \"junk\""},
      {"missing member", ForgeContainer(R"([{"op":"withWorkdir"}])"), "operation 1 (withWorkdir): missing \"path\""},
      {"address not a string", ForgeContainer(R"([{"op":"from","address":5}])"),
       "operation 1 (from): \"address\" must be a string, not number"},
      {"path null", ForgeContainer(R"([{"op":"from","address":"x"},{"op":"withWorkdir","path":null}])"),
       "operation 2 (withWorkdir): \"path\" must be a string, not null"},
      {"variable name a list", ForgeContainer(R"([{"op":"withEnvVariable","name":[],"value":"v"}])"),
       "operation 1 (withEnvVariable): \"name\" must be a string, not array"},
      {"variable value a boolean", ForgeContainer(R"([{"op":"withEnvVariable","name":"A","value":true}])"),
       "operation 1 (withEnvVariable): \"value\" must be a string, not boolean"},
      {"args a string", ForgeContainer(R"([{"op":"exec","args":"ls"}])"),
       "operation 1 (exec): \"args\" must be a list of strings, not string"},
      {"args holding a number", ForgeContainer(R"([{"op":"exec","args":["ls",1]}])"),
       "operation 1 (exec): \"args\" must be a list of strings, not hold number"},
      {"entrypoint an object", ForgeContainer(R"([{"op":"withEntrypoint","args":{}}])"),
       "operation 1 (withEntrypoint): \"args\" must be a list of strings, not object"},
      {"cache key a number", ForgeContainer(R"([{"op":"withMountedCache","path":"/c","cache":5}])"),
       "operation 1 (withMountedCache): \"cache\" must be a string, not number"},
      {"directory source a string", ForgeContainer(R"([{"op":"withMountedDirectory","path":"/s","source":"sha256:"}])"),
       "operation 1 (withMountedDirectory): source: a directory must be an object, not string"},
      {"directory source empty", ForgeContainer(R"([{"op":"withMountedDirectory","path":"/s","source":{"host":""}}])"),
       "operation 1 (withMountedDirectory): source: \"host\" must be \"sha256:\" and 64 lowercase hex digits, not \"\""},
      {"file source container an object",
       ForgeContainer(R"([{"op":"withMountedFile","path":"/f","source":{"container":{},"path":"/f"}}])"),
       "operation 1 (withMountedFile): source: container: a container must be a list of operations, not object"},
      {"file source path relative",
       ForgeContainer(R"([{"op":"withMountedFile","path":"/f","source":{"container":[],"path":"f"}}])"),
       "operation 1 (withMountedFile): source: \"path\" must be absolute, not \"f\""},
      {"too many operations", ForgeContainer(many), "more than 1000 operations"},
      {"another kind", EncodeID(CacheDesc{"gomods"}), "it is the ID of a CacheID"},
      {"another version", Forge(R"({"d":[],"kind":"ContainerID","v":2})"), "made by another version of the engine"},
      {"version a string", Forge(R"({"d":[],"kind":"ContainerID","v":"1"})"), "made by another version of the engine"},
      {"extra member", Forge(R"({"d":[],"kind":"ContainerID","v":1,"x":0})"), "not an ID issued by this engine"},
      {"kind not a string", Forge(R"({"d":[],"kind":1,"v":1})"), "not an ID issued by this engine"},
      {"empty", "", "not an ID issued by this engine"},
      {"not base64url", "a+b/", "not an ID issued by this engine"},
      {"not JSON", Forge("hello"), "not an ID issued by this engine"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeContainerID(c.id);
    // Leaves the whole test at the first ID that decodes, since there is no error to read then;
    // the cases after it do not run.
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "invalid ContainerID \"" + Shown(c.id) + "\": " + c.want);
    EXPECT_EQ(got.error().kind, ErrorKind::kInvalidArgument);
  }
  // One character over the limit, and made only of characters valid in base64url, so nothing but
  // the length is wrong. The expected message leaves the ID out instead of quoting its start.
  std::string huge(kMaxIDLength + 1, 'A');
  auto got = DecodeContainerID(huge);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "invalid ContainerID: 1048577 characters long, more than the 1048576 an ID may have");
  EXPECT_EQ(got.error().kind, ErrorKind::kInvalidArgument);
}

TEST(IDs, FileSourcesNestOnlyToTheBound) {
  // Exactly at the bound, 8 files counting the outermost, must still decode.
  ASSERT_TRUE(DecodeFileID(Forge(R"({"d":)" + NestedFileSources(kMaxSourceNesting) + R"(,"kind":"FileID","v":1})")));
  std::string id = Forge(R"({"d":)" + NestedFileSources(kMaxSourceNesting + 1) + R"(,"kind":"FileID","v":1})");
  std::string where;
  // With 9 files there are 8 mounts to pass through, so the location prefix appears 8 times and
  // the error lands on the ninth, innermost file.
  for (size_t i = 0; i < kMaxSourceNesting; i++) where += "container: operation 1 (withMountedFile): source: ";
  auto got = DecodeFileID(id);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "invalid FileID \"" + Shown(id) + "\": " + where + "file sources nested more than 8 deep");

  // 30,000 nested sources: refused before anything recurses.
  std::string huge = R"({"container":[],"path":"/f"})";
  std::string open, close;
  // Each level adds 74 characters, so 30,000 levels make over 2.2 million, past the length limit
  // even before base64 adds a third.
  for (int i = 0; i < 30000; i++) {
    open += R"({"container":[{"op":"withMountedFile","path":"/f","source":)";
    close += R"(}],"path":"/f"})";
  }
  auto deep = DecodeFileID(Forge(R"({"d":)" + open + huge + close + R"(,"kind":"FileID","v":1})"));
  ASSERT_FALSE(deep);
  EXPECT_NE(deep.error().message.find("more than the 1048576 an ID may have"), std::string::npos) << deep.error().message;

  // Descriptions built up field by field stop at the same bounds, so the engine never issues an ID
  // it would refuse.
  auto file = DecodeFileID(Forge(R"({"d":)" + NestedFileSources(kMaxSourceNesting) + R"(,"kind":"FileID","v":1})"));
  ASSERT_TRUE(file);
  // Mounting a file that is already 8 files deep gives a container with a nesting of 8, as the
  // container itself does not count.
  auto at_bound = ContainerDesc{}.With(WithMountedFile{"/f", std::make_shared<const FileDesc>(*file)});
  ASSERT_TRUE(at_bound) << at_bound.error().message;
  EXPECT_EQ(SourceNesting(*at_bound), kMaxSourceNesting);
  // Taking a file from that container adds a level, so mounting it would make 9.
  auto refused = ContainerDesc{}.With(WithMountedFile{"/f", std::make_shared<const FileDesc>(FileDesc{*at_bound, "/f"})});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "withMountedFile: file sources may nest at most 8 deep");
  ContainerDesc full;
  // Fills the container to exactly the allowed number; the next operation is the first to be
  // refused.
  for (size_t i = 0; i < kMaxOps; i++) full = *full.With(WithWorkdir{"a"});
  ASSERT_FALSE(full.With(WithWorkdir{"a"}));
  EXPECT_EQ(full.With(WithWorkdir{"a"}).error().message, "a container may have at most 1000 operations");
}

TEST(IDs, HostileDirectoryFileAndCacheIDs) {
  // These put d into the envelope verbatim, so a case can supply a JSON value of any type, not
  // just an object.
  auto dir = [](const std::string& d) { return Forge(R"({"d":)" + d + R"(,"kind":"DirectoryID","v":1})"); };
  auto file = [](const std::string& d) { return Forge(R"({"d":)" + d + R"(,"kind":"FileID","v":1})"); };
  auto cache = [](const std::string& d) { return Forge(R"({"d":)" + d + R"(,"kind":"CacheID","v":1})"); };
  const std::string digits = "\"host\" must be \"sha256:\" and 64 lowercase hex digits, not ";
  // kind both selects the decoder and appears in the expected message.
  struct Case {
    std::string name;
    std::string kind;
    std::string id;
    std::string want;
  } cases[] = {
      {"empty host", "DirectoryID", dir(R"({"host":""})"), digits + "\"\""},
      {"digest without hex", "DirectoryID", dir(R"({"host":"sha256:"})"), digits + "\"sha256:\""},
      {"short digest", "DirectoryID", dir(R"({"host":"sha256:abc"})"), digits + "\"sha256:abc\""},
      {"upper-case hex", "DirectoryID", dir(R"({"host":"sha256:)" + std::string(64, 'A') + "\"}"),
       digits + "\"sha256:" + std::string(64, 'A') + "\""},
      {"hex without algorithm", "DirectoryID", dir(R"({"host":")" + kHex + "\"}"), digits + "\"" + kHex + "\""},
      {"path in the digest", "DirectoryID", dir(R"({"host":"sha256:../../../etc"})"), digits + "\"sha256:../../../etc\""},
      {"host a number", "DirectoryID", dir(R"({"host":1})"), "\"host\" must be a string, not number"},
      {"digest as the whole", "DirectoryID", dir(R"("sha256:")"), "a directory must be an object, not string"},
      {"extra member", "DirectoryID", dir(R"({"host":"sha256:)" + kHex + R"(","path":"/"})"), "unknown member \"path\""},
      {"file without path", "FileID", file(R"({"container":[]})"), "missing \"path\""},
      {"file path a number", "FileID", file(R"({"container":[],"path":3})"), "\"path\" must be a string, not number"},
      {"file a list", "FileID", file("[]"), "a file must be an object, not array"},
      {"cache a number", "CacheID", cache("5"), "a cache volume must be a string, not number"},
      {"cache empty", "CacheID", cache(R"("")"), "the cache volume's key is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stays empty if kind matches none of the decoders, so a mistyped kind fails the comparison
    // instead of passing unnoticed.
    std::string got;
    if (c.kind == "DirectoryID") got = ErrorOf(DecodeDirectoryID(c.id));
    if (c.kind == "FileID") got = ErrorOf(DecodeFileID(c.id));
    if (c.kind == "CacheID") got = ErrorOf(DecodeCacheID(c.id));
    EXPECT_EQ(got, "invalid " + c.kind + " \"" + Shown(c.id) + "\": " + c.want);
  }
}

}  // namespace
}  // namespace korvane::solver

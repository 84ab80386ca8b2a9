// Layers computed from a whole filesystem's tar against the layers under it.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "engine/snapshot/snapshot.h"
#include "tests/engine/snapshot/testutil.h"

namespace korvane::snapshot {
namespace {

using testing::ReadFile;
using testing::TarEntry;
using testing::TarNames;
using testing::TempDir;
using testing::WriteTar;

// Two base layers: the second removes /lib/x and adds /opt/y.
std::vector<std::string> BaseLayers(const TempDir& dir) {
  // lib/link points at x, which the second layer removes, so the merged base holds a dangling
  // link. The diff has to treat it as an ordinary unchanged entry.
  WriteTar(dir / "l1.tar.gz",
           {{.name = "bin", .type = 'd', .mode = 0755}, {.name = "bin/sh", .data = "sh", .mode = 0755},
            {.name = "etc", .type = 'd', .mode = 0755}, {.name = "etc/passwd", .data = "root"},
            {.name = "etc/motd", .data = "hi"}, {.name = "lib", .type = 'd', .mode = 0755},
            {.name = "lib/x", .data = "x"}, {.name = "lib/link", .type = 'l', .link = "x"}},
           "gzip");
  // This layer names lib/x only by its whiteout and carries no entry for lib itself, so lib keeps
  // the metadata it has in l1.
  WriteTar(dir / "l2.tar", {{.name = "lib/.wh.x"}, {.name = "opt", .type = 'd', .mode = 0755},
                           {.name = "opt/y", .data = "y"}}, "none");
  // The order is lowest layer first, so that the whiteout in l2 applies to what l1 put there.
  // FindInLayers takes its layers the other way round.
  return {dir / "l1.tar.gz", dir / "l2.tar"};
}

// The base filesystem as the daemon would export it, unchanged.
std::vector<TarEntry> Unchanged() {
  // lib/x is absent because l2 whites it out. Entries spell out the same modes as the layers and
  // leave the other fields at the TarEntry defaults, so any difference a case sees comes from its
  // own edit. SameBytesAsPackingTheUpperDirectory also relies on bin being first.
  return {{.name = "bin", .type = 'd', .mode = 0755}, {.name = "bin/sh", .data = "sh", .mode = 0755},
          {.name = "etc", .type = 'd', .mode = 0755}, {.name = "etc/passwd", .data = "root"},
          {.name = "etc/motd", .data = "hi"}, {.name = "lib", .type = 'd', .mode = 0755},
          {.name = "lib/link", .type = 'l', .link = "x"}, {.name = "opt", .type = 'd', .mode = 0755},
          {.name = "opt/y", .data = "y"}};
}

// Diffs one exported tree against the base layers and returns what the layer holds as TarNames
// prints it: folders end in "/", symlinks show " -> target" and hard links " => target".
std::vector<std::string> LayerNames(const std::vector<TarEntry>& tree, const std::vector<std::string>& stubs = {}) {
  TempDir dir;
  auto base = BaseLayers(dir);
  WriteTar(dir / "tree.tar", tree, "none");
  auto layer = DiffLayer(base, dir / "tree.tar", dir / "layer.tar.gz", {.max_mtime = 0, .stubs = stubs});
  EXPECT_TRUE(layer.has_value()) << layer.error().message;
  // An empty list is also what the unchanged case wants, so the EXPECT above is what marks a
  // failed diff there. Returning early keeps TarNames from reading a layer that was not made.
  if (!layer) return {};
  return TarNames(dir / "layer.tar.gz");
}

TEST(DiffLayerTest, ChangesAgainstTheBaseLayers) {
  // Each call starts from a new Unchanged() tree, so no case sees another's edits.
  auto edit = [](std::function<void(std::vector<TarEntry>&)> change) {
    std::vector<TarEntry> tree = Unchanged();
    change(tree);
    return tree;
  };
  // The name must match the entry exactly, without a trailing slash. A miss records a failure and
  // returns the first entry, so the caller still has a valid reference. The reference must not be
  // kept across a push_back, which may move the entries.
  auto find = [](std::vector<TarEntry>& tree, const std::string& name) -> TarEntry& {
    for (auto& e : tree) {
      if (e.name == name) return e;
    }
    ADD_FAILURE() << name;
    return tree.front();
  };
  struct Case {
    const char* what;
    std::vector<TarEntry> tree;
    std::vector<std::string> want;
    std::vector<std::string> stubs = {};
  };
  std::vector<Case> cases = {
      {"nothing changed", Unchanged(), {}},
      {"a new file and its folder's new time",
       edit([&](auto& t) {
         // The time moves as it would when a file is added to the folder. Later cases leave the
         // folder's time alone and still expect the folder ahead of its changed entry.
         find(t, "bin").mtime += 5;
         t.push_back({.name = "bin/korvane", .data = "elf", .mode = 0755});
       }),
       {"bin/", "bin/korvane"}},
      {"new content, owner or mode of one file",
       edit([&](auto& t) {
         // Each file differs in one respect, content, owner or mode, and no time changes. A diff
         // that overlooked one of the three would drop that file's name from the list.
         find(t, "etc/passwd").data = "root:x";
         find(t, "etc/motd").uid = 1000;
         find(t, "bin/sh").mode = 0700;
       }),
       {"bin/", "bin/sh", "etc/", "etc/motd", "etc/passwd"}},
      {"a retargeted symlink, under its folder as a copy-up has it",
       edit([&](auto& t) { find(t, "lib/link").link = "y"; }), {"lib/", "lib/link -> y"}},
      {"a removed folder is one whiteout; an earlier whiteout is not repeated",
       edit([&](auto& t) { std::erase_if(t, [](const TarEntry& e) { return e.name.starts_with("opt"); }); }),
       {".wh.opt"}},
      {"a removed file",
       edit([&](auto& t) { std::erase_if(t, [](const TarEntry& e) { return e.name == "etc/motd"; }); }),
       {"etc/", "etc/.wh.motd"}},
      {"a folder replaced by a file hides what it held without whiteouts under it",
       edit([&](auto& t) {
         // The erase must come before the push_back, because the new file is also named opt and
         // would be erased too. The layer then needs no opt/.wh.y, as a file in opt's place
         // already hides opt/y.
         std::erase_if(t, [](const TarEntry& e) { return e.name.starts_with("opt"); });
         t.push_back({.name = "opt", .data = "now a file"});
       }),
       {"opt"}},
      {"a new hard link to an unchanged file carries the content; new linked files link to the first",
       edit([&](auto& t) {
         // bin/sh is unchanged and so not in the layer, which leaves bin/ash nothing to link to:
         // it is written as a file. For the new pair the tree has x/a linking to x/b, but the
         // layer is sorted, so x/a comes first with the content and x/b becomes the link.
         t.push_back({.name = "bin/ash", .type = 'h', .link = "bin/sh"});
         t.push_back({.name = "x", .type = 'd', .mode = 0755});
         t.push_back({.name = "x/b", .data = "both"});
         t.push_back({.name = "x/a", .type = 'h', .link = "x/b"});
       }),
       {"bin/", "bin/ash", "x/", "x/a", "x/b => x/a"}},
      {"empty mount points left by the daemon are not changes, nor their folders' new times; filled ones are",
       edit([&](auto& t) {
         // /src and /etc/resolv.conf are listed as stubs and empty, so they vanish, and etc's new
         // time with them. /work/out is listed too but holds data, so it stays along with its
         // folder. cache is empty but not listed, so it counts as a change.
         find(t, "etc").mtime += 5;
         t.push_back({.name = "src", .type = 'd', .mode = 0755});
         t.push_back({.name = "etc/resolv.conf", .data = ""});
         t.push_back({.name = "work", .type = 'd', .mode = 0755});
         t.push_back({.name = "work/out", .data = "made"});
         t.push_back({.name = "cache", .data = ""});
       }),
       {"cache", "work/", "work/out"},
       {"/src", "/etc/resolv.conf", "/work/out"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LayerNames(c.tree, c.stubs), c.want) << c.what;
  }
}

TEST(DiffLayerTest, EntriesKeepOwnersAndModesAndClampTimes) {
  TempDir dir;
  auto base = BaseLayers(dir);
  std::vector<TarEntry> tree = Unchanged();
  // The time lies past the limit passed below, and the mode has the setuid bit, which a chown
  // after the chmod could clear while unpacking.
  tree.push_back({.name = "bin/tool", .data = "tool", .mode = 04755, .uid = 7, .gid = 8, .mtime = 1'700'000'000});
  WriteTar(dir / "tree.tar", tree, "none");
  auto layer = DiffLayer(base, dir / "tree.tar", dir / "layer.tar.gz", {.max_mtime = 1'650'000'000});
  ASSERT_TRUE(layer.has_value()) << layer.error().message;
  EXPECT_EQ(layer->entries, 2u);  // bin and the file
  // The diff_id covers the uncompressed tar, so it is checked against the decompressed file and
  // not against the bytes on disk.
  EXPECT_EQ(layer->packed.diff_id, "sha256:" + testing::Sha256Hex(testing::Decompress(dir / "layer.tar.gz")));
  // Unpacked, the one file is as the tree had it, with its time clamped.
  auto unpacked = UnpackLayer(dir / "layer.tar.gz", dir / "out", layer->packed.diff_id);
  ASSERT_TRUE(unpacked.has_value()) << unpacked.error().message;
  struct stat st {};
  ASSERT_EQ(::lstat((dir / "out/bin/tool").c_str(), &st), 0);
  EXPECT_EQ(ReadFile(dir / "out/bin/tool"), "tool");
  EXPECT_EQ(st.st_mode & 07777, 04755u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1'650'000'000);
  // Giving files to other users needs root, so without it the owners cannot be expected to match.
  if (::geteuid() == 0) {
    EXPECT_EQ(st.st_uid, 7u);
    EXPECT_EQ(st.st_gid, 8u);
  }
}

// The same change gives the same layer, byte for byte, whether packed from an overlay upper
// directory (the runc worker) or computed from an exported tree (the BuildKit worker).
TEST(DiffLayerTest, SameBytesAsPackingTheUpperDirectory) {
  if (::geteuid() != 0) GTEST_SKIP() << "owning the upper directory's files as root needs root";
  TempDir dir;
  auto base = BaseLayers(dir);
  testing::MakeDirs(dir / "upper/bin", 0755);
  testing::WriteFile(dir / "upper/bin/korvane", "an executable", 0755);
  auto packed = PackLayer(dir / "upper", dir / "packed.tar.gz", {.max_mtime = 0});
  ASSERT_TRUE(packed.has_value()) << packed.error().message;

  std::vector<TarEntry> tree = Unchanged();
  // The folder and file times here differ from those of the upper directory, which were set when
  // it was written. The limit of 0 passed to both calls brings them to the same value; without it
  // the bytes would differ.
  tree[0].mtime += 60;  // bin: a file was added
  tree.push_back({.name = "bin/korvane", .data = "an executable", .mode = 0755, .mtime = 1'700'000'000});
  WriteTar(dir / "tree.tar", tree, "none");
  auto diffed = DiffLayer(base, dir / "tree.tar", dir / "diffed.tar.gz", {.max_mtime = 0});
  ASSERT_TRUE(diffed.has_value()) << diffed.error().message;
  // The diff_id compares the tar streams and the digest the compressed files, so the two paths
  // must also compress alike.
  EXPECT_EQ(diffed->packed.diff_id, packed->diff_id);
  EXPECT_EQ(diffed->packed.digest, packed->digest);
}

TEST(DiffLayerTest, UnreadableInputsAreErrorsNamingThem) {
  TempDir dir;
  WriteTar(dir / "tree.tar", Unchanged(), "none");
  // Each call has one missing input: first the base with a readable tree, then the tree with no
  // base at all. The error can then only be about the path looked for.
  auto missing_base = DiffLayer({dir / "nope.tar"}, dir / "tree.tar", dir / "layer.tar.gz");
  ASSERT_FALSE(missing_base.has_value());
  EXPECT_NE(missing_base.error().message.find(dir / "nope.tar"), std::string::npos) << missing_base.error().message;
  auto missing_tree = DiffLayer({}, dir / "gone.tar", dir / "layer.tar.gz");
  ASSERT_FALSE(missing_tree.has_value());
  EXPECT_NE(missing_tree.error().message.find(dir / "gone.tar"), std::string::npos) << missing_tree.error().message;
  // Both calls were given this output path, so neither failure may leave a file there.
  EXPECT_NE(::access((dir / "layer.tar.gz").c_str(), F_OK), 0);
}

}  // namespace
}  // namespace korvane::snapshot

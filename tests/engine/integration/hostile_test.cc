// What clients cannot make the engine do: forged IDs, and reads of what is not a regular file or
// too big to answer.
#include <filesystem>

#include "tests/engine/integration/chain.h"

namespace korvane::testing {
namespace {

class Hostile : public ::testing::Test {
 protected:
  void SetUp() override {
    KORVANE_NEEDS_REGISTRY();
    engine_ = std::make_unique<Engine>();
    ASSERT_TRUE(engine_->ok()) << engine_->error();
  }
  std::unique_ptr<Engine> engine_;
};

TEST_F(Hostile, ForgedIDsAreRefused) {
  const Engine& e = *engine_;
  // Sixty-four zeros are well formed, so this digest passes the check that stops the first three
  // cases and gets as far as the store lookup. Its error therefore speaks of the missing snapshot
  // and not of the digest's form.
  std::string absent = "sha256:" + std::string(64, '0');
  std::string digits = "\"host\" must be \"sha256:\" and 64 lowercase hex digits";
  struct Case {
    std::string name;
    std::string id;
    std::string want_error;
  } cases[] = {
      {"empty digest", solver::EncodeID(solver::DirectoryDesc{""}), digits},
      {"bare algorithm", solver::EncodeID(solver::DirectoryDesc{"sha256:"}), digits},
      {"a path", solver::EncodeID(solver::DirectoryDesc{"sha256:../.."}), digits},
      {"a snapshot this engine does not have", solver::EncodeID(solver::DirectoryDesc{absent}),
       "directory " + absent + " is not in this engine's store: read the host directory again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each forged ID goes in by two routes, loaded directly and given as the source of a mount,
    // because a refusal on one route proves nothing about the other. Only a substring has to
    // match, so the text around it may differ.
    auto direct = RunChain(e, {"directory(id:" + Quote(c.id) + ")", "id"});
    EXPECT_NE(direct.error.find(c.want_error), std::string::npos) << direct.error;
    auto mounted = RunChain(e, {"container", From("busybox"), "withMountedDirectory(path:\"/src\",source:" + Quote(c.id) + ")",
                                Sh("ls /src"), "exitCode"});
    EXPECT_NE(mounted.error.find(c.want_error), std::string::npos) << mounted.error;
  }
  // A container ID of the wrong types says what is wrong, not what a library thought of it.
  std::string wrong = solver::EncodeID(solver::CacheDesc{"x"});
  // This ID is properly encoded but describes a cache, so it is the type that has to be refused
  // here, not the encoding.
  auto foreign = RunChain(e, {"container(id:" + Quote(wrong) + ")", "exitCode"});
  EXPECT_NE(foreign.error.find("it is the ID of a CacheID"), std::string::npos) << foreign.error;
  // The source is a real directory ID this time, which leaves the target path "/" as the one thing
  // to refuse.
  auto root = RunChain(e, {"container", From("busybox"),
                           "withMountedDirectory(path:\"/\",source:" + Quote(HostDirectoryID(e)) + ")", "exitCode"});
  EXPECT_EQ(root.error, "withMountedDirectory: cannot mount a directory over the container's root (path \"/\")");
}

// Every case runs on both workers: runc here and the BuildKit of the test Docker Engine.
class RegularFiles : public ::testing::TestWithParam<WorkerKind> {
 protected:
  void SetUp() override {
    KORVANE_NEEDS_REGISTRY();
    // Docker is asked for only by the BuildKit instance, so the runc instance does not depend on
    // it.
    if (GetParam() == WorkerKind::kBuildKit) KORVANE_NEEDS_DOCKER();
    engine_ = std::make_unique<Engine>("", "", "", std::nullopt, std::nullopt, GetParam());
    ASSERT_TRUE(engine_->ok()) << engine_->error();
  }
  std::unique_ptr<Engine> engine_;
};

TEST_P(RegularFiles, OnlyRegularFilesOfALimitedSizeAreRead) {
  const Engine& e = *engine_;
  // The tool must be in the work directory before HostDirectoryID is called on the next line,
  // since the commands run it from the mount of that directory as /tools/socket_tool.
  std::filesystem::copy_file(KORVANE_SOCKET_TOOL, e.workdir() + "/socket_tool");
  const std::string tools = "withMountedDirectory(path:\"/tools\",source:" + Quote(HostDirectoryID(e)) + ")";
  // The && chain stops at the first step that fails, so no case runs against half of the files.
  // With count=0, dd copies nothing and only sets the length of /big: 3 * 1024^3 = 3221225472
  // bytes, without that much data being written.
  std::string make = Sh(
      "mknod /blk b 7 0 && mknod /chr c 1 5 && mkfifo /fifo && mkdir /dir && /tools/socket_tool bind /sock && "
      "echo regular > /reg && ln -s reg /reglink && ln -s /fifo /fifolink && "
      "dd if=/dev/zero of=/big bs=1 count=0 seek=3221225472 2>/dev/null");
  // Links are followed before the type is judged, but the error keeps the path that was asked for:
  // /fifolink is reported as a FIFO under its own name, and /reglink gives the contents of /reg.
  // The size limit of 67108864 bytes is 64 MiB, which /big exceeds 48 times over.
  struct Case {
    std::string path;
    std::string leaf;
    std::string want_error;  // "" for the contents "regular\n"
    bool runc_only = false;  // the Docker Engine's BuildKit keeps a socket a command left as an empty file
  } cases[] = {
      {"/blk", "contents", "path /blk is a block device, not a regular file"},
      {"/chr", "id", "path /chr is a character device, not a regular file"},
      {"/chr", "contents", "path /chr is a character device, not a regular file"},
      {"/fifo", "id", "path /fifo is a FIFO, not a regular file"},
      {"/fifo", "contents", "path /fifo is a FIFO, not a regular file"},
      {"/fifolink", "contents", "path /fifolink is a FIFO, not a regular file"},
      {"/sock", "contents", "path /sock is a socket, not a regular file", true},
      {"/dir", "contents", "path /dir is a directory, not a file"},
      {"/big", "contents", "file /big is 3221225472 bytes, more than the 67108864 bytes its contents may have"},
      {"/reglink", "contents", ""},
      {"/reg", "contents", ""},
  };
  for (const auto& c : cases) {
    if (c.runc_only && GetParam() != WorkerKind::kRunc) continue;
    SCOPED_TRACE(c.path + " " + c.leaf);
    // The "id" cases show that asking for the file's ID is refused too, before anything asks for
    // contents.
    auto out = RunChain(e, {"container", From("busybox"), tools, make, FileAt(c.path), c.leaf});
    // This compares the whole text, so a case with an empty want_error also proves that there was
    // no error before its contents are compared.
    EXPECT_EQ(out.error, c.want_error);
    if (c.want_error.empty()) {
      EXPECT_EQ(out.leaf, "regular\n");
    }
  }
  // Nothing there: both say so, naming the path.
  auto missing = RunChain(e, {"container", From("busybox"), tools, make, FileAt("/nothing"), "contents"});
  // rfind with position 0 matches only at the start of the string, so the message must begin with
  // this text while its ending is left open.
  EXPECT_EQ(missing.error.rfind("no such file /nothing in the container", 0), 0u) << missing.error;
  // The engine still serves.
  auto after = RunChain(e, {"container", From("busybox"), Sh("echo fine > /out"), FileAt("/out"), "contents"});
  ASSERT_EQ(after.error, "");
  EXPECT_EQ(after.leaf, "fine\n");
}

INSTANTIATE_TEST_SUITE_P(Workers, RegularFiles, ::testing::Values(WorkerKind::kRunc, WorkerKind::kBuildKit), WorkerName);

}  // namespace
}  // namespace korvane::testing

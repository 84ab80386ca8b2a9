/*
 * Checks the build graph that a Definition records. Calls such as Image, Local, Copy, Run and
 * Gather store a serialized op under the digest of its bytes and return outputs, each a digest and
 * an index, which later calls take as inputs. Most tests parse the stored bytes back with protobuf
 * and compare inputs, mounts and file actions by index, where -1 stands for none. The others
 * compare raw bytes, the serialized definition, or the content keys that stay equal from session
 * to session.
 */
#include "engine/llb/llb.h"

#include <gtest/gtest.h>

#include "digest/digest.h"
#include "engine/llb/llb.pb.h"

namespace korvane::llb {
namespace {

// Parses the op stored under digest. A parse failure is recorded without stopping the test, as
// this function has to return a value.
pb::Op OpOf(const Definition& def, const std::string& digest) {
  pb::Op op;
  EXPECT_TRUE(op.ParseFromString(def.ops().at(digest)));
  return op;
}

// The exact bytes BuildKit's decoder reads: field numbers and wire types of Op, SourceOp, Platform.
TEST(LlbTest, ImageOpHasBuildKitsWireForm) {
  Definition def;
  Output out = def.Image("r/x", "");
  std::string id = "docker-image://r/x";
  std::string expected;
  expected += '\x1a';                                  // Op.source = 3, length-delimited
  // The identifier is 18 bytes long, so the source message is 20: a tag byte, a length byte and
  // the text. Both lengths are below 128 and so fit in one varint byte.
  expected += static_cast<char>(2 + id.size());
  expected += '\x0a';                                  // SourceOp.identifier = 1
  expected += static_cast<char>(id.size());
  expected += id;
  // The platform message is 14 bytes: two fields, each a tag, a length and five letters.
  expected += "\x52\x0e";                              // Op.platform = 10
  // The literals are split after \x05 because a hex escape takes every hex digit that follows, and
  // the "a" of "amd64" is one.
  expected += "\x0a\x05" "amd64" "\x12\x05" "linux";   // Architecture = 1, OS = 2
  EXPECT_EQ(def.ops().at(out.digest), expected);
  // An op's digest is taken over exactly these bytes, so any change in encoding changes the digest
  // of the op and of those built on it.
  EXPECT_EQ(out.digest, digest::DigestOf(expected));
  EXPECT_EQ(out.index, 0);
}

TEST(LlbTest, SameOpsGiveSameDigestsAndOneOp) {
  // Each call starts from an empty Definition, so comparing two results shows that nothing depends
  // on the instance.
  auto build = [] {
    Definition def;
    Output base = def.Image("r/x@sha256:00", "from");
    Output src = def.Local("src", "key", "local");
    Exec exec{.args = {"go", "build"}, .env = {"A=1"}, .cwd = "/src", .name = "exec go build"};
    exec.mounts = {{.dest = "/", .input = base}, {.dest = "/src", .input = src},
                   {.kind = Mount::Kind::kCache, .dest = "/go/pkg/mod", .cache_id = "gomods"}};
    auto outs = def.Run(exec);
    // Running the same exec again must land on the op already stored: image, local source and one
    // exec make the count of 3 below.
    def.Run(exec);
    EXPECT_EQ(outs.size(), 2u);  // the cache mount has none
    return std::pair(def.ops().size(), def.Serialize(outs[0]));
  };
  auto [count, first] = build();
  EXPECT_EQ(count, 3u);
  // The metadata and descriptions are protobuf maps, whose order on the wire is not fixed by
  // default, so equal bytes need an ordered serialization.
  EXPECT_EQ(first, build().second);
}

TEST(LlbTest, ExecMountsReferToInputsAndOutputsByIndex) {
  Definition def;
  Output base = def.Image("r/x", "");
  Output src = def.Local("src", "k", "");
  Exec exec{.args = {"true"}, .network = Exec::Network::kHost};
  exec.mounts = {{.dest = "/", .input = base},
                 {.dest = "/src", .input = src},
                 {.dest = "/bin/tool", .input = base, .selector = "/usr/bin/tool", .output = false, .readonly = true},
                 {.dest = "/empty", .input = {}},
                 {.kind = Mount::Kind::kCache, .dest = "/cache", .cache_id = "c"}};
  auto outs = def.Run(exec);
  // Five mounts give three outputs: the tool mount turns its output off and the cache mount has
  // none.
  ASSERT_EQ(outs.size(), 3u);
  pb::Op op = OpOf(def, outs[0].digest);
  ASSERT_EQ(op.inputs_size(), 2);  // the image once, though mounted twice
  EXPECT_EQ(op.inputs(0).digest(), base.digest);
  EXPECT_EQ(op.inputs(1).digest(), src.digest);
  EXPECT_EQ(op.exec().network(), pb::HOST);
  struct Row {
    int64_t input, output;
    std::string selector;
    bool readonly;
    pb::MountType type;
  };
  // Outputs are numbered over the mounts that have one, so "/empty" gets 2 although it is the
  // fourth mount. Its input is -1 because it starts from scratch, and the cache has neither input
  // nor output.
  std::vector<Row> rows = {{0, 0, "", false, pb::BIND}, {1, 1, "", false, pb::BIND}, {0, -1, "/usr/bin/tool", true, pb::BIND},
                           {-1, 2, "", false, pb::BIND}, {-1, -1, "", false, pb::CACHE}};
  ASSERT_EQ(op.exec().mounts_size(), 5);
  for (size_t i = 0; i < rows.size(); i++) {
    const pb::Mount& m = op.exec().mounts(int(i));
    EXPECT_EQ(m.input(), rows[i].input) << i;
    EXPECT_EQ(m.output(), rows[i].output) << i;
    EXPECT_EQ(m.selector(), rows[i].selector) << i;
    EXPECT_EQ(m.readonly(), rows[i].readonly) << i;
    EXPECT_EQ(m.mounttype(), rows[i].type) << i;
  }
  EXPECT_EQ(op.exec().mounts(4).cacheopt().id(), "c");
  EXPECT_EQ(op.exec().mounts(4).cacheopt().sharing(), pb::SHARED);
}

TEST(LlbTest, DefinitionEndsInAnOpPointingAtTheResultAndNamesOps) {
  Definition def;
  Output base = def.Image("r/x", "from r/x");
  Output file = def.Copy(base, "/etc/passwd", Output{}, "/passwd", "copy /etc/passwd");
  pb::Definition parsed;
  ASSERT_TRUE(parsed.ParseFromString(def.Serialize(file)));
  // The image, the copy and the closing op.
  ASSERT_EQ(parsed.def_size(), 3);
  // Every op's inputs come before it, and each is named by the digest of its bytes.
  EXPECT_EQ(digest::DigestOf(parsed.def(0)), base.digest);
  EXPECT_EQ(digest::DigestOf(parsed.def(1)), file.digest);
  pb::Op last;
  ASSERT_TRUE(last.ParseFromString(parsed.def(2)));
  // The closing op does no work of its own; its single input tells which op holds the result.
  EXPECT_EQ(last.op_case(), pb::Op::OP_NOT_SET);
  ASSERT_EQ(last.inputs_size(), 1);
  EXPECT_EQ(last.inputs(0).digest(), file.digest);
  EXPECT_EQ(parsed.metadata().at(file.digest).description().at("llb.customname"), "copy /etc/passwd");

  pb::Op copy = OpOf(def, file.digest);
  // Scratch takes no place among the inputs, so the image is the only one and has index 0.
  ASSERT_EQ(copy.inputs_size(), 1);
  const pb::FileAction& action = copy.file().actions(0);
  EXPECT_EQ(action.input(), -1);  // onto scratch
  EXPECT_EQ(action.secondaryinput(), 0);
  EXPECT_EQ(action.copy().src(), "/etc/passwd");
  // In BuildKit a mode of -1 keeps the permissions of the source.
  EXPECT_EQ(action.copy().mode(), -1);
  EXPECT_TRUE(action.copy().followsymlink());
}

// Gather needs each output as an input, chains its actions (an action's input past the op's
// inputs is the action before it), and copies nothing.
TEST(LlbTest, GatherDependsOnEveryOutputAndCopiesNothing) {
  Definition def;
  Output base = def.Image("r/x", "");
  Exec exec{.args = {"true"}};
  exec.mounts = {{.dest = "/", .input = base}, {.dest = "/a", .input = {}}, {.dest = "/b", .input = {}}};
  auto outs = def.Run(exec);
  ASSERT_EQ(outs.size(), 3u);
  // Scratch and a repeated output are mixed in: scratch drops out of both lists, while the repeat
  // shares an input but still gets its own action.
  Output all = def.Gather({outs[0], outs[1], Output{}, outs[2], outs[1]}, "all");
  pb::Op op = OpOf(def, all.digest);
  ASSERT_EQ(op.inputs_size(), 3);
  // The three inputs have the same digest and differ only in index, so repeats have to be told by
  // both.
  for (int i = 0; i < 3; i++) EXPECT_EQ(op.inputs(i).index(), i);
  ASSERT_EQ(op.file().actions_size(), 4);  // one per output asked for, scratch left out
  struct Row {
    int64_t input, secondary, output;
  };
  // With three inputs, the result of action n is numbered 3 + n: the second action builds on 3,
  // the third on 4, the fourth on 5. The first starts from scratch, and only the last yields the
  // op's output 0.
  std::vector<Row> rows = {{-1, 0, -1}, {3, 1, -1}, {4, 2, -1}, {5, 1, 0}};
  for (size_t i = 0; i < rows.size(); i++) {
    const pb::FileAction& a = op.file().actions(int(i));
    EXPECT_EQ(a.input(), rows[i].input) << i;
    EXPECT_EQ(a.secondaryinput(), rows[i].secondary) << i;
    EXPECT_EQ(a.output(), rows[i].output) << i;
    // A wildcard that may match nothing lets an action depend on its source without copying from
    // it.
    EXPECT_TRUE(a.copy().allowwildcard() && a.copy().allowemptywildcard()) << i;
  }
  // With nothing but scratch to gather, the result is scratch itself.
  EXPECT_TRUE(def.Gather({Output{}}, "none").scratch());
}

// A content key names the work, not the solve: the session a local source is read from changes
// the ops' digests but no key, while other content changes every key downstream of it.
TEST(LlbTest, KeysAreTheSameForTheSameWorkInAnySession) {
  struct Built {
    std::string exec_digest, exec_key, copy_key;
  };
  auto build = [](const std::string& local_name, const std::string& session, const std::string& arg) {
    Definition def;
    Output base = def.Image("r/x@sha256:00", "from");
    Output local = def.Local(local_name, "hint", "local", session);
    Output copied = def.Copy(local, "/", Output{}, "/", "copy", true);
    Exec exec{.args = {"sh", "-c", arg}, .name = "exec"};
    exec.mounts = {Mount{.dest = "/", .input = base}, Mount{.dest = "/src", .input = copied}};
    Output run = def.Run(exec).front();
    return Built{run.digest, def.Key(run.digest), def.Key(copied.digest)};
  };
  const Built a = build("host-aaaa", "session-1", "make");
  const Built b = build("host-aaaa", "session-2", "make");
  // The session is part of the local source's bytes, and each op names its inputs by digest, so
  // the difference reaches the exec.
  EXPECT_NE(a.exec_digest, b.exec_digest);
  EXPECT_EQ(a.exec_key, b.exec_key);
  EXPECT_EQ(a.copy_key, b.copy_key);
  EXPECT_EQ(a.exec_key.rfind("sha256:", 0), 0u);
  EXPECT_NE(a.exec_key, a.exec_digest);
  // Only the local name differs from a, and the change has to pass through the copy's key into the
  // exec's.
  const Built other_content = build("host-bbbb", "session-1", "make");
  EXPECT_NE(other_content.copy_key, a.copy_key);
  EXPECT_NE(other_content.exec_key, a.exec_key);
  EXPECT_NE(build("host-aaaa", "session-1", "make test").exec_key, a.exec_key);
  // A digest the Definition does not hold gives an empty key, not an error.
  EXPECT_EQ(Definition().Key(a.exec_digest), "");
}

}  // namespace
}  // namespace korvane::llb

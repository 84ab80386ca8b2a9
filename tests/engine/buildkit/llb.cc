/*
 * Builds BuildKit LLB graphs by nesting Protocol Buffers fields as plain strings. Each op function
 * returns one serialized op; Definition::Add stores those bytes and returns their digest, which
 * later ops take as input. Serialize then joins the stored ops in the order added.
 */
#include "tests/engine/buildkit/llb.h"

#include <cstdint>

#include "digest/digest.h"

namespace korvane::buildkit::testllb {
namespace {

std::string Varint(uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    // Low seven bits go first, with the top bit set while more follow: 300 becomes the bytes AC
    // 02.
    out.push_back(char(v | 0x80));
    v >>= 7;
  }
  out.push_back(char(v));
  return out;
}
// The key is itself a varint, since field 22 gives 178, which needs two bytes.
std::string Bytes(int field, const std::string& data) { return Varint(uint64_t(field) << 3 | 2) + Varint(data.size()) + data; }
std::string Number(int field, uint64_t v) { return Varint(uint64_t(field) << 3) + Varint(v); }

// pb.Input: an op's output by digest and index.
std::string Input(const std::string& digest, int index) { return Bytes(1, digest) + Number(2, uint64_t(index)); }

}  // namespace

std::string SourceOp(const std::string& identifier, const std::map<std::string, std::string>& attrs) {
  std::string source = Bytes(1, identifier);
  // The map iterates in key order, so equal attributes give equal bytes and the same digest.
  for (const auto& [key, value] : attrs) source += Bytes(2, Bytes(1, key) + Bytes(2, value));
  return Bytes(3, source);
}

namespace {

std::string Meta(const std::vector<std::string>& args) {
  std::string meta;
  for (const std::string& arg : args) meta += Bytes(1, arg);
  meta += Bytes(2, "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
  meta += Bytes(3, "/");
  return meta;
}

const std::string kRootMount = Number(1, 0) + Bytes(3, "/") + Number(4, 0);
// All 64 bits are set, so Varint writes ten bytes.
constexpr uint64_t kNone = ~uint64_t{0};  // -1 as int64 on the wire

}  // namespace

std::string ExecOp(const std::string& input_digest, const std::vector<std::string>& args) {
  std::string exec = Bytes(1, Meta(args)) + Bytes(2, kRootMount) + Number(3, 2 /* no network */);
  return Bytes(1, Input(input_digest, 0)) + Bytes(2, exec);
}

std::string ExecOpWithAgent(const std::string& input_digest, const std::string& tools_digest,
                            const std::string& agent_path, const std::vector<std::string>& args) {
  // The leading 1 indexes the op's inputs, so tools_digest must stay the second Input in the
  // return below.
  std::string tools = Number(1, 1) + Bytes(3, "/tools") + Number(4, kNone) + Number(5, 1);
  // mountType SSH, SSHOpt{ID "default", mode 0600}
  std::string agent = Number(1, kNone) + Bytes(3, agent_path) + Number(4, kNone) + Number(6, 2) +
                      Bytes(22, Bytes(1, "default") + Number(4, 0600));
  std::string exec = Bytes(1, Meta(args)) + Bytes(2, kRootMount) + Bytes(2, tools) + Bytes(2, agent) + Number(3, 2);
  return Bytes(1, Input(input_digest, 0)) + Bytes(1, Input(tools_digest, 0)) + Bytes(2, exec);
}

std::string Definition::Add(const std::string& op) {
  ops_.push_back(op);
  return digest::DigestOf(op);
}

// result_digest must come from Add on this definition; it is not checked here.
std::string Definition::Serialize(const std::string& result_digest) const {
  std::string out;
  for (const std::string& op : ops_) out += Bytes(1, op);
  // The terminal op: no op of its own, just the result as its input.
  out += Bytes(1, Bytes(1, Input(result_digest, 0)));
  return out;
}

}  // namespace korvane::buildkit::testllb

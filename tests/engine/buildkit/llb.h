// Small LLB definitions written by hand in Protocol Buffers' wire format, for the client's tests
// (the engine's own LLB is built elsewhere).
#pragma once

#include <map>
#include <string>
#include <vector>

namespace korvane::buildkit::testllb {

// Ops, serialized as pb.Op.
std::string SourceOp(const std::string& identifier, const std::map<std::string, std::string>& attrs = {});
// Runs args in the root of its input (no network), writing into it.
std::string ExecOp(const std::string& input_digest, const std::vector<std::string>& args);
// The same with the output of tools_digest mounted read-only at /tools and the session's SSH agent
// (id "default") at agent_path.
std::string ExecOpWithAgent(const std::string& input_digest, const std::string& tools_digest,
                            const std::string& agent_path, const std::vector<std::string>& args);

// A definition under construction: ops added in dependency order.
class Definition {
 public:
  // Adds an op and returns its digest.
  std::string Add(const std::string& op);
  // The serialized pb.Definition whose result is the output 0 of the op with this digest.
  std::string Serialize(const std::string& result_digest) const;

 private:
  std::vector<std::string> ops_;
};

}  // namespace korvane::buildkit::testllb

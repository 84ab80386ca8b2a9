// Builds GraphQL queries of field chains and reads their leaf, for the engine tests.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/engine/integration/harness.h"

namespace korvane::testing {

// "query{a{b(x:1){c}}}" from {"a", "b(x:1)", "c"}.
inline std::string Chain(const std::vector<std::string>& fields) {
  std::string q = "query";
  for (const auto& f : fields) q += "{" + f;
  q += std::string(fields.size(), '}');
  return q;
}

inline std::string FieldName(const std::string& field) { return field.substr(0, field.find('(')); }

// The leaf of a chain's response, null when the walk fails.
inline nlohmann::ordered_json Leaf(const nlohmann::ordered_json& response, const std::vector<std::string>& fields) {
  const nlohmann::ordered_json* at = &response["data"];
  for (const auto& f : fields) {
    if (!at->is_object() || !at->contains(FieldName(f))) return nullptr;
    at = &(*at)[FieldName(f)];
  }
  return *at;
}

inline std::string From(const std::string& image) { return "from(address:" + Quote(TestRegistry() + "/docker-proxy/library/" + image) + ")"; }
inline std::string Exec(const std::vector<std::string>& args) { return "exec(args:" + nlohmann::json(args).dump() + ")"; }
inline std::string Sh(const std::string& script) { return Exec({"sh", "-c", script}); }
inline std::string FileAt(const std::string& path) { return "file(path:" + Quote(path) + ")"; }
inline std::string Env(const std::string& name, const std::string& value) {
  return "withEnvVariable(name:" + Quote(name) + ",value:" + Quote(value) + ")";
}
inline std::string Workdir(const std::string& path) { return "withWorkdir(path:" + Quote(path) + ")"; }

// Runs the chain and returns {leaf, first error}.
struct Outcome {
  nlohmann::ordered_json leaf;
  std::string error;
};
inline Outcome RunChain(const Engine& engine, std::vector<std::string> fields) {
  auto response = engine.Query(Chain(fields));
  return {Leaf(response, fields), engine.ErrorOf(response)};
}

// The ID a read answers, or "" with a test failure.
inline std::string ReadID(const Engine& engine, const std::vector<std::string>& fields) {
  auto out = RunChain(engine, fields);
  EXPECT_EQ(out.error, "") << Chain(fields);
  return out.leaf.is_string() ? out.leaf.get<std::string>() : "";
}

inline std::string HostDirectoryID(const Engine& engine) { return ReadID(engine, {"host", "workdir", "read", "id"}); }
inline std::string CacheID(const Engine& engine, const std::string& key) {
  return ReadID(engine, {"cacheVolume(key:" + Quote(key) + ")", "id"});
}

}  // namespace korvane::testing

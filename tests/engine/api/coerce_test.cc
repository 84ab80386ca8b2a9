// Scalar and enum leaves, as a variable's value gives them and as a resolver's result does: the
// two share one set of rules and differ only where a result may be looser.
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/api/coerce.h"

namespace korvane::graphql {
namespace {

using nlohmann::json;

TEST(GraphqlLeaves, VariablesAreHeldToTheirTypeResultsMayBeLooser) {
  NamedType mode{.kind = NamedType::Kind::kEnum, .name = "Mode", .enum_values = {"FAST", "SLOW"}};
  auto scalar = [](const char* name) { return NamedType{.kind = NamedType::Kind::kScalar, .name = name}; };
  struct Case {
    NamedType type;
    json leaf;
    std::optional<json> as_variable, as_result;  // nullopt: not representable
  } cases[] = {
      {scalar("Int"), 7, 7, 7},
      {scalar("Int"), 2.0, std::nullopt, 2},
      {scalar("Int"), 2.5, std::nullopt, std::nullopt},
      {scalar("Int"), 3000000000u, std::nullopt, std::nullopt},
      {scalar("Int"), 3e9, std::nullopt, std::nullopt},
      {scalar("Int"), -2147483648, -2147483648, -2147483648},
      {scalar("Int"), "7", std::nullopt, std::nullopt},
      {scalar("Float"), 1, 1.0, 1.0},
      {scalar("Float"), "1.5", std::nullopt, std::nullopt},
      {scalar("Boolean"), true, true, true},
      {scalar("Boolean"), 1, std::nullopt, std::nullopt},
      {scalar("String"), "text", "text", "text"},
      {scalar("String"), 5, std::nullopt, "5"},
      {scalar("String"), false, std::nullopt, "false"},
      {scalar("ID"), 42, "42", "42"},
      {scalar("ID"), "sha256:ab", "sha256:ab", "sha256:ab"},
      {scalar("ID"), 4.2, std::nullopt, std::nullopt},
      {scalar("Platform"), "linux/amd64", "linux/amd64", "linux/amd64"},  // a custom scalar is a string
      {scalar("Platform"), 3, std::nullopt, std::nullopt},
      {mode, "FAST", "FAST", "FAST"},
      {mode, "fast", std::nullopt, std::nullopt},
      {mode, 0, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type.name + " from " + c.leaf.dump());
    EXPECT_EQ(CoerceLeaf(c.type, c.leaf, LeafSource::kVariable), c.as_variable);
    EXPECT_EQ(CoerceLeaf(c.type, c.leaf, LeafSource::kResult), c.as_result);
  }
}

}  // namespace
}  // namespace korvane::graphql

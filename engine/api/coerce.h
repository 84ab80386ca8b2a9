// Input coercion: value literals and JSON variable values to the JSON form resolvers receive.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/api/ast.h"
#include "engine/api/types.h"

namespace korvane::graphql {

// Coerced variable values by name; a name that is absent was neither given nor defaulted.
using VariableValues = std::map<std::string, nlohmann::json, std::less<>>;

struct CoerceError {
  std::string message;
  Location loc;
};

// A variable met inside a literal while validating, with the type its position expects.
struct VariableUsage {
  const ValueNode* node;
  TypeNode type;
  bool location_has_default;
};

// Coerces a literal to `type`. Without `variables` (validation), a variable is accepted as it
// stands and recorded in `usages` when that is given. The result is empty when the literal is
// a variable that was not provided, so the position counts as absent.
std::expected<std::optional<nlohmann::json>, CoerceError> CoerceLiteral(
    const Schema::Impl& schema, const TypeNode& type, const ValueNode& node,
    const VariableValues* variables, std::vector<VariableUsage>* usages,
    bool location_has_default = false);

// Coerces a JSON variable value to `type`; an error says why, for example
// `expected type "Int"` or `at "list[1]": expected type "String"`.
std::expected<nlohmann::json, std::string> CoerceVariableValue(const Schema::Impl& schema,
                                                               const TypeNode& type,
                                                               const nlohmann::json& value);

// Where a JSON leaf comes from: a variable's value, held to its type, or a resolver's result, which
// may also give an Int as a whole float and a String as a number or boolean.
enum class LeafSource { kVariable, kResult };
// leaf as a value of the scalar or enum type, or nullopt when the type cannot represent it.
std::optional<nlohmann::json> CoerceLeaf(const NamedType& type, const nlohmann::json& leaf, LeafSource source);

// Coerces the arguments given to a field or directive against their definitions, adding
// defaults. `owner` names the field ("Query.container") or directive ("@skip") in messages.
std::expected<std::map<std::string, nlohmann::json, std::less<>>, CoerceError> CoerceArguments(
    const Schema::Impl& schema, const std::vector<InputValueDef>& defs,
    const std::vector<ArgumentNode>& given, const VariableValues& variables, Location loc,
    const std::string& owner);

// A literal written back as GraphQL text, for messages.
std::string PrintLiteral(const ValueNode& node);

// A JSON value shortened for a message: nesting past a few levels and text past a hundred or
// so characters are elided, so a hostile value cannot blow up a reply or the stack.
std::string PreviewJson(const nlohmann::json& value);

}  // namespace korvane::graphql

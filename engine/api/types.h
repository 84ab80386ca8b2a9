// The prepared form of a Schema: named types with parsed type references, looked up by name.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/api/ast.h"
#include "engine/api/graphql.h"

namespace korvane::graphql {

struct InputValueDef {
  std::string name;
  TypeNode type;
  std::optional<nlohmann::json> default_value;  // already coerced to `type`
};

struct FieldDef {
  std::string name;
  TypeNode type;
  std::vector<InputValueDef> args;
  Resolver resolve;
  ContextResolver resolve_in_context;

  const InputValueDef* FindArg(std::string_view arg) const;
};

struct NamedType {
  enum class Kind { kScalar, kEnum, kObject, kInputObject };
  Kind kind = Kind::kScalar;
  std::string name;
  std::vector<std::string> enum_values;    // kEnum
  std::vector<FieldDef> fields;            // kObject
  std::vector<InputValueDef> input_fields; // kInputObject

  // As added, before Finish() parses the type references.
  std::vector<Field> raw_fields;
  std::vector<InputValue> raw_inputs;

  bool IsLeaf() const { return kind == Kind::kScalar || kind == Kind::kEnum; }
  bool IsInput() const { return kind != Kind::kObject; }
  const FieldDef* FindField(std::string_view field) const;
  const InputValueDef* FindInputField(std::string_view field) const;
  bool HasEnumValue(std::string_view value) const;
};

struct Schema::Impl {
  std::map<std::string, NamedType, std::less<>> types;
  std::string query_type = "Query";
  std::string mutation_type;
  std::vector<std::string> build_errors;  // problems met while adding, reported by Finish()
  bool finished = false;

  const NamedType* Find(std::string_view name) const;
  // The named type at the core of a reference (inside lists and non-null).
  const NamedType* Named(const TypeNode& type) const;
};

// The innermost named type of a reference.
const TypeNode& Unwrap(const TypeNode& type);

}  // namespace korvane::graphql

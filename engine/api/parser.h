// Parses GraphQL executable documents, and the type references and value literals the schema
// is written with.
#pragma once

#include <expected>
#include <string_view>

#include "engine/api/ast.h"

namespace korvane::graphql {

// A whole document: operations and fragments. Anything else is a syntax error.
std::expected<Document, GraphQLError> ParseDocument(std::string_view source);

// A type reference alone, such as "[String!]!".
std::expected<TypeNode, GraphQLError> ParseType(std::string_view source);

// A constant value literal alone (no variables), such as "[1, 2]" or "{a: \"b\"}".
std::expected<ValueNode, GraphQLError> ParseConstValue(std::string_view source);

}  // namespace korvane::graphql

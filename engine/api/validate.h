// Checks a parsed document against a schema before anything is executed.
#pragma once

#include <vector>

#include "engine/api/ast.h"
#include "engine/api/types.h"

namespace korvane::graphql {

// Every rule the document breaks, in document order; empty when it is valid.
std::vector<GraphQLError> Validate(const Schema::Impl& schema, const Document& doc);

// The directives the executor knows: @skip(if:) and @include(if:).
const std::vector<InputValueDef>& DirectiveArgs();

}  // namespace korvane::graphql

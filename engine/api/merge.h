// The field merging rule: fields that share a response key must be one field, asked the same
// way, so the response can hold one value for the key.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/api/ast.h"
#include "engine/api/types.h"

namespace korvane::graphql {

// Checks the fields that `sets` select together on `type`, following fragment spreads except
// into `cyclic` fragments, and the sub-selections they merge in turn.
std::vector<GraphQLError> CheckFieldMerging(
    const Schema::Impl& schema, const std::map<std::string, const FragmentNode*>& fragments,
    const std::set<std::string>& cyclic, const NamedType& type,
    const std::vector<const SelectionSetNode*>& sets);

}  // namespace korvane::graphql

// Field collection: the fields that selection sets ask of an object of one type, by response key.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>

#include "engine/api/ast.h"
#include "engine/api/types.h"

namespace korvane::graphql {

struct CollectRules {
  const std::map<std::string, const FragmentNode*>& fragments;
  // Whether a selection counts (@skip and @include, when executing); unset: every one does.
  std::function<bool(const SelectionNode&)> included;
  // Fragments never followed (those in a cycle, in a document not yet known to be valid); may be null.
  const std::set<std::string>* left_out = nullptr;
};

// Adds the fields of set, as an object of type sees them, to out in document order: inline
// fragments without a type condition or on type, and spreads of fragments on type, are flattened,
// each fragment once (visited holds those followed, across the sets of one collection).
void CollectFields(const NamedType& type, const SelectionSetNode& set, const CollectRules& rules, FieldGroups& out,
                   std::set<std::string>& visited);

}  // namespace korvane::graphql

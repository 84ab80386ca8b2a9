/*
 * Flattens selection sets by recursion into one FieldGroups, so fields reached through fragments
 * join those written directly, in the order the walk meets them.
 */
#include "engine/api/collect.h"

namespace korvane::graphql {

void CollectFields(const NamedType& type, const SelectionSetNode& set, const CollectRules& rules, FieldGroups& out,
                   std::set<std::string>& visited) {
  for (const SelectionNode& sel : set.items) {
    if (rules.included && !rules.included(sel)) continue;
    switch (sel.kind) {
      case SelectionNode::Kind::kField:
        out.Add(&sel);
        break;
      case SelectionNode::Kind::kInlineFragment:
        if (sel.type_condition.empty() || sel.type_condition == type.name) {
          CollectFields(type, sel.selection_set, rules, out, visited);
        }
        break;
      case SelectionNode::Kind::kFragmentSpread: {
        auto it = rules.fragments.find(sel.name);
        if (it == rules.fragments.end() || it->second->type_condition != type.name) break;
        if (rules.left_out != nullptr && rules.left_out->contains(sel.name)) break;
        // Marked before descending, so a fragment that leads back to itself stops here; a spread
        // rejected above stays unmarked.
        if (!visited.insert(sel.name).second) break;
        CollectFields(type, it->second->selection_set, rules, out, visited);
        break;
      }
    }
  }
}

}  // namespace korvane::graphql

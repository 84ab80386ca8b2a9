/*
 * Groups the fields that several selection sets pick on one type by response key, and reports an
 * error where fields under one key differ in name or arguments. Check does the grouping and then
 * calls itself on the sub-selections of each key whose fields agree, one type further down. Errors
 * gather in the checker on the way, and CheckFieldMerging moves them out at the end.
 */
#include "engine/api/merge.h"

#include <algorithm>

#include <fmt/format.h>

#include "engine/api/coerce.h"
#include "engine/api/collect.h"

namespace korvane::graphql {
namespace {

// Arguments as comparable text, whatever order they were written in.
std::string ArgsKey(const std::vector<ArgumentNode>& args) {
  // Sorting makes (b: 2, a: 1) and (a: 1, b: 2) give the same key; a field without arguments gives
  // the empty string.
  std::vector<std::string> parts;
  for (const ArgumentNode& a : args) parts.push_back(a.name + ":" + PrintLiteral(a.value));
  std::sort(parts.begin(), parts.end());
  std::string out;
  for (const std::string& p : parts) out += p + ",";
  return out;
}

class MergeChecker {
 public:
  MergeChecker(const Schema::Impl& schema,
               const std::map<std::string, const FragmentNode*>& fragments,
               const std::set<std::string>& cyclic)
      : schema_(schema), fragments_(fragments), cyclic_(cyclic) {}

  void Check(const NamedType& type, const std::vector<const SelectionSetNode*>& sets) {
    // One group map takes the fields of all the sets, so fields from different sets meet under the
    // same key.
    FieldGroups by_key;
    std::set<std::string> visited;
    for (const SelectionSetNode* set : sets) {
      CollectFields(type, *set, {.fragments = fragments_, .left_out = &cyclic_}, by_key, visited);
    }
    for (const auto& [key, fields] : by_key.groups()) {
      if (fields.size() < 2) continue;
      const SelectionNode& first = *fields[0];
      bool conflict = false;
      // Comparing with the first field covers all pairs, since equal names and equal argument keys
      // carry over from one field to the next. The loop stops at the first mismatch, so a key adds
      // at most one error at this level.
      for (size_t i = 1; i < fields.size() && !conflict; i++) {
        const SelectionNode& other = *fields[i];
        if (other.name != first.name) {
          Conflict(fmt::format("Fields \"{}\" conflict because \"{}\" and \"{}\" are different "
                               "fields.",
                               key, first.name, other.name),
                   first, other);
          conflict = true;
        } else if (ArgsKey(other.args) != ArgsKey(first.args)) {
          Conflict(fmt::format("Fields \"{}\" conflict because they have differing arguments.",
                               key),
                   first, other);
          conflict = true;
        }
      }
      if (conflict || first.name == "__typename") continue;
      const FieldDef* def = type.FindField(first.name);
      if (def == nullptr) continue;
      // The result is used without a null check: Schema::Finish refuses a field whose type is
      // unknown, so the schema must have passed it.
      const NamedType* result = schema_.Named(def->type);
      if (result->IsLeaf()) continue;
      std::vector<const SelectionSetNode*> subsets;
      for (const SelectionNode* f : fields) {
        if (f->has_selection_set) subsets.push_back(&f->selection_set);
      }
      if (subsets.size() > 1) Check(*result, subsets);
    }
  }

  std::vector<GraphQLError>& errors() { return errors_; }

 private:
  void Conflict(std::string why, const SelectionNode& a, const SelectionNode& b) {
    // The null path makes GraphQLError::ToJson leave out "path"; the two locations point at both
    // fields, the first one collected coming first.
    errors_.push_back({why + " Use different aliases on the fields to fetch both if this was "
                             "intentional.",
                       {a.loc, b.loc},
                       nullptr});
  }

  const Schema::Impl& schema_;
  const std::map<std::string, const FragmentNode*>& fragments_;
  const std::set<std::string>& cyclic_;
  std::vector<GraphQLError> errors_;
};

}  // namespace

std::vector<GraphQLError> CheckFieldMerging(
    const Schema::Impl& schema, const std::map<std::string, const FragmentNode*>& fragments,
    const std::set<std::string>& cyclic, const NamedType& type,
    const std::vector<const SelectionSetNode*>& sets) {
  MergeChecker checker(schema, fragments, cyclic);
  checker.Check(type, sets);
  return std::move(checker.errors());
}

}  // namespace korvane::graphql

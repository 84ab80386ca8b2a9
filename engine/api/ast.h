// The syntax tree of an executable GraphQL document, and the error type shared inside the folder.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvane::graphql {

// A 1-based position in the document text; columns count characters, not bytes.
struct Location {
  int line = 0;
  int column = 0;
};

// One entry of a response's "errors" list.
struct GraphQLError {
  std::string message;
  std::vector<Location> locations;
  nlohmann::json path;  // null, or an array of response keys and list indexes
  std::string code;     // the kind of failure, as extensions.code ("NOT_FOUND"); empty for none

  nlohmann::ordered_json ToJson() const;  // message, locations, path, extensions
};

struct ObjectFieldNode;

// A value literal (an argument, a default, a list element).
struct ValueNode {
  enum class Kind { kVariable, kInt, kFloat, kString, kBoolean, kNull, kEnum, kList, kObject };
  Kind kind = Kind::kNull;
  Location loc;
  std::string text;  // variable name, number text, decoded string, enum name
  bool boolean = false;
  std::vector<ValueNode> items;          // kList
  std::vector<ObjectFieldNode> fields;   // kObject
};

struct ObjectFieldNode {
  std::string name;
  Location loc;
  ValueNode value;
};

// A type reference: Name, [T] or T!.
struct TypeNode {
  enum class Kind { kNamed, kList, kNonNull };
  Kind kind = Kind::kNamed;
  std::string name;               // kNamed
  std::shared_ptr<TypeNode> of;   // kList, kNonNull
  Location loc;

  std::string ToString() const;
};

struct ArgumentNode {
  std::string name;
  Location loc;
  ValueNode value;
};

struct DirectiveNode {
  std::string name;
  Location loc;
  std::vector<ArgumentNode> args;
};

struct SelectionNode;

struct SelectionSetNode {
  Location loc;
  std::vector<SelectionNode> items;
};

struct SelectionNode {
  enum class Kind { kField, kFragmentSpread, kInlineFragment };
  Kind kind = Kind::kField;
  Location loc;
  std::string alias;           // kField; empty when there is none
  std::string name;            // kField: the field; kFragmentSpread: the fragment
  std::vector<ArgumentNode> args;
  std::vector<DirectiveNode> directives;
  std::string type_condition;  // kInlineFragment; empty when there is none
  bool has_selection_set = false;
  SelectionSetNode selection_set;

  const std::string& ResponseKey() const { return alias.empty() ? name : alias; }
};

// Fields of a selection set grouped by response key, in first-seen order.
class FieldGroups {
 public:
  using Group = std::pair<std::string_view, std::vector<const SelectionNode*>>;

  void Add(const SelectionNode* field) {
    auto [it, added] = index_.try_emplace(field->ResponseKey(), groups_.size());
    if (added) groups_.push_back({field->ResponseKey(), {}});
    groups_[it->second].second.push_back(field);
  }
  const std::vector<Group>& groups() const { return groups_; }

 private:
  std::vector<Group> groups_;
  std::unordered_map<std::string_view, size_t> index_;
};

struct VariableDefinitionNode {
  std::string name;
  Location loc;
  TypeNode type;
  std::optional<ValueNode> default_value;
  std::vector<DirectiveNode> directives;
};

struct OperationNode {
  enum class Type { kQuery, kMutation, kSubscription };
  Type type = Type::kQuery;
  std::string name;
  Location loc;
  std::vector<VariableDefinitionNode> variables;
  std::vector<DirectiveNode> directives;
  SelectionSetNode selection_set;
};

struct FragmentNode {
  std::string name;
  Location loc;
  std::string type_condition;
  Location type_condition_loc;
  std::vector<DirectiveNode> directives;
  SelectionSetNode selection_set;
};

struct Document {
  std::vector<OperationNode> operations;
  std::vector<FragmentNode> fragments;
};

}  // namespace korvane::graphql

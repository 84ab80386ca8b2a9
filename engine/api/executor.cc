// Executes one operation of a validated document: collects fields, resolves them in document
// order, completes values against their types and propagates nulls to the nearest nullable place.
#include <climits>
#include <cmath>
#include <exception>
#include <set>

#include <fmt/format.h>

#include "engine/api/coerce.h"
#include "engine/api/collect.h"
#include "engine/api/graphql.h"
#include "engine/api/parser.h"
#include "engine/api/types.h"
#include "engine/api/validate.h"

namespace korvane::graphql {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// A response path, linked from the leaf to the root on the stack.
struct Path {
  // Null only for the root path that Run makes, which stands for the whole response and adds no
  // element.
  const Path* parent = nullptr;
  std::string_view key;  // or, when empty, a list index
  size_t index = 0;

  // Walks leaf to root, then writes in reverse: the name of the second item of list "users" gives
  // ["users", 1, "name"].
  json ToJson() const {
    std::vector<const Path*> chain;
    for (const Path* p = this; p != nullptr && p->parent != nullptr; p = p->parent) {
      chain.push_back(p);
    }
    json out = json::array();
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      // A GraphQL name has at least one character, so an empty key can only mean a list index.
      if (!(*it)->key.empty()) {
        out.push_back((*it)->key);
      } else {
        out.push_back((*it)->index);
      }
    }
    return out;
  }
};

// Runs one operation by recursion: SelectionSet collects an object's fields, ExecuteField coerces
// arguments and resolves a field, and Complete shapes the result, going back to SelectionSet for
// nested objects. An empty optional means a failure that the enclosing value must absorb, while a
// JSON null is a finished value. Document, variables, schema and context are held by reference or
// pointer and must outlive the executor. Errors and the field count accumulate, so each operation
// needs a new one.
class Executor {
 public:
  Executor(const Schema::Impl& schema, const Document& doc, const VariableValues& variables,
           const Context& context)
      : schema_(schema), variables_(variables), context_(context) {
    for (const FragmentNode& f : doc.fragments) fragments_.emplace(f.name, &f);
  }

  // The data of the operation; empty when a non-null root field failed.
  std::optional<ojson> Run(const NamedType& root, const OperationNode& op) {
    Path top;
    return SelectionSet(root, Value::Object(root.name), {&op.selection_set}, top);
  }

  std::vector<GraphQLError>& errors() { return errors_; }

 private:
  // The path is turned into JSON at once, because its links live on the stack of the running calls
  // and cannot be kept.
  void FieldError(std::string message, const SelectionNode& node, const Path& path,
                  ErrorKind kind = ErrorKind::kUnknown) {
    errors_.push_back({std::move(message), {node.loc}, path.ToJson(), std::string(KindName(kind))});
  }

  // A selection must pass every one of its directives. When arguments fail to coerce the selection
  // is dropped too, and that error carries no path, since collection runs before the field's path
  // exists.
  bool Included(const std::vector<DirectiveNode>& directives) {
    for (const DirectiveNode& d : directives) {
      auto args = CoerceArguments(schema_, DirectiveArgs(), d.args, variables_, d.loc,
                                  "Directive \"@" + d.name + "\"");
      if (!args) {
        errors_.push_back({args.error().message, {args.error().loc}, nullptr});
        return false;
      }
      // An `if` that is missing or not a boolean counts as false, which keeps a @skip and drops an
      // @include.
      bool value = (*args)["if"].is_boolean() && (*args)["if"].get<bool>();
      if (d.name == "skip" && value) return false;
      if (d.name == "include" && !value) return false;
    }
    return true;
  }

  // There is one set for each field node sharing a response key: `{ a { x } a { y } }` resolves a
  // once and collects both x and y here. The shared visited set means a fragment spread in both is
  // followed once.
  std::optional<ojson> SelectionSet(const NamedType& type, const Value& object,
                                    const std::vector<const SelectionSetNode*>& sets,
                                    const Path& path) {
    FieldGroups groups;
    std::set<std::string> visited;
    const CollectRules rules{.fragments = fragments_,
                             .included = [this](const SelectionNode& sel) { return Included(sel.directives); }};
    for (const SelectionSetNode* set : sets) CollectFields(type, *set, rules, groups, visited);
    ojson out = ojson::object();
    bool failed = false;
    for (const auto& [key, nodes] : groups.groups()) {
      // key is viewed, not copied; groups owns the text and outlives this path and the ones linked
      // below it.
      Path field_path{&path, key};
      auto value = ExecuteField(type, object, nodes, field_path);
      // Empty means the failure may not rest in this field. Later fields still run, so mutations
      // listed after a failed one still take effect.
      if (!value) {
        failed = true;  // keep going so every error is reported, then null the object
        continue;
      }
      // Keys are unique here, so append without the ordered map's linear lookup.
      auto& members = out.get_ref<ojson::object_t&>();
      static_cast<ojson::object_t::Container&>(members).emplace_back(std::string(key),
                                                                     std::move(*value));
    }
    if (failed) return std::nullopt;
    return out;
  }

  // The first node supplies the name, arguments and error location; the other nodes with the same
  // key contribute only their sub-selections, merged in Complete.
  std::optional<ojson> ExecuteField(const NamedType& type, const Value& object,
                                    const std::vector<const SelectionNode*>& nodes,
                                    const Path& path) {
    const SelectionNode& node = *nodes[0];
    // The count spans the whole operation, including __typename and repeats per list item: a list
    // field of 1000 objects with 10 leaf fields each costs 10001. Field 100001 records the single
    // error; it and later ones return empty even when nullable, so the enclosing object fails and
    // the null moves up to the nearest nullable place.
    if (++fields_done_ > kMaxFields) {
      if (fields_done_ == kMaxFields + 1) {
        FieldError(fmt::format("The query asks for more than {} fields.", kMaxFields), node, path);
      }
      return std::nullopt;
    }
    if (node.name == "__typename") return ojson(type.name);
    const FieldDef* def = type.FindField(node.name);
    if (def == nullptr) {  // validation rules this out
      FieldError(fmt::format("Cannot query field \"{}\" on type \"{}\".", node.name, type.name),
                 node, path);
      return std::nullopt;
    }
    // Only the outermost wrapper counts: a failed `[Int!]` field becomes null here, while a failed
    // `[Int]!` field fails its parent object.
    bool non_null = def->type.kind == TypeNode::Kind::kNonNull;
    auto args = CoerceArguments(schema_, def->args, node.args, variables_, node.loc,
                                fmt::format("Field \"{}\"", node.name));
    if (!args) {
      errors_.push_back({args.error().message, {args.error().loc}, path.ToJson()});
      return non_null ? std::nullopt : std::optional<ojson>(nullptr);
    }
    Result<Value> resolved = Resolve(*def, object, Args(std::move(*args)));
    if (!resolved) {
      FieldError(std::move(resolved.error().message), node, path, resolved.error().kind);
      return non_null ? std::nullopt : std::optional<ojson>(nullptr);
    }
    auto done = Complete(type, *def, def->type, nodes, *resolved, path);
    // Propagation stops here for a nullable field: the error is already recorded, and siblings
    // keep their values.
    if (!done && !non_null) return ojson(nullptr);
    return done;
  }

  // A member of a plain record: arrays become lists, so list fields work on records too.
  static Value FromJson(const json& v) {
    // Objects stay leaves, also inside arrays, so Complete accepts them as plain records and
    // Resolve can read their members in turn.
    if (!v.is_array()) return Value(v);
    std::vector<Value> items;
    for (const json& item : v) items.push_back(FromJson(item));
    return Value::List(std::move(items));
  }

  Result<Value> Resolve(const FieldDef& def, const Value& object, const Args& args) const {
    // A missing member or a parent that is not a record gives null, which Complete reports as an
    // error if the field is non-null.
    if (!def.resolve && !def.resolve_in_context) {
      if (object.IsLeaf() && object.leaf().is_object()) {
        auto it = object.leaf().find(def.name);
        if (it != object.leaf().end()) return FromJson(*it);
      }
      return Value();
    }
    // A standard exception becomes an error of this one field; uncaught, it would leave Execute
    // and lose the rest of the response.
    try {
      return def.resolve ? def.resolve(object, args) : def.resolve_in_context(object, args, context_);
    } catch (const std::exception& e) {
      return Failf("internal error: {}", e.what());
    }
  }

  // Completes `value` for a position of type `type`; empty when the position must become null
  // because of an error (already recorded), so that its nullable parent is nulled instead.
  std::optional<ojson> Complete(const NamedType& parent, const FieldDef& def, const TypeNode& type,
                                const std::vector<const SelectionNode*>& nodes,
                                const Value& value, const Path& path) {
    const SelectionNode& node = *nodes[0];
    // Non-null must be unwrapped before the null test below, or a null would pass as a valid
    // result. An empty inner result already has its error, so only a plain null is reported here.
    if (type.kind == TypeNode::Kind::kNonNull) {
      auto inner = Complete(parent, def, *type.of, nodes, value, path);
      if (!inner) return std::nullopt;
      if (inner->is_null()) {
        FieldError(fmt::format("Cannot return null for non-nullable field {}.{}.", parent.name,
                               def.name),
                   node, path);
        return std::nullopt;
      }
      return inner;
    }
    if (value.IsNull()) return ojson(nullptr);
    if (type.kind == TypeNode::Kind::kList) {
      // A single value is not wrapped into a one-item list; the resolver has to return a list.
      if (!value.IsList()) {
        FieldError(fmt::format("Expected a list for field {}.{}, found another value.",
                               parent.name, def.name),
                   node, path);
        return std::nullopt;
      }
      ojson out = ojson::array();
      // If the second of three items fails, `[Int]` gives [1, null, 3], while `[Int!]` fails the
      // whole list. The remaining items are completed either way, so their errors are reported
      // too.
      bool item_non_null = type.of->kind == TypeNode::Kind::kNonNull;
      bool failed = false;
      for (size_t i = 0; i < value.items().size(); i++) {
        Path item_path{&path, {}, i};
        auto item = Complete(parent, def, *type.of, nodes, value.items()[i], item_path);
        if (!item) {
          if (item_non_null) failed = true;
          out.push_back(nullptr);
          continue;
        }
        out.push_back(std::move(*item));
      }
      if (failed) return std::nullopt;
      return out;
    }
    // Used without a null check: this relies on Finish() having established that every type named
    // in the schema exists.
    const NamedType* named = schema_.Find(type.name);
    if (named->kind == NamedType::Kind::kObject) {
      // A leaf holding a JSON object can stand for an object of the expected type; its fields are
      // then read by name in Resolve unless they have resolvers.
      bool plain_record = value.IsLeaf() && value.leaf().is_object();
      if (!(value.IsObject() || plain_record)) {
        FieldError(fmt::format("Expected an object of type \"{}\" for field {}.{}.", named->name,
                               parent.name, def.name),
                   node, path);
        return std::nullopt;
      }
      // Plain records and Values with an empty type name carry nothing to compare, so they pass as
      // the declared type.
      if (value.IsObject() && !value.type_name().empty() && value.type_name() != named->name) {
        FieldError(fmt::format("Expected an object of type \"{}\" for field {}.{}, found one of "
                               "type \"{}\".",
                               named->name, parent.name, def.name, value.type_name()),
                   node, path);
        return std::nullopt;
      }
      // Gathers the sub-selections of all nodes with this response key, so the object is completed
      // once with the union of their fields.
      std::vector<const SelectionSetNode*> sets;
      for (const SelectionNode* n : nodes) sets.push_back(&n->selection_set);
      return SelectionSet(*named, value, sets, path);
    }
    auto leaf = Serialize(*named, value);
    // The message is finished here, since Serialize knows only the type and value: its "Int cannot
    // represent ..." gains " for field Query.count."
    if (!leaf) {
      FieldError(fmt::format("{} for field {}.{}.", leaf.error().message, parent.name, def.name),
                 node, path, leaf.error().kind);
      return std::nullopt;
    }
    return std::move(*leaf);
  }

  // Result coercion of scalars and enums.
  static Result<ojson> Serialize(const NamedType& type, const Value& value) {
    // Lists and objects have no JSON leaf to preview, so a fixed phrase stands in for them.
    auto bad = [&]() {
      std::string shown = value.IsLeaf() ? PreviewJson(value.leaf()) : "a non-scalar value";
      return Failf("{} cannot represent {}", type.name, shown);
    };
    if (!value.IsLeaf()) return bad();
    auto leaf = CoerceLeaf(type, value.leaf(), LeafSource::kResult);
    if (!leaf) return bad();
    return ojson(std::move(*leaf));
  }

  // A bound on the work one request can ask for: fragments can multiply fields exponentially.
  static constexpr size_t kMaxFields = 100000;

  const Schema::Impl& schema_;
  const VariableValues& variables_;
  const Context& context_;
  size_t fields_done_ = 0;
  std::map<std::string, const FragmentNode*> fragments_;
  std::vector<GraphQLError> errors_;
};

// "data" is inserted first and the JSON keeps insertion order, so it precedes "errors". An empty
// data is written as null, never omitted, and "errors" appears only when there is one.
ojson Response(std::optional<ojson> data, const std::vector<GraphQLError>& errors) {
  ojson out = ojson::object();
  out["data"] = data ? std::move(*data) : ojson(nullptr);
  if (!errors.empty()) {
    ojson list = ojson::array();
    for (const GraphQLError& e : errors) list.push_back(e.ToJson());
    out["errors"] = std::move(list);
  }
  return out;
}

// For failures that belong to no field: data is null and the error has no path.
ojson RequestError(std::string message, std::vector<Location> locations = {}) {
  return Response(std::nullopt, {GraphQLError{std::move(message), std::move(locations), nullptr}});
}

// Returns a pointer into doc, which must stay alive while it is used, or null with error set. An
// empty name is accepted only when the document has exactly one operation.
const OperationNode* PickOperation(const Document& doc, const std::string& name,
                                   std::string& error) {
  if (name.empty()) {
    if (doc.operations.size() == 1) return &doc.operations[0];
    error = doc.operations.empty() ? "Must provide an operation."
                                   : "Must provide operation name if query contains multiple "
                                     "operations.";
    return nullptr;
  }
  for (const OperationNode& op : doc.operations) {
    if (op.name == name) return &op;
  }
  error = fmt::format("Unknown operation named \"{}\".", name);
  return nullptr;
}

}  // namespace

// Each stage returns early on failure, so resolvers run only after the document, the operation and
// the variables have all passed. Any validation error rejects the request, whichever operation was
// asked for.
nlohmann::ordered_json Execute(const Schema& schema, const Request& request) {
  const Schema::Impl& impl = schema.impl();
  if (!impl.finished) return RequestError("The schema is not ready: Finish() was not called.");
  auto doc = ParseDocument(request.query);
  if (!doc) return Response(std::nullopt, {doc.error()});
  std::vector<GraphQLError> invalid = Validate(impl, *doc);
  if (!invalid.empty()) return Response(std::nullopt, invalid);

  std::string error;
  const OperationNode* op = PickOperation(*doc, request.operation_name, error);
  if (op == nullptr) return RequestError(error);
  // Null is allowed and means that no variables were given, so defaults still apply.
  if (!request.variables.is_null() && !request.variables.is_object()) {
    return RequestError("Variables must be provided as a JSON object.");
  }

  VariableValues variables;
  std::vector<GraphQLError> variable_errors;
  for (const VariableDefinitionNode& def : op->variables) {
    auto given = request.variables.is_object() ? request.variables.find(def.name)
                                               : request.variables.end();
    // A variable sent as an explicit null counts as given: it is coerced against its type and does
    // not fall back to the default.
    if (request.variables.is_object() && given != request.variables.end()) {
      auto value = CoerceVariableValue(impl, def.type, *given);
      if (!value) {
        variable_errors.push_back({fmt::format("Variable \"${}\" got invalid value {}; {}.",
                                               def.name, PreviewJson(*given), value.error()),
                                   {def.loc}, nullptr});
        continue;
      }
      variables[def.name] = std::move(*value);
    } else if (def.default_value) {
      // No variables are passed, since a default is a constant and cannot depend on other
      // variables.
      auto value = CoerceLiteral(impl, def.type, *def.default_value, nullptr, nullptr);
      if (value && value->has_value()) variables[def.name] = std::move(**value);
    } else if (def.type.kind == TypeNode::Kind::kNonNull) {
      // A nullable variable with neither value nor default reaches no branch and stays out of the
      // map, which keeps "not provided" distinct from null.
      variable_errors.push_back({fmt::format("Variable \"${}\" of required type \"{}\" was not "
                                             "provided.",
                                             def.name, def.type.ToString()),
                                 {def.loc}, nullptr});
    }
  }
  // Checked after the loop so that one reply lists every bad variable, before any resolver has
  // run.
  if (!variable_errors.empty()) return Response(std::nullopt, variable_errors);

  const std::string& root_name =
      op->type == OperationNode::Type::kMutation ? impl.mutation_type : impl.query_type;
  const NamedType* root = impl.Find(root_name);
  // The executor refers to doc, variables and the request's context, which all live until this
  // function returns.
  Executor executor(impl, *doc, variables, request.context);
  auto data = executor.Run(*root, *op);
  // The errors are read after Run has filled them; data and errors can both be present when a
  // nullable field failed.
  return Response(std::move(data), executor.errors());
}

}  // namespace korvane::graphql

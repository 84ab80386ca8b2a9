/*
 * Turns GraphQL input into JSON values that fit the schema's types, by two similar recursive
 * walks: one over literals of the syntax tree, the other over JSON values given for variables.
 * Both unwrap non-null and list types, then look up the named type and build input objects from
 * its field definitions, filling in defaults. For literals, an empty optional means a variable
 * that was not provided, which is distinct from JSON null: the enclosing field or argument then
 * falls back to its default, or fails if it is required. Leaf values in JSON, from variables or
 * results, share one set of rules.
 */
#include "engine/api/coerce.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

namespace korvane::graphql {
namespace {

using json = nlohmann::json;
using Literal = std::expected<std::optional<json>, CoerceError>;

std::unexpected<CoerceError> Invalid(const TypeNode& type, const ValueNode& node) {
  return std::unexpected(CoerceError{
      fmt::format("Expected value of type \"{}\", found {}.", type.ToString(), PrintLiteral(node)),
      node.loc});
}

// A 32-bit Int from literal text, if it fits.
std::optional<json> ParseInt32(const std::string& text) {
  // strtoll reports overflow through errno but never clears it, so a stale value would reject good
  // input. 3000000000 parses as a long long and fails the range test; a number of 30 digits fails
  // on errno.
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < INT32_MIN || v > INT32_MAX) return std::nullopt;
  return json(static_cast<int>(v));
}

// The rules follow `named`; `type` serves only the error messages, where it can carry the "!" that
// `named` lacks.
Literal CoerceLeafLiteral(const NamedType& named, const TypeNode& type, const ValueNode& node) {
  using K = ValueNode::Kind;
  if (named.kind == NamedType::Kind::kEnum) {
    // Enum values are bare names in a document, so a quoted string fails here even when its text
    // matches a value.
    if (node.kind == K::kEnum && named.HasEnumValue(node.text)) return json(node.text);
    return Invalid(type, node);
  }
  const std::string& n = named.name;
  if (n == "Int") {
    if (node.kind != K::kInt) return Invalid(type, node);
    auto v = ParseInt32(node.text);
    if (!v) {
      return std::unexpected(CoerceError{
          fmt::format("Int cannot represent non 32-bit signed integer value: {}.", node.text),
          node.loc});
    }
    return *v;
  }
  if (n == "Float") {
    if (node.kind != K::kInt && node.kind != K::kFloat) return Invalid(type, node);
    // An integer literal is accepted too: 3 becomes 3.0.
    return json(std::strtod(node.text.c_str(), nullptr));
  }
  if (n == "Boolean") {
    if (node.kind != K::kBoolean) return Invalid(type, node);
    return json(node.boolean);
  }
  if (n == "ID") {
    if (node.kind != K::kString && node.kind != K::kInt) return Invalid(type, node);
    // The literal's text is kept, so the ID 42 becomes "42" and the 32-bit limit of Int does not
    // apply.
    return json(node.text);
  }
  // String and every custom scalar are carried as strings.
  if (node.kind != K::kString) return Invalid(type, node);
  return json(node.text);
}

}  // namespace

// Rebuilds source text from the tree for error messages, recursing into lists and objects. Strings
// are quoted and escaped by the JSON writer, which would throw on invalid UTF-8 without the
// replace handler.
std::string PrintLiteral(const ValueNode& node) {
  using K = ValueNode::Kind;
  switch (node.kind) {
    case K::kVariable: return "$" + node.text;
    case K::kInt:
    case K::kFloat:
    case K::kEnum: return node.text;
    case K::kString: return json(node.text).dump(-1, ' ', false, json::error_handler_t::replace);
    case K::kBoolean: return node.boolean ? "true" : "false";
    case K::kNull: return "null";
    case K::kList: {
      std::string out = "[";
      for (size_t i = 0; i < node.items.size(); i++) {
        if (i > 0) out += ", ";
        out += PrintLiteral(node.items[i]);
      }
      return out + "]";
    }
    case K::kObject: {
      std::string out = "{";
      for (size_t i = 0; i < node.fields.size(); i++) {
        if (i > 0) out += ", ";
        out += node.fields[i].name + ": " + PrintLiteral(node.fields[i].value);
      }
      return out + "}";
    }
  }
  return "?";
}

namespace {

constexpr size_t kPreviewChars = 120;

// Appends to the one `out` shared by the whole recursion and stops descending once it is over the
// limit. It may overshoot, since a string is written whole; PreviewJson does the exact cut.
void Preview(const json& v, int depth, std::string& out) {
  if (out.size() > kPreviewChars) return;
  if (v.is_array() || v.is_object()) {
    bool array = v.is_array();
    // The outermost value has depth 0, so five nested arrays around a 1 print as [[[[[...]]]]].
    // Empty containers are short enough to print at any depth.
    if (depth >= 4 && !v.empty()) {
      out += array ? "[...]" : "{...}";
      return;
    }
    out += array ? '[' : '{';
    bool first = true;
    for (auto it = v.begin(); it != v.end() && out.size() <= kPreviewChars; ++it) {
      if (!first) out += ',';
      first = false;
      if (!array) out += json(it.key()).dump(-1, ' ', false, json::error_handler_t::replace) + ":";
      Preview(*it, depth + 1, out);
    }
    // Also written when the loop stopped early, but then `out` is already past the limit and the
    // bracket falls in the part PreviewJson cuts off.
    out += array ? ']' : '}';
    return;
  }
  out += v.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

std::string PreviewJson(const json& value) {
  std::string out;
  Preview(value, 0, out);
  if (out.size() > kPreviewChars) out = out.substr(0, kPreviewChars) + "...";
  return out;
}

namespace {

// `shown` is the type named in messages: the position's own, including its "!".
Literal Coerce(const Schema::Impl& schema, const TypeNode& type, const TypeNode& shown,
               const ValueNode& node, const VariableValues* variables,
               std::vector<VariableUsage>* usages, bool location_has_default) {
  using K = ValueNode::Kind;
  // Variables are handled before any unwrapping, so the type recorded or checked is the full one
  // of the position, "!" included.
  if (node.kind == K::kVariable) {
    if (variables == nullptr) {
      // Without variable values this is a check of the literal alone: the use is recorded for the
      // caller to examine and null stands in for the value. The record points at the node, so the
      // tree must outlive `usages`.
      if (usages != nullptr) usages->push_back({&node, type, location_has_default});
      return json();
    }
    // Not provided: the position is absent, and its default or its requiredness decides.
    auto it = variables->find(node.text);
    if (it == variables->end()) return std::nullopt;
    if (it->second.is_null() && type.kind == TypeNode::Kind::kNonNull) {
      return std::unexpected(CoerceError{
          fmt::format("Variable \"${}\" of non-null type \"{}\" must not be null.", node.text,
                      type.ToString()),
          node.loc});
    }
    // The value is used as it stands, without being coerced against this position's type again.
    return it->second;
  }
  if (type.kind == TypeNode::Kind::kNonNull) {
    if (node.kind == K::kNull) return Invalid(type, node);
    // Passing `type` as the shown type makes a bad literal for Int! be reported against "Int!",
    // not "Int".
    return Coerce(schema, *type.of, type, node, variables, usages, false);
  }
  if (node.kind == K::kNull) return json();
  if (type.kind == TypeNode::Kind::kList) {
    json out = json::array();
    // A single value counts as a list of one, at each level of nesting: 5 becomes [5] for [Int]
    // and [[5]] for [[Int]].
    if (node.kind != K::kList) {
      auto item = Coerce(schema, *type.of, *type.of, node, variables, usages, false);
      if (!item) return item;
      out.push_back(item->value_or(json()));
      return out;
    }
    for (const ValueNode& item_node : node.items) {
      auto item = Coerce(schema, *type.of, *type.of, item_node, variables, usages, false);
      if (!item) return item;
      // Only a variable that was not provided gives an item without a value. With $a absent, [$a]
      // becomes [null] for [Int] but is an error for [Int!].
      if (!item->has_value() && type.of->kind == TypeNode::Kind::kNonNull) {
        return std::unexpected(CoerceError{
            fmt::format("Variable \"${}\" of non-null type \"{}\" was not provided.",
                        item_node.text, type.of->ToString()),
            item_node.loc});
      }
      out.push_back(item->value_or(json()));
    }
    return out;
  }
  const NamedType* named = schema.Find(type.name);
  // Object types describe output only, so no literal can fit one; an unknown type name ends the
  // same way.
  if (named == nullptr || named->kind == NamedType::Kind::kObject) return Invalid(shown, node);
  if (named->kind != NamedType::Kind::kInputObject) return CoerceLeafLiteral(*named, shown, node);

  if (node.kind != K::kObject) return Invalid(shown, node);
  // Unknown names need a pass of their own, because the loop below goes through the definitions
  // and would drop them silently.
  for (const ObjectFieldNode& f : node.fields) {
    if (named->FindInputField(f.name) == nullptr) {
      return std::unexpected(CoerceError{
          fmt::format("Field \"{}\" is not defined by type \"{}\".", f.name, named->name), f.loc});
    }
  }
  json out = json::object();
  for (const InputValueDef& def : named->input_fields) {
    const ObjectFieldNode* given = nullptr;
    for (const ObjectFieldNode& f : node.fields) {
      if (f.name == def.name) {
        if (given != nullptr) {
          return std::unexpected(CoerceError{
              fmt::format("There can be only one input field named \"{}\".", f.name), f.loc});
        }
        given = &f;
      }
    }
    if (given != nullptr) {
      auto v = Coerce(schema, def.type, def.type, given->value, variables, usages,
                      def.default_value.has_value());
      if (!v) return v;
      // An absent variable falls through to the default, while an explicit null is a value and is
      // kept. For a nullable field with default 3, {a: $x} gives 3 if $x is absent and null if $x
      // is null. A nullable field with no default is left out of the object.
      if (v->has_value()) {
        out[def.name] = std::move(**v);
        continue;
      }
    }
    if (def.default_value) {
      out[def.name] = *def.default_value;
    } else if (def.type.kind == TypeNode::Kind::kNonNull) {
      return std::unexpected(CoerceError{
          fmt::format("Field \"{}.{}\" of required type \"{}\" was not provided.", named->name,
                      def.name, def.type.ToString()),
          node.loc});
    }
  }
  return out;
}

}  // namespace

// Succeeds with an empty optional only when `node` itself is a variable missing from `variables`;
// absent variables deeper inside are settled during the walk.
std::expected<std::optional<json>, CoerceError> CoerceLiteral(
    const Schema::Impl& schema, const TypeNode& type, const ValueNode& node,
    const VariableValues* variables, std::vector<VariableUsage>* usages,
    bool location_has_default) {
  return Coerce(schema, type, type, node, variables, usages, location_has_default);
}

// Returns nothing when the value does not fit, leaving the message to the caller. Results are
// treated more leniently than variables: whole floats pass as Int, and numbers and booleans pass
// as String.
std::optional<json> CoerceLeaf(const NamedType& type, const json& value, LeafSource source) {
  const bool result = source == LeafSource::kResult;
  if (type.kind == NamedType::Kind::kEnum) {
    if (value.is_string() && type.HasEnumValue(value.get<std::string>())) return value;
    return std::nullopt;
  }
  const std::string& n = type.name;
  if (n == "Int") {
    // A result may give a whole number as a float; a variable's value must be an integer.
    if (result && value.is_number_float()) {
      double d = value.get<double>();
      // 3.0 passes and 3.5 does not. NaN fails the first test because it differs from itself, and
      // infinities fail the range tests, so the cast below sees only values that fit.
      if (std::trunc(d) != d || d < INT32_MIN || d > INT32_MAX) return std::nullopt;
      return json(static_cast<long long>(d));
    }
    // Unsigned values are compared as unsigned, since reading a very large one as long long could
    // turn it negative and let it through: 18446744073709551615 would become -1.
    bool fits = value.is_number_unsigned() ? value.get<unsigned long long>() <= INT32_MAX
                                           : value.is_number_integer() && value.get<long long>() >= INT32_MIN &&
                                                 value.get<long long>() <= INT32_MAX;
    if (!fits) return std::nullopt;
    return json(value.get<int>());
  }
  if (n == "Float") {
    if (!value.is_number()) return std::nullopt;
    return json(value.get<double>());
  }
  if (n == "Boolean") {
    if (!value.is_boolean()) return std::nullopt;
    return value;
  }
  if (result && n == "String" && (value.is_number() || value.is_boolean())) return json(value.dump());
  // Integers become text for variables and results alike, 42 giving "42". A float is left to the
  // string test below and fails.
  if (n == "ID" && value.is_number_integer()) return json(value.dump());
  // String and every custom scalar are carried as strings.
  if (!value.is_string()) return std::nullopt;
  return value;
}

namespace {

// Coerces `value` found at `path` inside a variable ("" at its top).
std::expected<json, std::string> CoerceJson(const Schema::Impl& schema, const TypeNode& type,
                                            const TypeNode& shown, const json& value,
                                            const std::string& path) {
  // Puts the path before the reason unless the fault is at the top. For a field `tags` of type
  // [String], the value ["x", 5] gives: at "tags[1]": expected type "String".
  auto fail = [&](std::string why = "") {
    if (why.empty()) why = fmt::format("expected type \"{}\"", shown.ToString());
    if (path.empty()) return std::unexpected(why);
    return std::unexpected(fmt::format("at \"{}\": {}", path, why));
  };
  if (type.kind == TypeNode::Kind::kNonNull) {
    if (value.is_null()) return fail();
    return CoerceJson(schema, *type.of, type, value, path);
  }
  if (value.is_null()) return json();
  if (type.kind == TypeNode::Kind::kList) {
    json out = json::array();
    if (!value.is_array()) {
      // The path gets no index here, because the value given was not a list.
      auto item = CoerceJson(schema, *type.of, *type.of, value, path);
      if (!item) return item;
      out.push_back(std::move(*item));
      return out;
    }
    for (size_t i = 0; i < value.size(); i++) {
      auto item = CoerceJson(schema, *type.of, *type.of, value[i], fmt::format("{}[{}]", path, i));
      if (!item) return item;
      out.push_back(std::move(*item));
    }
    return out;
  }
  const NamedType* named = schema.Find(type.name);
  if (named == nullptr) return fail();
  switch (named->kind) {
    case NamedType::Kind::kEnum:
    case NamedType::Kind::kScalar:
      if (auto leaf = CoerceLeaf(*named, value, LeafSource::kVariable)) return std::move(*leaf);
      return fail();
    case NamedType::Kind::kInputObject: {
      if (!value.is_object()) return fail();
      for (const auto& item : value.items()) {
        if (named->FindInputField(item.key()) == nullptr) {
          return fail(fmt::format("field \"{}\" is not defined by type \"{}\"", item.key(),
                                  named->name));
        }
      }
      json out = json::object();
      for (const InputValueDef& def : named->input_fields) {
        auto it = value.find(def.name);
        // Only a missing key takes the default. A key given as null goes on to CoerceJson, which
        // keeps the null or rejects it for a non-null type.
        if (it == value.end()) {
          if (def.default_value) {
            out[def.name] = *def.default_value;
          } else if (def.type.kind == TypeNode::Kind::kNonNull) {
            return fail(fmt::format("field \"{}\" of required type \"{}\" was not provided",
                                    def.name, def.type.ToString()));
          }
          continue;
        }
        auto v = CoerceJson(schema, def.type, def.type, *it, path.empty() ? def.name : path + "." + def.name);
        if (!v) return v;
        out[def.name] = std::move(*v);
      }
      return out;
    }
    case NamedType::Kind::kObject:
      break;
  }
  return fail();
}

}  // namespace

std::expected<json, std::string> CoerceVariableValue(const Schema::Impl& schema,
                                                     const TypeNode& type, const json& value) {
  return CoerceJson(schema, type, type, value, "");
}

// Walks the definitions, so the result holds only defined arguments; if a name is given twice, the
// last one counts. An argument that is absent, nullable and without a default gets no entry, which
// lets the caller tell it from an explicit null.
std::expected<std::map<std::string, json, std::less<>>, CoerceError> CoerceArguments(
    const Schema::Impl& schema, const std::vector<InputValueDef>& defs,
    const std::vector<ArgumentNode>& given, const VariableValues& variables, Location loc,
    const std::string& owner) {
  std::map<std::string, json, std::less<>> out;
  for (const InputValueDef& def : defs) {
    const ArgumentNode* arg = nullptr;
    for (const ArgumentNode& a : given) {
      if (a.name == def.name) arg = &a;
    }
    if (arg != nullptr) {
      auto v = CoerceLiteral(schema, def.type, arg->value, &variables, nullptr,
                             def.default_value.has_value());
      if (!v) return std::unexpected(std::move(v.error()));
      if (v->has_value()) {
        out[def.name] = std::move(**v);
        continue;
      }
    }
    if (def.default_value) {
      out[def.name] = *def.default_value;
    } else if (def.type.kind == TypeNode::Kind::kNonNull) {
      // A missing argument may have no node to point at, so the error uses the location the caller
      // passed in.
      return std::unexpected(CoerceError{
          fmt::format("{} argument \"{}\" of type \"{}\" is required, but it was not provided.",
                      owner, def.name, def.type.ToString()),
          loc});
    }
  }
  return out;
}

}  // namespace korvane::graphql

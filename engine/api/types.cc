/*
 * Builds a GraphQL schema in two steps and answers lookups on the result. The Add methods store
 * names and unparsed type text, and note problems in build_errors instead of failing, so that
 * calls can be chained. Finish then reports those problems, parses the type references, checks the
 * names and coerces the default values. Because references are looked up only there, types may be
 * added in any order. The remaining functions find types, fields and arguments by name, print type
 * references and turn errors into JSON.
 */
#include "engine/api/types.h"

#include <set>

#include <fmt/format.h>

#include "engine/api/coerce.h"
#include "engine/api/parser.h"

namespace korvane::graphql {
namespace {

// Accepts ASCII letters, digits and underscores only, with no digit in front: "a1" is a name, "1a"
// and the empty string are not.
bool IsName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); i++) {
    char c = name[i];
    bool ok = c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
              (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

}  // namespace

nlohmann::ordered_json GraphQLError::ToJson() const {
  // The ordered JSON type writes keys in the order they are added, so the message comes first.
  // Empty locations, a null path and an empty code leave their keys out altogether.
  nlohmann::ordered_json out = {{"message", message}};
  if (!locations.empty()) {
    nlohmann::ordered_json locs = nlohmann::ordered_json::array();
    for (const Location& l : locations) locs.push_back({{"line", l.line}, {"column", l.column}});
    out["locations"] = std::move(locs);
  }
  if (!path.is_null()) out["path"] = path;
  if (!code.empty()) out["extensions"] = {{"code", code}};
  return out;
}

std::string TypeNode::ToString() const {
  // Works from the inside out: for "[String!]!" the calls return "String", "String!", "[String!]"
  // and then "[String!]!".
  switch (kind) {
    case Kind::kNamed: return name;
    case Kind::kList: return "[" + of->ToString() + "]";
    case Kind::kNonNull: return of->ToString() + "!";
  }
  return name;
}

// The result refers to a node inside the argument, so it is good only as long as the argument
// lives. List and non-null nodes must have `of` set.
const TypeNode& Unwrap(const TypeNode& type) {
  const TypeNode* t = &type;
  while (t->kind != TypeNode::Kind::kNamed) t = t->of.get();
  return *t;
}

// The pointer leads into the args vector and goes stale when that vector changes; null means there
// is no such argument. The field lookups below work the same way.
const InputValueDef* FieldDef::FindArg(std::string_view arg) const {
  for (const InputValueDef& a : args) {
    if (a.name == arg) return &a;
  }
  return nullptr;
}

const FieldDef* NamedType::FindField(std::string_view field) const {
  for (const FieldDef& f : fields) {
    if (f.name == field) return &f;
  }
  return nullptr;
}

const InputValueDef* NamedType::FindInputField(std::string_view field) const {
  for (const InputValueDef& f : input_fields) {
    if (f.name == field) return &f;
  }
  return nullptr;
}

bool NamedType::HasEnumValue(std::string_view value) const {
  for (const std::string& v : enum_values) {
    if (v == value) return true;
  }
  return false;
}

// The map compares with std::less<>, so a string_view is looked up without building a string.
// Pointers to its entries stay good while more types are added, as std::map does not move them.
const NamedType* Schema::Impl::Find(std::string_view name) const {
  auto it = types.find(name);
  return it == types.end() ? nullptr : &it->second;
}

const NamedType* Schema::Impl::Named(const TypeNode& type) const { return Find(Unwrap(type).name); }

// The built-in scalars go straight into the map, so adding another type called "Int" is reported
// as defined twice.
Schema::Schema() : impl_(std::make_unique<Impl>()) {
  for (const char* name : {"String", "Int", "Float", "Boolean", "ID"}) {
    NamedType t;
    t.kind = NamedType::Kind::kScalar;
    t.name = name;
    impl_->types.emplace(name, std::move(t));
  }
}

// Defaulted here, where Impl is a complete type, because destroying the unique_ptr needs its
// definition. A moved-from Schema has no Impl left and can only be destroyed or assigned to.
Schema::~Schema() = default;
Schema::Schema(Schema&&) noexcept = default;
Schema& Schema::operator=(Schema&&) noexcept = default;

namespace {

// Returns null after noting the problem, and the callers then drop the type's contents. Names that
// begin with "__" are kept for GraphQL introspection.
NamedType* AddType(Schema::Impl& impl, std::string name, NamedType::Kind kind) {
  if (!IsName(name) || name.starts_with("__")) {
    impl.build_errors.push_back(fmt::format("\"{}\" is not a valid type name", name));
    return nullptr;
  }
  if (impl.types.contains(name)) {
    impl.build_errors.push_back(fmt::format("type \"{}\" is defined twice", name));
    return nullptr;
  }
  NamedType t;
  t.kind = kind;
  t.name = name;
  return &impl.types.emplace(std::move(name), std::move(t)).first->second;
}

}  // namespace

Schema& Schema::AddScalar(std::string name) {
  AddType(*impl_, std::move(name), NamedType::Kind::kScalar);
  return *this;
}

Schema& Schema::AddEnum(std::string name, std::vector<std::string> values) {
  if (NamedType* t = AddType(*impl_, std::move(name), NamedType::Kind::kEnum)) {
    t->enum_values = std::move(values);
  }
  return *this;
}

Schema& Schema::AddInputObject(std::string name, std::vector<InputValue> fields) {
  if (NamedType* t = AddType(*impl_, std::move(name), NamedType::Kind::kInputObject)) {
    t->raw_inputs = std::move(fields);
  }
  return *this;
}

Schema& Schema::AddObject(std::string name, std::vector<Field> fields) {
  if (NamedType* t = AddType(*impl_, std::move(name), NamedType::Kind::kObject)) {
    t->raw_fields = std::move(fields);
  }
  return *this;
}

// The object must already have been added, unlike a type that is merely referred to. Duplicate
// field names are not looked for here but in Finish.
Schema& Schema::AddFields(const std::string& object, std::vector<Field> fields) {
  auto it = impl_->types.find(object);
  if (it == impl_->types.end() || it->second.kind != NamedType::Kind::kObject) {
    impl_->build_errors.push_back(fmt::format("fields added to \"{}\", which is not an object type", object));
    return *this;
  }
  for (Field& f : fields) it->second.raw_fields.push_back(std::move(f));
  return *this;
}

Schema& Schema::SetQueryType(std::string name) {
  impl_->query_type = std::move(name);
  return *this;
}

Schema& Schema::SetMutationType(std::string name) {
  impl_->mutation_type = std::move(name);
  return *this;
}

namespace {

// Parses a type reference of the schema and checks that it names a type of the right kind.
Result<TypeNode> SchemaType(const Schema::Impl& impl, const std::string& text, bool input,
                            const std::string& where) {
  // Scalars and enums pass in both directions, input objects only as input and objects only as
  // output. The test is on the innermost name, so an argument of type "[Query!]" is refused
  // because Query is an object.
  auto type = ParseType(text);
  if (!type) return Failf("{}: type \"{}\" is not a type reference", where, text);
  const NamedType* named = impl.Named(*type);
  if (named == nullptr) return Failf("{}: unknown type \"{}\"", where, Unwrap(*type).name);
  if (input && !named->IsInput()) {
    return Failf("{}: \"{}\" is not an input type", where, named->name);
  }
  if (!input && named->kind == NamedType::Kind::kInputObject) {
    return Failf("{}: \"{}\" is an input type", where, named->name);
  }
  return std::move(*type);
}

Result<std::vector<InputValueDef>> InputDefs(const Schema::Impl& impl,
                                             const std::vector<InputValue>& raw,
                                             const std::string& owner) {
  std::vector<InputValueDef> out;
  std::set<std::string> seen;
  for (const InputValue& in : raw) {
    std::string where = fmt::format("{}({})", owner, in.name);
    if (!IsName(in.name)) return Failf("{}: not a valid name", where);
    if (!seen.insert(in.name).second) return Failf("{}: defined twice", where);
    auto type = SchemaType(impl, in.type, true, where);
    if (!type) return Forward(type);
    // The default is left unset for Defaults to fill in later. One entry is added per raw input,
    // in the same order, which Defaults relies on to pair them by index.
    out.push_back({in.name, std::move(*type), std::nullopt});
  }
  return out;
}

Result<void> Defaults(const Schema::Impl& impl, const std::vector<InputValue>& raw,
                      std::vector<InputValueDef>& defs, const std::string& owner) {
  for (size_t i = 0; i < raw.size(); i++) {
    if (!raw[i].default_value) continue;
    std::string where = fmt::format("{}({})", owner, raw[i].name);
    auto literal = ParseConstValue(*raw[i].default_value);
    if (!literal) {
      return Failf("{}: default {} is not a value: {}", where, *raw[i].default_value,
                   literal.error().message);
    }
    auto value = CoerceLiteral(impl, defs[i].type, *literal, nullptr, nullptr);
    if (!value) return Failf("{}: default {}", where, value.error().message);
    // A default that coerces to no value is stored as JSON null, which keeps it apart from
    // nullopt, meaning that no default was written.
    defs[i].default_value = value->value_or(nlohmann::json());
  }
  return {};
}

}  // namespace

Result<void> Schema::Finish() {
  Impl& impl = *impl_;
  // Problems from the Add calls are reported all together, joined by "; "; the checks after this
  // stop at the first error.
  if (!impl.build_errors.empty()) {
    std::string all;
    for (const std::string& e : impl.build_errors) all += (all.empty() ? "" : "; ") + e;
    return Failf("graphql schema: {}", all);
  }
  auto root = [&](const std::string& name, const char* what) -> Result<void> {
    const NamedType* t = impl.Find(name);
    if (t == nullptr || t->kind != NamedType::Kind::kObject) {
      return Failf("graphql schema: the {} type \"{}\" is not an object type", what, name);
    }
    return {};
  };
  if (auto ok = root(impl.query_type, "query"); !ok) return ok;
  // An empty mutation type means that the schema has no mutations, whereas a query type is
  // required.
  if (!impl.mutation_type.empty()) {
    if (auto ok = root(impl.mutation_type, "mutation"); !ok) return ok;
  }

  // Types first, then defaults, which may use input object fields.
  for (auto& [name, type] : impl.types) {
    if (type.kind == NamedType::Kind::kEnum) {
      std::set<std::string> seen;
      for (const std::string& v : type.enum_values) {
        // These three words are literals of their own in GraphQL, so an enum value with such a
        // name could not be written in a query.
        if (!IsName(v) || v == "true" || v == "false" || v == "null") {
          return Failf("graphql schema: {}: \"{}\" is not a valid enum value", name, v);
        }
        if (!seen.insert(v).second) return Failf("graphql schema: {}.{}: defined twice", name, v);
      }
    } else if (type.kind == NamedType::Kind::kInputObject) {
      auto defs = InputDefs(impl, type.raw_inputs, name);
      if (!defs) return Wrapf(defs.error(), "graphql schema: {}", defs.error().message);
      type.input_fields = std::move(*defs);
    } else if (type.kind == NamedType::Kind::kObject) {
      // Clearing first lets Finish run again, for instance after AddFields, and rebuild the list
      // from raw_fields without doubling it. Pointers that FindField gave out before are then
      // stale.
      type.fields.clear();
      std::set<std::string> seen;
      for (const Field& f : type.raw_fields) {
        std::string where = name + "." + f.name;
        if (!IsName(f.name) || f.name.starts_with("__")) {
          return Failf("graphql schema: {}: not a valid field name", where);
        }
        if (!seen.insert(f.name).second) return Failf("graphql schema: {}: defined twice", where);
        // Only having both resolvers is an error; a field with neither is accepted.
        if (f.resolve && f.resolve_in_context) return Failf("graphql schema: {}: has two resolvers", where);
        auto t = SchemaType(impl, f.type, false, where);
        if (!t) return Wrapf(t.error(), "graphql schema: {}", t.error().message);
        auto args = InputDefs(impl, f.args, where);
        if (!args) return Wrapf(args.error(), "graphql schema: {}", args.error().message);
        // The resolvers are copied because raw_fields is kept, and the order is kept too, so
        // fields[i] matches raw_fields[i] in the last loop.
        type.fields.push_back({f.name, std::move(*t), std::move(*args), f.resolve, f.resolve_in_context});
      }
    }
  }
  for (auto& [name, type] : impl.types) {
    if (type.kind == NamedType::Kind::kInputObject) {
      if (auto ok = Defaults(impl, type.raw_inputs, type.input_fields, name); !ok) {
        return Wrapf(ok.error(), "graphql schema: {}", ok.error().message);
      }
    }
  }
  // Argument defaults come after those of input objects, so a default written as an input object
  // is coerced against a type whose own defaults are already in place.
  for (auto& [name, type] : impl.types) {
    if (type.kind != NamedType::Kind::kObject) continue;
    for (size_t i = 0; i < type.fields.size(); i++) {
      if (auto ok = Defaults(impl, type.raw_fields[i].args, type.fields[i].args,
                             name + "." + type.fields[i].name);
          !ok) {
        return Wrapf(ok.error(), "graphql schema: {}", ok.error().message);
      }
    }
  }
  // Reached only once all the checks above have passed.
  impl.finished = true;
  return {};
}

}  // namespace korvane::graphql

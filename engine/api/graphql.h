// GraphQL for the engine's API: a schema built in C++, executing documents against it, and the
// JSON-over-HTTP request handling of POST /query.
//
// A Schema is built once (types, fields, resolvers), finished with Finish(), and then used from
// any number of threads at once: Execute and HandleRequest keep all their state on the stack.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/base.h"
#include "base/http_reply.h"

namespace korvane::graphql {

// What a resolver returns: null, a leaf (a JSON scalar for a scalar or enum type), a list of
// Values, or an object of a named schema type carrying an opaque, immutable payload.
class Value {
 public:
  enum class Kind { kNull, kLeaf, kList, kObject };

  // Null.
  Value() = default;
  // A leaf; a JSON null becomes the null Value.
  Value(nlohmann::json leaf);  // NOLINT: implicit so resolvers can return scalars directly

  static Value Null() { return Value(); }
  static Value List(std::vector<Value> items);
  // An object of the schema type `type_name` whose payload is `payload`.
  template <class T>
  static Value Object(std::string type_name, T payload) {
    return Value(std::move(type_name), std::make_shared<const T>(std::move(payload)), &typeid(T));
  }
  // An object of `type_name` with no payload (for example the root Query value).
  static Value Object(std::string type_name) {
    return Value(std::move(type_name), nullptr, nullptr);
  }

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::kNull; }
  bool IsLeaf() const { return kind_ == Kind::kLeaf; }
  bool IsList() const { return kind_ == Kind::kList; }
  bool IsObject() const { return kind_ == Kind::kObject; }

  const nlohmann::json& leaf() const { return leaf_; }          // IsLeaf()
  const std::vector<Value>& items() const { return *items_; }   // IsList()
  const std::string& type_name() const { return type_name_; }   // IsObject()

  // The object's payload when it is a T, else nullptr.
  template <class T>
  const T* TryAs() const {
    if (kind_ != Kind::kObject || payload_type_ == nullptr || *payload_type_ != typeid(T)) {
      return nullptr;
    }
    return static_cast<const T*>(payload_.get());
  }
  // The object's payload, which must be a T (checked: a mismatch aborts).
  template <class T>
  const T& As() const {
    const T* p = TryAs<T>();
    if (p == nullptr) PayloadMismatch(typeid(T));
    return *p;
  }

 private:
  Value(std::string type_name, std::shared_ptr<const void> payload, const std::type_info* type);
  [[noreturn]] void PayloadMismatch(const std::type_info& wanted) const;

  Kind kind_ = Kind::kNull;
  nlohmann::json leaf_;
  std::shared_ptr<const std::vector<Value>> items_;
  std::string type_name_;
  std::shared_ptr<const void> payload_;
  const std::type_info* payload_type_ = nullptr;
};

// The coerced arguments of one field, by name: every argument that was given or has a default.
// Values are JSON: strings for String, ID and custom scalars, integers, floats, booleans, enum
// value names as strings, arrays for lists, objects for input objects.
class Args {
 public:
  Args() = default;
  explicit Args(std::map<std::string, nlohmann::json, std::less<>> values)
      : values_(std::move(values)) {}

  bool Has(std::string_view name) const { return values_.find(name) != values_.end(); }
  // The argument's value; JSON null when it is absent.
  const nlohmann::json& Get(std::string_view name) const;
  // Shorthands; `fallback` when the argument is absent or null.
  std::string String(std::string_view name, std::string fallback = "") const;
  long long Int(std::string_view name, long long fallback = 0) const;
  bool Bool(std::string_view name, bool fallback = false) const;
  std::vector<std::string> Strings(std::string_view name) const;

  const std::map<std::string, nlohmann::json, std::less<>>& all() const { return values_; }

 private:
  std::map<std::string, nlohmann::json, std::less<>> values_;
};

// What the caller of Execute knows of a request beyond its text (who sent it, say), for the
// resolvers that need it; empty unless the caller sets it.
using Context = std::any;

using Resolver = std::function<korvane::Result<Value>(const Value& parent, const Args& args)>;
// A resolver that also reads the request's context.
using ContextResolver =
    std::function<korvane::Result<Value>(const Value& parent, const Args& args, const Context& context)>;

// An argument of a field, or a field of an input object.
// `type` is written as in a GraphQL document: "String", "Int!", "[String!]", "[ContainerID!]!".
struct InputValue {
  std::string name;
  std::string type;
  // A default, written as a GraphQL value literal (for example "\"/\"", "[]", "false", "RW");
  // used when the argument is not given.
  std::optional<std::string> default_value = std::nullopt;
};

// A field of an object type; `resolve` computes it from the parent object and the arguments, or
// `resolve_in_context` from those and the request's context when it is set instead.
// A field without a resolver reads the member of the same name from a leaf parent that is a
// JSON object (handy for plain records), else it is null.
struct Field {
  std::string name;
  std::string type;
  std::vector<InputValue> args;
  Resolver resolve;
  ContextResolver resolve_in_context = nullptr;
};

class Schema {
 public:
  Schema();  // knows String, Int, Float, Boolean and ID
  ~Schema();
  Schema(Schema&&) noexcept;
  Schema& operator=(Schema&&) noexcept;

  // A custom scalar, carried as a string both ways (for example ContainerID, Platform).
  Schema& AddScalar(std::string name);
  Schema& AddEnum(std::string name, std::vector<std::string> values);
  Schema& AddInputObject(std::string name, std::vector<InputValue> fields);
  Schema& AddObject(std::string name, std::vector<Field> fields);
  // Adds fields to an object type added before.
  Schema& AddFields(const std::string& object, std::vector<Field> fields);
  // The root types; the query root is "Query" unless set, and there is no mutation root unless set.
  Schema& SetQueryType(std::string name);
  Schema& SetMutationType(std::string name);

  // Checks the schema (every type named exists, no duplicates, defaults fit their types) and
  // prepares it for execution. Must succeed before the schema is used.
  korvane::Result<void> Finish();

  struct Impl;
  const Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// One GraphQL request.
struct Request {
  std::string query;
  std::string operation_name;  // "" selects the only operation
  nlohmann::json variables = nlohmann::json::object();  // an object or null
  Context context;  // passed to the resolvers unchanged
};

// Parses, validates and executes a request. The result is the response object: "data" (null
// when the document failed to parse or validate) and "errors" when there are any. Each error has
// "message", "locations" ([{"line", "column"}], 1-based) and, when it arose while executing a
// field, "path" (response keys and list indexes). Keys keep the order of the selections.
nlohmann::ordered_json Execute(const Schema& schema, const Request& request);

// The reply to POST /query: its status and its JSON body.
using korvane::HttpReply;

// Handles the body of POST /query: {"query": text, "operationName": text|null,
// "variables": object|null}. A body that is not such an object is a 400 with a JSON error body;
// anything else is a 200 carrying Execute's response. The request is executed with context.
HttpReply HandleRequest(const Schema& schema, const std::string& http_body, Context context = {});

}  // namespace korvane::graphql

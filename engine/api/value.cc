/*
 * Wraps resolver results as null, leaf JSON, typed objects or lists, and reads call arguments. The
 * typed getters all look names up through Get, and a missing or differently typed argument yields
 * the fallback, not an error.
 */
#include <cstdio>
#include <cstdlib>

#include "engine/api/graphql.h"

namespace korvane::graphql {

Value::Value(nlohmann::json leaf) : leaf_(std::move(leaf)) {
  // Tests the member, since the parameter has already been moved from.
  kind_ = leaf_.is_null() ? Kind::kNull : Kind::kLeaf;
}

Value::Value(std::string type_name, std::shared_ptr<const void> payload, const std::type_info* type)
    : kind_(Kind::kObject),
      type_name_(std::move(type_name)),
      payload_(std::move(payload)),
      payload_type_(type) {}

Value Value::List(std::vector<Value> items) {
  Value v;
  v.kind_ = Kind::kList;
  v.items_ = std::make_shared<const std::vector<Value>>(std::move(items));
  return v;
}

void Value::PayloadMismatch(const std::type_info& wanted) const {
  std::fprintf(stderr, "graphql: value of type %s does not hold a %s payload (it holds %s)\n",
               type_name_.c_str(), wanted.name(),
               payload_type_ != nullptr ? payload_type_->name() : "nothing");
  // Ending the process keeps a caller from reading the payload as the wrong type.
  std::abort();
}

const nlohmann::json& Args::Get(std::string_view name) const {
  // Static, so the reference returned for an absent name stays valid; null then fails every type
  // test below.
  static const nlohmann::json kNull;
  auto it = values_.find(name);
  return it == values_.end() ? kNull : it->second;
}

std::string Args::String(std::string_view name, std::string fallback) const {
  const auto& v = Get(name);
  return v.is_string() ? v.get<std::string>() : fallback;
}

long long Args::Int(std::string_view name, long long fallback) const {
  const auto& v = Get(name);
  // No conversion happens: 3.0 or "3" gives the fallback.
  return v.is_number_integer() ? v.get<long long>() : fallback;
}

bool Args::Bool(std::string_view name, bool fallback) const {
  const auto& v = Get(name);
  return v.is_boolean() ? v.get<bool>() : fallback;
}

std::vector<std::string> Args::Strings(std::string_view name) const {
  std::vector<std::string> out;
  const auto& v = Get(name);
  if (!v.is_array()) return out;
  for (const auto& item : v) {
    // Other elements are dropped: ["a", 1, "b"] gives a and b.
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace korvane::graphql

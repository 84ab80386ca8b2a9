/*
 * Builds a nested GraphQL query from a chain of fields. A chain is a pointer to its last node, and
 * each node points back to the one before, so chains extended from the same start share it and
 * none is changed by another.
 */
#include <cstdint>

#include "engineclient/engineclient.h"
#include "engineclient/text.h"

namespace korvane::engineclient {

struct Chain::Node {
  std::shared_ptr<const Node> parent;
  Field field;
};

// Leaves this chain as it was; the new node keeps the older ones alive.
Chain Chain::With(Field field) const {
  Chain next;
  next.last_ = std::make_shared<const Node>(Node{last_, std::move(field)});
  return next;
}

std::vector<const Field*> Chain::Fields() const {
  std::vector<const Field*> fields;
  for (const Node* node = last_.get(); node != nullptr; node = node->parent.get()) {
    fields.push_back(&node->field);
  }
  // The walk ran from last to first, so the result is turned round.
  return {fields.rbegin(), fields.rend()};
}

std::string Chain::Query() const {
  std::string query = "query";
  std::vector<const Field*> fields = Fields();
  for (const Field* field : fields) {
    query.push_back('{');
    query.append(field->name);
    if (field->args.empty()) continue;
    query.push_back('(');
    for (size_t i = 0; i < field->args.size(); ++i) {
      const Argument& arg = field->args[i];
      if (i > 0) query.append(", ");
      query.append(arg.name);
      query.push_back(':');
      if (const auto* text = std::get_if<std::string>(&arg.value)) {
        query.append(QuoteGraphQL(*text));
      } else {
        query.push_back('[');
        const auto& list = std::get<std::vector<std::string>>(arg.value);
        for (size_t j = 0; j < list.size(); ++j) {
          if (j > 0) query.push_back(',');
          query.append(QuoteGraphQL(list[j]));
        }
        query.push_back(']');
      }
    }
    query.push_back(')');
  }
  // One brace closes each field opened above: fields a and b give "query{a{b}}", and an empty
  // chain gives just "query".
  query.append(fields.size(), '}');
  return query;
}

}  // namespace korvane::engineclient

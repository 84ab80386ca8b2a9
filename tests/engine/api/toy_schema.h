// A small schema the GraphQL tests run documents against.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "engine/api/graphql.h"

namespace korvane::graphql::toy {

// Query {
//   a(x: String!): A                 an A named x
//   echo(s, i, f, b, id, e, list, nested, obj): Echo   the coerced arguments, as a record
//   items(n: Int = 3): [Item!]!      and maybeItems(n: Int = 3): [Item]
//   greet(name: String! = "world"): String
//   fail(msg: String!): String       always a resolver error
// }
// A { text: String  b: B!  mustNot: String! (null)  same: A! }
// B { id: ID! }
// Item { index: Int!  boom: String! (an error for index 1)  wrongType: Int (a string) }
const Schema& ToySchema();

// Runs a query and returns the response.
nlohmann::ordered_json RunQuery(const std::string& query,
                           const nlohmann::json& variables = nlohmann::json::object(),
                           const std::string& operation = "");

}  // namespace korvane::graphql::toy

// Reading the engine's reply to one query: HTTP status, GraphQL errors, and the leaf value.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/base.h"
#include "engineclient/engineclient.h"
#include "engineclient/transport.h"

namespace korvane::engineclient {

// The value at the end of fields in the reply's "data", or the read's error (with the hint).
Result<nlohmann::json> LeafOfReply(const HttpReply& reply, const std::vector<const Field*>& fields);

// "input:1: container.from message\n" for each error, in list order.
std::string FormatGraphQLErrors(const nlohmann::json& errors);

}  // namespace korvane::engineclient

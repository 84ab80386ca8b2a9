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

// The kind named by the first error whose extensions.code this client knows; kUnknown if none.
ErrorKind KindOfGraphQLErrors(const nlohmann::json& errors);

// "input:1: container.from message\n" for each error, in list order.
std::string FormatGraphQLErrors(const nlohmann::json& errors);

}  // namespace korvane::engineclient

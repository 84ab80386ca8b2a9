/*
 * Turns the engine's HTTP reply into the one JSON value that a query chain asked for, or into an
 * error. LeafOfReply rules out a bad status, a body that is not a JSON object and reported GraphQL
 * errors, in that order, before it walks down from "data" along the chain's fields. Reported
 * errors become one text with a line or more for each entry, plus a kind taken from their codes.
 */
#include "engineclient/reply.h"

#include <fmt/format.h>

namespace korvane::engineclient {

namespace {

// Integers become indexes and other parts are joined with dots: ["container", "files", 0, "id"]
// gives "container.files[0].id".
std::string PathText(const nlohmann::json& path) {
  std::string text;
  for (size_t i = 0; i < path.size(); ++i) {
    const auto& part = path[i];
    if (part.is_number_integer()) {
      text += fmt::format("[{}]", part.get<long long>());
    } else {
      if (i > 0) text.push_back('.');
      text += part.is_string() ? part.get<std::string>() : part.dump();
    }
  }
  return text;
}

}  // namespace

// The first entry whose extensions.code names a known kind decides; entries without a usable code
// are passed over, and kUnknown is the answer when none has one.
ErrorKind KindOfGraphQLErrors(const nlohmann::json& errors) {
  for (const auto& error : errors) {
    if (!error.is_object()) continue;
    auto ext = error.find("extensions");
    if (ext == error.end() || !ext->is_object()) continue;
    auto code = ext->find("code");
    if (code == ext->end() || !code->is_string()) continue;
    if (ErrorKind kind = KindFromName(code->get<std::string>()); kind != ErrorKind::kUnknown) return kind;
  }
  return ErrorKind::kUnknown;
}

std::string FormatGraphQLErrors(const nlohmann::json& errors) {
  std::string text;
  for (const auto& error : errors) {
    if (!error.is_object()) {
      text += "input: " + error.dump() + "\n";
      continue;
    }
    std::string source = "input";
    if (auto ext = error.find("extensions"); ext != error.end() && ext->is_object()) {
      if (auto file = ext->find("file"); file != ext->end() && file->is_string() &&
                                         !file->get<std::string>().empty()) {
        source = file->get<std::string>();
      }
    }
    text += source;
    if (auto locations = error.find("locations");
        locations != error.end() && locations->is_array() && !locations->empty()) {
      const auto& first = (*locations)[0];
      if (first.is_object() && first.contains("line") && first["line"].is_number_integer()) {
        text += fmt::format(":{}", first["line"].get<long long>());
      }
    }
    text += ": ";
    if (auto path = error.find("path"); path != error.end() && path->is_array() && !path->empty()) {
      text += PathText(*path) + " ";
    }
    if (auto message = error.find("message"); message != error.end()) {
      text += message->is_string() ? message->get<std::string>() : message->dump();
    }
    text += "\n";
  }
  return text;
}

Result<nlohmann::json> LeafOfReply(const HttpReply& reply, const std::vector<const Field*>& fields) {
  if (reply.status != 200) {
    return std::unexpected(WithHint(fmt::format("returned error {}: {}", reply.status_text, reply.body)));
  }
  // With exceptions off, malformed text yields a discarded value, which has to be tested before
  // any other use.
  nlohmann::json json = nlohmann::json::parse(reply.body, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) {
    // Only the first 200 bytes are quoted, as a body may be very large.
    return std::unexpected(WithHint("the engine's reply is not JSON: " + reply.body.substr(0, 200)));
  }
  if (!json.is_object()) {
    return std::unexpected(WithHint("the engine's reply is not a JSON object: " + json.dump().substr(0, 200)));
  }
  // Looked at before "data", so a reply that carries both counts as failed. A null or empty list
  // means no errors.
  if (auto errors = json.find("errors"); errors != json.end() && !errors->is_null()) {
    if (!errors->is_array()) {
      return std::unexpected(WithHint("the engine's reply has an \"errors\" member that is not a list"));
    }
    if (!errors->empty()) {
      Error failed = WithHint(FormatGraphQLErrors(*errors));
      failed.kind = KindOfGraphQLErrors(*errors);
      return std::unexpected(std::move(failed));
    }
  }
  const nlohmann::json* node = &json;
  std::string where = "data";
  auto data = json.find("data");
  if (data == json.end()) return std::unexpected(WithHint("the engine's reply has no \"data\""));
  node = &*data;
  // Each step goes one object deeper: for fields a and b, {"data":{"a":{"b":"x"}}} yields "x".
  // With no fields the whole "data" value is returned.
  for (const Field* field : fields) {
    if (!node->is_object()) {
      return std::unexpected(WithHint(fmt::format("the engine's reply has no object at {}", where)));
    }
    auto next = node->find(field->name);
    where += "." + field->name;
    // The path already includes this field, so the message names the exact spot, such as data.a.b.
    // A null counts as missing, also at the leaf.
    if (next == node->end() || next->is_null()) {
      return std::unexpected(WithHint(fmt::format("the engine's reply has no value at {}", where)));
    }
    node = &*next;
  }
  // Returned as a copy, because node points into the parsed document, which ends with this
  // function.
  return *node;
}

}  // namespace korvane::engineclient

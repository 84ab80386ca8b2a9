// The JSON body of POST /query in, the JSON reply out.
#include <exception>

#include "engine/api/graphql.h"

namespace korvane::graphql {
namespace {

HttpReply BadRequest(const std::string& message) {
  nlohmann::json body = {{"errors", nlohmann::json::array({{{"message", message}}})}};
  // The replace handler substitutes U+FFFD for bytes that are not valid UTF-8, where the default
  // handler would throw out of the error path itself.
  return {.status = 400, .body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

}  // namespace

HttpReply HandleRequest(const Schema& schema, const std::string& http_body, Context context) {
  // With exceptions turned off, malformed JSON comes back as a discarded value, so it is answered
  // with 400 instead of being thrown to the caller.
  nlohmann::json body = nlohmann::json::parse(http_body, nullptr, /*allow_exceptions=*/false);
  if (body.is_discarded()) return BadRequest("The request body is not valid JSON.");
  if (!body.is_object()) return BadRequest("The request body must be a JSON object.");

  Request request;
  auto query = body.find("query");
  if (query == body.end() || !query->is_string()) {
    return BadRequest("The request body must have a \"query\" member that is a string.");
  }
  request.query = query->get<std::string>();
  auto name = body.find("operationName");
  // An explicit null counts as absent, here and for variables below; any other wrong type is a
  // 400.
  if (name != body.end() && !name->is_null()) {
    if (!name->is_string()) return BadRequest("\"operationName\" must be a string or null.");
    request.operation_name = name->get<std::string>();
  }
  auto variables = body.find("variables");
  if (variables != body.end() && !variables->is_null()) {
    if (!variables->is_object()) return BadRequest("\"variables\" must be an object or null.");
    request.variables = std::move(*variables);
  }
  request.context = std::move(context);
  // Whatever Execute returns goes out with status 200, including a response that carries GraphQL
  // errors. Only an exception, from Execute or from the dump, becomes a 500.
  try {
    nlohmann::ordered_json response = Execute(schema, request);
    return {.status = 200, .body = response.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
  } catch (const std::exception& e) {
    nlohmann::json error = {{"errors", nlohmann::json::array({{{"message", std::string("internal error: ") + e.what()}}})}};
    return {.status = 500, .body = error.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
  }
}

}  // namespace korvane::graphql

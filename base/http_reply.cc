/*
 * Finds headers by exact key; a missing one reads like an empty one.
 */
#include "base/http_reply.h"

namespace korvane {

std::string HttpReply::Header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? std::string() : it->second;
}

}  // namespace korvane

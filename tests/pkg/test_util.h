// Helpers of the task and pipeline tests: connecting to a scripted engine, reading log lines.
#pragma once

#include <cctype>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engineclient/engineclient.h"
#include "tests/scripted_engine/scoped_env.h"
#include "tests/scripted_engine/scripted_engine.h"

namespace korvane::testing {

inline engineclient::Client ConnectTo(const std::string& dagger_host) {
  ScopedEnv host("DAGGER_HOST", dagger_host);
  auto client = engineclient::Connect(taskgroup::Context::Background(), {}, nullptr);
  EXPECT_TRUE(client.has_value()) << client.error().message;
  return client.value_or(engineclient::Client());
}

// True when line starts with "YYYY/MM/DD HH:MM:SS ".
inline bool HasLogStamp(const std::string& line) {
  const std::string shape = "dddd/dd/dd dd:dd:dd ";
  if (line.size() < shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(line[i])) : line[i] != shape[i]) return false;
  }
  return true;
}

// The messages of standard log lines, in order; a line that is not one is kept whole, marked "!".
inline std::vector<std::string> LogMessages(const std::string& text) {
  std::vector<std::string> messages;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) messages.push_back(HasLogStamp(line) ? line.substr(20) : "!" + line);
  return messages;
}

inline std::vector<QueryField> Fields(const engineclient::Chain& chain) { return ParseQuery(chain.Query()); }

inline QueryField F(std::string name, nlohmann::json args = nlohmann::json::object()) {
  return QueryField{std::move(name), std::move(args)};
}

}  // namespace korvane::testing

// Reading an environment through a lookup function, so that a part is given its variables instead
// of reading this process's own.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

namespace korvane {

// A variable of an environment by name: its value (which may be empty), or nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// This process's environment, read at each call.
EnvLookup ProcessEnvironment();

// A fixed set of variables; any other name is unset.
EnvLookup EnvironmentOf(std::map<std::string, std::string> variables);

// The variable's value, or fallback when it is unset or empty.
std::string ValueOr(const EnvLookup& lookup, const std::string& name, const std::string& fallback = "");

}  // namespace korvane

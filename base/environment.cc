/*
 * Puts the process environment and a fixed map behind the same kind of lookup function, so ValueOr
 * works on either without knowing which.
 */
#include "base/environment.h"

#include <cstdlib>

namespace korvane {

EnvLookup ProcessEnvironment() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    // Copied into a string here, as a later setenv or putenv may invalidate getenv's pointer.
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
  };
}

EnvLookup EnvironmentOf(std::map<std::string, std::string> variables) {
  return [variables = std::move(variables)](const std::string& name) -> std::optional<std::string> {
    auto it = variables.find(name);
    return it != variables.end() ? std::optional<std::string>(it->second) : std::nullopt;
  };
}

std::string ValueOr(const EnvLookup& lookup, const std::string& name, const std::string& fallback) {
  std::optional<std::string> value = lookup(name);
  return value && !value->empty() ? *value : fallback;
}

}  // namespace korvane

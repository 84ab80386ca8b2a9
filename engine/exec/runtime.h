// The container runtime binary: finding it, reading its log.
#pragma once

#include <string>

#include "base/base.h"

namespace korvane::exec {

// The absolute path of the runtime: a name is looked up in search_path (a PATH value), a path is
// taken as it is. When it is not there the error says how to get it.
Result<std::string> FindRuntime(const std::string& runtime, const std::string& search_path);

// The first error in the runtime's JSON log (its --log file), or "" when it logged none.
std::string RuntimeError(const std::string& log_path);

}  // namespace korvane::exec

// Finding the container runtime binary.
#pragma once

#include <string>

#include "base/base.h"

namespace korvane::exec {

// The absolute path of the runtime: a name is looked up on PATH, a path is taken as it is. When it
// is not there the error says how to get it.
Result<std::string> FindRuntime(const std::string& runtime);

}  // namespace korvane::exec

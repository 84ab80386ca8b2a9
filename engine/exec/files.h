// Host-side file helpers of the runner.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/base.h"

namespace korvane::exec {

// mkdir that accepts an existing directory.
Result<void> MakeDir(const std::string& path, mode_t mode);
// mkdir -p.
Result<void> MakeDirs(const std::string& path);
Result<void> WriteFile(const std::string& path, std::string_view data);
// path made absolute against the current working directory.
std::string Absolute(const std::string& path);

}  // namespace korvane::exec

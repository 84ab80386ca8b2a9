// The embedded engine's private socket folders in the temporary directory: one per process, locked
// for as long as the process lives, so that a later run can tell a killed run's leftover from a live one.
#pragma once

#include <string>

#include "base/base.h"

namespace korvane::engineclient {

inline constexpr const char* kSocketFolderPrefix = "korvane-engine-";
inline constexpr const char* kSocketName = "engine.sock";

// A fresh folder "<tmp>/korvane-engine-XXXXXX" (mode 0700), locked by this process until it exits.
Result<std::string> MakeSocketFolder(const std::string& tmp);

// Removes the folders in tmp that are provably left behind: owned by this user, their lock free
// (so no process holds them), holding nothing but a socket nobody answers on. Anything else stays.
void RemoveDeadSocketFolders(const std::string& tmp);

}  // namespace korvane::engineclient

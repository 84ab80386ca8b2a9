// The embedded engine's private socket folders in the temporary directory: one per engine, locked for
// as long as it serves, so that a later run can tell a killed run's leftover from a live one.
#pragma once

#include <string>

#include "base/base.h"
#include "base/unique_fd.h"

namespace korvane::engineclient::embedded {

inline constexpr const char* kSocketFolderPrefix = "korvane-engine-";
inline constexpr const char* kSocketName = "engine.sock";

// A folder and the lock on it; the lock is let go with the descriptor.
struct SocketFolder {
  std::string path;
  UniqueFd lock;
};

// A fresh folder "<tmp>/korvane-engine-XXXXXX" (mode 0700), locked for as long as the result lives.
Result<SocketFolder> MakeSocketFolder(const std::string& tmp);

// Removes the folders in tmp that are provably left behind: owned by this user, their lock free
// (so no process holds them), holding nothing but a socket nobody answers on. Anything else stays.
void RemoveDeadSocketFolders(const std::string& tmp);

}  // namespace korvane::engineclient::embedded

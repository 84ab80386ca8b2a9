// What the daemon reads for one client: the client's folder and project file, with its rights.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/base.h"
#include "engine/server/server.h"
#include "engine/solver/solver.h"

namespace korvane::engine {

// Checks the text of a project file named path (a JSON object whose known members have the right
// types), as the engine does at start.
Result<void> CheckProjectText(const std::string& path, const std::string& text);

// The engine's own defaults for its clients (from its options or environment).
struct ClientDefaults {
  std::optional<std::string> workdir;  // absolute; unset: each client's own folder
  std::string config_path;             // empty: <workdir>/dagger.json
  solver::PassedEnv passed_env;        // the proxies and Go settings of the engine's environment
};

// One client's view of the engine, worked out once when it connects.
struct ClientSetup {
  // Why no request of the client can be served (its DAGGER_WORKDIR is not a folder it can open,
  // its project file is unreadable or malformed), with the embedded engine's words.
  Result<void> usable;
  // The folder host.workdir reads for it, or why there is none.
  Result<solver::HostFolder> workdir = Fail("cannot read the client's working directory");
  // The proxies and Go module settings its commands get: the client's own, else the engine's.
  solver::PassedEnv passed_env;
};

// The client's DAGGER_WORKDIR (relative to its current directory), else the engine's default,
// else the client's current directory; its DAGGER_CONFIG, else the engine's, else
// <workdir>/dagger.json. Every folder and file is opened with the client's rights when the engine
// is root and the client is not. The proxies and Go settings come from the client's environment
// (and its Docker configuration), each one it does not set from the engine's.
ClientSetup SetUpClient(const server::Peer& peer, const ClientDefaults& defaults);

}  // namespace korvane::engine

// The solver's worker on a BuildKit daemon (BUILDKIT_HOST): containers become LLB, host snapshots
// travel over the session's file sync, steps run and are cached in BuildKit, and its status stream
// becomes the engine's progress display.
#pragma once

#include <memory>

#include "base/base.h"
#include "engine/buildkit/buildkit.h"
#include "engine/worker/worker.h"

namespace korvane::bkworker {

// A worker that runs every container through client.
std::unique_ptr<solver::Worker> New(std::unique_ptr<buildkit::Client> client);

// The worker is built, with gRPC and everything else BuildKit's API needs, into a module of its
// own (kModuleFile) that the engine loads only when BUILDKIT_HOST is set. Program and module are
// built together with the same flags: these are the types they exchange.
inline constexpr const char* kModuleFile = "libkorvane-buildkit.so";
inline constexpr const char* kFactorySymbol = "korvane_buildkit_worker";

// Where the daemon is and how to reach it, as the environment says it.
struct ModuleSettings {
  std::string buildkit_host;  // BUILDKIT_HOST
  std::string docker_host;    // DOCKER_HOST, for docker://
  buildkit::TlsFiles tls;     // BUILDKIT_TLS_CA, BUILDKIT_TLS_CERT, BUILDKIT_TLS_KEY
};
// The module's factory: a worker connected to the daemon, or why there is none (an address that
// does not parse, a daemon that cannot be reached).
using Factory = Result<std::unique_ptr<solver::Worker>>(const ModuleSettings& settings);

}  // namespace korvane::bkworker

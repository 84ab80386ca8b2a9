// The solver's worker on a BuildKit daemon (BUILDKIT_HOST): containers become LLB, host snapshots
// travel over the session's file sync, steps run and are cached in BuildKit, and its status stream
// becomes the engine's progress display.
#pragma once

#include <memory>

#include "base/base.h"
#include "engine/buildkit/buildkit.h"
#include "engine/solver/solver.h"

namespace korvane::bkworker {

// A worker that runs every container through client.
std::unique_ptr<solver::Worker> New(std::unique_ptr<buildkit::Client> client);

}  // namespace korvane::bkworker

// The engine connection of a run: holds the one engine client that every pipeline shares.
#pragma once

#include "base/base.h"
#include "engineclient/engineclient.h"
#include "taskgroup/taskgroup.h"

namespace korvane::builder {

struct Builder {
  engineclient::Client Dagger;

  // Nothing holds resources of its own; the engine connection ends with the process.
  Result<void> CleanUp();
};

// Connects to the engine with its progress on standard output; errors are the client's, unchanged.
Result<Builder> New(const taskgroup::Context& ctx);

}  // namespace korvane::builder

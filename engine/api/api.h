// The engine's GraphQL schema: the API fields bound to the solver.
#pragma once

#include "engine/api/graphql.h"
#include "engine/solver/solver.h"

namespace korvane::api {

// What the engine knows of one request's sender, given to graphql::Execute as the context: the host
// folder `host.workdir` reads for it, or why there is none (the error `read` then answers).
struct RequestContext {
  Result<solver::HostFolder> workdir;
};

// The schema of the engine's API, resolving against solver (which must outlive it).
Result<graphql::Schema> BuildSchema(solver::Solver& solver);

}  // namespace korvane::api

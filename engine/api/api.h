// The engine's GraphQL schema: the API fields bound to the solver.
#pragma once

#include "engine/api/graphql.h"
#include "engine/solver/solver.h"

namespace korvane::api {

// What the engine knows of one request, given to graphql::Execute as the context: the host folder
// `host.workdir` reads for it, or why there is none (the error `read` then answers), and the
// solver's request the fields work for (null: each field makes one of its own).
struct RequestContext {
  Result<solver::HostFolder> workdir;
  solver::Request* request = nullptr;
};

// The schema of the engine's API, resolving against solver (which must outlive it).
Result<graphql::Schema> BuildSchema(solver::Solver& solver);

}  // namespace korvane::api

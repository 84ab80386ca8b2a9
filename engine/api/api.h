// The engine's GraphQL schema: the API fields bound to the solver.
#pragma once

#include "engine/api/graphql.h"
#include "engine/solver/solver.h"

namespace korvane::api {

// The schema of the engine's API, resolving against solver (which must outlive it).
Result<graphql::Schema> BuildSchema(solver::Solver& solver);

}  // namespace korvane::api

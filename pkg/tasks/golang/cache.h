// The Go module cache of the engine: one cache volume, "gomods", shared by every run and container.
#pragma once

#include "base/base.h"
#include "engineclient/engineclient.h"
#include "taskgroup/taskgroup.h"

namespace korvane::tasks::golang {

// container with the module cache mounted at /cache and GOMODCACHE=/cache; reads the cache's ID
// (one request).
Result<engineclient::Container> Cache(const taskgroup::Context& ctx, const engineclient::Client& client,
                                      const engineclient::Container& container);

}  // namespace korvane::tasks::golang

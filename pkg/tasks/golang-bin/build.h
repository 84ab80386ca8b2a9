// Compiling a Go program inside a container and handing back the executable.
#pragma once

#include <string>

#include "base/base.h"
#include "engineclient/engineclient.h"
#include "taskgroup/taskgroup.h"

namespace korvane::tasks::golangbin {

// Runs "go build -o dist/BINNAME BUILDPATH" with CGO_ENABLED=0 in container (the exitCode read), so
// the executable is static, then reads the ID of dist/BINNAME; a failed compile is the first read's
// error and no second read is sent. With KORVANE_GO_BUILD_CACHE=1 in the environment (any other
// value or none: off) the compile also gets GOCACHE=/cache/go-build, inside the module cache's
// volume, so that a later compile reuses what Go built before.
Result<engineclient::FileID> Build(const taskgroup::Context& ctx, const engineclient::Container& container,
                                   const std::string& binname, const std::string& buildpath);

}  // namespace korvane::tasks::golangbin

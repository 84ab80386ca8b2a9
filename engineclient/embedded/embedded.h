// The "embedded" connector: the korvane engine run inside this process, serving the client's
// connections on a private Unix socket. Linked by the program (and the tests that need a real engine)
// so that the client library itself does not carry the engine.
#pragma once

#include "base/base.h"
#include "engineclient/engineclient.h"
#include "taskgroup/taskgroup.h"

namespace korvane::engineclient::embedded {

// Starts an engine in this process with the connection options (on a thread of its own, waiting
// without a time-out until it serves or has stopped) and a listener for it. The engine serves until
// the returned owner is let go: then the listener stops and removes its socket, and the engine lets
// its requests finish and writes out its progress.
Result<InProcessEngine> Start(const ConnectOptions& options);

// engineclient::Connect with this process's engine for "embedded" hosts.
Result<Client> Connect(const taskgroup::Context& ctx, const ConnectOptions& options);

}  // namespace korvane::engineclient::embedded

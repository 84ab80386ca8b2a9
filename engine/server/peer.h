// Who is at the other end of an accepted Unix-socket connection, as the kernel tells it.
#pragma once

#include "engine/server/server.h"

namespace korvane::server {

// The client of fd: its credentials at connect, its environment, and its current directory as a
// descriptor or why that cannot be known: the process has exited, its folder was removed, it is
// in another mount namespace or root directory, or (for an engine that is not root) it runs as
// another user. Peer::accepted is set; context is left to the caller.
Peer LookUpPeer(int fd);

}  // namespace korvane::server

// Who is at the other end of an accepted Unix-socket connection, as the kernel tells it.
#pragma once

#include <string>

#include "base/base.h"

namespace korvane::server {

// The current directory of the process that connected fd, resolved; or why it cannot be known: the
// process has exited, is in another mount namespace, or (for an engine that is not root) runs as
// another user.
Result<std::string> PeerWorkdir(int fd);

}  // namespace korvane::server

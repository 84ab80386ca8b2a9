// Listening sockets a service manager hands the daemon at start (socket activation).
#pragma once

#include <string>
#include <vector>

#include "base/base.h"

namespace korvane::tool {

struct HandedSocket {
  int fd;
  std::string name;  // the socket's path, for the ready line
};

// The descriptors from 3 on that LISTEN_FDS counts, when LISTEN_PID names this process (none
// otherwise); the three variables are removed so that no command the engine starts sees them.
// A count that is not a number is an error naming it.
Result<std::vector<HandedSocket>> TakeHandedSockets();

}  // namespace korvane::tool

// The connection to a BuildKit daemon.
#include "engine/buildkit/buildkit.h"

namespace korvane::buildkit {

Result<std::unique_ptr<Client>> Client::Connect(const Address& address, const TlsFiles&) {
  return Failf(ErrorKind::kUnavailable, "cannot reach BuildKit at {}: this build has no BuildKit client yet",
               Describe(address));
}

}  // namespace korvane::buildkit

// The client over a gRPC channel that is already there, with the session attached either way:
// for the folder's own use and its tests.
#pragma once

#include <grpcpp/channel.h>

#include <memory>

#include "engine/buildkit/buildkit.h"

namespace korvane::buildkit {

enum class SessionRoute {
  kDockerSession,  // POST /session on the Docker Engine at the address
  kControlStream,  // Control.Session on the channel, as a buildkitd takes it
};

std::unique_ptr<Client> NewRemoteClient(const Address& address, std::shared_ptr<grpc::Channel> channel,
                                        SessionRoute route);

}  // namespace korvane::buildkit

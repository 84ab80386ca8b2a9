// The connections under the client: sockets dialled, Docker Engine endpoints taken over for
// HTTP/2, and gRPC channels to a buildkitd.
#pragma once

#include <grpcpp/channel.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/unique_fd.h"
#include "engine/buildkit/buildkit.h"

namespace korvane::buildkit {

// Writes all of data to a socket; a peer that has gone is a false return (errno set), never SIGPIPE.
bool SendAll(int fd, std::string_view data);

// Connects to "unix:///path" or "tcp://host:port"; the error says why it failed.
Result<UniqueFd> DialSocket(const std::string& target);

// POSTs path on the Docker Engine at target ("unix:///…" or "tcp://…") asking to upgrade to h2c and
// returns the connected socket right after the engine's "101 Switching Protocols", with no byte of
// what follows consumed. Other replies are errors carrying the engine's status and message.
Result<UniqueFd> HijackDocker(const std::string& target, const std::string& path,
                         const std::vector<std::pair<std::string, std::string>>& headers);

// A gRPC channel to a buildkitd at a unix or tcp address (TLS when files are given), checked to
// connect.
Result<std::shared_ptr<grpc::Channel>> DialBuildkitd(const Address& address, const TlsFiles& tls);

// A gRPC channel over an already connected socket, which it takes over.
std::shared_ptr<grpc::Channel> ChannelOverSocket(UniqueFd fd);

}  // namespace korvane::buildkit

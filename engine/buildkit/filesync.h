// Sending a host directory to a BuildKit daemon the way its file sync expects: every entry's stat
// in walk order, then the contents of the regular files it asks for.
#pragma once

#include <grpcpp/support/sync_stream.h>

#include <string>
#include <vector>

#include "base/base.h"
#include "engine/buildkit/proto/fsutil.pb.h"

namespace korvane::buildkit {

// The entries under root in the order the receiver compares them (depth first, names sorted
// bytewise within a folder), with paths relative to root and Go's file mode bits. Symlinks are
// entries of their own, never followed; sockets are left out.
Result<std::vector<fsutil::types::Stat>> WalkTree(const std::string& root);

using PacketStream = grpc::ServerReaderWriterInterface<fsutil::types::Packet, fsutil::types::Packet>;

// Serves one transfer of root over stream, until the receiver's FIN.
Result<void> SendTree(const std::string& root, PacketStream* stream);

}  // namespace korvane::buildkit

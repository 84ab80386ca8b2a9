// The session of one solve: the services the daemon calls back on (health, file sync of local
// directories, the exported tar, registry credentials, the SSH agent), attached to the daemon one of two ways.
#pragma once

#include <grpcpp/server.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "engine/buildkit/buildkit.h"
#include "engine/buildkit/proto/control.grpc.pb.h"

namespace korvane::buildkit {

class Session {
 public:
  // Serves request's local directories and credentials under request.session_id (or a fresh id);
  // an exported tar is written to tar_path.
  Session(const SolveRequest& request, std::string tar_path);
  ~Session();  // ends the session
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::string& id() const { return id_; }

  // Through a Docker Engine's POST /session at target.
  Result<void> AttachDocker(const std::string& target);
  // Through a buildkitd's Control.Session stream, which carries the session's HTTP/2.
  Result<void> AttachControlStream(moby::buildkit::v1::Control::Stub* stub);

  // Ends the session; after it, what the daemon sent is complete.
  void Close();
  // Whether the tar arrived whole, or why not.
  Result<void> ExportResult();

  struct Services;

 private:
  std::string id_, shared_key_;
  std::vector<std::string> methods_;  // what the daemon may call

  std::unique_ptr<Services> services_;
  std::unique_ptr<grpc::Server> server_;
  // The Control.Session stream and the threads that pump it to and from the server's socket.
  std::unique_ptr<grpc::ClientContext> stream_context_;
  std::unique_ptr<grpc::ClientReaderWriter<moby::buildkit::v1::BytesMessage, moby::buildkit::v1::BytesMessage>> stream_;
  UniqueFd pump_fd_;  // our end of the socket pair whose other end our server serves
  std::thread to_server_, to_daemon_;
  bool closed_ = false;
};

// A random identifier for a solve.
std::string RandomId();

}  // namespace korvane::buildkit

// HTTP/1.1 serving of the engine's API (POST /query) on connected descriptors and on a Unix socket.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/base.h"
#include "base/http_reply.h"
#include "base/unique_fd.h"

namespace korvane::server {

// A folder of a client: the path it is known by now, and a descriptor of it (O_PATH), which stays
// the same folder whatever is renamed or put in its place later.
struct PeerFolder {
  std::string path;
  std::shared_ptr<const UniqueFd> fd;
};

// What the server learnt of a connection's client when it accepted it on a Unix socket.
struct Peer {
  bool accepted = false;  // false for a connection given to ServeConnection: nothing is known of it
  // When accepted, as the kernel tells them at connect: the client's process, user, group and
  // supplementary groups.
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  // When accepted: the client process's current directory, taken as a descriptor at accept, or why
  // it cannot be known (it exited, its folder was removed, it is in another mount namespace or root
  // directory, or runs as another user while the server is not root).
  Result<PeerFolder> workdir =
      Fail("cannot read the client's working directory: the connection was not accepted on the engine's socket");
  // The environment the client process started with (empty when it cannot be read).
  std::map<std::string, std::string> environment;
  // What the server's owner keeps for the connection (ConnectHandler); null without one.
  std::shared_ptr<const void> context;
};
// Answers one POST /query body; of the reply, the status and the JSON body are sent. cancel is
// cancelled as soon as the client closes its connection (or shuts down its sending side) before
// the reply: nobody is waiting for it any more.
using QueryHandler = std::function<HttpReply(const std::string& body, const Peer& peer, const CancelToken& cancel)>;
// Called once for each connection before any of its requests (on the thread that accepts it);
// what it answers is kept as the connection's Peer::context until the connection closes.
using ConnectHandler = std::function<std::shared_ptr<const void>(const Peer& peer)>;

// What clients may hold of the server. The defaults fit the engine's own clients with room to spare.
struct Limits {
  size_t max_request_bytes = 8 * 1024 * 1024;  // larger bodies get 413
  // Memory for the bodies being received or answered on all connections together; a body that
  // would pass it gets 503.
  size_t max_buffered_bytes = 32 * 1024 * 1024;
  // Open connections; a further one is answered 503 and closed. Lowered to half the process's
  // descriptor limit when that is smaller.
  unsigned max_connections = 256;
  // A connection that sends nothing for this long while no request of it is being worked on
  // (idle between requests, or stalled halfway through one) is closed. 0: never.
  unsigned idle_timeout_seconds = 60;
};

// Serves POST /query with keep-alive on any number of connections at once; other paths get 404 and
// other methods on /query 405, each with a JSON error body. Handlers run on the server's threads.
class Server {
 public:
  static Result<std::unique_ptr<Server>> Create(QueryHandler handler, Limits limits = {},
                                                ConnectHandler on_connect = nullptr);
  ~Server();  // stops serving at once

  // Serves an already connected stream socket (one end of a socketpair, say); takes ownership of fd.
  Result<void> ServeConnection(int fd);
  // Listens on a Unix socket at path, created with mode 0600. A stale socket file is replaced; a
  // socket another server answers on, or any other kind of file, is an error. The file is removed
  // when the server stops. Each connection's client is looked up (Peer) when it is accepted.
  Result<void> ListenUnix(const std::string& path);
  // Serves every connection to fd, a listening Unix stream socket made by another (a service
  // manager), as ListenUnix does; owns fd once it succeeds, and never removes its socket file.
  Result<void> ServeListener(int fd);
  // Stops accepting connections; requests already begun (headers received) are answered (or dropped
  // when their input stalls past the idle time-out), later ones on open connections get 503; returns
  // once all are answered and every connection is closed.
  void Shutdown();
  // Bytes of memory held now for request bodies being received or answered (the shared budget's use).
  size_t BufferedBytes() const;

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvane::server

/*
 * Runs one accepting thread and a further thread for each connection. The port is already
 * listening when the constructor returns, so a client can connect at once. The destructor writes
 * one byte to a pipe that the accept loop polls and handlers can poll; Serve leaves the byte
 * unread, so the pipe stays readable for the others.
 */
#include "tests/engine/oci/loopback_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace korvane::oci::testing {

LoopbackServer::LoopbackServer(std::function<void(int client)> handle, int backlog) : handle_(std::move(handle)) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  listen(listener_, backlog);
  socklen_t len = sizeof addr;
  // The bind asked for port 0, which lets the kernel choose a free one; this reads back which.
  getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  if (pipe2(stop_pipe_, O_CLOEXEC) != 0) stop_pipe_[0] = stop_pipe_[1] = -1;
  acceptor_ = std::thread([this] { Serve(); });
}

LoopbackServer::~LoopbackServer() {
  if (write(stop_pipe_[1], "x", 1) < 0) {
  }
  // Joined first because it alone adds to handlers_; after that the list can no longer change.
  acceptor_.join();
  for (auto& t : handlers_) t.join();
  close(listener_);
  close(stop_pipe_[0]);
  close(stop_pipe_[1]);
}

void LoopbackServer::Serve() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    handlers_.emplace_back([this, client] { handle_(client); });
  }
}

bool SendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL makes a closed peer an error here instead of a SIGPIPE.
    ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace korvane::oci::testing

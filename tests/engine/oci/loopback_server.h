// The listening side of the test proxies: a TCP port on loopback whose connections are each
// handled on a thread of their own until the server stops.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace korvane::oci::testing {

class LoopbackServer {
 public:
  // handle gets each accepted connection and closes it. backlog: connections waiting for accept.
  explicit LoopbackServer(std::function<void(int client)> handle, int backlog = 64);
  // Stops accepting, makes stop_fd readable and waits for every handler to end.
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Readable once the server stops: a handler that waits polls it as well, to end with it.
  int stop_fd() const { return stop_pipe_[0]; }

 private:
  void Serve();

  std::function<void(int)> handle_;
  int listener_ = -1;
  int port_ = 0;
  int stop_pipe_[2] = {-1, -1};
  std::thread acceptor_;
  std::vector<std::thread> handlers_;
};

// Sends all of data, or answers false once the peer has gone.
bool SendAll(int fd, const char* data, size_t size);

}  // namespace korvane::oci::testing

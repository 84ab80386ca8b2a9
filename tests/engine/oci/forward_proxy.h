// A forwarding HTTP proxy on loopback for tests: absolute-URI requests (GET, HEAD, PUT, POST, …)
// and CONNECT tunnels, to names it is told where to find (only loopback addresses); with an
// upstream, also a reverse proxy for plain requests ("GET /v2/"). Counts what passes through it,
// can slow either direction down, and tells how many of its clients are still connected.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tests/engine/oci/loopback_server.h"

namespace korvane::oci::testing {

class ForwardProxy {
 public:
  // names maps a host name to the loopback address it stands for ("registry.test" → "127.0.0.1");
  // IP literals in 127.0.0.0/8 need no entry. Any other host gets a 502.
  // upstream ("127.0.0.1:PORT") takes requests that name no host.
  explicit ForwardProxy(std::map<std::string, std::string> names = {}, std::string upstream = "");
  ~ForwardProxy();
  ForwardProxy(const ForwardProxy&) = delete;
  ForwardProxy& operator=(const ForwardProxy&) = delete;

  std::string address() const { return server_.address(); }  // "127.0.0.1:PORT"
  std::string url() const { return "http://" + address(); }
  // "GET http://host:port/path" or "CONNECT host:port", in arrival order.
  std::vector<std::string> requests();
  int64_t reply_bytes() const { return reply_bytes_; }      // bytes passed back to clients
  int64_t request_bytes() const { return request_bytes_; }  // bytes of clients passed on past the head
  // Passes replies (and tunnelled bytes towards the client) on at about this rate; 0: at once.
  void set_bytes_per_second(int64_t rate) { rate_ = rate; }
  // Takes what clients send after a request's head (bodies, tunnelled bytes) at about this rate;
  // 0: at once. While it is set, a client that shuts its side has gone: the rest is dropped.
  void set_upload_bytes_per_second(int64_t rate) { upload_rate_ = rate; }
  // Connections whose client has not yet closed (or shut down) its side.
  int open_clients() const { return open_clients_; }

 private:
  // One client connection; gone is set (and the count of open clients lowered) once.
  struct Client {
    ForwardProxy& proxy;
    int fd;
    bool gone = false;
    void Gone();
  };
  void Handle(int client);
  void Tunnel(Client& client, int upstream, const std::string& rest);
  bool Relay(Client& to, const char* data, size_t size);
  // Waits a twentieth of a second; false when the proxy stops or the client's connection ends.
  bool Pause(Client& client);
  int Connect(const std::string& host_port);

  std::map<std::string, std::string> names_;
  std::string upstream_;
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::atomic<int64_t> reply_bytes_{0};
  std::atomic<int64_t> request_bytes_{0};
  std::atomic<int64_t> rate_{0};
  std::atomic<int64_t> upload_rate_{0};
  std::atomic<int> open_clients_{0};
  LoopbackServer server_;  // last: it stops, and its handlers end, before the rest goes
};

}  // namespace korvane::oci::testing

// A forwarding HTTP proxy on loopback for tests: absolute-URI requests (GET, HEAD, PUT, POST, …)
// and CONNECT tunnels, to names it is told where to find (only loopback addresses); with an
// upstream, also a reverse proxy for plain requests ("GET /v2/"). Counts what passes through it
// and can slow the replies down.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

  std::string address() const;  // "127.0.0.1:PORT"
  std::string url() const { return "http://" + address(); }
  // "GET http://host:port/path" or "CONNECT host:port", in arrival order.
  std::vector<std::string> requests();
  int64_t reply_bytes() const { return reply_bytes_; }  // bytes passed back to clients
  // Passes replies (and tunnelled bytes towards the client) on at about this rate; 0: at once.
  void set_bytes_per_second(int64_t rate) { rate_ = rate; }

 private:
  void Serve();
  void Handle(int client);
  void Tunnel(int client, int upstream);
  bool Relay(int to, const char* data, size_t size);
  int Connect(const std::string& host_port);

  std::map<std::string, std::string> names_;
  std::string upstream_;
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::atomic<int64_t> reply_bytes_{0};
  std::atomic<int64_t> rate_{0};
  int listener_ = -1;
  int port_ = 0;
  int stop_pipe_[2] = {-1, -1};
  std::thread acceptor_;
  std::vector<std::thread> handlers_;
};

}  // namespace korvane::oci::testing

// A loopback HTTP proxy for tests: forwards each request to a registry, one request per
// connection, after failing the first ones with the faults it was given; records every request.
#pragma once

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvane::oci::testing {

enum class Fault { kStatus503, kStatus429, kReset };

class FaultProxy {
 public:
  // upstream is "127.0.0.1:PORT"; faults are applied to the first requests in order.
  FaultProxy(std::string upstream, std::deque<Fault> faults, bool fail_forever = false);
  ~FaultProxy();
  std::string address() const;            // "127.0.0.1:PORT" of the proxy
  std::vector<std::string> requests();    // "METHOD /path?query", in arrival order
  int faults_served() const { return faults_served_; }

 private:
  void Serve();
  void Handle(int client);

  std::string upstream_;
  std::mutex mu_;
  std::deque<Fault> faults_;
  bool fail_forever_;
  std::vector<std::string> requests_;
  std::atomic<int> faults_served_{0};
  int listener_ = -1;
  int port_ = 0;
  int stop_pipe_[2] = {-1, -1};
  std::thread acceptor_;
  std::vector<std::thread> handlers_;
};

}  // namespace korvane::oci::testing

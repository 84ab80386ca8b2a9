// A loopback HTTP proxy for tests: forwards each request to a registry, one request per
// connection, after failing the first ones with the faults it was given; records every request.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/engine/oci/loopback_server.h"

namespace korvane::oci::testing {

// kTrickle forwards the request but passes the reply on a byte every 200 ms, as a registry that
// has all but stopped does.
enum class Fault { kStatus503, kStatus429, kReset, kTrickle };

// Given a request's head (request line and headers) and body, a whole reply to send instead of
// forwarding it, or nothing to forward it.
using Intercept = std::function<std::optional<std::string>(const std::string& head, const std::string& body)>;

class FaultProxy {
 public:
  // upstream is "127.0.0.1:PORT"; faults are applied to the first requests in order.
  FaultProxy(std::string upstream, std::deque<Fault> faults, bool fail_forever = false,
             Intercept intercept = {});
  ~FaultProxy();
  std::string address() const { return server_.address(); }  // "127.0.0.1:PORT" of the proxy
  std::vector<std::string> requests();    // "METHOD /path?query", in arrival order
  int faults_served() const { return faults_served_; }

 private:
  void Handle(int client);

  std::string upstream_;
  std::mutex mu_;
  std::deque<Fault> faults_;
  bool fail_forever_;
  Intercept intercept_;
  std::vector<std::string> requests_;
  std::atomic<int> faults_served_{0};
  LoopbackServer server_;  // last: it stops, and its handlers end, before the rest goes
};

}  // namespace korvane::oci::testing

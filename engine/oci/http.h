// One HTTP exchange over libcurl, with a bounded pool of reusable (keep-alive) handles: a few are
// kept after a burst, and those left idle for the limit's age are closed.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/base.h"
#include "base/http_reply.h"
#include "engine/oci/oci.h"

namespace korvane::oci {

struct HttpRequest {
  std::string method = "GET";  // GET, HEAD, POST, PUT
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;                  // for POST and PUT, unless body_file is set
  std::string body_file;             // a PUT body streamed from this file
  std::function<void(int64_t)> on_sent;  // told the bytes of a PUT body sent so far, as they go
  bool follow_redirects = false;
  bool verify_tls = true;
  // Receives the body of a 2xx reply piece by piece (returning false aborts the transfer);
  // without it the body is kept in the reply. Bodies of other replies are always kept.
  std::function<bool(const char*, size_t)> on_body;
  size_t max_body = 8 << 20;  // a kept body longer than this fails the exchange
  // Once cancelled, the exchange stops within kCancelPoll, its connection closed, with a
  // kCancelled error.
  CancelToken cancel;
  long timeout_ms = 0;  // a bound on the whole exchange; 0: none beyond the transfer limits
};

// A transport failure (no reply) is an error; any HTTP status is a reply.
class HttpClient {
 public:
  explicit HttpClient(TransferLimits limits = {}, ProxySettings proxy = {},
                      std::vector<std::string> pinned_addresses = {}, ConnectionLimits connections = {});
  ~HttpClient();
  Result<HttpReply> Perform(const HttpRequest& request);

 private:
  struct Pool;
  TransferLimits limits_;
  ProxySettings proxy_;
  std::vector<std::string> pinned_addresses_;  // "host:port:address", as curl's --resolve
  ConnectionLimits connections_;
  std::unique_ptr<Pool> pool_;
};

// The error of work stopped by its cancel token: kCancelled.
std::unexpected<Error> TransferCancelled();

// "404 Not Found" style text for a status.
std::string StatusText(long status);
// Percent-encodes a query parameter value.
std::string UrlEncode(const std::string& text);

}  // namespace korvane::oci

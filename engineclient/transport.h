// The HTTP transport to the engine: POST /query over a Unix socket, one connection per request in
// flight, idle connections kept for the next requests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/base.h"
#include "base/http_reply.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "engineclient/engineclient.h"
#include "engineclient/http1.h"
#include "taskgroup/taskgroup.h"

namespace korvane::engineclient {

class Transport {
 public:
  // description names the engine in errors ("unix:///run/engine.sock"); socket_path is the Unix
  // socket every connection dials, named when connecting to it fails. owner, when set, is what
  // serves the connections (an engine in this process); it is let go after the last connection.
  Transport(std::string description, std::string socket_path, std::shared_ptr<void> owner = nullptr);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Posts body as JSON to /query. Errors carry the troubleshooting hint.
  Result<HttpReply> Post(const taskgroup::Context& ctx, const std::string& body);

  const std::string& description() const { return description_; }

 private:
  // An idle connection the peer has not closed, or none.
  std::unique_ptr<Http1Connection> TakeIdle();
  void Give(std::unique_ptr<Http1Connection> connection);
  Result<std::unique_ptr<Http1Connection>> Dial(const taskgroup::Context& ctx);

  const std::string description_;
  const std::string socket_path_;
  const std::shared_ptr<void> owner_;  // outlives the pooled connections: members go after ~Transport's body
  Mutex mu_;  // guards idle_ only; never held while a request is in flight
  std::vector<std::unique_ptr<Http1Connection>> idle_ KORVANE_GUARDED_BY(mu_);
};

// "text\n" + the troubleshooting hint, of the given kind.
Error WithHint(std::string text, ErrorKind kind = ErrorKind::kUnknown);
// The same for an error that adds context to cause, keeping its kind and the cause.
Error WithHint(const Error& cause, std::string text);

}  // namespace korvane::engineclient

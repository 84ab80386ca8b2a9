// The HTTP transport to the engine: POST /query over libcurl, one pooled easy handle (and so one
// connection) per request in flight.
#pragma once

#include <curl/curl.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/base.h"
#include "base/http_reply.h"
#include "base/thread_annotations.h"
#include "engineclient/engineclient.h"
#include "taskgroup/taskgroup.h"

namespace korvane::engineclient {

class Transport {
 public:
  // Sets up a new easy handle so that its connections reach the engine.
  using Configure = std::function<void(CURL*)>;

  // description names the engine in errors ("unix:///run/engine.sock"); socket_path, when the
  // connections go to a Unix socket, is named when connecting to it fails. owner, when set, is what
  // serves the connections (an engine in this process); it is let go after the last connection.
  Transport(std::string description, Configure configure, std::string socket_path = "",
            std::shared_ptr<void> owner = nullptr);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Posts body as JSON to /query. Errors carry the troubleshooting hint.
  Result<HttpReply> Post(const taskgroup::Context& ctx, const std::string& body);

  const std::string& description() const { return description_; }

 private:
  CURL* Take();
  void Give(CURL* easy);

  const std::string description_;
  const Configure configure_;
  const std::string socket_path_;
  const std::shared_ptr<void> owner_;  // outlives the pooled connections: members go after ~Transport's body
  std::mutex mu_;             // guards idle_ only; never held while a request is in flight
  std::vector<CURL*> idle_ KORVANE_GUARDED_BY(mu_);
};

// "text\n" + the troubleshooting hint.
Error WithHint(std::string text);

}  // namespace korvane::engineclient

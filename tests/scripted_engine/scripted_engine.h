// A scripted engine for tests: an HTTP server on a Unix socket that records every POST /query and
// answers each from a script. It checks the program's request contract, not container work.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvane::testing {

// One field of a query in the client's compact form, with its arguments (texts or lists of texts).
struct QueryField {
  std::string name;
  nlohmann::json args = nlohmann::json::object();
  bool operator==(const QueryField&) const = default;
};

// Parses "query{a(x:\"1\"){b}}" into its fields, outermost first; empty on anything else.
std::vector<QueryField> ParseQuery(const std::string& query);

// {"data":{"a":{"b":LEAF}}} for the fields of query.
std::string DataReply(const std::string& query, const nlohmann::json& leaf);

// {"errors":[{"message":MESSAGE}]}.
std::string ErrorReply(const std::string& message);

struct Request {
  std::string method;
  std::string target;
  std::string content_type;
  std::string body;
  std::string query;           // body's "query"
  nlohmann::json body_json;    // the whole body, parsed
};

struct Reply {
  int status = 200;
  std::string reason = "OK";
  std::string body;
};

class ScriptedEngine {
 public:
  using Script = std::function<Reply(const Request&)>;

  // Listens on a fresh socket in a temporary directory; the script runs on connection threads.
  explicit ScriptedEngine(Script script, const std::string& socket_name = "engine.sock");
  ~ScriptedEngine();  // stops serving and removes the socket
  ScriptedEngine(const ScriptedEngine&) = delete;
  ScriptedEngine& operator=(const ScriptedEngine&) = delete;

  const std::string& socket_path() const { return socket_path_; }
  std::string dagger_host() const { return "unix://" + socket_path_; }
  std::vector<Request> requests() const;
  std::vector<std::string> queries() const;
  int connections() const { return connections_; }

 private:
  void AcceptLoop();
  void Serve(int fd);

  Script script_;
  std::string dir_;
  std::string socket_path_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  std::vector<Request> requests_;
  std::vector<int> open_fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// The answers a working engine gives the Go binary image pipeline: "dir-id", "cache-id" and
// "file-id:PATH" for id reads, 0 for exitCode, ADDRESS@sha256:… for publish.
Reply PipelineAnswer(const Request& request);

}  // namespace korvane::testing

// A client of a BuildKit daemon: where it is (BUILDKIT_HOST), its control API and frontend gateway,
// and the session through which a solve reads local directories, sends its exported result, asks
// for credentials and reaches the SSH agent.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"
#include "base/cancel.h"

namespace korvane::buildkit {

// Where a BuildKit daemon is reached.
struct Address {
  enum class Kind {
    kUnix,    // a buildkitd's gRPC API on a Unix socket; target is the socket's path
    kTcp,     // a buildkitd's gRPC API over TCP; target is "host:port"
    kDocker,  // the BuildKit of a Docker Engine; target is the engine's address (DOCKER_HOST form)
  };
  Kind kind = Kind::kUnix;
  std::string target;
};

// Reads BUILDKIT_HOST's forms: "unix:///path", "tcp://host:port" and "docker://", the last one at
// docker_host ("unix:///path" or "tcp://host:port"; empty means unix:///var/run/docker.sock).
// Anything else is an error naming the value and the accepted forms.
Result<Address> ParseAddress(std::string_view buildkit_host, std::string_view docker_host);

// The address as users wrote it, for messages: "unix:///run/buildkitd.sock",
// "docker://unix:///var/run/docker.sock".
std::string Describe(const Address& address);

// Client certificate and CA for tcp:// (BUILDKIT_TLS_CA, BUILDKIT_TLS_CERT, BUILDKIT_TLS_KEY): paths
// of PEM files. All empty means a plain connection; a CA alone verifies the daemon only.
struct TlsFiles {
  std::string ca, cert, key;
};

// One step of a solve as BuildKit reports it; a vertex is reported again each time it changes.
using Time = std::chrono::system_clock::time_point;
struct Vertex {
  std::string digest;               // the vertex's identity within the solve
  std::vector<std::string> inputs;  // digests of the vertices it depends on
  std::string name;                 // e.g. "[1/2] RUN go build" or "docker-image://…"
  std::string error;                // non-empty when the vertex failed
  bool cached = false;
  std::optional<Time> started, completed;
};
// Output of a running vertex: stream 1 is standard output, 2 standard error.
struct Log {
  std::string vertex;  // the vertex's digest
  int stream = 1;
  std::string data;
  Time timestamp;
};
// What changed since the last status of the same solve.
struct Status {
  std::vector<Vertex> vertexes;
  std::vector<Log> logs;
};

// A login for one registry host, answered to the daemon's auth requests over the session.
struct Credentials {
  std::string username, secret;
};

// A worker the daemon runs steps on.
struct Worker {
  std::string id;
  std::map<std::string, std::string> labels;
  std::vector<std::string> platforms;  // "linux/amd64"
};

// What a solved result holds at a path, as the daemon sees it (symlinks followed inside the result).
struct FileInfo {
  enum class Kind { kRegular, kDirectory, kSymlink, kCharDevice, kBlockDevice, kFifo, kSocket, kOther };
  Kind kind = Kind::kOther;
  int64_t size = 0;
};

// A solved result's files, read where the daemon keeps the result.
class ResultFiles {
 public:
  virtual ~ResultFiles() = default;
  // The entry at path (absolute), or an error; kNotFound when there is none.
  virtual Result<FileInfo> Stat(const std::string& path) = 0;
  // Up to length bytes of the regular file at path from offset (fewer at its end).
  virtual Result<std::string> Read(const std::string& path, int64_t offset, int64_t length) = 0;
};

struct SolveRequest {
  std::string definition;  // a serialized pb.Definition (LLB)
  // Local source name (as the definition's "local://NAME" sources use it) -> host directory, sent
  // to the daemon by file sync when it asks: every entry with its mode, owner and time, symlinks as
  // links. The sources must not ask for include/exclude patterns or follow paths (refused).
  std::map<std::string, std::string> local_dirs;
  // When non-empty, the result's filesystem is exported as a tar archive into this file.
  std::string export_tar_to;
  // When set (and export_tar_to is empty), the result stays in the daemon and is read through its
  // frontend gateway while read_result runs; an error of read_result fails the solve unchanged.
  std::function<Result<void>(ResultFiles& files)> read_result;
  // An SSH agent's socket that the definition's SSH mounts (id "default") reach over the session,
  // one connection to the agent for each the command makes; empty: no agent is forwarded.
  std::string ssh_auth_sock;
  // The login for a registry host ("127.0.0.1:5000", "registry-1.docker.io"), or nothing for
  // anonymous access; called from the session's threads while the solve runs. May be empty.
  std::function<std::optional<Credentials>(const std::string& host)> credentials;
  // Privileges the definition needs, e.g. "network.host".
  std::vector<std::string> entitlements;
  // The session's id, from NewSessionId and fresh for each solve (the daemon refuses one it still
  // knows). Local sources that name it in their "local.session" attr are read from this solve's
  // session only; without it the daemon merges a local source with the same op of any other solve
  // running at once and may read it through that solve's session (its files; its end ends the
  // transfer). Empty: a fresh id.
  std::string session_id;
  // Once cancelled, the daemon is told to stop the build (its containers are killed) and Solve
  // answers a kCancelled error.
  CancelToken cancel;
};

// A fresh, unguessable session id.
std::string NewSessionId();

// A connection to one daemon. Solve may be called from several threads at once.
class Client {
 public:
  static Result<std::unique_ptr<Client>> Connect(const Address& address, const TlsFiles& tls);
  virtual ~Client() = default;

  virtual Result<std::vector<Worker>> ListWorkers() = 0;

  // Runs the solve with a session of its own (file sync of local_dirs, the exported tar, auth, the
  // SSH agent, health), calling on_status (may be empty) from another thread as the daemon reports progress;
  // Solve returns after the last status. A failed vertex fails the solve with BuildKit's message,
  // unchanged (Docker Engine 20.10, for an exec: "executor failed running [/bin/sh -c exit 3]: exit
  // code: 3"); failures to reach the daemon are kUnavailable and name the address.
  virtual Result<void> Solve(const SolveRequest& request,
                             const std::function<void(const Status&)>& on_status) = 0;
};

}  // namespace korvane::buildkit

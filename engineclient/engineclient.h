// The client of the engine's GraphQL API: immutable handles whose operations extend a query chain,
// reads that send the whole chain as one request, and the connection to the engine.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/base.h"
#include "taskgroup/taskgroup.h"

namespace korvane::engineclient {

// Opaque IDs the engine answers from `id` reads and accepts back as arguments.
using DirectoryID = std::string;
using FileID = std::string;
using CacheID = std::string;

// The line appended (after a newline) to every connection and request error.
std::string_view TroubleshootingHint();

// One argument of a field: a text or a list of texts.
struct Argument {
  std::string name;
  std::variant<std::string, std::vector<std::string>> value;
};

// One field of a query chain with its arguments.
struct Field {
  std::string name;
  std::vector<Argument> args;
};

// An immutable list of fields from the root, outermost first; extending shares the prefix.
class Chain {
 public:
  Chain() = default;
  Chain With(Field field) const;
  // The fields, outermost first; valid while this chain lives.
  std::vector<const Field*> Fields() const;
  // "query{a(x:\"1\"){b}}": the chain as the request's query text.
  std::string Query() const;

 private:
  struct Node;
  std::shared_ptr<const Node> last_;
};

class Transport;  // how requests reach the engine (internal)

// What every handle holds: the transport and its chain. A default handle has neither, and its reads fail.
class Handle {
 public:
  Handle() = default;
  const Chain& chain() const { return chain_; }

 protected:
  template <class H>
  H Extend(Field field) const {
    H next;
    next.transport_ = transport_;
    next.chain_ = chain_.With(std::move(field));
    return next;
  }
  // Sends the chain plus the leaf field; returns the leaf's text or integer value.
  Result<std::string> ReadText(const taskgroup::Context& ctx, Field leaf) const;
  Result<long long> ReadInteger(const taskgroup::Context& ctx, Field leaf) const;

  std::shared_ptr<Transport> transport_;
  Chain chain_;
  friend class Client;
};

class Directory : public Handle {
 public:
  Result<DirectoryID> ID(const taskgroup::Context& ctx) const;
};

class File : public Handle {
 public:
  Result<FileID> ID(const taskgroup::Context& ctx) const;
};

class CacheVolume : public Handle {
 public:
  Result<CacheID> ID(const taskgroup::Context& ctx) const;
};

class HostDirectory : public Handle {
 public:
  Directory Read() const;
};

class Host : public Handle {
 public:
  HostDirectory Workdir() const;
};

struct ContainerExecOpts {
  std::vector<std::string> Args;
};

class Container : public Handle {
 public:
  Container From(std::string address) const;
  Container WithMountedDirectory(std::string path, DirectoryID source) const;
  Container WithMountedFile(std::string path, FileID source) const;
  Container WithMountedCache(std::string path, CacheID cache,
                             std::optional<DirectoryID> source = std::nullopt) const;
  Container WithWorkdir(std::string path) const;
  Container WithEnvVariable(std::string name, std::string value) const;
  Container Exec(ContainerExecOpts opts) const;
  Container WithEntrypoint(std::vector<std::string> args) const;
  engineclient::File File(std::string path) const;

  Result<int> ExitCode(const taskgroup::Context& ctx) const;
  // Publishes the container's image at address; answers the published reference.
  Result<std::string> Publish(const taskgroup::Context& ctx, std::string address) const;
};

struct ConnectOptions {
  std::string Workdir;
  std::string ConfigPath;
  std::map<std::string, std::string> LocalDirs;
  bool NoExtensions = false;
  int LogOutput = -1;  // file descriptor for the engine's progress; -1 for none
};

// An engine started inside this process: the socket it serves (a private one of this process), and
// what keeps it running. The client and every handle made from it share `owner`; the engine stops
// when the last of them is gone.
struct InProcessEngine {
  std::string socket_path;
  std::shared_ptr<void> owner;
};

// Starts an engine inside this process for the connection options; returns once it serves.
using StartInProcessEngine = std::function<Result<InProcessEngine>(const ConnectOptions&)>;

// The root of every chain plus the connection to the engine. A value, usable from several threads.
class Client {
 public:
  Client() = default;
  engineclient::Container Container() const;
  engineclient::Host Host() const;
  engineclient::CacheVolume CacheVolume(std::string key) const;

 private:
  explicit Client(std::shared_ptr<Transport> transport) : transport_(std::move(transport)) {}
  template <class H>
  H Root(Field field) const;
  std::shared_ptr<Transport> transport_;
  friend Result<Client> Connect(const taskgroup::Context&, const ConnectOptions&, const StartInProcessEngine&);
};

// Connects as DAGGER_HOST says: unset or empty runs the engine inside this process ("embedded://"),
// started by start_embedded (engineclient/embedded has the korvane engine's; without one such a host
// is an error); "unix://PATH" uses an engine listening on that socket. Errors carry the
// troubleshooting hint.
Result<Client> Connect(const taskgroup::Context& ctx, const ConnectOptions& options,
                       const StartInProcessEngine& start_embedded);

}  // namespace korvane::engineclient

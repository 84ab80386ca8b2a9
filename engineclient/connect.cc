#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "engine/engine.h"
#include "engineclient/engineclient.h"
#include "engineclient/text.h"
#include "engineclient/transport.h"

namespace korvane::engineclient {

namespace {

// Engines started in this process; they serve until the process exits and are never destroyed.
void KeepForever(std::unique_ptr<engine::Engine> engine) {
  static std::mutex mu;
  static auto* engines = new std::vector<std::unique_ptr<engine::Engine>>;
  std::lock_guard lock(mu);
  engines->push_back(std::move(engine));
}

// Each new connection of the embedded engine is a socketpair: one end for libcurl, one for the engine.
curl_socket_t OpenInMemory(void* user, curlsocktype, curl_sockaddr*) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return CURL_SOCKET_BAD;
  if (!static_cast<engine::Engine*>(user)->ServeConnection(fds[1])) {
    ::close(fds[0]);
    return CURL_SOCKET_BAD;
  }
  return fds[0];
}

int AlreadyConnected(void*, curl_socket_t, curlsocktype) { return CURL_SOCKOPT_ALREADY_CONNECTED; }

Result<std::shared_ptr<Transport>> ConnectUnix(const Url& url, const ConnectOptions& options) {
  if (!options.Workdir.empty()) return std::unexpected(WithHint("workdir not supported on unix hosts"));
  if (!options.ConfigPath.empty()) return std::unexpected(WithHint("config path not supported on unix hosts"));
  if (!options.LocalDirs.empty()) return std::unexpected(WithHint("local directories not supported on unix hosts"));
  if (options.NoExtensions) return std::unexpected(WithHint("no extensions is not supported on unix hosts"));
  std::string path = url.path;
  return std::make_shared<Transport>("unix://" + path, [path](CURL* easy) {
    curl_easy_setopt(easy, CURLOPT_UNIX_SOCKET_PATH, path.c_str());
  });
}

Result<std::shared_ptr<Transport>> ConnectEmbedded(const ConnectOptions& options) {
  engine::Options engine_options;
  engine_options.workdir = options.Workdir;
  engine_options.config_path = options.ConfigPath;
  engine_options.local_dirs = options.LocalDirs;
  engine_options.no_extensions = options.NoExtensions;
  engine_options.log_output = options.LogOutput;

  // The engine starts on a thread of its own; connecting waits, without a time-out, until it is
  // ready or has stopped.
  std::promise<Result<std::unique_ptr<engine::Engine>>> started;
  auto done = started.get_future();
  std::thread starter([promise = std::move(started), engine_options]() mutable {
    promise.set_value(engine::Engine::Start(std::move(engine_options)));
  });
  auto engine = done.get();
  starter.join();
  if (!engine) return std::unexpected(WithHint("starting the embedded engine: " + engine.error().message));

  engine::Engine* serving = engine->get();
  KeepForever(std::move(*engine));
  return std::make_shared<Transport>("embedded://", [serving](CURL* easy) {
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, OpenInMemory);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, serving);
    curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, AlreadyConnected);
  });
}

}  // namespace

Result<Client> Connect(const taskgroup::Context&, const ConnectOptions& options) {
  const char* env = std::getenv("DAGGER_HOST");
  std::string host = env != nullptr && env[0] != '\0' ? env : "embedded://";
  auto url = ParseUrl(host);
  if (!url) return std::unexpected(WithHint(url.error().message));

  Result<std::shared_ptr<Transport>> transport;
  if (url->scheme == "embedded") {
    transport = ConnectEmbedded(options);
  } else if (url->scheme == "unix") {
    transport = ConnectUnix(*url, options);
  } else {
    return std::unexpected(WithHint("invalid dagger host " + QuoteGo(host)));
  }
  if (!transport) return std::unexpected(transport.error());
  return Client(std::move(*transport));
}

}  // namespace korvane::engineclient

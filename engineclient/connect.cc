#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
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

// The in-process engine's connections. libcurl 7.88 calls connect(2) even on a socket it is told is
// connected already, so each connection is a fresh socket that libcurl connects to an unnamed
// (autobound, abstract) listener of this process; the accepting end goes to the engine. Peers of
// any other process are refused.
class InProcessListener {
 public:
  static Result<InProcessListener*> Open(engine::Engine* engine) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Failf("cannot create a socket for the embedded engine: {}", std::strerror(errno));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    socklen_t len = sizeof(sa_family_t);  // autobind: the kernel picks a unique abstract name
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, SOMAXCONN) != 0) {
      std::string why = std::strerror(errno);
      ::close(fd);
      return Failf("cannot listen for the embedded engine: {}", why);
    }
    auto* listener = new InProcessListener(fd, engine);
    len = sizeof listener->addr_;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&listener->addr_), &len);
    listener->addr_len_ = len;
    // Serves until the process exits, like the engine itself.
    std::thread([listener] { listener->AcceptLoop(); }).detach();
    return listener;
  }

  // libcurl's open-socket callback: a new socket, pointed at the listener.
  static curl_socket_t OpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
    auto* listener = static_cast<InProcessListener*>(user);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return CURL_SOCKET_BAD;
    address->family = AF_UNIX;
    address->socktype = SOCK_STREAM;
    address->protocol = 0;
    address->addrlen = listener->addr_len_;
    std::memcpy(&address->addr, &listener->addr_, listener->addr_len_);
    return fd;
  }

 private:
  InProcessListener(int fd, engine::Engine* engine) : fd_(fd), engine_(engine) {}

  void AcceptLoop() {
    for (;;) {
      int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) {
        if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) continue;
        return;
      }
      ucred peer{};
      socklen_t len = sizeof peer;
      if (::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.pid != ::getpid()) {
        ::close(conn);
        continue;
      }
      (void)engine_->ServeConnection(conn);  // takes the descriptor, also when it fails
    }
  }

  int fd_;
  engine::Engine* engine_;
  sockaddr_un addr_{};
  socklen_t addr_len_ = 0;
};

Result<std::shared_ptr<Transport>> ConnectUnix(const std::string& host, const Url& url,
                                               const ConnectOptions& options) {
  if (!options.Workdir.empty()) return std::unexpected(WithHint("workdir not supported on unix hosts"));
  if (!options.ConfigPath.empty()) return std::unexpected(WithHint("config path not supported on unix hosts"));
  if (!options.LocalDirs.empty()) return std::unexpected(WithHint("local directories not supported on unix hosts"));
  if (options.NoExtensions) return std::unexpected(WithHint("no extensions is not supported on unix hosts"));
  std::string path = url.path;
  // libcurl would take an empty socket path for none and dial TCP instead.
  if (path.empty()) return std::unexpected(WithHint("no socket path in dagger host " + QuoteGo(host)));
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
  if (!engine) return std::unexpected(WithHint(engine.error().message));

  auto listener = InProcessListener::Open(engine->get());
  KeepForever(std::move(*engine));
  if (!listener) return std::unexpected(WithHint(listener.error().message));
  return std::make_shared<Transport>("embedded://", [serving = *listener](CURL* easy) {
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, InProcessListener::OpenSocket);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, serving);
    curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 0L);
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
    transport = ConnectUnix(host, *url, options);
  } else {
    return std::unexpected(WithHint("invalid dagger host " + QuoteGo(host)));
  }
  if (!transport) return std::unexpected(transport.error());
  return Client(std::move(*transport));
}

}  // namespace korvane::engineclient

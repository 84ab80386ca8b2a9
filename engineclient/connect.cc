#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "engineclient/engineclient.h"
#include "engineclient/socket_folder.h"
#include "engineclient/text.h"
#include "engineclient/transport.h"
#include "goformat/goformat.h"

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
// connected already, and does not reuse connections to abstract sockets, so each connection is made
// to a listener of this process on a socket in a private folder (mode 0700, removed at exit); the
// accepting end goes to the engine. Peers of any other process are refused. The folders that killed
// runs left behind are removed first.
class InProcessListener {
 public:
  static Result<InProcessListener*> Open(engine::Engine* engine) {
    const char* env = std::getenv("TMPDIR");
    const std::string tmp = env != nullptr && env[0] == '/' ? env : "/tmp";
    RemoveDeadSocketFolders(tmp);
    auto made = MakeSocketFolder(tmp);
    if (!made) return Forward(made);
    const std::string dir = *made;
    std::string path = dir + "/" + kSocketName;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
      ::rmdir(dir.c_str());
      return Failf("cannot listen for the embedded engine: socket path {} is too long", path);
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0) {
      std::string why = std::strerror(errno);
      if (fd >= 0) ::close(fd);
      ::unlink(path.c_str());
      ::rmdir(dir.c_str());
      return Failf("cannot listen for the embedded engine at {}: {}", path, why);
    }
    auto* listener = new InProcessListener(fd, engine, dir, path);
    RemoveAtExit(listener);
    // Serves until the process exits, like the engine itself.
    std::thread([listener] { listener->AcceptLoop(); }).detach();
    return listener;
  }

  const std::string& path() const { return path_; }

 private:
  InProcessListener(int fd, engine::Engine* engine, std::string dir, std::string path)
      : fd_(fd), engine_(engine), dir_(std::move(dir)), path_(std::move(path)) {}

  // The socket files of this process's listeners go when it exits.
  static void RemoveAtExit(InProcessListener* listener) {
    static std::mutex mu;
    static auto* listeners = new std::vector<InProcessListener*>;
    static std::once_flag registered;
    std::call_once(registered, [] {
      std::atexit([] {
        std::lock_guard lock(mu);
        for (auto* l : *listeners) {
          ::unlink(l->path_.c_str());
          ::rmdir(l->dir_.c_str());
        }
      });
    });
    std::lock_guard lock(mu);
    listeners->push_back(listener);
  }

  void AcceptLoop() {
    for (;;) {
      int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE) {
          // Out of descriptors: wait for some to be closed rather than spin.
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          continue;
        }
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
  std::string dir_;
  std::string path_;
};

Result<std::shared_ptr<Transport>> ConnectUnix(const std::string& host, const Url& url,
                                               const ConnectOptions& options) {
  if (!options.Workdir.empty()) return std::unexpected(WithHint("workdir not supported on unix hosts"));
  if (!options.ConfigPath.empty()) return std::unexpected(WithHint("config path not supported on unix hosts"));
  if (!options.LocalDirs.empty()) return std::unexpected(WithHint("local directories not supported on unix hosts"));
  if (options.NoExtensions) return std::unexpected(WithHint("no extensions is not supported on unix hosts"));
  std::string path = url.path;
  // libcurl would take an empty socket path for none and dial TCP instead.
  if (path.empty()) return std::unexpected(WithHint("no socket path in dagger host " + goformat::QuoteString(host)));
  return std::make_shared<Transport>("unix://" + path, [path](CURL* easy) {
    curl_easy_setopt(easy, CURLOPT_UNIX_SOCKET_PATH, path.c_str());
  }, path);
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
  std::string path = (*listener)->path();
  return std::make_shared<Transport>("embedded://", [path](CURL* easy) {
    curl_easy_setopt(easy, CURLOPT_UNIX_SOCKET_PATH, path.c_str());
  }, path);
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
    return std::unexpected(WithHint("invalid dagger host " + goformat::QuoteString(host)));
  }
  if (!transport) return Forward(transport);
  return Client(std::move(*transport));
}

}  // namespace korvane::engineclient

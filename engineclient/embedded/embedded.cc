#include "engineclient/embedded/embedded.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <system_error>
#include <thread>

#include "base/unique_fd.h"
#include "engine/engine.h"
#include "engineclient/embedded/socket_folder.h"

namespace korvane::engineclient::embedded {

namespace {

// The in-process engine's connections: the client dials a listener of this process on a socket in a
// private folder (mode 0700), as it dials a daemon's socket; the accepting end goes to the engine.
// Peers of any other process are refused. The folders that killed runs left behind are removed first.
// Stopping (the destructor) ends the accepting thread and removes the socket.
class Listener {
 public:
  static Result<std::unique_ptr<Listener>> Open(engine::Engine* engine) {
    const char* env = std::getenv("TMPDIR");
    const std::string tmp = env != nullptr && env[0] == '/' ? env : "/tmp";
    RemoveDeadSocketFolders(tmp);
    auto folder = MakeSocketFolder(tmp);
    if (!folder) return Forward(folder);
    std::unique_ptr<Listener> listener(new Listener(engine, std::move(*folder)));
    if (auto ok = listener->Listen(); !ok) return Forward(ok);
    return listener;
  }

  ~Listener() {
    if (thread_.joinable()) {
      char stop = 0;
      while (::write(stop_.write.get(), &stop, 1) < 0 && errno == EINTR) {
      }
      thread_.join();
    }
    listen_fd_.Reset();
    ::unlink(path_.c_str());
    ::rmdir(folder_.path.c_str());
  }

  const std::string& path() const { return path_; }

 private:
  Listener(engine::Engine* engine, SocketFolder folder)
      : engine_(engine), folder_(std::move(folder)), path_(folder_.path + "/" + kSocketName) {}

  Result<void> Listen() {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path_.size() >= sizeof addr.sun_path) {
      return Failf("cannot listen for the embedded engine: socket path {} is too long", path_);
    }
    std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    listen_fd_.Reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listen_fd_.valid() || ::bind(listen_fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_.get(), SOMAXCONN) != 0) {
      return Failf("cannot listen for the embedded engine at {}: {}", path_, std::strerror(errno));
    }
    auto stop = OpenPipe(O_CLOEXEC);
    if (!stop) return Failf("cannot listen for the embedded engine at {}: {}", path_, std::strerror(errno));
    stop_ = std::move(*stop);
    try {
      thread_ = std::thread([this] { AcceptLoop(); });
    } catch (const std::system_error& e) {
      return Failf("cannot start the embedded engine's listener at {}: {}", path_, e.what());
    }
    return {};
  }

  void AcceptLoop() {
    for (;;) {
      pollfd fds[2] = {{listen_fd_.get(), POLLIN, 0}, {stop_.read.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if (fds[0].revents == 0) continue;
      UniqueFd conn(::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn.valid()) {
        if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        if (errno == EMFILE || errno == ENFILE) {
          // Out of descriptors: wait for some to be closed rather than spin.
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          continue;
        }
        return;
      }
      ucred peer{};
      socklen_t len = sizeof peer;
      if (::getsockopt(conn.get(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.pid != ::getpid()) continue;
      (void)engine_->ServeConnection(conn.release());  // takes the descriptor, also when it fails
    }
  }

  engine::Engine* const engine_;
  SocketFolder folder_;
  const std::string path_;
  UniqueFd listen_fd_;
  Pipe stop_;  // a byte on the pipe stops the accepting thread
  std::thread thread_;
};

// The engine and its listener; the listener stops before the engine goes.
struct Running {
  std::unique_ptr<engine::Engine> engine;
  std::unique_ptr<Listener> listener;  // declared last, so destroyed first
};

}  // namespace

Result<InProcessEngine> Start(const ConnectOptions& options) {
  engine::Options engine_options;
  engine_options.workdir = options.Workdir;
  engine_options.config_path = options.ConfigPath;
  engine_options.log_output = options.LogOutput;
  engine_options.one_run = true;

  // The engine starts on a thread of its own; connecting waits, without a time-out, until it is
  // ready or has stopped.
  std::promise<Result<std::unique_ptr<engine::Engine>>> started;
  auto done = started.get_future();
  std::thread starter;
  try {
    starter = std::thread([promise = std::move(started), engine_options]() mutable {
      promise.set_value(engine::Engine::Start(std::move(engine_options)));
    });
  } catch (const std::system_error& e) {
    return Failf("cannot start the embedded engine: {}", e.what());
  }
  auto engine = done.get();
  starter.join();
  if (!engine) return Forward(engine);

  auto running = std::make_shared<Running>();
  running->engine = std::move(*engine);
  auto listener = Listener::Open(running->engine.get());
  if (!listener) return Forward(listener);
  running->listener = std::move(*listener);
  std::string path = running->listener->path();
  return InProcessEngine{std::move(path), std::move(running)};
}

Result<Client> Connect(const taskgroup::Context& ctx, const ConnectOptions& options) {
  return engineclient::Connect(ctx, options, Start);
}

}  // namespace korvane::engineclient::embedded

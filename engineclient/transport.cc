#include "engineclient/transport.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace korvane::engineclient {

namespace {

// Why connecting to the Unix socket at path failed, from connect(2)'s error.
std::string WhyNoConnection(const std::string& path, int os_errno) {
  std::string head = "cannot connect to the socket " + path + ": ";
  switch (os_errno) {
    case ENOENT:
      return head + "it does not exist";
    // connect(2) refuses a file of another type just as it does a socket without a listener, so
    // the file type picks the wording.
    case ECONNREFUSED: {
      struct stat st;
      if (::lstat(path.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode)) return head + "it is not a socket";
      return head + "it refused the connection (nothing is serving on it)";
    }
    default:
      return head + std::strerror(os_errno);
  }
}

}  // namespace

Error WithHint(std::string text, ErrorKind kind) {
  text.push_back('\n');
  text.append(TroubleshootingHint());
  return Error{std::move(text), kind};
}

Error WithHint(const Error& cause, std::string text) {
  return Wrap(cause, WithHint(std::move(text)).message);
}

Transport::Transport(std::string description, std::string socket_path, std::shared_ptr<void> owner)
    : description_(std::move(description)), socket_path_(std::move(socket_path)), owner_(std::move(owner)) {}

Transport::~Transport() = default;

std::unique_ptr<Http1Connection> Transport::TakeIdle() {
  MutexLock lock(mu_);
  while (!idle_.empty()) {
    std::unique_ptr<Http1Connection> connection = std::move(idle_.back());
    idle_.pop_back();
    if (connection->StillOpen()) return connection;
  }
  return nullptr;
}

void Transport::Give(std::unique_ptr<Http1Connection> connection) {
  MutexLock lock(mu_);
  idle_.push_back(std::move(connection));
}

Result<std::unique_ptr<Http1Connection>> Transport::Dial(const taskgroup::Context& ctx) {
  auto failed = [&](std::string why, ErrorKind kind = ErrorKind::kUnknown) {
    return std::unexpected(WithHint("query to the engine at " + description_ + " failed: " + why, kind));
  };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket_path_.size() >= sizeof addr.sun_path) {
    return failed(fmt::format("cannot connect to the socket {}: its path is longer than {} bytes", socket_path_,
                              sizeof addr.sun_path - 1));
  }
  std::memcpy(addr.sun_path, socket_path_.c_str(), socket_path_.size() + 1);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return failed(std::string("cannot make a socket: ") + std::strerror(errno));
  for (;;) {
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 || errno == EISCONN) break;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      // The listener's queue is full: try again until it takes the connection or the run is cancelled.
      if (ctx.Done()) return std::unexpected(WithHint("query to the engine at " + description_ + " cancelled", ErrorKind::kCancelled));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    return failed(WhyNoConnection(socket_path_, errno), ErrorKind::kUnavailable);
  }
  return std::make_unique<Http1Connection>(std::move(fd));
}

Result<HttpReply> Transport::Post(const taskgroup::Context& ctx, const std::string& body) {
  const std::string cancelled = "query to the engine at " + description_ + " cancelled";
  if (ctx.Done()) return std::unexpected(WithHint(cancelled, ErrorKind::kCancelled));
  std::unique_ptr<Http1Connection> connection = TakeIdle();
  bool reused = connection != nullptr;
  for (;;) {
    if (connection == nullptr) {
      auto dialled = Dial(ctx);
      if (!dialled) return Forward(dialled);
      connection = std::move(*dialled);
    }
    auto reply = connection->Post(ctx, "/query", body);
    if (reply) {
      if (connection->reusable()) Give(std::move(connection));
      return std::move(*reply);
    }
    // A kept connection the engine closed while it was idle: once more on a new one.
    if (reply.error().kind == ExchangeFailure::kUnanswered && reused) {
      reused = false;
      connection.reset();
      continue;
    }
    if (reply.error().kind == ExchangeFailure::kCancelled) return std::unexpected(WithHint(cancelled, ErrorKind::kCancelled));
    return std::unexpected(WithHint("query to the engine at " + description_ + " failed: " + reply.error().text));
  }
}

}  // namespace korvane::engineclient

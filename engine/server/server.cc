#include "engine/server/server.h"

#include <microhttpd.h>
#include <string.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <charconv>
#include <map>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/unique_fd.h"
#include "engine/server/peer.h"
#include "engine/server/unix_listener.h"

namespace korvane::server {
namespace {

constexpr const char* kQueryPath = "/query";
// A refused or too large body is read and dropped up to this much, then the connection is closed.
constexpr uint64_t kMaxDiscard = 64 << 20;

// What the server keeps for one request between the calls MHD makes for it.
struct Request {
  std::string body;
  size_t held = 0;  // memory for the body counted against the server's buffer budget
  int refusal = 0;  // 404, 405 or 503, answered once the request has been read
  std::string refusal_text;
  bool too_large = false;
  uint64_t discarded = 0;  // body bytes read and dropped
  bool counted = false;  // part of the in-flight count Shutdown waits for
};

std::string ErrorBody(const std::string& message) {
  nlohmann::json body = {{"errors", nlohmann::json::array({{{"message", message}}})}};
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

MHD_Result Answer(MHD_Connection* connection, int status, const std::string& body,
                  bool close_after = false, const char* allow = nullptr) {
  MHD_Response* response =
      MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()),
                                      MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "application/json");
  if (allow != nullptr) MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, allow);
  if (close_after) MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
  MHD_Result result = MHD_queue_response(connection, static_cast<unsigned>(status), response);
  MHD_destroy_response(response);
  return result;
}

// Refuses a connection over the limit with a short 503 and closes it; the client may not have
// sent its request yet, so this is best effort and never blocks.
void RefuseConnection(UniqueFd fd, unsigned limit) {
  std::string body = ErrorBody(fmt::format("the engine is serving its limit of {} connections; try again", limit));
  std::string reply = fmt::format(
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nConnection: close\r\n"
      "Content-Length: {}\r\n\r\n{}",
      body.size(), body);
  (void)send(fd.get(), reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  shutdown(fd.get(), SHUT_WR);
}

// The client of a connection, kept as its socket context.
const Peer& PeerOf(MHD_Connection* connection) {
  static const Peer unknown;
  const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  if (info == nullptr || info->socket_context == nullptr) return unknown;
  return *static_cast<const Peer*>(info->socket_context);
}

// Watches a connection's socket while its request is worked on, and cancels the request when the
// client hangs up. Only a hang-up is looked for: pipelined input stays for MHD to read.
class HangUpWatch {
 public:
  explicit HangUpWatch(int socket_fd) : cancel_(std::make_shared<Cancellation>()) {
    stop_.Reset(eventfd(0, EFD_CLOEXEC));
    if (socket_fd < 0 || !stop_.valid()) return;
    try {
      thread_ = std::thread([this, socket_fd] { Watch(socket_fd); });
    } catch (const std::exception&) {
      // Without a watcher the request runs to its end, as one whose client stays.
    }
  }
  ~HangUpWatch() {
    if (thread_.joinable()) {
      uint64_t one = 1;
      (void)!write(stop_.get(), &one, sizeof one);
      thread_.join();
    }
  }
  HangUpWatch(const HangUpWatch&) = delete;
  HangUpWatch& operator=(const HangUpWatch&) = delete;
  CancelToken token() const { return cancel_; }

 private:
  void Watch(int socket_fd) {
    pollfd fds[2] = {{socket_fd, POLLRDHUP, 0}, {stop_.get(), POLLIN, 0}};
    while (true) {
      int n = poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || fds[1].revents != 0) return;
      if (fds[0].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) {
        cancel_->Cancel();
        return;
      }
    }
  }

  std::shared_ptr<Cancellation> cancel_;
  UniqueFd stop_;  // an eventfd that ends the watch
  std::thread thread_;
};

// The connection limit after the process's descriptor limit: each connection holds one.
unsigned ConnectionLimit(unsigned wanted) {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    wanted = static_cast<unsigned>(std::min<rlim_t>(wanted, files.rlim_cur / 2));
  }
  return std::max(wanted, 1u);
}

}  // namespace

struct Server::Impl {
  QueryHandler handler;
  ConnectHandler on_connect;
  Limits limits;

  // Guards the daemon pointer: shared while a connection is handed to it, exclusive to stop it.
  // MHD's callbacks never take it, so handing over cannot deadlock with them.
  SharedMutex daemon_mu;
  MHD_Daemon* daemon KORVANE_GUARDED_BY(daemon_mu) = nullptr;

  std::atomic<unsigned> connections{0};  // handed to MHD and not yet closed
  std::atomic<size_t> buffered{0};       // memory held for bodies being received or answered

  Mutex mu;
  CondVar idle;
  int in_flight KORVANE_GUARDED_BY(mu) = 0;
  bool stopping KORVANE_GUARDED_BY(mu) = false;
  std::vector<std::unique_ptr<UnixListener>> listeners KORVANE_GUARDED_BY(mu);

  // The client of each connection handed to MHD, by descriptor, until MHD reports the connection
  // started; from then on it is the connection's socket context.
  Mutex peers_mu;
  std::map<int, std::unique_ptr<Peer>> starting KORVANE_GUARDED_BY(peers_mu);

  static MHD_Result OnRequest(void* cls, MHD_Connection* connection, const char* url,
                              const char* method, const char* version, const char* upload_data,
                              size_t* upload_data_size, void** con_cls);
  static void OnCompleted(void* cls, MHD_Connection* connection, void** con_cls,
                          MHD_RequestTerminationCode code);
  static void OnConnection(void* cls, MHD_Connection* connection, void** socket_context,
                           MHD_ConnectionNotificationCode code);

  // Makes room for needed bytes of body, the memory counted against the budget; false (and nothing
  // counted) when it would pass it.
  bool Grow(Request* request, size_t needed);
  void Release(Request* request);

  MHD_Result Begin(MHD_Connection* connection, const char* url, const char* method,
                   Request* request);
  MHD_Result Finish(MHD_Connection* connection, Request* request);
  Result<void> Add(UniqueFd fd, Peer peer) KORVANE_EXCLUDES(daemon_mu, peers_mu);
  // Serves a connection accepted on a listening socket, as the peer the kernel names.
  void AddAccepted(UniqueFd fd) {
    Peer peer = LookUpPeer(fd.get());
    if (on_connect) peer.context = on_connect(peer);
    (void)Add(std::move(fd), std::move(peer));
  }
  void StopListeners() KORVANE_EXCLUDES(mu);
  // Joins the connection threads, whose callbacks take mu.
  void StopDaemon() KORVANE_EXCLUDES(mu, daemon_mu);
};

MHD_Result Server::Impl::OnRequest(void* cls, MHD_Connection* connection, const char* url,
                                   const char* method, const char*, const char* upload_data,
                                   size_t* upload_data_size, void** con_cls) {
  auto* impl = static_cast<Impl*>(cls);
  auto* request = static_cast<Request*>(*con_cls);
  if (request == nullptr) {
    request = new Request;
    *con_cls = request;
    return impl->Begin(connection, url, method, request);
  }
  if (upload_data != nullptr && *upload_data_size != 0) {
    size_t size = *upload_data_size;
    *upload_data_size = 0;
    if (request->too_large || request->refusal != 0) {
      // Read past what is kept to answer once the body ends, but not without end.
      request->discarded += size;
      return request->discarded > kMaxDiscard ? MHD_NO : MHD_YES;
    }
    if (request->body.size() + size > impl->limits.max_request_bytes) {
      // Keep reading to the end of the body to answer 413, but hold none of it.
      request->too_large = true;
      impl->Release(request);
      return MHD_YES;
    }
    if (!impl->Grow(request, request->body.size() + size)) {
      request->refusal = 503;
      request->refusal_text = fmt::format(
          "the engine is holding its limit of {} bytes of request bodies; try again",
          impl->limits.max_buffered_bytes);
      impl->Release(request);
      request->discarded += size;
      return MHD_YES;
    }
    request->body.append(upload_data, size);
    return MHD_YES;
  }
  return impl->Finish(connection, request);
}

MHD_Result Server::Impl::Begin(MHD_Connection* connection, const char* url, const char* method,
                               Request* request) {
  {
    MutexLock lock(mu);
    if (!stopping) {
      ++in_flight;
      request->counted = true;
    }
  }
  if (!request->counted) {
    return Answer(connection, 503, ErrorBody("the server is shutting down"), true);
  }
  if (strcmp(url, kQueryPath) != 0) {
    request->refusal = 404;
    request->refusal_text = fmt::format("no such path: {}", url);
    return MHD_YES;
  }
  if (strcmp(method, MHD_HTTP_METHOD_POST) != 0) {
    request->refusal = 405;
    request->refusal_text = fmt::format("method {} is not allowed on {}; use POST", method, url);
    return MHD_YES;
  }
  const char* length =
      MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
  if (length != nullptr) {
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(length, length + strlen(length), value);
    if (ec == std::errc() && value > limits.max_request_bytes) {
      // Answered before the body is read; MHD closes the connection after the reply.
      return Answer(connection, 413,
                    ErrorBody(fmt::format("request body of {} bytes is larger than the limit of {}",
                                          value, limits.max_request_bytes)));
    }
  }
  return MHD_YES;
}

size_t Server::BufferedBytes() const { return impl_->buffered.load(); }

bool Server::Impl::Grow(Request* request, size_t needed) {
  std::string& body = request->body;
  if (needed <= body.capacity()) return true;
  // Doubling, as the string would, but never past the body limit unless needed; only what is
  // needed when the doubled size does not fit the budget.
  const size_t doubled = std::max(needed, std::min(2 * body.capacity(), limits.max_request_bytes));
  for (size_t size : {doubled, needed}) {
    // A fresh string has the capacity asked for: reserving on the old one may double it, and the
    // budget counts what is really held.
    std::string bigger;
    bigger.reserve(size);
    const size_t more = bigger.capacity() - request->held;
    size_t now = buffered.load();
    bool fits = true;
    do {
      fits = now + more <= limits.max_buffered_bytes;
    } while (fits && !buffered.compare_exchange_weak(now, now + more));
    if (!fits) continue;
    bigger.append(body);
    body.swap(bigger);
    request->held = body.capacity();
    return true;
  }
  return false;
}

void Server::Impl::Release(Request* request) {
  buffered -= request->held;
  request->held = 0;
  std::string().swap(request->body);
}

MHD_Result Server::Impl::Finish(MHD_Connection* connection, Request* request) {
  if (request->refusal != 0) {
    return Answer(connection, request->refusal, ErrorBody(request->refusal_text),
                  request->refusal == 503, request->refusal == 405 ? MHD_HTTP_METHOD_POST : nullptr);
  }
  if (request->too_large) {
    return Answer(connection, 413,
                  ErrorBody(fmt::format("request body is larger than the limit of {} bytes",
                                        limits.max_request_bytes)));
  }
  // The idle time-out is for input that stalls, not for a request the engine is working on (a
  // compile can take minutes); setting it again afterwards restarts its clock.
  MHD_set_connection_option(connection, MHD_CONNECTION_OPTION_TIMEOUT, 0u);
  const MHD_ConnectionInfo* fd_info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  HangUpWatch watch(fd_info != nullptr ? fd_info->connect_fd : -1);
  HttpReply reply;
  try {
    reply = handler(request->body, PeerOf(connection), watch.token());
  } catch (const std::exception& e) {
    reply = {.status = 500, .body = ErrorBody(fmt::format("internal error: {}", e.what()))};
  } catch (...) {
    reply = {.status = 500, .body = ErrorBody("internal error")};
  }
  if (reply.status < 100 || reply.status > 999) {
    reply = {.status = 500, .body = ErrorBody(fmt::format("handler answered with status {}", reply.status))};
  }
  MHD_set_connection_option(connection, MHD_CONNECTION_OPTION_TIMEOUT, limits.idle_timeout_seconds);
  Release(request);
  return Answer(connection, reply.status, reply.body);
}

void Server::Impl::OnCompleted(void* cls, MHD_Connection*, void** con_cls,
                               MHD_RequestTerminationCode) {
  auto* impl = static_cast<Impl*>(cls);
  auto* request = static_cast<Request*>(*con_cls);
  if (request == nullptr) return;
  *con_cls = nullptr;
  impl->Release(request);
  if (request->counted) {
    MutexLock lock(impl->mu);
    if (--impl->in_flight == 0) impl->idle.NotifyAll();
  }
  delete request;
}

namespace {
// Set while this thread hands a connection to MHD, which may report it closed before it fails.
thread_local bool adding = false;
thread_local bool closed_while_adding = false;
}  // namespace

void Server::Impl::OnConnection(void* cls, MHD_Connection* connection, void** socket_context,
                                MHD_ConnectionNotificationCode code) {
  auto* impl = static_cast<Impl*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (info == nullptr) return;
    MutexLock lock(impl->peers_mu);
    auto it = impl->starting.find(info->connect_fd);
    if (it == impl->starting.end()) return;
    *socket_context = it->second.release();
    impl->starting.erase(it);
    return;
  }
  if (code != MHD_CONNECTION_NOTIFY_CLOSED) return;
  delete static_cast<Peer*>(*socket_context);
  *socket_context = nullptr;
  --impl->connections;
  if (adding) closed_while_adding = true;
}

Result<void> Server::Impl::Add(UniqueFd owned, Peer peer) {
  ReaderLock lock(daemon_mu);
  if (daemon == nullptr) return Fail("server has stopped; connection refused");
  // Counted here rather than when MHD reports the connection started, so that a burst of
  // connections cannot pass the limit before MHD gets to them.
  if (++connections > limits.max_connections) {
    --connections;
    RefuseConnection(std::move(owned), limits.max_connections);
    return Failf("connection refused: already serving {} connections", limits.max_connections);
  }
  // MHD wants a peer address; a connected stream socket here is local, so give it an AF_UNIX one.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  auto client = std::make_unique<Peer>(std::move(peer));
  const Peer* mine = client.get();
  const int fd = owned.get();
  {
    MutexLock peers_lock(peers_mu);
    starting[fd] = std::move(client);
  }
  adding = true;
  closed_while_adding = false;
  // MHD owns the descriptor from here on, and closes it itself when it cannot serve it.
  MHD_Result added = MHD_add_connection(daemon, owned.release(), reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  int err = errno;
  adding = false;
  if (added != MHD_YES) {
    {
      MutexLock peers_lock(peers_mu);
      auto it = starting.find(fd);
      if (it != starting.end() && it->second.get() == mine) starting.erase(it);
    }
    if (!closed_while_adding) --connections;
    return Failf("cannot serve connection {}: {}", fd, strerror(err));
  }
  return {};
}

void Server::Impl::StopListeners() {
  std::vector<std::unique_ptr<UnixListener>> stopped;
  {
    MutexLock lock(mu);
    stopped.swap(listeners);
  }
  stopped.clear();  // joins the accept threads and removes the socket files
}

void Server::Impl::StopDaemon() {
  MHD_Daemon* running = nullptr;
  {
    WriterLock lock(daemon_mu);
    std::swap(running, daemon);
  }
  // Not under mu: stopping joins connection threads, whose callbacks take it.
  if (running != nullptr) MHD_stop_daemon(running);
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  {
    MutexLock lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->StopListeners();
  impl_->StopDaemon();
}

Result<std::unique_ptr<Server>> Server::Create(QueryHandler handler, Limits limits, ConnectHandler on_connect) {
  if (!handler) return Fail("server needs a query handler");
  auto impl = std::make_unique<Impl>();
  impl->handler = std::move(handler);
  impl->on_connect = std::move(on_connect);
  limits.max_connections = ConnectionLimit(limits.max_connections);
  impl->limits = limits;
  // One thread per connection, so a slow request never holds up another; poll() because
  // descriptors may be numbered past select()'s limit.
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_THREAD_PER_CONNECTION | MHD_USE_POLL |
                   MHD_USE_ITC | MHD_USE_NO_LISTEN_SOCKET;
  MHD_Daemon* started = MHD_start_daemon(
      flags, 0, nullptr, nullptr, &Impl::OnRequest, impl.get(),
      MHD_OPTION_NOTIFY_COMPLETED, &Impl::OnCompleted, impl.get(),
      MHD_OPTION_NOTIFY_CONNECTION, &Impl::OnConnection, impl.get(),
      MHD_OPTION_CONNECTION_TIMEOUT, limits.idle_timeout_seconds,
      // Well above ours, so that the refusal is always our clean one.
      MHD_OPTION_CONNECTION_LIMIT, 2 * limits.max_connections + 16,
      MHD_OPTION_END);
  if (started == nullptr) return Fail("cannot start the HTTP server (libmicrohttpd)");
  {
    WriterLock lock(impl->daemon_mu);
    impl->daemon = started;
  }
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Result<void> Server::ServeConnection(int fd) {
  UniqueFd owned(fd);
  {
    MutexLock lock(impl_->mu);
    if (impl_->stopping) return Fail("server is shutting down; connection refused");
  }
  Peer peer;
  if (impl_->on_connect) peer.context = impl_->on_connect(peer);
  return impl_->Add(std::move(owned), std::move(peer));
}

Result<void> Server::ListenUnix(const std::string& path) {
  Impl* impl = impl_.get();
  auto listener = UnixListener::Open(path, [impl](UniqueFd conn) { impl->AddAccepted(std::move(conn)); });
  if (!listener) return Forward(listener);
  {
    MutexLock lock(impl->mu);
    if (!impl->stopping) {
      impl->listeners.push_back(std::move(*listener));
      return {};
    }
  }
  return Failf("server is shutting down; not listening on {}", path);
}

Result<void> Server::ServeListener(int fd) {
  Impl* impl = impl_.get();
  // Adopted under the lock, so that a server shutting down leaves fd to the caller (a listener
  // made and dropped at once would close it). The accepting thread never takes the lock.
  MutexLock lock(impl->mu);
  if (impl->stopping) return Failf("server is shutting down; not serving descriptor {}", fd);
  auto listener = UnixListener::Adopt(fd, [impl](UniqueFd conn) { impl->AddAccepted(std::move(conn)); });
  if (!listener) return Forward(listener);
  impl->listeners.push_back(std::move(*listener));
  return {};
}

void Server::Shutdown() {
  {
    MutexLock lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->StopListeners();
  MutexLock lock(impl_->mu);
  while (impl_->in_flight != 0) impl_->idle.Wait(impl_->mu);
  lock.Unlock();
  // Requests in flight have been answered; what is left are idle connections.
  impl_->StopDaemon();
}

}  // namespace korvane::server

#include "tests/engine/oci/forward_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace korvane::oci::testing {

namespace {

bool SendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

void Reply(int client, const std::string& status) {
  std::string text = "HTTP/1.1 " + status + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  SendAll(client, text.data(), text.size());
}

}  // namespace

ForwardProxy::ForwardProxy(std::map<std::string, std::string> names, std::string upstream)
    : names_(std::move(names)), upstream_(std::move(upstream)) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  listen(listener_, 128);
  socklen_t len = sizeof addr;
  getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  if (pipe2(stop_pipe_, O_CLOEXEC) != 0) stop_pipe_[0] = stop_pipe_[1] = -1;
  acceptor_ = std::thread([this] { Serve(); });
}

ForwardProxy::~ForwardProxy() {
  if (write(stop_pipe_[1], "x", 1) < 0) {
  }
  acceptor_.join();
  for (auto& t : handlers_) t.join();
  close(listener_);
  close(stop_pipe_[0]);
  close(stop_pipe_[1]);
}

std::string ForwardProxy::address() const { return "127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> ForwardProxy::requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

void ForwardProxy::Serve() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    handlers_.emplace_back([this, client] { Handle(client); });
  }
}

int ForwardProxy::Connect(const std::string& host_port) {
  size_t colon = host_port.rfind(':');
  if (colon == std::string::npos) return -1;
  std::string host = Lower(host_port.substr(0, colon));
  if (auto it = names_.find(host); it != names_.end()) host = it->second;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Only loopback: the proxy never reaches past this machine.
  if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1 || (ntohl(addr.sin_addr.s_addr) >> 24) != 127) return -1;
  int port = atoi(host_port.c_str() + colon + 1);
  if (port <= 0 || port > 65535) return -1;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool ForwardProxy::Relay(int to, const char* data, size_t size) {
  while (size > 0) {
    int64_t rate = rate_;
    // At a set rate: a twentieth of a second's worth, then a pause of a twentieth of a second.
    size_t piece = rate > 0 ? std::min(size, static_cast<size_t>(std::max<int64_t>(rate / 20, 1))) : size;
    if (!SendAll(to, data, piece)) return false;
    reply_bytes_ += static_cast<int64_t>(piece);
    data += piece;
    size -= piece;
    if (rate > 0) {
      pollfd stop = {stop_pipe_[0], POLLIN, 0};
      if (poll(&stop, 1, 50) != 0) return false;
    }
  }
  return true;
}

void ForwardProxy::Tunnel(int client, int upstream) {
  char buffer[64 * 1024];
  bool client_open = true;
  for (;;) {
    pollfd fds[3] = {{upstream, POLLIN, 0}, {client_open ? client : -1, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (poll(fds, 3, -1) < 0) continue;
    if (fds[2].revents != 0) return;
    if (fds[0].revents != 0) {
      ssize_t n = recv(upstream, buffer, sizeof buffer, 0);
      if (n <= 0 || !Relay(client, buffer, static_cast<size_t>(n))) return;
    }
    if (client_open && fds[1].revents != 0) {
      ssize_t n = recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) {
        client_open = false;
        shutdown(upstream, SHUT_WR);
      } else if (!SendAll(upstream, buffer, static_cast<size_t>(n))) {
        return;
      }
    }
  }
}

void ForwardProxy::Handle(int client) {
  std::string request;
  char buffer[16 * 1024];
  size_t head_end;
  while ((head_end = request.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = recv(client, buffer, sizeof buffer, 0);
    if (n <= 0) {
      close(client);
      return;
    }
    request.append(buffer, static_cast<size_t>(n));
  }
  std::string head = request.substr(0, head_end + 2);
  std::string rest = request.substr(head_end + 4);
  std::string line = head.substr(0, head.find("\r\n"));
  size_t first = line.find(' '), last = line.rfind(' ');
  std::string method = line.substr(0, first);
  std::string target = first == last ? "" : line.substr(first + 1, last - first - 1);
  {
    std::lock_guard lock(mu_);
    requests_.push_back(method + " " + target);
  }

  if (method == "CONNECT") {
    int upstream = Connect(target);
    if (upstream < 0) {
      Reply(client, "502 Bad Gateway");
    } else {
      const std::string established = "HTTP/1.1 200 Connection Established\r\n\r\n";
      if (SendAll(client, established.data(), established.size()) && SendAll(upstream, rest.data(), rest.size())) {
        Tunnel(client, upstream);
      }
      close(upstream);
    }
    close(client);
    return;
  }

  // An absolute URI (or a path, for the upstream): the request goes on with its path alone, the
  // proxy's own headers dropped, and one request per connection.
  std::string authority, path;
  if (target.rfind("http://", 0) == 0) {
    size_t path_start = target.find('/', 7);
    authority = target.substr(7, path_start == std::string::npos ? std::string::npos : path_start - 7);
    path = path_start == std::string::npos ? "/" : target.substr(path_start);
  } else if (target.rfind('/', 0) == 0 && !upstream_.empty()) {
    authority = upstream_;
    path = target;
  } else {
    Reply(client, "400 Bad Request");
    close(client);
    return;
  }
  if (authority.find(':') == std::string::npos) authority += ":80";
  int upstream = Connect(authority);
  if (upstream < 0) {
    Reply(client, "502 Bad Gateway");
    close(client);
    return;
  }
  std::string forwarded = method + " " + path + line.substr(last) + "\r\n";
  size_t pos = head.find("\r\n") + 2;
  while (pos < head.size()) {
    size_t eol = head.find("\r\n", pos);
    std::string header = head.substr(pos, eol - pos);
    pos = eol + 2;
    std::string name = Lower(header.substr(0, header.find(':')));
    if (name == "connection" || name == "proxy-connection" || name == "proxy-authorization") continue;
    forwarded += header + "\r\n";
  }
  forwarded += "Connection: close\r\n\r\n" + rest;
  if (SendAll(upstream, forwarded.data(), forwarded.size())) Tunnel(client, upstream);
  close(upstream);
  close(client);
}

}  // namespace korvane::oci::testing

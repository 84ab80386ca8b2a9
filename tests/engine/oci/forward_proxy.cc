/*
 * Serves one request per connection: Handle reads the head, logs it, and either opens a CONNECT
 * tunnel or rewrites the request for the server it is meant for. Both kinds then share Tunnel,
 * which moves bytes in both directions without parsing them until the upstream ends, the client is
 * lost or the server stops. Tunnel closes neither socket; that is left to Handle. The byte counts,
 * rates and number of open clients are atomics, so a test can use them while handlers run.
 */
#include "tests/engine/oci/forward_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace korvane::oci::testing {

namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

void Reply(int client, const std::string& status) {
  std::string text = "HTTP/1.1 " + status + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  SendAll(client, text.data(), text.size());
}

// What a twentieth of a second at rate allows, at least a byte; everything for a rate of 0.
size_t Piece(int64_t rate, size_t most) {
  // At 1000 bytes a second a piece is 50 bytes. At 10 the division gives 0, which is raised to 1:
  // with an empty piece the loop in Relay would never advance.
  return rate > 0 ? std::min(most, static_cast<size_t>(std::max<int64_t>(rate / 20, 1))) : most;
}

constexpr short kHungUp = POLLRDHUP | POLLHUP | POLLERR;

}  // namespace

// Several places can notice that a client has left, and the end of Handle calls this as well; the
// flag keeps one connection from lowering the count twice.
void ForwardProxy::Client::Gone() {
  if (gone) return;
  gone = true;
  proxy.open_clients_--;
}

ForwardProxy::ForwardProxy(std::map<std::string, std::string> names, std::string upstream)
    : names_(std::move(names)), upstream_(std::move(upstream)), server_([this](int client) { Handle(client); }, 128) {}

ForwardProxy::~ForwardProxy() = default;

std::vector<std::string> ForwardProxy::requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

// Looks the host up in lower case, so the keys of names_ have to be lower case too. A host without
// an entry has to be an IPv4 literal. Returns a socket that the caller closes, or -1.
int ForwardProxy::Connect(const std::string& host_port) {
  size_t colon = host_port.rfind(':');
  if (colon == std::string::npos) return -1;
  std::string host = Lower(host_port.substr(0, colon));
  if (auto it = names_.find(host); it != names_.end()) host = it->second;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Only loopback: the proxy never reaches past this machine.
  if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1 || (ntohl(addr.sin_addr.s_addr) >> 24) != 127) return -1;
  // atoi gives 0 for text that is not a number, which the range check then refuses.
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

bool ForwardProxy::Pause(Client& client) {
  pollfd fds[2] = {{server_.stop_fd(), POLLIN, 0}, {client.fd, POLLRDHUP, 0}};
  if (poll(fds, 2, 50) < 0) return true;
  if (fds[1].revents & kHungUp) client.Gone();
  // A client that only shut its sending side still takes the reply.
  return fds[0].revents == 0 && (fds[1].revents & (POLLHUP | POLLERR)) == 0;
}

// Reads rate_ again for each piece, so a rate set during a reply applies from the next piece on.
// Tunnel reads nothing more from the upstream until this returns.
bool ForwardProxy::Relay(Client& to, const char* data, size_t size) {
  while (size > 0) {
    const int64_t rate = rate_;
    // At a set rate: a twentieth of a second's worth, then a pause of a twentieth of a second.
    const size_t piece = Piece(rate, size);
    if (!SendAll(to.fd, data, piece)) {
      to.Gone();
      return false;
    }
    reply_bytes_ += static_cast<int64_t>(piece);
    data += piece;
    size -= piece;
    if (rate > 0 && !Pause(to)) return false;
  }
  return true;
}

// rest is what arrived behind the head in the same reads; it goes first to keep the client's bytes
// in order.
void ForwardProxy::Tunnel(Client& client, int upstream, const std::string& rest) {
  request_bytes_ += static_cast<int64_t>(rest.size());
  if (!SendAll(upstream, rest.data(), rest.size())) return;
  char buffer[64 * 1024];
  bool client_open = true;
  for (;;) {
    // poll skips a negative descriptor, so a client that has ended its side does not keep waking
    // the loop with its end of file.
    pollfd fds[3] = {{upstream, POLLIN, 0}, {client_open ? client.fd : -1, POLLIN | POLLRDHUP, 0},
                     {server_.stop_fd(), POLLIN, 0}};
    if (poll(fds, 3, -1) < 0) continue;
    if (fds[2].revents != 0) return;
    if (fds[0].revents != 0) {
      ssize_t n = recv(upstream, buffer, sizeof buffer, 0);
      if (n <= 0 || !Relay(client, buffer, static_cast<size_t>(n))) return;
    }
    if (!client_open || fds[1].revents == 0) continue;
    const int64_t upload_rate = upload_rate_;
    if (upload_rate > 0 && (fds[1].revents & kHungUp)) {
      client.Gone();
      return;
    }
    // Taking one piece at a time leaves the rest in the socket buffer, where TCP flow control
    // slows a client that sends faster.
    ssize_t n = recv(client.fd, buffer, Piece(upload_rate, sizeof buffer), 0);
    if (n <= 0) {
      // The client is done sending; what the upstream still answers goes back to it.
      client_open = false;
      client.Gone();
      // Passes the client's end of data on. The upstream can still send, so the loop runs on until
      // that side ends too.
      shutdown(upstream, SHUT_WR);
      continue;
    }
    request_bytes_ += n;
    if (!SendAll(upstream, buffer, static_cast<size_t>(n))) return;
    if (upload_rate > 0 && !Pause(client)) return;
  }
}

void ForwardProxy::Handle(int fd) {
  open_clients_++;
  Client client{*this, fd};
  auto finish = [&] {
    client.Gone();
    close(fd);
  };
  std::string request;
  char buffer[16 * 1024];
  size_t head_end;
  while ((head_end = request.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return finish();
    request.append(buffer, static_cast<size_t>(n));
  }
  std::string head = request.substr(0, head_end + 2);
  std::string rest = request.substr(head_end + 4);
  std::string line = head.substr(0, head.find("\r\n"));
  size_t first = line.find(' '), last = line.rfind(' ');
  std::string method = line.substr(0, first);
  // The text between the first and the last space: "CONNECT registry.test:443 HTTP/1.1" gives
  // "registry.test:443". A line with fewer than two spaces leaves target empty and gets an error
  // reply.
  std::string target = first == last ? "" : line.substr(first + 1, last - first - 1);
  {
    std::lock_guard lock(mu_);
    requests_.push_back(method + " " + target);
  }

  if (method == "CONNECT") {
    int upstream = Connect(target);
    if (upstream < 0) {
      Reply(fd, "502 Bad Gateway");
    } else {
      const std::string established = "HTTP/1.1 200 Connection Established\r\n\r\n";
      if (SendAll(fd, established.data(), established.size())) Tunnel(client, upstream, rest);
      close(upstream);
    }
    return finish();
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
    Reply(fd, "400 Bad Request");
    return finish();
  }
  if (authority.find(':') == std::string::npos) authority += ":80";
  int upstream = Connect(authority);
  if (upstream < 0) {
    Reply(fd, "502 Bad Gateway");
    return finish();
  }
  // line.substr(last) still begins with its space, so the parts join up as "GET /v2/ HTTP/1.1".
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
  // Tunnel does not look for the end of a reply; it is the upstream closing the connection that
  // ends its loop.
  forwarded += "Connection: close\r\n\r\n";
  if (SendAll(upstream, forwarded.data(), forwarded.size())) Tunnel(client, upstream, rest);
  close(upstream);
  finish();
}

}  // namespace korvane::oci::testing

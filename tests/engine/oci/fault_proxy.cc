/*
 * Reads one HTTP request per connection, logs it, and then ends it with a queued fault, answers it
 * from the intercept, or forwards it and passes the upstream's bytes back. Handle runs on a
 * LoopbackServer thread for each connection, so mu_ guards the log and the fault queue, while the
 * sockets are used outside the lock. Handle also closes the client socket, whichever way the
 * request went.
 */
#include "tests/engine/oci/fault_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <optional>

namespace korvane::oci::testing {

namespace {

int ConnectTo(const std::string& address) {
  size_t colon = address.rfind(':');
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
  inet_pton(AF_INET, address.substr(0, colon).c_str(), &addr.sin_addr);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// server_ is initialised last and may call Handle from another thread at once, so the fields
// Handle uses have to be in place before it.
FaultProxy::FaultProxy(std::string upstream, std::deque<Fault> faults, bool fail_forever, Intercept intercept)
    : upstream_(std::move(upstream)),
      faults_(std::move(faults)),
      fail_forever_(fail_forever),
      intercept_(std::move(intercept)),
      server_([this](int client) { Handle(client); }) {}

FaultProxy::~FaultProxy() = default;

std::vector<std::string> FaultProxy::requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

void FaultProxy::Handle(int client) {
  // Read the head and the Content-Length body of one request.
  std::string request;
  char buffer[64 * 1024];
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
  std::string lower = head;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t length = 0;
  if (size_t at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
    // 17 is the length of "\r\ncontent-length:". The lowered copy is only searched; the digits
    // come from head at the same offset.
    length = std::stoul(head.substr(at + 17));
  }
  std::string body = request.substr(head_end + 4);
  while (body.size() < length) {
    ssize_t n = recv(client, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    body.append(buffer, static_cast<size_t>(n));
  }
  std::string line = head.substr(0, head.find("\r\n"));
  // Cuts the HTTP version off: "GET /v2/ HTTP/1.1" is logged as "GET /v2/".
  std::string summary = line.substr(0, line.rfind(' '));

  std::optional<Fault> fault;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(summary);
    if (!faults_.empty()) {
      fault = faults_.front();
      // With fail_forever_ the front fault stays queued and meets each later request too, so
      // entries behind it are not reached.
      if (!fail_forever_) faults_.pop_front();
    }
  }
  const bool trickle = fault == Fault::kTrickle;
  if (trickle) faults_served_++;
  if (fault && !trickle) {
    faults_served_++;
    if (*fault == Fault::kReset) {
      // Lingering for 0 seconds makes close drop the connection with a RST instead of an orderly
      // FIN.
      linger hard{1, 0};
      setsockopt(client, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    } else {
      std::string reply = *fault == Fault::kStatus503
                              ? "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
                              : "HTTP/1.1 429 Too Many Requests\r\nRetry-After: 1\r\nContent-Length: 0\r\n"
                                "Connection: close\r\n\r\n";
      SendAll(client, reply.data(), reply.size());
    }
    close(client);
    return;
  }

  if (intercept_) {
    // A kTrickle request gets here as well, and an intercepted reply to it goes out whole, not
    // byte by byte.
    if (auto reply = intercept_(head, body)) {
      SendAll(client, reply->data(), reply->size());
      close(client);
      return;
    }
  }

  // Forward with Connection: close so that the reply ends with the upstream connection.
  std::string forwarded;
  size_t pos = 0;
  while (pos < head.size()) {
    size_t eol = head.find("\r\n", pos);
    std::string header = head.substr(pos, eol - pos);
    pos = eol + 2;
    std::string lower_header = header;
    for (char& c : lower_header) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower_header.rfind("connection:", 0) == 0) continue;
    forwarded += header + "\r\n";
  }
  forwarded += "Connection: close\r\n\r\n" + body;
  int upstream = ConnectTo(upstream_);
  if (upstream < 0) {
    close(client);
    return;
  }
  SendAll(upstream, forwarded.data(), forwarded.size());
  for (bool open = true; open;) {
    ssize_t n = recv(upstream, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    if (!trickle) {
      open = SendAll(client, buffer, static_cast<size_t>(n));
      continue;
    }
    for (ssize_t i = 0; i < n && open; ++i) {
      // Until the client gives up or the proxy stops.
      pollfd stop = {server_.stop_fd(), POLLIN, 0};
      // poll doubles as the delay: 0 means that 200 ms passed without a stop, so the next byte
      // goes out. A 50-byte reply takes about 10 seconds.
      open = poll(&stop, 1, 200) == 0 && SendAll(client, buffer + i, 1);
    }
  }
  close(upstream);
  close(client);
}

}  // namespace korvane::oci::testing

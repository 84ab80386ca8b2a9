// Sockets, Docker Engine connection upgrades and gRPC channels.
#include "engine/buildkit/transport.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/create_channel_posix.h>
#include <grpcpp/security/credentials.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace korvane::buildkit {
namespace {

// 256 << 20 is 268435456 bytes, 256 MiB, which still fits an int. Both channel builders below set
// it for both directions, since gRPC's own receive limit is only 4 MiB.
constexpr int kMaxMessageBytes = 256 << 20;
constexpr size_t kMaxReplyHead = 64 << 10;

std::string Errno() { return std::strerror(errno); }

// The size test uses >= to keep one byte for the terminating NUL. The copy takes only the path's
// own bytes, and the zeroed addr supplies the NUL after them.
Result<UniqueFd> DialUnix(const std::string& path) {
  sockaddr_un addr{};
  if (path.size() >= sizeof(addr.sun_path)) return Failf("socket path {} is too long", path);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Failf("socket: {}", Errno());
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    return Failf(ErrorKind::kUnavailable, "connect to {}: {}", path, Errno());
  }
  return fd;
}

// Splits at the last colon, because an IPv6 host has colons of its own. "[::1]:1234" gives host
// "[::1]" and port "1234"; the brackets are then cut, as getaddrinfo takes the bare "::1".
Result<UniqueFd> DialTcp(const std::string& hostport) {
  size_t colon = hostport.rfind(':');
  std::string host = hostport.substr(0, colon), port = hostport.substr(colon + 1);
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return Failf(ErrorKind::kUnavailable, "cannot resolve {}: {}", host, gai_strerror(rc));
  }
  std::string why = "no address";
  UniqueFd fd;
  // Tries the addresses in the resolver's order and stops at the first that connects. When none
  // does, why holds the last connect error, or "no address" if no connect was ever tried.
  for (addrinfo* a = found; a != nullptr && !fd.valid(); a = a->ai_next) {
    fd.Reset(socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
    if (!fd.valid()) continue;
    if (connect(fd.get(), a->ai_addr, a->ai_addrlen) != 0) {
      // Taken before the reset, because closing the socket may change errno.
      why = Errno();
      fd.Reset();
    }
  }
  freeaddrinfo(found);
  if (!fd.valid()) return Failf(ErrorKind::kUnavailable, "connect to {}: {}", hostport, why);
  return fd;
}

// The limit holds for each read on its own, not for a whole reply. When it runs out, read fails
// with EAGAIN, which the callers handle like any other read error. Zero seconds means no limit.
void SetReceiveTimeout(int fd, int seconds) {
  timeval tv{seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
}

// Reads the reply's head one byte at a time, so that nothing after its blank line is taken.
Result<std::string> ReadReplyHead(int fd) {
  std::string head;
  while (!head.ends_with("\r\n\r\n")) {
    // Bounds what a peer that never sends a blank line can make us store: reading stops once the
    // head has passed 65536 bytes.
    if (head.size() > kMaxReplyHead) return Fail("the reply's header is too long");
    char c;
    ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Failf(ErrorKind::kUnavailable, "reading the reply: {}", Errno());
    if (n == 0) return Fail(ErrorKind::kUnavailable, "the connection closed before a reply");
    head.push_back(c);
  }
  return head;
}

// A short piece of a refused upgrade's body (the engine's JSON error), for the message.
std::string ReadSomeBody(int fd) {
  char buf[2048];
  ssize_t n = read(fd, buf, sizeof(buf));
  if (n <= 0) return "";
  std::string body(buf, size_t(n));
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
  return body;
}

// The variable is only for the message, so that the user sees which setting named the unreadable
// file.
Result<std::string> ReadPemFile(const char* variable, const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return Failf(ErrorKind::kInvalidArgument, "cannot read {} file {}", variable, path);
  return text;
}

}  // namespace

// A send may take only part of the data, so the view shrinks by what was accepted: of 10 bytes
// with 4 taken, the next round offers the last 6. An interrupted call is repeated with nothing
// dropped.
bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(size_t(n));
  }
  return true;
}

Result<UniqueFd> DialSocket(const std::string& target) {
  if (target.starts_with("unix://")) return DialUnix(target.substr(7));
  if (target.starts_with("tcp://")) return DialTcp(target.substr(6));
  return Failf(ErrorKind::kInvalidArgument, "cannot dial {}", target);
}

Result<UniqueFd> HijackDocker(const std::string& target, const std::string& path,
                              const std::vector<std::pair<std::string, std::string>>& headers) {
  Result<UniqueFd> fd = DialSocket(target);
  if (!fd) return fd;
  std::string request = "POST " + path + " HTTP/1.1\r\nHost: docker\r\nUser-Agent: korvane\r\n";
  for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
  // The zero length tells the engine that the request has no body, so what we send after the blank
  // line belongs to the upgraded protocol.
  request += "Content-Length: 0\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n";
  if (!SendAll(fd->get(), request)) return Failf(ErrorKind::kUnavailable, "sending POST {}: {}", path, Errno());
  // Set before the first read, so that an engine that accepts the connection but stays silent
  // cannot block the caller forever. It also covers reading the body of a refusal.
  SetReceiveTimeout(fd->get(), 30);
  Result<std::string> head = ReadReplyHead(fd->get());
  if (!head) return Wrapf(head.error(), "POST {}: {}", path, head.error().message);
  std::string status = head->substr(0, head->find("\r\n"));
  if (!status.starts_with("HTTP/1.1 101") && !status.starts_with("HTTP/1.0 101")) {
    std::string body = ReadSomeBody(fd->get());
    return Failf(ErrorKind::kUnavailable, "POST {} was answered \"{}\"{}{}", path, status,
                 body.empty() ? "" : ": ", body);
  }
  // The timeout is a property of the socket and would go with it to the caller, where a quiet but
  // healthy connection would start to fail its reads after 30 seconds.
  SetReceiveTimeout(fd->get(), 0);
  return fd;
}

std::shared_ptr<grpc::Channel> ChannelOverSocket(UniqueFd fd) {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(kMaxMessageBytes);
  args.SetMaxSendMessageSize(kMaxMessageBytes);
  // release() gives up our ownership, so the descriptor is closed once, by the channel. The name
  // is just a label here, as the socket is already connected.
  return grpc::CreateCustomInsecureChannelFromFd("buildkit", fd.release(), args);  // the channel closes it
}

Result<std::shared_ptr<grpc::Channel>> DialBuildkitd(const Address& address, const TlsFiles& tls) {
  std::shared_ptr<grpc::ChannelCredentials> credentials = grpc::InsecureChannelCredentials();
  std::string target;
  // A unix address stays on the insecure credentials, and the TLS files are not looked at for it.
  if (address.kind == Address::Kind::kUnix) {
    target = "unix:" + address.target;
  } else {
    target = address.target;
    if (!tls.ca.empty() || !tls.cert.empty() || !tls.key.empty()) {
      // True when exactly one of the two is given. A CA alone passes, and then no client
      // certificate is presented; a pair without a CA leaves pem_root_certs empty, so gRPC uses
      // its default roots.
      if (tls.cert.empty() != tls.key.empty()) {
        return Fail(ErrorKind::kInvalidArgument,
                    "BUILDKIT_TLS_CERT and BUILDKIT_TLS_KEY must be set together");
      }
      grpc::SslCredentialsOptions options;
      if (!tls.ca.empty()) {
        Result<std::string> ca = ReadPemFile("BUILDKIT_TLS_CA", tls.ca);
        if (!ca) return Forward(ca);
        options.pem_root_certs = *ca;
      }
      if (!tls.cert.empty()) {
        Result<std::string> cert = ReadPemFile("BUILDKIT_TLS_CERT", tls.cert);
        if (!cert) return Forward(cert);
        Result<std::string> key = ReadPemFile("BUILDKIT_TLS_KEY", tls.key);
        if (!key) return Forward(key);
        options.pem_cert_chain = *cert;
        options.pem_private_key = *key;
      }
      credentials = grpc::SslCredentials(options);
    }
  }
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(kMaxMessageBytes);
  args.SetMaxSendMessageSize(kMaxMessageBytes);
  std::shared_ptr<grpc::Channel> channel = grpc::CreateCustomChannel(target, credentials, args);
  // A daemon that is not there fails now, not at the first solve.
  auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(20);
  for (;;) {
    // Passing true makes an idle channel start connecting; without it the channel would stay idle
    // until the deadline.
    grpc_connectivity_state state = channel->GetState(true);
    if (state == GRPC_CHANNEL_READY) return channel;
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) {
      return Fail(ErrorKind::kUnavailable, "the connection failed");
    }
    // Returns false only when the deadline passes with the state unchanged. The deadline is fixed
    // before the loop, so going from idle to connecting does not extend the 20 seconds.
    if (!channel->WaitForStateChange(state, deadline)) {
      return Fail(ErrorKind::kUnavailable, "no connection within 20s");
    }
  }
}

}  // namespace korvane::buildkit

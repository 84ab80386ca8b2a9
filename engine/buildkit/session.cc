// The session services and the two ways of attaching them to a daemon.
#include "base/mutex.h"
#include "engine/buildkit/session.h"

#include <fcntl.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_posix.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <random>

#include "digest/digest.h"
#include "engine/buildkit/filesync.h"
#include "engine/buildkit/proto/filesync.grpc.pb.h"
#include "engine/buildkit/proto/health.grpc.pb.h"
#include "engine/buildkit/proto/sshforward.grpc.pb.h"
#include "engine/buildkit/transport.h"

namespace korvane::buildkit {
namespace {

namespace fsv1 = moby::filesync::v1;
namespace health = grpc::health::v1;
namespace sshv1 = moby::sshforward::v1;

// What the daemon may call, as it learns from the session's headers.
const char* const kMethods[] = {
    "/grpc.health.v1.Health/Check",
    "/moby.filesync.v1.FileSync/DiffCopy",
    "/moby.filesync.v1.FileSend/DiffCopy",
    "/moby.filesync.v1.Auth/Credentials",
};
// And with an SSH agent to forward.
const char* const kSshMethods[] = {
    "/moby.sshforward.v1.SSH/CheckAgent",
    "/moby.sshforward.v1.SSH/ForwardAgent",
};
// The one agent a session forwards; the metadata of a forwarded connection that names it.
constexpr char kDefaultAgent[] = "default";
constexpr char kAgentIdKey[] = "buildkit.ssh.id";
// Both ways of attaching announce the session under this name.
constexpr char kSessionName[] = "korvane";

// The daemon keeps what a session's local sources sent under its shared key and the source's name,
// and syncs the next transfer of the same key onto it. The key is the directories served, so that
// solves of other directories at once never meet in one copy, while a directory sent again only
// sends what changed.
std::string SharedKey(const SolveRequest& request) {
  // Each name and each path ends with a zero byte, so the pairs cannot run together: source "a" at
  // "bc" and source "ab" at "c" would otherwise both give "abc" and share one key.
  std::string served;
  for (const auto& [name, dir] : request.local_dirs) served += name + '\0' + dir + '\0';
  return digest::DigestOf(served);
}

// Only kNotFound becomes NOT_FOUND; other failures reach the daemon as UNKNOWN, with their
// message.
grpc::Status ToStatus(const Error& error) {
  return grpc::Status(error.kind == ErrorKind::kNotFound ? grpc::StatusCode::NOT_FOUND : grpc::StatusCode::UNKNOWN,
                      error.message);
}

// The first value of a request's metadata key, or "".
std::string Metadata(const grpc::ServerContext* context, const std::string& key) {
  auto it = context->client_metadata().find(key);
  return it == context->client_metadata().end() ? "" : std::string(it->second.data(), it->second.size());
}

class HealthService final : public health::Health::Service {
  grpc::Status Check(grpc::ServerContext*, const health::HealthCheckRequest*,
                     health::HealthCheckResponse* response) override {
    response->set_status(health::HealthCheckResponse::SERVING);
    return grpc::Status::OK;
  }
};

// Keeps a reference to the solve's request, as FileSyncService does, so the request must outlive
// the Session: the daemon can call until the server has shut down.
class AuthService final : public fsv1::Auth::Service {
 public:
  explicit AuthService(const SolveRequest& request) : request_(request) {}

 private:
  // Anonymous access when nothing is known for the host.
  grpc::Status Credentials(grpc::ServerContext*, const fsv1::CredentialsRequest* in,
                           fsv1::CredentialsResponse* out) override {
    // Having no lookup function and a lookup that finds nothing end the same way: OK, with the
    // username and secret left empty.
    if (!request_.credentials) return grpc::Status::OK;
    if (std::optional<buildkit::Credentials> login = request_.credentials(in->host())) {
      out->set_username(login->username);
      out->set_secret(login->secret);
    }
    return grpc::Status::OK;
  }
  const SolveRequest& request_;
};

// The host's SSH agent for the execs' SSH mounts: each connection a command makes to its socket
// is one ForwardAgent stream, carried to a connection of our own to the agent.
class SshService final : public sshv1::SSH::Service {
 public:
  explicit SshService(std::string socket) : socket_(std::move(socket)) {}

 private:
  grpc::Status CheckAgent(grpc::ServerContext*, const sshv1::CheckAgentRequest* in, sshv1::CheckAgentResponse*) override {
    return Known(in->id());
  }

  grpc::Status ForwardAgent(grpc::ServerContext* context,
                            grpc::ServerReaderWriter<sshv1::BytesMessage, sshv1::BytesMessage>* stream) override {
    if (grpc::Status known = Known(Metadata(context, kAgentIdKey)); !known.ok()) return known;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (socket_.size() >= sizeof addr.sun_path) {
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "the SSH agent's socket path " + socket_ + " is too long");
    }
    std::memcpy(addr.sun_path, socket_.c_str(), socket_.size() + 1);
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid() || connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      std::string why = std::strerror(errno);
      return grpc::Status(grpc::StatusCode::UNAVAILABLE, "cannot reach the SSH agent at " + socket_ + ": " + why);
    }
    // The command's bytes to the agent; its end of writing is the agent's end of reading.
    std::atomic<bool> sent_all = false;
    std::thread to_agent([&] {
      sshv1::BytesMessage message;
      while (stream->Read(&message)) {
        if (!SendAll(fd.get(), message.data())) break;
      }
      shutdown(fd.get(), SHUT_WR);
      sent_all = true;
    });
    std::string buffer(32 << 10, '\0');
    sshv1::BytesMessage message;
    for (;;) {
      ssize_t n = read(fd.get(), buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      message.set_data(buffer.data(), size_t(n));
      if (!stream->Write(message)) break;
    }
    // The agent is done: a command still sending is cut off.
    if (!sent_all) context->TryCancel();
    to_agent.join();
    return grpc::Status::OK;
  }

  grpc::Status Known(const std::string& id) const {
    if (!id.empty() && id != kDefaultAgent) {
      return grpc::Status(grpc::StatusCode::NOT_FOUND, "no SSH agent \"" + id + "\" is forwarded by korvane");
    }
    return grpc::Status::OK;
  }

  std::string socket_;
};

class FileSyncService final : public fsv1::FileSync::Service {
 public:
  explicit FileSyncService(const SolveRequest& request) : request_(request) {}

 private:
  grpc::Status DiffCopy(grpc::ServerContext* context,
                        grpc::ServerReaderWriter<fsutil::types::Packet, fsutil::types::Packet>* stream) override {
    std::string name = Metadata(context, "dir-name");
    auto dir = request_.local_dirs.find(name);
    if (dir == request_.local_dirs.end()) {
      return grpc::Status(grpc::StatusCode::NOT_FOUND, "no local directory \"" + name + "\" in this solve");
    }
    // Filters are not applied here: the definitions we send never ask for them.
    for (const char* key : {"include-patterns", "exclude-patterns", "followpaths"}) {
      // A filter header with an empty value counts as absent. Any other is refused rather than
      // ignored, since the daemon would otherwise get files it had asked to leave out.
      if (!Metadata(context, key).empty()) {
        return grpc::Status(grpc::StatusCode::UNIMPLEMENTED,
                            std::string("file sync with ") + key + " is not supported by korvane");
      }
    }
    Result<void> sent = SendTree(dir->second, stream);
    return sent ? grpc::Status::OK : ToStatus(sent.error());
  }
  const SolveRequest& request_;
};

class FileSendService final : public fsv1::FileSend::Service {
 public:
  explicit FileSendService(std::string path) : path_(std::move(path)) {}

  Result<void> Outcome() {
    MutexLock lock(mu_);
    if (!error_.empty()) return korvane::Fail(error_);
    if (!received_) return korvane::Fail("the daemon exported no result");
    return {};
  }

 private:
  grpc::Status DiffCopy(grpc::ServerContext*,
                        grpc::ServerReaderWriter<fsv1::BytesMessage, fsv1::BytesMessage>* stream) override {
    MutexLock lock(mu_);
    if (path_.empty()) return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "no file export was asked for");
    if (received_) return grpc::Status(grpc::StatusCode::ALREADY_EXISTS, "the result was exported already");
    UniqueFd fd(open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd.valid()) {
      error_ = "cannot write the exported result to " + path_ + ": " + std::strerror(errno);
      return grpc::Status(grpc::StatusCode::INTERNAL, error_);
    }
    fsv1::BytesMessage message;
    bool ok = true;
    while (ok && stream->Read(&message)) ok = WriteAll(fd.get(), message.data());
    if (!ok) error_ = "cannot write the exported result to " + path_ + ": " + std::strerror(errno);
    if (!fd.Close() && ok) {
      ok = false;
      error_ = "cannot write the exported result to " + path_ + ": " + std::strerror(errno);
    }
    if (!ok) return grpc::Status(grpc::StatusCode::INTERNAL, error_);
    received_ = true;
    return grpc::Status::OK;
  }

  std::string path_;
  Mutex mu_;
  bool received_ KORVANE_GUARDED_BY(mu_) = false;
  std::string error_ KORVANE_GUARDED_BY(mu_);
};

}  // namespace

struct Session::Services {
  Services(const SolveRequest& request, std::string tar_path)
      : auth(request), filesync(request), filesend(std::move(tar_path)), ssh(request.ssh_auth_sock) {}
  HealthService health;
  AuthService auth;
  FileSyncService filesync;
  FileSendService filesend;
  SshService ssh;
};

std::string RandomId() {
  unsigned char bytes[25];
  size_t got = 0;
  while (got < sizeof(bytes)) {
    ssize_t n = getrandom(bytes + got, sizeof(bytes) - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += size_t(n);
  }
  if (got < sizeof(bytes)) {
    std::random_device device;
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(device());
  }
  static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string id;
  // One character per byte, so an id has 25: byte 37 gives 37 % 36 = 1, the digit '1'. As 256 is 7
  // * 36 + 4, the digits 0 to 3 come from eight byte values each and the others from seven.
  for (unsigned char b : bytes) id += kDigits[b % 36];
  return id;
}

std::string NewSessionId() { return RandomId(); }

Session::Session(const SolveRequest& request, std::string tar_path)
    : id_(request.session_id.empty() ? RandomId() : request.session_id),
      shared_key_(SharedKey(request)),
      services_(std::make_unique<Services>(request, std::move(tar_path))) {
  methods_.assign(std::begin(kMethods), std::end(kMethods));
  if (!request.ssh_auth_sock.empty()) methods_.insert(methods_.end(), std::begin(kSshMethods), std::end(kSshMethods));
  grpc::ServerBuilder builder;
  builder.SetMaxReceiveMessageSize(64 << 20);
  builder.RegisterService(&services_->health);
  builder.RegisterService(&services_->auth);
  builder.RegisterService(&services_->filesync);
  builder.RegisterService(&services_->filesend);
  if (!request.ssh_auth_sock.empty()) builder.RegisterService(&services_->ssh);
  server_ = builder.BuildAndStart();
}

// Close must come before the members go: destroying a std::thread that is still joinable ends the
// process.
Session::~Session() { Close(); }

Result<void> Session::AttachDocker(const std::string& target) {
  if (!server_) return Fail("cannot start the session's server");
  std::vector<std::pair<std::string, std::string>> headers = {
      {"X-Docker-Expose-Session-Uuid", id_},
      {"X-Docker-Expose-Session-Name", kSessionName},
      {"X-Docker-Expose-Session-Sharedkey", shared_key_},
  };
  for (const std::string& method : methods_) headers.emplace_back("X-Docker-Expose-Session-Grpc-Method", method);
  Result<UniqueFd> fd = HijackDocker(target, "/session", headers);
  if (!fd) return Forward(fd);
  // On this connection the daemon is the HTTP/2 client and we serve; gRPC wants it non-blocking.
  fcntl(fd->get(), F_SETFL, fcntl(fd->get(), F_GETFL) | O_NONBLOCK);
  grpc::AddInsecureChannelFromFd(server_.get(), fd->release());  // the server closes it
  return {};
}

Result<void> Session::AttachControlStream(moby::buildkit::v1::Control::Stub* stub) {
  if (!server_) return Fail("cannot start the session's server");
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return Failf("socketpair: {}", std::strerror(errno));
  }
  pump_fd_.Reset(pair[0]);
  fcntl(pair[1], F_SETFL, fcntl(pair[1], F_GETFL) | O_NONBLOCK);
  grpc::AddInsecureChannelFromFd(server_.get(), pair[1]);  // the server closes it
  stream_context_ = std::make_unique<grpc::ClientContext>();
  stream_context_->AddMetadata("x-docker-expose-session-uuid", id_);
  stream_context_->AddMetadata("x-docker-expose-session-name", kSessionName);
  stream_context_->AddMetadata("x-docker-expose-session-sharedkey", shared_key_);
  for (const std::string& method : methods_) stream_context_->AddMetadata("x-docker-expose-session-grpc-method", method);
  stream_ = stub->Session(stream_context_.get());
  // The daemon's bytes go to our server's socket, and our server's bytes back to the daemon.
  to_server_ = std::thread([this] {
    moby::buildkit::v1::BytesMessage message;
    while (stream_->Read(&message)) {
      if (!SendAll(pump_fd_.get(), message.data())) break;
    }
    shutdown(pump_fd_.get(), SHUT_WR);
  });
  to_daemon_ = std::thread([this] {
    std::string buffer(32 << 10, '\0');
    moby::buildkit::v1::BytesMessage message;
    for (;;) {
      ssize_t n = read(pump_fd_.get(), buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      message.set_data(buffer.data(), size_t(n));
      if (!stream_->Write(message)) break;
    }
    stream_->WritesDone();
  });
  return {};
}

void Session::Close() {
  if (closed_) return;
  closed_ = true;
  if (stream_context_) {
    // Ending the stream ends the daemon's side; the server then sees its connection close.
    stream_context_->TryCancel();
    shutdown(pump_fd_.get(), SHUT_RDWR);
    if (to_server_.joinable()) to_server_.join();
    if (to_daemon_.joinable()) to_daemon_.join();
    stream_->Finish();
  }
  if (server_) {
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
    server_->Wait();
  }
  pump_fd_.Reset();
}

Result<void> Session::ExportResult() { return services_->filesend.Outcome(); }

}  // namespace korvane::buildkit

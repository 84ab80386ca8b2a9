// The connection to a BuildKit daemon: its control API, and one session per solve.
#include <grpcpp/client_context.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <thread>

#include "base/mutex.h"
#include "engine/buildkit/buildkit.h"
#include "engine/buildkit/proto/control.grpc.pb.h"
#include "engine/buildkit/proto/gateway.grpc.pb.h"
#include "engine/buildkit/remote.h"
#include "engine/buildkit/session.h"
#include "engine/buildkit/transport.h"

namespace korvane::buildkit {
namespace {

namespace v1 = moby::buildkit::v1;
namespace gw = moby::buildkit::v1::frontend;

// How long the status stream may go on after its solve has ended, before it is cut.
constexpr auto kStatusTail = std::chrono::seconds(10);

// Both clocks count from 1970, so the parts are simply added: seconds 5 and nanos 250000000 become
// 5.25 s after the epoch. The cast drops what is finer than the system clock's tick.
Time ToTime(const google::protobuf::Timestamp& t) {
  return Time(std::chrono::duration_cast<Time::duration>(std::chrono::seconds(t.seconds()) +
                                                         std::chrono::nanoseconds(t.nanos())));
}

Status ToStatus(const v1::StatusResponse& in) {
  Status out;
  for (const v1::Vertex& v : in.vertexes()) {
    Vertex vertex;
    vertex.digest = v.digest();
    vertex.inputs.assign(v.inputs().begin(), v.inputs().end());
    vertex.name = v.name();
    vertex.error = v.error();
    vertex.cached = v.cached();
    // An unset timestamp reads as zero, which would show a waiting vertex as started in 1970; it
    // stays nullopt instead.
    if (v.has_started()) vertex.started = ToTime(v.started());
    if (v.has_completed()) vertex.completed = ToTime(v.completed());
    out.vertexes.push_back(std::move(vertex));
  }
  for (const v1::VertexLog& l : in.logs()) {
    out.logs.push_back(Log{l.vertex(), int(l.stream()), l.msg(), ToTime(l.timestamp())});
  }
  return out;
}

// Go's os.FileMode type bits, as the daemon's stats carry them.
constexpr uint32_t kGoModeDir = 1u << 31;
constexpr uint32_t kGoModeSymlink = 1u << 27;
constexpr uint32_t kGoModeDevice = 1u << 26;
constexpr uint32_t kGoModeNamedPipe = 1u << 25;
constexpr uint32_t kGoModeSocket = 1u << 24;
constexpr uint32_t kGoModeCharDevice = 1u << 21;
constexpr uint32_t kGoModeIrregular = 1u << 19;

// Permission bits are ignored: 0x800001ED is a directory with permissions 0755. A mode with none
// of the type bits is a regular file.
FileInfo::Kind KindOfGoMode(uint32_t mode) {
  if (mode & kGoModeDir) return FileInfo::Kind::kDirectory;
  if (mode & kGoModeSymlink) return FileInfo::Kind::kSymlink;
  if (mode & kGoModeNamedPipe) return FileInfo::Kind::kFifo;
  if (mode & kGoModeSocket) return FileInfo::Kind::kSocket;
  // A character device carries the device bit and the character bit, a block device the device bit
  // alone.
  if (mode & kGoModeDevice) return mode & kGoModeCharDevice ? FileInfo::Kind::kCharDevice : FileInfo::Kind::kBlockDevice;
  if (mode & (kGoModeCharDevice | kGoModeIrregular)) return FileInfo::Kind::kOther;
  return FileInfo::Kind::kRegular;
}

// The metadata that ties a gateway call to the build waiting for it.
constexpr char kBuildIdKey[] = "buildkit-controlapi-buildid";

// gRPC allows one call per ClientContext, so each gateway call needs a new one, with the build's
// ref in its metadata.
std::unique_ptr<grpc::ClientContext> GatewayContext(const std::string& build) {
  auto context = std::make_unique<grpc::ClientContext>();
  context->AddMetadata(kBuildIdKey, build);
  return context;
}

// Cancels the calls in flight once a token is cancelled, for as long as it lives.
class CallCanceller {
 public:
  // Without a token no thread is started and fired() stays false. The thread uses the other
  // members, so it starts in the body, once they are all constructed.
  explicit CallCanceller(CancelToken token) : token_(std::move(token)) {
    if (token_) watcher_ = std::thread([this] { Watch(); });
  }
  ~CallCanceller() {
    {
      // done_ is set under the lock the watcher waits with, so the wake-up cannot fall between its
      // check and its wait, and the join need not sit out a poll interval.
      MutexLock lock(mu_);
      done_ = true;
      wake_.NotifyAll();
    }
    if (watcher_.joinable()) watcher_.join();
  }
  // The watcher thread holds this object's address, so the object must not be copied.
  CallCanceller(const CallCanceller&) = delete;
  CallCanceller& operator=(const CallCanceller&) = delete;

  // The call on context is cancelled with the others; Remove it before the context goes.
  void Add(grpc::ClientContext* context) {
    MutexLock lock(mu_);
    // Watch goes over calls_ once; a call added after that would be missed, so it is cancelled
    // here.
    if (fired_) context->TryCancel();
    calls_.insert(context);
  }
  void Remove(grpc::ClientContext* context) {
    // Watch cancels with the lock held, so once Remove returns the context is no longer touched
    // and may be destroyed.
    MutexLock lock(mu_);
    calls_.erase(context);
  }
  bool fired() const {
    MutexLock lock(mu_);
    return fired_;
  }

 private:
  void Watch() {
    // The wait gives up the lock, so Add and Remove can go on. The token is polled every
    // kCancelPoll, because only the destructor signals wake_.
    MutexLock lock(mu_);
    while (!done_ && !token_->cancelled()) (void)wake_.WaitFor(mu_, kCancelPoll);
    if (done_) return;
    fired_ = true;
    for (grpc::ClientContext* context : calls_) context->TryCancel();
  }

  const CancelToken token_;
  mutable Mutex mu_;
  CondVar wake_;
  bool done_ KORVANE_GUARDED_BY(mu_) = false;
  bool fired_ KORVANE_GUARDED_BY(mu_) = false;
  std::set<grpc::ClientContext*> calls_ KORVANE_GUARDED_BY(mu_);
  std::thread watcher_;
};

// Registers a call with a canceller for the call's life.
class CancellableCall {
 public:
  // Declare this after the context it registers: it is then destroyed first, and the canceller is
  // not left with a dangling pointer.
  CancellableCall(CallCanceller& canceller, grpc::ClientContext* context) : canceller_(canceller), context_(context) {
    canceller_.Add(context_);
  }
  ~CancellableCall() { canceller_.Remove(context_); }
  CancellableCall(const CancellableCall&) = delete;
  CancellableCall& operator=(const CancellableCall&) = delete;

 private:
  CallCanceller& canceller_;
  grpc::ClientContext* context_;
};

// A path the daemon could not find: its message says so in Go's words.
bool IsMissing(const grpc::Status& status) {
  // The text is searched because a missing path may come back under another status code.
  // "/etc/passwd/x" yields "not a directory", which also means that nothing exists at that path.
  return status.error_code() == grpc::StatusCode::NOT_FOUND ||
         status.error_message().find("no such file or directory") != std::string::npos ||
         status.error_message().find("not a directory") != std::string::npos;
}

// Reads one result of a running build by its ref, one blocking gateway call for each Stat or Read.
// The bridge is borrowed and must outlive this object, and the calls depend on the build still
// waiting, so ReadThroughGateway uses it before it sends Return.
class GatewayFiles final : public ResultFiles {
 public:
  GatewayFiles(gw::LLBBridge::Stub& bridge, std::string build, std::string ref)
      : bridge_(bridge), build_(std::move(build)), ref_(std::move(ref)) {}

  Result<FileInfo> Stat(const std::string& path) override {
    gw::StatFileRequest request;
    request.set_ref(ref_);
    request.set_path(path);
    gw::StatFileResponse response;
    // The temporary context lives until the end of this full expression, which is after the
    // blocking call has returned.
    grpc::Status status = bridge_.StatFile(GatewayContext(build_).get(), request, &response);
    if (!status.ok()) {
      if (IsMissing(status)) return Failf(ErrorKind::kNotFound, "{}: no such file or directory", path);
      return Failf("{}: {}", path, status.error_message());
    }
    return FileInfo{KindOfGoMode(response.stat().mode()), response.stat().size()};
  }

  Result<std::string> Read(const std::string& path, int64_t offset, int64_t length) override {
    gw::ReadFileRequest request;
    request.set_ref(ref_);
    request.set_filepath(path);
    request.mutable_range()->set_offset(offset);
    request.mutable_range()->set_length(length);
    gw::ReadFileResponse response;
    grpc::Status status = bridge_.ReadFile(GatewayContext(build_).get(), request, &response);
    // A missing file gets no kNotFound here, unlike in Stat; a caller that must tell the cases
    // apart asks Stat first.
    if (!status.ok()) return Failf("reading {}: {}", path, status.error_message());
    return std::move(*response.mutable_data());
  }

 private:
  gw::LLBBridge::Stub& bridge_;
  std::string build_, ref_;
};

// The client on one gRPC channel. Each Solve has its own ref, session, canceller and status
// thread, so concurrent solves share just the channel and the broken_ flag, both guarded by mu_;
// address_ and route_ are not changed after construction. Failure sets broken_ when the daemon
// cannot be reached, and the next Stub() makes a new connection if the address is a Docker
// Engine's. Calls themselves run without mu_, so a long solve does not hold up the others.
class RemoteClient final : public Client {
 public:
  RemoteClient(Address address, std::shared_ptr<grpc::Channel> channel, SessionRoute route)
      : address_(std::move(address)), route_(route), channel_(std::move(channel)) {}

  Result<std::vector<Worker>> ListWorkers() override {
    grpc::ClientContext context;
    // The 60 seconds start before Stub(), so the time spent on a reconnect counts against them.
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    v1::ListWorkersResponse response;
    Result<std::unique_ptr<v1::Control::Stub>> stub = Stub();
    if (!stub) return Forward(stub);
    grpc::Status status = (*stub)->ListWorkers(&context, v1::ListWorkersRequest(), &response);
    if (!status.ok()) return Failure("listing its workers", status);
    std::vector<Worker> workers;
    for (const auto& record : response.record()) {
      Worker worker{record.id(), {record.labels().begin(), record.labels().end()}, {}};
      for (const auto& p : record.platforms()) {
        std::string platform = p.os() + "/" + p.architecture();
        // The variant is added only when there is one: "linux/arm/v7", but "linux/amd64".
        if (!p.variant().empty()) platform += "/" + p.variant();
        worker.platforms.push_back(std::move(platform));
      }
      workers.push_back(std::move(worker));
    }
    return workers;
  }

  Result<void> Solve(const SolveRequest& request, const std::function<void(const Status&)>& on_status) override {
    // This id names the build throughout: in the solve and status requests, in the metadata of the
    // gateway calls and in the partial file's name.
    std::string ref = RandomId();
    // The tar arrives under a name of its own and takes the asked-for name only when whole.
    std::string partial = request.export_tar_to.empty() ? "" : request.export_tar_to + ".partial-" + ref;
    // This comes before the bridge is made, because Stub() may replace a broken channel_ and the
    // bridge has to use the new one.
    Result<std::unique_ptr<v1::Control::Stub>> stub = Stub();
    if (!stub) return Forward(stub);
    v1::Control::Stub* control = stub->get();
    std::unique_ptr<gw::LLBBridge::Stub> bridge;
    if (request.read_result) {
      MutexLock lock(mu_);
      bridge = gw::LLBBridge::NewStub(channel_);
    }
    Session session(request, partial);
    // The session is attached before the solve names it. A failure returns here, while there is no
    // thread to join yet.
    Result<void> attached = route_ == SessionRoute::kDockerSession ? session.AttachDocker(address_.target)
                                                                    : session.AttachControlStream(control);
    if (!attached) {
      return Wrapf(attached.error(), "cannot reach BuildKit at {}: opening a session: {}", Describe(address_),
                   attached.error().message);
    }

    // The canceller is declared before the contexts and their registrations, so it is destroyed
    // after them. It covers the status stream and the solve, and ReadThroughGateway registers its
    // own solve with it.
    CallCanceller canceller(request.cancel);
    grpc::ClientContext status_context;
    CancellableCall status_call(canceller, &status_context);
    Mutex mu;
    CondVar status_ended;
    bool ended = false;
    // The thread works on this function's locals by reference, so every path from here must reach
    // the join below. It starts before the solve is sent, so that progress can be passed on while
    // the solve runs.
    std::thread status_thread([&] {
      v1::StatusRequest status_request;
      status_request.set_ref(ref);
      auto reader = control->Status(&status_context, status_request);
      v1::StatusResponse response;
      while (reader->Read(&response)) {
        if (on_status) on_status(ToStatus(response));
      }
      // The stream's own status is dropped; success or failure is taken from the Solve call.
      reader->Finish();
      MutexLock lock(mu);
      ended = true;
      status_ended.NotifyAll();
    });

    v1::SolveRequest solve;
    solve.set_ref(ref);
    // A build without a definition waits for its gateway calls, which solve the definition.
    if (!bridge) solve.set_definition(request.definition);
    solve.set_session(session.id());
    if (!request.export_tar_to.empty()) solve.set_exporter("tar");
    for (const std::string& e : request.entitlements) solve.add_entitlements(e);
    grpc::ClientContext solve_context;
    CancellableCall solve_call(canceller, &solve_context);
    v1::SolveResponse response;
    grpc::Status solved;
    Result<void> read;
    if (bridge) {
      // In this mode Control.Solve returns only when the build is ended by the gateway's Return,
      // so it needs a thread of its own while this one makes the gateway calls. Until the join,
      // solved and response belong to that thread.
      std::thread build([&] { solved = control->Solve(&solve_context, solve, &response); });
      read = ReadThroughGateway(*bridge, ref, request, canceller);
      // ReadThroughGateway sends Return after a failure too, which is what lets this join end.
      build.join();
    } else {
      solved = control->Solve(&solve_context, solve, &response);
    }

    {
      MutexLock lock(mu);
      // The last progress may arrive after the solve has returned, so the stream gets kStatusTail
      // to end by itself. The loop rechecks ended after each wake-up; on a timeout the cancel
      // makes the thread's Read return false.
      const auto tail_ends = std::chrono::steady_clock::now() + kStatusTail;
      while (!ended && status_ended.WaitUntil(mu, tail_ends)) {
      }
      if (!ended) status_context.TryCancel();
    }
    // The lock has to be released by now, since the thread takes mu to set ended. After the join
    // on_status is not called again.
    status_thread.join();
    session.Close();

    // This is tested first, because cancelled calls come back as ordinary gRPC errors and would be
    // reported as a failed solve. A token that fired just after the solve succeeded also counts as
    // cancelled, and the partial tar is removed.
    if (canceller.fired()) {
      std::error_code ignored;
      if (!partial.empty()) std::filesystem::remove(partial, ignored);
      return Failf(ErrorKind::kCancelled, "BuildKit at {}: the build was cancelled", Describe(address_));
    }

    std::error_code ignored;
    // The build's own failure, when it ended before its gateway calls could reach it, says why.
    if (!read && !solved.ok() && solved.error_message().find(read.error().message) == std::string::npos) {
      return Failure("solving", solved);
    }
    // Here the solve succeeded or its message repeats the reader's. If read_result fails with "no
    // shell", Return passes that on and the daemon's error contains it; the reader's own error is
    // returned, with its kind intact.
    if (!read) return read;
    if (!solved.ok()) {
      if (!partial.empty()) std::filesystem::remove(partial, ignored);
      return Failure("solving", solved);
    }
    if (!partial.empty()) {
      // A successful solve is not enough: the tar came over the session, so the session must also
      // report that it was received.
      if (Result<void> exported = session.ExportResult(); !exported) {
        std::filesystem::remove(partial, ignored);
        return Wrapf(exported.error(), "BuildKit at {}: {}", Describe(address_), exported.error().message);
      }
      std::error_code renamed;
      // The partial file is in the same directory as its final name, "out.tar.partial-REF" next to
      // "out.tar", so the rename stays on one filesystem and replaces an existing file in one
      // step.
      std::filesystem::rename(partial, request.export_tar_to, renamed);
      if (renamed) {
        std::filesystem::remove(partial, ignored);
        return Failf("cannot move the exported result to {}: {}", request.export_tar_to, renamed.message());
      }
    }
    return {};
  }

 private:
  // Solves the definition through the gateway of the build ref, hands its result to read_result,
  // and ends the build with the outcome.
  Result<void> ReadThroughGateway(gw::LLBBridge::Stub& bridge, const std::string& build, const SolveRequest& request,
                                  CallCanceller& canceller) {
    gw::SolveRequest solve;
    solve.set_definition(request.definition);
    solve.set_allowresultreturn(true);
    gw::SolveResponse solved;
    auto context = GatewayContext(build);
    grpc::Status status;
    {
      // The inner scope ends the registration as soon as the call has returned.
      CancellableCall call(canceller, context.get());
      status = bridge.Solve(context.get(), solve, &solved);
    }
    Result<void> outcome;
    if (!status.ok()) {
      outcome = Failure("solving", status);
    } else {
      // The response can carry the ref in two places; the nested result is preferred and the plain
      // field used when that is absent or empty.
      std::string result = solved.has_result() && !solved.result().ref().empty() ? solved.result().ref() : solved.ref();
      GatewayFiles files(bridge, build, result);
      // files and the stub behind it are gone when this solve returns, so read_result must not
      // keep the reference.
      outcome = request.read_result(files);
    }
    gw::ReturnRequest done;
    done.mutable_result();
    if (!outcome) {
      // The message travels with the Return so that Control.Solve fails with it; Solve compares
      // the two texts to decide which error to report.
      done.mutable_error()->set_code(int(grpc::StatusCode::UNKNOWN));
      done.mutable_error()->set_message(outcome.error().message);
    }
    // Return is sent on success and on failure and is not registered with the canceller, so it
    // goes out after a cancel as well. Its status is dropped, because the outcome is already
    // known.
    gw::ReturnResponse ignored;
    (void)bridge.Return(GatewayContext(build).get(), done, &ignored);
    return outcome;
  }

  // A failed call: the transport's failures name the address; BuildKit's own (a failed step) are
  // passed on with BuildKit's message.
  std::unexpected<Error> Failure(std::string_view doing, const grpc::Status& status) {
    // Callers must not hold mu_, which the first case locks. The inner braces release it before
    // the message is built.
    switch (status.error_code()) {
      case grpc::StatusCode::UNAVAILABLE: {
        MutexLock lock(mu_);
        broken_ = true;
      }
        return Failf(ErrorKind::kUnavailable, "cannot reach BuildKit at {}: {}", Describe(address_),
                     status.error_message());
      case grpc::StatusCode::UNIMPLEMENTED:
        return Failf("BuildKit at {} does not support {}: {}", Describe(address_), doing, status.error_message());
      case grpc::StatusCode::PERMISSION_DENIED:
      case grpc::StatusCode::UNAUTHENTICATED:
        return Failf(ErrorKind::kPermissionDenied, "BuildKit at {} refused {}: {}", Describe(address_), doing,
                     status.error_message());
      default:
        // This is where a failed build step ends up: the daemon's message stands alone, without
        // the address or what was being done.
        return Fail(status.error_message());
    }
  }

  // A stub on the channel. A channel over a Docker Engine's socket cannot reconnect by itself, so
  // after a call found it broken (the daemon restarted) the connection is made again.
  Result<std::unique_ptr<v1::Control::Stub>> Stub() {
    // The lock is held during the reconnect, so of several callers that find the channel broken
    // one reconnects and the others use its new channel.
    MutexLock lock(mu_);
    if (broken_ && address_.kind == Address::Kind::kDocker) {
      // If this fails broken_ stays set, and the next call tries again.
      Result<UniqueFd> fd = HijackDocker(address_.target, "/grpc", {});
      if (!fd) {
        return Wrapf(fd.error(), "cannot reach BuildKit at {}: {}", Describe(address_), fd.error().message);
      }
      // Stubs share ownership of their channel, so calls still running on the old one are not
      // pulled from under their callers.
      channel_ = ChannelOverSocket(std::move(*fd));
      broken_ = false;
    }
    return v1::Control::NewStub(channel_);
  }

  Address address_;
  SessionRoute route_;
  Mutex mu_;
  std::shared_ptr<grpc::Channel> channel_ KORVANE_GUARDED_BY(mu_);
  bool broken_ KORVANE_GUARDED_BY(mu_) = false;
};

}  // namespace

Result<std::unique_ptr<Client>> Client::Connect(const Address& address, const TlsFiles& tls) {
  std::shared_ptr<grpc::Channel> channel;
  if (address.kind == Address::Kind::kDocker) {
    // A Docker Engine serves its BuildKit inside its own API, so a connection to "/grpc" is taken
    // over and gRPC is spoken on the raw socket.
    Result<UniqueFd> fd = HijackDocker(address.target, "/grpc", {});
    if (!fd) {
      return Wrapf(fd.error(), "cannot reach BuildKit at {}: {}", Describe(address), fd.error().message);
    }
    channel = ChannelOverSocket(std::move(*fd));
  } else {
    Result<std::shared_ptr<grpc::Channel>> dialled = DialBuildkitd(address, tls);
    // An invalid argument lies in what the caller configured, so this message does not say that
    // the daemon cannot be reached.
    if (!dialled && dialled.error().kind == ErrorKind::kInvalidArgument) {
      return Wrapf(dialled.error(), "BuildKit at {}: {}", Describe(address), dialled.error().message);
    }
    if (!dialled) {
      return Wrapf(dialled.error(), "cannot reach BuildKit at {}: {}", Describe(address),
                   dialled.error().message);
    }
    channel = *dialled;
  }
  return NewRemoteClient(address, std::move(channel),
                         address.kind == Address::Kind::kDocker ? SessionRoute::kDockerSession
                                                                : SessionRoute::kControlStream);
}

// Takes a channel that is already made, and the route must suit the daemon behind it:
// kDockerSession makes Solve use the address's target as the engine's address.
std::unique_ptr<Client> NewRemoteClient(const Address& address, std::shared_ptr<grpc::Channel> channel,
                                        SessionRoute route) {
  return std::make_unique<RemoteClient>(address, std::move(channel), route);
}

}  // namespace korvane::buildkit

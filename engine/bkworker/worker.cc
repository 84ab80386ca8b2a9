// The BuildKit worker's reads: each builds a definition for the container, solves it on the daemon
// with the status shown as progress, and answers from what the daemon exports (a publish) or
// from the result where the daemon keeps it (a file).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>

#include "base/mutex.h"
#include "base/remove_tree.h"
#include "base/unique_fd.h"
#include "engine/bkworker/bkworker.h"
#include "engine/bkworker/state.h"
#include "engine/oci/credentials.h"
#include "engine/progress/progress.h"
#include "engine/snapshot/snapshot.h"

namespace korvane::bkworker {
namespace {

namespace fs = std::filesystem;

// How many of a failed command's last output lines its error carries, as with the runc worker.
constexpr size_t kLastLines = 10;

// BuildKit's vertices shown as the engine's: one display vertex for each, started when the daemon
// starts it (or finds it cached), ended once.
class StatusView {
 public:
  explicit StatusView(progress::Writer& writer) : writer_(writer) {}

  void Update(const buildkit::Status& status) {
    MutexLock lock(mu_);
    // A vertex's output in this status comes before its end, which the same status may carry.
    std::map<std::string, std::vector<const buildkit::Log*>> logs;
    for (const auto& log : status.logs) logs[log.vertex].push_back(&log);
    for (const auto& v : status.vertexes) {
      Shown& shown = shown_[v.digest];
      if (!v.name.empty()) shown.name = v.name;
      if (v.started || v.cached || v.completed || !v.error.empty()) Begin(shown);
      if (auto it = logs.find(v.digest); it != logs.end()) {
        for (const buildkit::Log* log : it->second) Write(shown, log->data);
        logs.erase(it);
      }
      if (shown.ended || !shown.begun) continue;
      if (!v.error.empty()) {
        shown.error = v.error;
        failed_.push_back(v.digest);
        shown.vertex.Fail(v.error);
        shown.ended = true;
      } else if (v.cached) {
        shown.vertex.Cached();
        shown.ended = true;
      } else if (v.completed) {
        shown.vertex.Done();
        shown.ended = true;
        ran_[v.digest] = std::chrono::duration_cast<std::chrono::seconds>(v.completed->time_since_epoch()).count();
      }
    }
    for (const auto& [digest, list] : logs) {
      for (const buildkit::Log* log : list) Write(shown_[digest], log->data);
    }
  }

  // The vertex that failed first (the others were cancelled for it), by its digest, and the
  // message the daemon gave.
  struct Failure {
    std::string digest, error;
    std::vector<std::string> last_lines;
  };
  std::optional<Failure> Failed() const {
    MutexLock lock(mu_);
    if (failed_.empty()) return std::nullopt;
    const Shown& shown = shown_.at(failed_.front());
    Failure f{failed_.front(), shown.error, {shown.lines.begin(), shown.lines.end()}};
    if (!shown.partial.empty()) f.last_lines.push_back(shown.partial);
    return f;
  }

  // When each vertex that ran in this solve (rather than coming from the cache) ended, in seconds
  // since 1970, by digest.
  std::map<std::string, int64_t> Ran() const {
    MutexLock lock(mu_);
    return ran_;
  }

 private:
  struct Shown {
    std::string name;
    progress::Vertex vertex;
    bool begun = false, ended = false;
    std::string error;
    std::deque<std::string> lines;
    std::string partial;
  };
  void Write(Shown& shown, const std::string& data) {
    Begin(shown);
    if (!shown.ended) shown.vertex.Log(data);
    // The last lines, for the error of a command that fails.
    shown.partial += data;
    size_t nl;
    while ((nl = shown.partial.find('\n')) != std::string::npos) {
      shown.lines.push_back(shown.partial.substr(0, nl));
      shown.partial.erase(0, nl + 1);
      if (shown.lines.size() > kLastLines) shown.lines.pop_front();
    }
  }
  void Begin(Shown& shown) {
    if (shown.begun) return;
    shown.vertex = writer_.Start(shown.name.empty() ? "buildkit step" : shown.name);
    shown.begun = true;
  }

  progress::Writer& writer_;
  mutable Mutex mu_;
  std::map<std::string, Shown> shown_ KORVANE_GUARDED_BY(mu_);
  std::vector<std::string> failed_ KORVANE_GUARDED_BY(mu_);  // in the order the daemon reported them
  std::map<std::string, int64_t> ran_ KORVANE_GUARDED_BY(mu_);
};

// A folder of the worker's own, removed with what it holds when the read ends.
struct RemovedAtEnd {
  std::string dir;
  ~RemovedAtEnd() { (void)RemoveTreeNoFollow(dir); }
};

// The exit status in a message such as "executor failed running [go build]: exit code: 2".
std::optional<int> ExitCodeIn(const std::string& message) {
  const std::string marker = "exit code: ";
  size_t at = message.rfind(marker);
  if (at == std::string::npos) return std::nullopt;
  int code = 0;
  const char* begin = message.data() + at + marker.size();
  auto [end, ec] = std::from_chars(begin, message.data() + message.size(), code);
  if (ec != std::errc() || end == begin) return std::nullopt;
  return code;
}

// What a container's regular file holds, as the daemon answered it.
struct Exported {
  int64_t size = 0;
  std::string content;  // read when asked for and at most kMaxFileContents bytes
};

// The largest read asked of the daemon at once (its replies are gRPC messages).
constexpr int64_t kReadChunk = 1 << 20;

const char* KindText(buildkit::FileInfo::Kind kind) {
  switch (kind) {
    case buildkit::FileInfo::Kind::kDirectory: return "a directory";
    case buildkit::FileInfo::Kind::kBlockDevice: return "a block device";
    case buildkit::FileInfo::Kind::kCharDevice: return "a character device";
    case buildkit::FileInfo::Kind::kFifo: return "a FIFO";
    case buildkit::FileInfo::Kind::kSocket: return "a socket";
    case buildkit::FileInfo::Kind::kSymlink: return "a symbolic link";
    default: return "not a regular file";
  }
}

// The record of when a step was made, by its content key, in the state directory.
std::string StepRecordPath(solver::WorkerHost& host, const std::string& key) {
  return host.state_dir() + "/buildkit-steps/" + key.substr(key.find(':') + 1);
}

// The record at path, if there is a sound one.
std::optional<int64_t> ReadStepRecord(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  char buf[32];
  ssize_t n = ::read(fd.get(), buf, sizeof buf);
  int64_t seconds = 0;
  if (n <= 0 || std::from_chars(buf, buf + n, seconds).ec != std::errc() || seconds <= 0) return std::nullopt;
  return seconds;
}

// Writes seconds to path through a temporary file: replacing what is there, or only when nothing
// is (then answers what is there).
Result<int64_t> WriteStepRecord(const std::string& path, int64_t seconds, bool replace) {
  const std::string dir = path.substr(0, path.rfind('/'));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Failf("creating {}: {}", dir, std::strerror(errno));
  const std::string temp = path + ".tmp-" + buildkit::NewSessionId();
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return Failf("writing {}: {}", temp, std::strerror(errno));
  bool written = WriteAll(fd.get(), std::to_string(seconds) + "\n");
  if (!fd.Close()) written = false;
  if (!written) {
    ::unlink(temp.c_str());
    return Failf("writing {}: {}", temp, std::strerror(errno));
  }
  int done = replace ? ::rename(temp.c_str(), path.c_str()) : ::link(temp.c_str(), path.c_str());
  const int error = errno;
  ::unlink(temp.c_str());
  if (done == 0) return seconds;
  if (replace || error != EEXIST) return Failf("writing {}: {}", path, std::strerror(error));
  return ReadStepRecord(path).value_or(seconds);  // another record came first
}

// When the newest of the container's steps since its image was made: when the daemon ran it, if
// it ran in this solve; else when it last ran for this engine, as recorded then (now, for a step
// the daemon had in its cache from elsewhere). Unset without steps.
Result<std::optional<int64_t>> StepsMadeAt(solver::WorkerHost& host, const Graph& graph, const ContainerState& state,
                                           const std::map<std::string, int64_t>& ran) {
  std::optional<int64_t> newest;
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  for (const std::string& step : state.steps) {
    const std::string path = StepRecordPath(host, graph.def.Key(step));
    int64_t made = 0;
    if (auto it = ran.find(step); it != ran.end()) {
      made = it->second;  // recorded by the solve
    } else if (auto recorded = ReadStepRecord(path)) {
      made = *recorded;
    } else {
      auto written = WriteStepRecord(path, now, false);
      if (!written) return Forward(written);
      made = *written;
    }
    newest = std::max(newest.value_or(made), made);
  }
  return newest;
}

class BuildKitWorker : public solver::Worker {
 public:
  explicit BuildKitWorker(std::unique_ptr<buildkit::Client> client) : client_(std::move(client)) {}

  Result<int> ExitCode(solver::WorkerHost& host, const solver::ContainerDesc& container) override {
    Graph graph;
    auto state = Evaluate(host, graph, container.ops);
    if (!state) return Forward(state);
    if (graph.exec_commands.empty()) return 0;  // nothing to run
    // Every output of the container, so that later reads find each of them in BuildKit's cache.
    std::vector<llb::Output> outputs = {state->root};
    for (const MountState& m : state->mounts) {
      if (m.kind == MountState::Kind::kDirectory) outputs.push_back(m.dir);
      if (m.kind == MountState::Kind::kFile) outputs.push_back(m.file.source);
    }
    llb::Output all = graph.def.Gather(outputs, "outputs of " + state->commands.back());
    if (auto ok = Solve(host, graph, all, ""); !ok) return Forward(ok);
    return 0;
  }

  Result<solver::FileDesc> File(solver::WorkerHost& host, const solver::ContainerDesc& container,
                                const std::string& path) override {
    Graph graph;
    auto state = Evaluate(host, graph, container.ops);
    if (!state) return Forward(state);
    std::string abs = solver::JoinPath(state->workdir, path);
    auto file = Export(host, graph, *state, abs, false);
    if (!file) return Forward(file);
    return solver::FileDesc{container, abs};
  }

  Result<std::string> FileContents(solver::WorkerHost& host, const solver::FileDesc& file) override {
    Graph graph;
    auto state = Evaluate(host, graph, file.container.ops);
    if (!state) return Forward(state);
    auto exported = Export(host, graph, *state, file.path, true);
    if (!exported) return Forward(exported);
    if (exported->size > solver::kMaxFileContents) {
      return Failf("file {} is {} bytes, more than the {} bytes its contents may have", file.path, exported->size,
                   solver::kMaxFileContents);
    }
    return std::move(exported->content);
  }

  Result<std::string> Publish(solver::WorkerHost& host, const solver::ContainerDesc& container,
                              const std::string& address) override;

 private:
  // The file at abs, stated where the daemon keeps the result (only a regular file is read, and
  // then only when asked and not too big).
  Result<Exported> Export(solver::WorkerHost& host, Graph& graph, const ContainerState& state, const std::string& abs,
                          bool want_content) {
    auto ref = Locate(state, abs);
    if (!ref) return Forward(ref);
    if (ref->source.scratch()) return Failf(ErrorKind::kNotFound, "no such file {} in the container", abs);
    Exported out;
    auto read = [&](buildkit::ResultFiles& files) -> Result<void> {
      auto info = files.Stat(ref->path);
      if (!info && info.error().kind == ErrorKind::kNotFound) return Wrapf(info.error(), "no such file {} in the container", abs);
      if (!info) return Wrapf(info.error(), "no such file {} in the container: {}", abs, info.error().message);
      if (info->kind == buildkit::FileInfo::Kind::kDirectory) return Failf("path {} is a directory, not a file", abs);
      if (info->kind != buildkit::FileInfo::Kind::kRegular) {
        return Failf("path {} is {}, not a regular file", abs, KindText(info->kind));
      }
      out.size = info->size;
      if (!want_content || out.size > solver::kMaxFileContents) return {};
      out.content.reserve(static_cast<size_t>(out.size));
      while (static_cast<int64_t>(out.content.size()) < out.size) {
        const int64_t offset = static_cast<int64_t>(out.content.size());
        auto chunk = files.Read(ref->path, offset, std::min(kReadChunk, out.size - offset));
        if (!chunk) return Forward(chunk);
        if (chunk->empty()) return Failf("reading {} in the container: it ended at {} of {} bytes", abs, offset, out.size);
        out.content += *chunk;
      }
      return {};
    };
    if (auto solved = Solve(host, graph, ref->source, "", read); !solved) return Forward(solved);
    return out;
  }

  // Solves the graph for result; a failed command is an error that names it, its exit code and its
  // last lines of output.
  // With read_result, the result is read where the daemon keeps it; ran_out gets when each vertex
  // that ran (not from the cache) ended.
  Result<void> Solve(solver::WorkerHost& host, const Graph& graph, const llb::Output& result, const std::string& export_tar,
                     std::function<Result<void>(buildkit::ResultFiles&)> read_result = {},
                     std::map<std::string, int64_t>* ran_out = nullptr) {
    buildkit::SolveRequest request;
    request.definition = graph.def.Serialize(result);
    request.local_dirs = graph.local_dirs;
    request.session_id = graph.session_id;
    request.export_tar_to = export_tar;
    request.read_result = std::move(read_result);
    request.ssh_auth_sock = host.ssh_auth_sock();
    request.cancel = host.cancel();
    if (graph.host_network) request.entitlements.push_back("network.host");
    const std::string config_dir = host.docker_config_dir();
    // The daemon's pulls log in as this engine's own would; nothing of it is printed.
    request.credentials = [config_dir](const std::string& registry) -> std::optional<buildkit::Credentials> {
      auto found = oci::LookupCredentials(config_dir, registry);
      if (!found || !*found) return std::nullopt;
      const oci::Credentials& c = **found;
      if (!c.identity_token.empty()) return buildkit::Credentials{"", c.identity_token};
      return buildkit::Credentials{c.username, c.password};
    };
    StatusView view(host.progress());
    auto solved = client_->Solve(request, [&view](const buildkit::Status& status) { view.Update(status); });
    // Each command that ran is recorded with when it ended, whatever read ran it (at best: a
    // command whose record cannot be written is dated when an image with it is published).
    const std::map<std::string, int64_t> ran = view.Ran();
    for (const auto& [digest, seconds] : ran) {
      if (graph.exec_commands.contains(digest)) (void)WriteStepRecord(StepRecordPath(host, graph.def.Key(digest)), seconds, true);
    }
    if (ran_out) *ran_out = ran;
    if (solved) return {};
    auto failure = view.Failed();
    if (failure) {
      if (auto it = graph.exec_commands.find(failure->digest); it != graph.exec_commands.end()) {
        std::string text;
        if (auto code = ExitCodeIn(failure->error)) {
          text = fmt::format("process \"{}\" did not complete successfully: exit code: {}", it->second, *code);
        } else {
          text = fmt::format("process \"{}\" did not complete successfully: {}", it->second, failure->error);
        }
        for (const auto& line : failure->last_lines) text += "\n" + line;
        return Fail(text);
      }
    }
    return solved;
  }

  std::unique_ptr<buildkit::Client> client_;
};

Result<std::string> BuildKitWorker::Publish(solver::WorkerHost& host, const solver::ContainerDesc& container,
                                            const std::string& address) {
  if (auto target = oci::ParseReference(address); !target) return Forward(target);
  Graph graph;
  auto state = Evaluate(host, graph, container.ops);
  if (!state) return Forward(state);
  solver::ImageToPush image{.base = state->image, .env = state->env, .entrypoint = state->entrypoint,
                            .cmd = state->cmd, .workdir = state->workdir, .user = state->user};
  if (state->commands.empty()) return host.PushImage(image, address);  // the base image as it is

  auto dir = host.MakeTempDir();
  if (!dir) return Forward(dir);
  RemovedAtEnd cleanup{*dir};
  const std::string tar = *dir + "/root.tar";
  std::map<std::string, int64_t> ran;
  if (auto ok = Solve(host, graph, state->root, tar, {}, &ran); !ok) return Forward(ok);
  // Dated when its newest step was made, so that publishing what was built before gives the same
  // image again.
  auto made = StepsMadeAt(host, graph, *state, ran);
  if (!made) return Forward(made);
  image.built_at = *made;

  // One new layer: what the commands changed in the base image's filesystem.
  auto vertex = host.progress().Start("computing the new layer");
  std::vector<std::string> base_blobs;
  if (state->image && !state->image->layers.empty()) {
    // The base layers stay in the store while the diff reads them and the push sends them.
    for (const auto& layer : state->image->layers) {
      base_blobs.push_back(host.blobs().PathFor(layer.digest));
      host.Hold(base_blobs.back());
    }
    if (auto ok = host.registry().FetchLayers(*state->image, host.cancel()); !ok) {
      vertex.Fail(ok.error().message);
      return Forward(ok);
    }
  }
  snapshot::DiffOptions options{.max_mtime = host.source_date_epoch().value_or(0)};
  // Mount points and the files the daemon mounts into every container are not the commands' work.
  options.stubs = {state->mount_points.begin(), state->mount_points.end()};
  options.stubs.insert(options.stubs.end(), {"/etc/resolv.conf", "/etc/hosts", "/etc/hostname"});
  const std::string blob = host.blobs().TempPath();
  auto layer = snapshot::DiffLayer(base_blobs, tar, blob, options);
  if (!layer) {
    std::error_code ec;
    fs::remove(blob, ec);
    vertex.Fail(layer.error().message);
    return Forward(layer);
  }
  std::string command;
  for (const auto& c : state->commands) command += (command.empty() ? "" : " && ") + c;
  if (layer->entries == 0) {
    std::error_code ec;
    fs::remove(blob, ec);
    image.layers.push_back({.created_by = command});
  } else {
    host.Hold(host.blobs().PathFor(layer->packed.digest));  // until the push has sent it
    if (auto ok = host.blobs().Commit(blob, layer->packed.digest); !ok) {
      vertex.Fail(ok.error().message);
      return Forward(ok);
    }
    image.layers.push_back({.digest = layer->packed.digest, .diff_id = layer->packed.diff_id,
                            .size = layer->packed.size, .created_by = command});
  }
  vertex.Done();
  return host.PushImage(image, address);
}

}  // namespace

std::unique_ptr<solver::Worker> New(std::unique_ptr<buildkit::Client> client) {
  return std::make_unique<BuildKitWorker>(std::move(client));
}

}  // namespace korvane::bkworker

#include "engine/engine.h"

#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <map>

#include <nlohmann/json.hpp>

#include "base/module_loader.h"
#include "base/mutex.h"
#include "engine/api/api.h"
#include "engine/client.h"
#include "engine/bkworker/bkworker.h"
#include "engine/progress/progress.h"
#include "engine/remotecache/remotecache.h"
#include "engine/server/server.h"
#include "engine/solver/gc.h"
#include "engine/solver/solver.h"

namespace korvane::engine {
namespace fs = std::filesystem;

namespace {

// Checks the project file: a JSON object whose known members have the right types.
Result<void> LoadProject(const std::string& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return {};
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return Failf("loading project file {}: cannot open it", path);
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  std::fclose(f);
  return CheckProjectText(path, text);
}

// What the daemon keeps for one connection: its client's setup, what that client was handed, and
// the tag resolutions of its run.
struct ClientSession {
  explicit ClientSession(ClientSetup s) : setup(std::move(s)) {}
  ClientSetup setup;
  std::shared_ptr<solver::HandedOut> handed_out;  // shared by the connections of one process
  std::shared_ptr<solver::RunImages> run;         // shared by the connections of one process
};

// When a process started (clock ticks after boot, /proc/<pid>/stat's 22nd field), which tells
// it from a later process given the same pid; nullopt when it is gone.
std::optional<uint64_t> ProcessStart(pid_t pid) {
  FILE* f = std::fopen(fmt::format("/proc/{}/stat", pid).c_str(), "re");
  if (f == nullptr) return std::nullopt;
  char buf[1024];
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  std::string_view text(buf, n);
  size_t paren = text.rfind(')');  // the command name may hold spaces and parentheses
  if (paren == std::string_view::npos) return std::nullopt;
  size_t at = paren + 1;
  for (int field = 2; field < 22; field++) {  // field 2 is the name; 3 starts after it
    at = text.find(' ', at + 1);
    if (at == std::string_view::npos) return std::nullopt;
  }
  uint64_t start = 0;
  auto [end, ec] = std::from_chars(text.data() + at + 1, text.data() + text.size(), start);
  if (ec != std::errc()) return std::nullopt;
  return start;
}

// The snapshots handed out to each client process, kept while any connection of it is open, and
// the tag resolutions of each client run (a process, told apart from a later one of the same pid
// by its start time), kept while the process lives.
class Clients {
 public:
  std::shared_ptr<solver::RunImages> RunOf(pid_t pid) {
    std::optional<uint64_t> start = ProcessStart(pid);
    if (!start) return std::make_shared<solver::RunImages>();
    MutexLock lock(mu_);
    // Runs whose process is gone are forgotten.
    std::erase_if(runs_, [](const auto& entry) { return ProcessStart(entry.first.first) != entry.first.second; });
    auto& run = runs_[{pid, *start}];
    if (!run) run = std::make_shared<solver::RunImages>();
    return run;
  }

  std::shared_ptr<solver::HandedOut> HandedOutOf(pid_t pid) {
    MutexLock lock(mu_);
    std::erase_if(by_pid_, [](const auto& entry) { return entry.second.expired(); });
    std::weak_ptr<solver::HandedOut>& slot = by_pid_[pid];
    auto held = slot.lock();
    if (!held) {
      held = std::make_shared<solver::HandedOut>();
      slot = held;
    }
    return held;
  }

 private:
  Mutex mu_;
  std::map<pid_t, std::weak_ptr<solver::HandedOut>> by_pid_ KORVANE_GUARDED_BY(mu_);
  std::map<std::pair<pid_t, uint64_t>, std::shared_ptr<solver::RunImages>> runs_ KORVANE_GUARDED_BY(mu_);
};

// A reply that refuses the whole request with message, as a GraphQL error.
HttpReply RequestError(const std::string& message) {
  nlohmann::json body = {{"errors", nlohmann::json::array({{{"message", message}}})}};
  return HttpReply{.status = 200, .body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

}  // namespace

Result<std::string> BuildKitModulePath() {
  auto path = ModulePath(bkworker::kModuleFile);
  if (!path) return Wrapf(path.error(), "BUILDKIT_HOST is set, but the BuildKit worker module cannot be found: {}", path.error().message);
  return path;
}

Result<bkworker::Factory*> LoadBuildKitModule(const std::string& file) {
  auto factory = LoadModuleSymbol(file, bkworker::kFactorySymbol);
  if (!factory) return Wrapf(factory.error(), "BUILDKIT_HOST is set, but the BuildKit worker module {}", factory.error().message);
  return reinterpret_cast<bkworker::Factory*>(*factory);
}

// Members are destroyed from the last to the first, so the server goes before the schema, solver
// and progress writer that its handler points to.
struct Engine::Impl {
  std::unique_ptr<solver::Collector> collector;  // the last to go: it may be pruning
  std::unique_ptr<progress::Writer> progress;
  std::unique_ptr<solver::Solver> solver;
  std::unique_ptr<graphql::Schema> schema;
  std::unique_ptr<server::Server> server;

};

Engine::Engine(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Engine::~Engine() {
  if (impl_->server) impl_->server->Shutdown();
}

Result<std::unique_ptr<Engine>> Engine::Start(Options options) {
  // The environment is read here, once; the parts get what they need of it from env.
  auto env = SettingsFrom(options.environment ? options.environment : ProcessEnvironment());
  if (!env) return Forward(env);
  // The folder every request reads; for a daemon, the folder of clients that name none.
  std::optional<std::string> fixed_workdir;
  std::string workdir = options.workdir.empty() ? env->workdir : options.workdir;
  if (!workdir.empty() || !options.client_workdirs) {
    std::error_code ec;
    if (workdir.empty()) workdir = fs::current_path(ec).string();
    workdir = fs::absolute(workdir, ec).lexically_normal().string();
    if (workdir.size() > 1 && workdir.back() == '/') workdir.pop_back();
    if (!fs::is_directory(workdir, ec)) return Failf("the engine's working directory {} is not a directory", workdir);
    fixed_workdir = workdir;
  }

  std::string config = options.config_path.empty() ? env->config_path : options.config_path;
  ClientDefaults client_defaults{.workdir = fixed_workdir, .config_path = config};
  if (config.empty() && fixed_workdir) config = *fixed_workdir + "/dagger.json";
  if (!config.empty()) {
    if (auto ok = LoadProject(config); !ok) return Forward(ok);
  }

  auto impl = std::make_unique<Impl>();
  impl->progress = std::make_unique<progress::Writer>(options.log_output);
  client_defaults.passed_env = env->passed_env;  // a daemon's clients get these where they set none
  const std::string state_dir = options.state_dir.empty() ? env->state_dir : options.state_dir;
  auto limit = solver::StateLimitFrom(env->state_max, state_dir);
  if (!limit) return Forward(limit);
  solver::Settings settings{.state_dir = state_dir,
                            .runtime = env->runtime,
                            .path = env->path,
                            .docker_config_dir = env->registry.docker_config_dir,
                            .ssh_auth_sock = env->ssh_auth_sock,
                            .passed_env = env->passed_env,
                            .source_date_epoch = env->source_date_epoch,
                            .tags_resolved_once = options.one_run,
                            .show_steps_once = options.one_run,
                            .remote_cache = env->remote_cache};
  // BUILDKIT_HOST hands the container work to a BuildKit daemon; unset, it runs in runc here.
  Result<solver::Parts> parts = Fail("no worker");
  if (!env->buildkit.buildkit_host.empty()) {
    // The step cache shared through a registry is the runc worker's; BuildKit caches steps itself.
    const remotecache::Settings& shared = settings.remote_cache;
    std::string ignored = !shared.from.empty() && shared.to ? "KORVANE_CACHE_FROM and KORVANE_CACHE_TO are"
                          : !shared.from.empty()            ? "KORVANE_CACHE_FROM is"
                          : shared.to                       ? "KORVANE_CACHE_TO is"
                                                            : "";
    if (!ignored.empty()) {
      remotecache::LogWarning("warning: " + ignored + " ignored with BUILDKIT_HOST: the steps are cached in BuildKit's own cache");
    }
    auto module = BuildKitModulePath();
    if (!module) return Forward(module);
    auto factory = LoadBuildKitModule(*module);
    if (!factory) return Forward(factory);
    auto worker = (*factory)(env->buildkit);
    if (!worker) return Forward(worker);
    parts = solver::WorkerParts(settings, env->registry, std::move(*worker));
  } else {
    parts = solver::LocalParts(settings, env->registry);
  }
  if (!parts) return Forward(parts);
  const std::shared_ptr<const solver::Store> store = parts->store;  // opened once for all the parts
  auto solver = solver::Solver::Create(std::move(settings), std::move(*parts), *impl->progress);
  if (!solver) return Forward(solver);
  impl->solver = std::move(*solver);
  if (store) {
    impl->collector = solver::Collector::Start(*store, *limit);
  } else {
    auto collector = solver::Collector::Start(state_dir, *limit);
    if (!collector) return Forward(collector);
    impl->collector = std::move(*collector);
  }
  auto schema = api::BuildSchema(*impl->solver);
  if (!schema) return Forward(schema);
  impl->schema = std::make_unique<graphql::Schema>(std::move(*schema));

  const graphql::Schema* schema_ptr = impl->schema.get();
  progress::Writer* writer = impl->progress.get();
  server::Limits limits;
  if (options.max_connections) limits.max_connections = *options.max_connections;
  if (options.idle_timeout_seconds) limits.idle_timeout_seconds = *options.idle_timeout_seconds;
  solver::Collector* collector_ptr = impl->collector.get();
  // Each client of a daemon gets its own folder, rights and project file, and holds what it was
  // handed until its last connection closes; the embedded engine's one client has the engine's.
  auto clients = std::make_shared<Clients>();
  server::ConnectHandler on_connect;
  if (options.client_workdirs) {
    on_connect = [clients, client_defaults](const server::Peer& peer) -> std::shared_ptr<const void> {
      auto session = std::make_shared<ClientSession>(SetUpClient(peer, client_defaults));
      if (peer.accepted && peer.pid > 0) {
        session->handed_out = clients->HandedOutOf(peer.pid);
        session->run = clients->RunOf(peer.pid);
      }
      return session;
    };
  }
  // The embedded engine serves one run: all its requests see one image for a tag.
  auto engine_run = options.one_run ? std::make_shared<solver::RunImages>() : nullptr;
  auto server = server::Server::Create([schema_ptr, writer, collector_ptr, fixed_workdir, engine_run](
                                           const std::string& body, const server::Peer& peer, const CancelToken& cancel) {
    auto session = std::static_pointer_cast<const ClientSession>(peer.context);
    api::RequestContext context;
    if (session) {
      if (!session->setup.usable) return RequestError(session->setup.usable.error().message);
      context.workdir = session->setup.workdir;
    } else if (fixed_workdir) {
      context.workdir = solver::HostFolder{.name = *fixed_workdir};
    } else {
      context.workdir = Forward(server::Peer{}.workdir);
    }
    HttpReply reply;
    collector_ptr->RequestStarted();
    {
      // What the request uses stays held until it is answered.
      solver::Request request({.client = session ? session->handed_out : nullptr,
                               .passed_env = session ? std::optional(session->setup.passed_env) : std::nullopt,
                               .run = session && session->run ? session->run : engine_run,
                               .cancel = cancel});
      context.request = &request;
      reply = graphql::HandleRequest(*schema_ptr, body, std::move(context));
    }
    collector_ptr->RequestEnded();
    // What the work behind this reply printed is on the display before the client sees the reply.
    writer->Flush();
    return reply;
  }, limits, std::move(on_connect));
  if (!server) return Forward(server);
  impl->server = std::move(*server);
  return std::unique_ptr<Engine>(new Engine(std::move(impl)));
}

Result<void> Engine::ServeConnection(int fd) { return impl_->server->ServeConnection(fd); }

Result<void> Engine::ListenUnix(const std::string& path) { return impl_->server->ListenUnix(path); }

Result<void> Engine::ServeListener(int fd) { return impl_->server->ServeListener(fd); }

void Engine::Shutdown() {
  // Flushing second lets output written while the server was stopping still reach the display.
  impl_->server->Shutdown();
  impl_->progress->Flush();
}

}  // namespace korvane::engine

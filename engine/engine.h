// The korvane engine: serves the GraphQL API and does the container work behind it. It runs inside
// the program (the embedded connector) or as the korvane-engine daemon on a Unix socket.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/base.h"
#include "base/environment.h"
#include "engine/bkworker/bkworker.h"
#include "engine/remotecache/remotecache.h"
#include "engine/worker/worker.h"

namespace korvane::engine {

struct Options {
  std::string workdir;      // the directory host.workdir reads; empty: DAGGER_WORKDIR, else the cwd
  // Each client connected on ListenUnix is served as the embedded engine would serve it (the
  // daemon): host.workdir reads its DAGGER_WORKDIR, else its own current directory, and its project
  // file is its DAGGER_CONFIG, else <workdir>/dagger.json, all read with the client's rights;
  // workdir, config_path and the engine's DAGGER_WORKDIR and DAGGER_CONFIG are defaults for
  // clients that set none.
  bool client_workdirs = false;
  std::string config_path;  // the project file; empty: DAGGER_CONFIG, else <workdir>/dagger.json
  int log_output = -1;      // progress in plain format goes here; -1 discards it
  // The engine serves one program run (the embedded connector): a tag keeps the image it first
  // resolved to for the engine's life, so every request of the run sees the same image.
  bool one_run = false;
  std::string state_dir;    // empty: KORVANE_STATE_DIR, else $XDG_DATA_HOME/korvane, else ~/.local/share/korvane
  // What clients may hold of the API server; unset: the server's defaults (256 connections, 60 s).
  std::optional<unsigned> max_connections;
  std::optional<unsigned> idle_timeout_seconds;
  // The environment the engine reads its Settings from; unset: this process's.
  EnvLookup environment;
};

// What the engine takes from its environment, read once as it starts.
struct Settings {
  std::string workdir;      // DAGGER_WORKDIR
  std::string config_path;  // DAGGER_CONFIG
  // KORVANE_STATE_DIR, else $XDG_DATA_HOME/korvane, else ~/.local/share/korvane (HOME, else the
  // user's home directory).
  std::string state_dir;
  std::string state_max;                     // KORVANE_STATE_MAX as written; empty: the default
  std::optional<int64_t> source_date_epoch;  // SOURCE_DATE_EPOCH
  std::string runtime = "runc";              // KORVANE_RUNTIME
  std::string path = exec::kDefaultPath;     // PATH
  std::string ssh_auth_sock;                 // SSH_AUTH_SOCK, when it names a socket
  solver::PassedEnv passed_env;              // the proxies and Go variables the commands get
  remotecache::Settings remote_cache;        // KORVANE_CACHE_FROM, KORVANE_CACHE_TO
  oci::RegistrySettings registry;            // the registry settings, proxies and DOCKER_CONFIG
  bkworker::ModuleSettings buildkit;         // BUILDKIT_HOST, DOCKER_HOST, BUILDKIT_TLS_*
};
// The settings lookup gives. A SOURCE_DATE_EPOCH or shared cache repository that is not valid is
// an error naming it; a Docker configuration that cannot be read is a warning on standard error.
Result<Settings> SettingsFrom(const EnvLookup& lookup);

// Where the BuildKit worker's module is: for a program of the build tree the tree's lib/, else
// lib/ beside the program's folder (bin/../lib once installed).
Result<std::string> BuildKitModulePath();
// Loads the module at that path and answers its factory; a module that cannot be loaded is an
// error naming the file and the loader's reason.
Result<bkworker::Factory*> LoadBuildKitModule(const std::string& file);

// The state directory the options name, after the defaults of their environment.
std::string ResolveStateDir(const Options& options);

class Engine {
 public:
  // Sets the engine up (state directory, runtime checks, project file) and returns once it is ready
  // to serve, or with the reason it cannot be.
  static Result<std::unique_ptr<Engine>> Start(Options options);
  ~Engine();

  // Serves one connected stream socket (the engine's end of an in-memory connection); takes the fd.
  Result<void> ServeConnection(int fd);
  // Serves every connection to a Unix socket created at path with mode 0600.
  Result<void> ListenUnix(const std::string& path);
  // Serves every connection to fd, a listening Unix socket handed over by a service manager; owns
  // fd once it succeeds.
  Result<void> ServeListener(int fd);
  // Lets requests in progress finish, then stops serving; progress is flushed.
  void Shutdown();

 private:
  struct Impl;
  explicit Engine(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvane::engine

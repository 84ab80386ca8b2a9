#include "engine/bkworker/state.h"

#include <algorithm>
#include <variant>

namespace korvane::bkworker {
namespace {

using solver::JoinPath;

// The proxy settings in the form the daemon adds to a command's environment outside its cache
// key. ALL_PROXY is not among them: older daemons (Docker 20.10's) drop it from there, so it goes
// into the environment with the Go variables.
llb::Exec::Proxies ProxiesOf(const solver::PassedEnv& passed) {
  auto value = [&](const char* name) {
    auto it = passed.proxies.find(name);
    return it != passed.proxies.end() ? it->second : std::string();
  };
  return {.http = value("HTTP_PROXY"), .https = value("HTTPS_PROXY"), .ftp = value("FTP_PROXY"), .no = value("NO_PROXY")};
}

// What of the passed settings can only travel in the command's environment, which is part of the
// daemon's cache key.
std::vector<std::string> KeyedVariables(const solver::PassedEnv& passed) {
  solver::PassedEnv keyed{.go = passed.go};
  if (auto all = passed.proxies.find("ALL_PROXY"); all != passed.proxies.end()) keyed.proxies.insert(*all);
  return keyed.Variables();
}

struct Apply {
  solver::WorkerHost& host;
  Graph& graph;
  ContainerState& state;

  Result<void> operator()(const solver::From& op) {
    auto image = host.ResolveImage(op.address);
    if (!image) return Forward(image);
    const oci::Image& resolved = **image;
    solver::ImageDefaults defaults = solver::DefaultsOf(resolved);
    ContainerState fresh;
    fresh.image = *image;
    fresh.env = std::move(defaults.env);
    fresh.entrypoint = std::move(defaults.entrypoint);
    fresh.cmd = std::move(defaults.cmd);
    fresh.workdir = std::move(defaults.workdir);
    fresh.user = std::move(defaults.user);
    fresh.mounts = std::move(state.mounts);
    // The manifest the engine resolved, so that the daemon pulls exactly the image configured.
    const std::string pinned = resolved.reference.registry + "/" + resolved.reference.repository + "@" + resolved.manifest_digest;
    fresh.root = graph.def.Image(pinned, "pull " + resolved.reference.String());
    state = std::move(fresh);
    return {};
  }
  Result<void> operator()(const solver::WithMountedDirectory& op) {
    auto path = solver::MountTarget(op, state.workdir);
    if (!path) return Forward(path);
    auto dir = host.DirectoryPath(op.source);
    if (!dir) return Forward(dir);
    // One local source per snapshot: its name is its content.
    const std::string hex = op.source.digest.substr(op.source.digest.find(':') + 1);
    const std::string name = "korvane-host-" + hex;
    graph.local_dirs[name] = *dir;
    llb::Output local = graph.def.Local(name, "korvane-host-directory", "transfer host directory " + op.source.digest.substr(0, 19),
                                        graph.session_id);
    // A copy is keyed by its content, not by the session that sent it, so that the commands on it
    // are found in BuildKit's cache by later runs.
    llb::Output source = graph.def.Copy(local, "/", llb::Output{}, "/", "copy host directory " + op.source.digest.substr(0, 19), true);
    state.mounts.push_back(MountState{.kind = MountState::Kind::kDirectory, .path = *path, .dir = source});
    return {};
  }
  Result<void> operator()(const solver::WithMountedFile& op) {
    auto from = Evaluate(host, graph, op.source->container.ops);
    if (!from) return Forward(from);
    auto ref = Locate(*from, op.source->path);
    if (!ref) return Forward(ref);
    state.mounts.push_back(MountState{.kind = MountState::Kind::kFile, .path = solver::MountTarget(op, state.workdir), .file = *ref});
    return {};
  }
  Result<void> operator()(const solver::WithMountedCache& op) {
    auto path = solver::MountTarget(op, state.workdir);
    if (!path) return Forward(path);
    state.mounts.push_back(MountState{.kind = MountState::Kind::kCache, .path = *path, .cache = op.cache.key});
    return {};
  }
  Result<void> operator()(const solver::WithWorkdir& op) {
    state.workdir = JoinPath(state.workdir, op.path);
    return {};
  }
  Result<void> operator()(const solver::WithEnvVariable& op) {
    solver::SetEnv(state.env, op.name, op.value);
    return {};
  }
  Result<void> operator()(const solver::WithEntrypoint& op) {
    state.entrypoint = op.args;
    return {};
  }
  Result<void> operator()(const solver::Exec& op) {
    auto meant = solver::MeanExec(state.env, state.entrypoint, op.args, state.workdir, state.user, host.passed_env(),
                                  !host.ssh_auth_sock().empty());
    if (!meant) return Forward(meant);
    const std::string& command = meant->command;
    // Host networking, as the runc worker gives, so that commands can fetch what they need.
    llb::Exec exec{.args = meant->argv, .env = meant->env, .cwd = meant->cwd, .user = meant->user,
                   .proxies = ProxiesOf(meant->passed), .network = llb::Exec::Network::kHost, .name = "exec " + command};
    for (std::string& variable : KeyedVariables(meant->passed)) exec.env.push_back(std::move(variable));
    exec.mounts.push_back(llb::Mount{.dest = "/", .input = state.root});
    for (const MountState& m : state.mounts) {
      state.mount_points.insert(m.path);
      switch (m.kind) {
        case MountState::Kind::kDirectory:
          exec.mounts.push_back(llb::Mount{.dest = m.path, .input = m.dir});
          break;
        case MountState::Kind::kFile:
          exec.mounts.push_back(llb::Mount{.dest = m.path, .input = m.file.source, .selector = m.file.path});
          break;
        case MountState::Kind::kCache:
          exec.mounts.push_back(llb::Mount{.kind = llb::Mount::Kind::kCache, .dest = m.path, .cache_id = m.cache});
          break;
      }
    }
    // The host's SSH agent, reached over the session, where the runc worker mounts it.
    if (meant->agent) {
      exec.mounts.push_back(llb::Mount{.kind = llb::Mount::Kind::kSsh, .dest = solver::kAgentSocket});
      solver::SetEnv(exec.env, "SSH_AUTH_SOCK", solver::kAgentSocket);
      // The daemon makes the socket's folders too; new ones are not the command's work.
      for (std::string at = solver::kAgentSocket; at.size() > 1; at = at.substr(0, std::max<size_t>(at.rfind('/'), 1))) {
        state.mount_points.insert(at);
      }
    }
    std::vector<llb::Output> outputs = graph.def.Run(exec);
    graph.exec_commands[outputs.front().digest] = command;
    graph.host_network = true;
    // What the command wrote is the new content of the root and of each mount but the caches.
    state.root = outputs[0];
    size_t next = 1;
    for (MountState& m : state.mounts) {
      if (m.kind == MountState::Kind::kDirectory) m.dir = outputs[next++];
      if (m.kind == MountState::Kind::kFile) m.file.source = outputs[next++];
    }
    state.commands.push_back(command);
    state.steps.push_back(outputs.front().digest);
    return {};
  }
};

}  // namespace

Result<ContainerState> Evaluate(solver::WorkerHost& host, Graph& graph, const std::vector<solver::Op>& ops) {
  ContainerState state;
  Apply apply{host, graph, state};
  for (const solver::Op& op : ops) {
    if (auto ok = std::visit(apply, op); !ok) return Forward(ok);
  }
  return state;
}

Result<FileRef> Locate(const ContainerState& state, const std::string& abs) {
  for (auto it = state.mounts.rbegin(); it != state.mounts.rend(); ++it) {
    const MountState& m = *it;
    bool inside = abs == m.path || abs.rfind(m.path + "/", 0) == 0;
    if (!inside) continue;
    switch (m.kind) {
      case MountState::Kind::kCache:
        return Failf("{}: cannot retrieve path from cache", abs);
      case MountState::Kind::kFile:
        if (abs != m.path) return Failf(ErrorKind::kNotFound, "no such file {} in the container: {} is a file mount", abs, m.path);
        return m.file;
      case MountState::Kind::kDirectory: {
        std::string inner = abs.substr(m.path.size());
        return FileRef{m.dir, inner.empty() ? "/" : inner};
      }
    }
  }
  if (state.root.scratch()) return Failf(ErrorKind::kNotFound, "no such file {} in the container: it has no root filesystem", abs);
  return FileRef{state.root, abs};
}

}  // namespace korvane::bkworker

// The exec step: its cache key, the cached result, or a run in a fresh container.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "base/parallel.h"
#include "base/remove_tree.h"
#include "digest/digest.h"
#include "engine/snapshot/snapshot.h"
#include "engine/solver/impl.h"

namespace korvane::solver {
namespace fs = std::filesystem;

namespace {

// The description of a run from which its key is made: content keys only, never paths or times.
nlohmann::json KeyMaterial(const ContainerState& state, const std::vector<std::string>& argv) {
  nlohmann::json rootfs = nlohmann::json::array();
  for (const auto& l : state.rootfs) rootfs.push_back(l.key);
  nlohmann::json mounts = nlohmann::json::array();
  for (const auto& m : state.mounts) {
    if (m.kind == MountState::Kind::kCache) continue;  // caches are shared state, not inputs
    nlohmann::json keys = nlohmann::json::array();
    if (m.kind == MountState::Kind::kFile) {
      keys.push_back(m.file_key);
    } else {
      // The layers of one host snapshot share its key, which counts once.
      for (const auto& l : m.layers) {
        if (keys.empty() || keys.back() != l.key) keys.push_back(l.key);
      }
    }
    mounts.push_back({{"path", m.path}, {"kind", m.kind == MountState::Kind::kFile ? "file" : "dir"}, {"keys", keys}});
  }
  return {{"v", 1}, {"rootfs", rootfs}, {"mounts", mounts}, {"argv", argv},
          {"env", state.env}, {"cwd", state.workdir}, {"user", state.user}};
}

// What a shared cache entry tells about its key, to explain a miss: the key's material with the
// environment's values (which may be secrets) reduced to their names and one digest of them all.
nlohmann::json DiagnosticInputs(nlohmann::json material) {
  nlohmann::json names = nlohmann::json::array();
  for (const auto& e : material["env"]) {
    std::string text = e.is_string() ? e.get<std::string>() : "";
    // "PATH=/bin" gives "PATH"; an entry without '=' is kept whole, since find then returns npos.
    names.push_back(text.substr(0, text.find('=')));
  }
  // Must come before the next line, which overwrites the values that are digested here.
  material["env_digest"] = "sha256:" + digest::HexOf(material["env"].dump());
  material["env"] = names;
  return material;
}

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A committed result's meta.json, and when the result was made (results kept before that was
// recorded are dated by the file).
struct ResultMeta {
  nlohmann::json doc;
  int64_t made = 0;
};
// Fails only when meta.json can't be read. Text that isn't valid JSON is no error: it gives a
// discarded doc, and the result is dated by the file.
Result<ResultMeta> ReadResultMeta(const std::string& done_dir) {
  const std::string path = done_dir + "/meta.json";
  auto text = ReadFile(path);
  if (!text) return Forward(text);
  ResultMeta meta{.doc = nlohmann::json::parse(*text, nullptr, false)};
  if (auto made = meta.doc.is_object() ? meta.doc.find("made") : meta.doc.end();
      made != meta.doc.end() && made->is_number_integer()) {
    meta.made = made->get<int64_t>();
  } else if (struct stat st; ::stat(path.c_str(), &st) == 0) {
    // Whole seconds, the unit NowSeconds records, so both kinds of date compare directly. If stat
    // fails too, made stays 0.
    meta.made = st.st_mtim.tv_sec;
  }
  return meta;
}

}  // namespace

Result<Solver::Impl::ExecStep> Solver::Impl::ExecKey(const Request& request, const ContainerState& state,
                                                     const std::vector<std::string>& args) const {
  // The request's proxy and Go module settings that the container does not set itself: like the
  // SSH agent, they are not inputs of the result.
  auto meant = MeanExec(state.env, state.entrypoint, args, state.workdir, state.user, Passed(request), !settings.ssh_auth_sock.empty());
  if (!meant) return Forward(meant);
  ExecStep step{.meaning = std::move(*meant)};
  step.material = KeyMaterial(state, step.meaning.argv);
  step.key = "sha256:" + digest::HexOf(step.material.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  step.done_dir = store->ExecDir(step.key);
  return step;
}

bool Solver::Impl::LookUpExec(const ExecStep& step) const {
  std::error_code ec;
  return fs::exists(step.done_dir + "/meta.json", ec);
}

Result<void> Solver::Impl::ApplyExecOutputs(ContainerState& state, const ExecStep& step) {
  // A result from the shared cache has its outputs in layers unpacked when first read.
  auto meta = ReadResultMeta(step.done_dir);
  if (!meta) return Forward(meta);
  auto remote_layers = RemoteLayers(step.key, step.done_dir, meta->doc);
  if (!remote_layers) return Forward(remote_layers);
  auto output = [&](const std::string& name) {
    auto it = remote_layers->find(name);
    return it != remote_layers->end() ? it->second
                                      : Layer{.key = "exec:" + step.key + "/" + name, .dir = step.done_dir + "/" + name};
  };
  std::vector<MountState> mounts = state.mounts;
  for (size_t i = 0; i < mounts.size(); i++) {
    MountState& m = mounts[i];
    Layer out = output("m" + std::to_string(i));
    if (m.kind == MountState::Kind::kDirectory) {
      m.layers.push_back(out);
    } else if (m.kind == MountState::Kind::kFile) {
      m.file = out.dir + "/file";
      if (out.from_cache) m.file_layer = out;
      m.file_key = out.key;
    }
  }
  state.mounts = std::move(mounts);
  state.rootfs.push_back(output("rootfs"));
  state.layer_history.push_back(step.meaning.command);
  state.built_at = std::max(state.built_at.value_or(meta->made), meta->made);
  state.last_exit_code = 0;
  return {};
}

Result<void> Solver::Impl::UnpackLayers(Request& request, const ContainerState& state, const CancelToken& cancel) {
  // Content of every layer the container stands on, several layers at once.
  std::vector<const Layer*> needed;
  for (const auto& l : state.rootfs) needed.push_back(&l);
  for (const auto& m : state.mounts) {
    for (const auto& l : m.layers) needed.push_back(&l);
  }
  for (const Layer* l : needed) Hold(&request.holds(), *store, l->dir);
  std::vector<const Layer*> to_unpack;
  for (const Layer* l : needed) {
    if (std::error_code missing; (l->from_image || l->from_cache) && !fs::exists(l->dir, missing)) to_unpack.push_back(l);
  }
  auto unpacked = ForEachParallel(to_unpack.size(), static_cast<unsigned>(to_unpack.size()),
                                  [&](size_t i) { return EnsureUnpacked(request, *to_unpack[i], &cancel); });
  if (!unpacked) return Forward(unpacked);
  return {};
}

Result<std::string> Solver::Impl::RunExecHere(Request& request, const ContainerState& state, const ExecStep& step,
                                              const progress::Vertex& vertex, const CancelToken& cancel) {
  const std::string& command = step.meaning.command;
  if (auto ok = exec::CheckLayerStack(-1, state.rootfs.size()); !ok) return Wrapf(ok.error(), "exec {}: {}", command, ok.error().message);
  for (size_t i = 0; i < state.mounts.size(); i++) {
    if (state.mounts[i].kind != MountState::Kind::kDirectory) continue;
    if (auto ok = exec::CheckLayerStack(int(i), state.mounts[i].layers.size()); !ok) {
      return Wrapf(ok.error(), "exec {}: {}", command, ok.error().message);
    }
  }
  if (auto ok = UnpackLayers(request, state, cancel); !ok) return Forward(ok);
  for (const auto& m : state.mounts) {
    if (auto ok = EnsureFileMount(request, m, &cancel); !ok) return Forward(ok);
  }

  exec::RunSpec spec;
  for (auto it = state.rootfs.rbegin(); it != state.rootfs.rend(); ++it) spec.rootfs_lowers.push_back(it->dir);
  // No image, or an image of no layers: the command runs on an empty root.
  if (spec.rootfs_lowers.empty()) {
    auto empty = store->EmptyLayer();
    if (!empty) return Wrapf(empty.error(), "exec {}: {}", command, empty.error().message);
    spec.rootfs_lowers.push_back(*empty);
  }
  auto made = store->MakeTempDir();
  if (!made) return Forward(made);
  TreeGuard temp(*made);  // removed unless the run succeeds
  spec.rootfs_upper = temp.path() + "/rootfs";
  std::error_code ec;
  // Folders for what the command changes: the root's and each mount's.
  auto make_upper = [&](const std::string& dir) -> Result<void> {
    if (fs::create_directory(dir, ec); !ec) return {};
    return Failf("exec {}: creating {}: {}", command, dir, ec.message());
  };
  if (auto ok = make_upper(spec.rootfs_upper); !ok) return Forward(ok);
  for (size_t i = 0; i < state.mounts.size(); i++) {
    const MountState& m = state.mounts[i];
    std::string out = temp.path() + "/m" + std::to_string(i);
    exec::Mount mount{.target = m.path};
    if (m.kind == MountState::Kind::kDirectory) {
      if (auto ok = make_upper(out); !ok) return Forward(ok);
      mount.kind = exec::Mount::Kind::kOverlay;
      for (auto it = m.layers.rbegin(); it != m.layers.rend(); ++it) mount.lowers.push_back(it->dir);
      mount.upper = out;
    } else if (m.kind == MountState::Kind::kFile) {
      if (auto ok = make_upper(out); !ok) return Forward(ok);
      // The command gets a private copy, so the source file never changes.
      if (auto copied = snapshot::CopyFile(m.file, out + "/file"); !copied) {
        return Wrapf(copied.error(), "preparing the file mount {}: {}", m.path, copied.error().message);
      }
      mount.kind = exec::Mount::Kind::kBindFile;
      mount.source = out + "/file";
    } else {
      mount.kind = exec::Mount::Kind::kBind;
      mount.source = m.cache_dir;
    }
    spec.mounts.push_back(std::move(mount));
  }
  spec.args = step.meaning.argv;
  spec.env = step.meaning.env;
  for (std::string& variable : step.meaning.passed.Variables()) spec.env.push_back(std::move(variable));
  // The host's SSH agent is a service for the command, like a cache: not an input of its result.
  if (step.meaning.agent) {
    spec.mounts.push_back(exec::Mount{.kind = exec::Mount::Kind::kBindFile, .target = kAgentSocket,
                                      .source = settings.ssh_auth_sock});
    SetEnv(spec.env, "SSH_AUTH_SOCK", kAgentSocket);
  }
  spec.cwd = step.meaning.cwd;
  spec.user = step.meaning.user;
  spec.on_output = [running = vertex](std::string_view line) {
    std::string text(line);
    text += '\n';
    running.Log(text);
  };
  auto run = executor->Run(spec, cancel);
  if (!run) {
    return Wrapf(run.error(), "process \"{}\" could not be started: {}", command, run.error().message);
  }
  for (const auto& m : state.mounts) {
    if (m.kind == MountState::Kind::kCache) VolumeUsed(*store, m.cache_dir);
  }
  if (run->exit_code != 0) {
    std::string text = fmt::format("process \"{}\" did not complete successfully: exit code: {}", command, run->exit_code);
    for (const auto& line : run->last_lines) text += "\n" + line;
    return Fail(text);
  }
  return temp.Keep();
}

Result<void> Solver::Impl::CommitExec(const ContainerState& state, const ExecStep& step, const std::string& temp) {
  nlohmann::json meta = {{"argv", step.meaning.argv}, {"exit_code", 0}, {"mounts", state.mounts.size()}, {"made", NowSeconds()}};
  if (auto ok = store->WriteFileAtomic(temp + "/meta.json", meta.dump()); !ok) {
    (void)RemoveTreeNoFollow(temp);
    return ok;
  }
  return store->CommitDir(temp, step.done_dir);
}

Result<void> Solver::Impl::RunExec(Request& request, ContainerState& state, const std::vector<std::string>& args) {
  auto step = ExecKey(request, state, args);
  if (!step) return Forward(step);
  const std::string& command = step->meaning.command;

  // A step is shown once in a run: asked again, it shows only when it runs or fails.
  std::optional<progress::Vertex> shown;
  auto vertex = [&]() -> progress::Vertex {
    if (!shown) shown = progress->Start("exec " + command);
    return *shown;
  };
  if (FirstShowing(request, step->key)) vertex();
  Hold(&request.holds(), *store, step->done_dir);
  if (LookUpExec(*step)) {
    if (shown) shown->Cached();
    if (auto ok = ApplyExecOutputs(state, *step); !ok) {
      vertex().Fail(ok.error().message);
      return ok;
    }
    return {};
  }
  bool ran = false;
  std::unique_ptr<SharedVolumes::Use> in_volumes;  // until the result is stored: then the volumes may be exported
  auto result = Once(request, step->key, [&](const CancelToken& run_token) -> Result<void> {
    if (LookUpExec(*step)) return {};
    if (FetchRemote(request, step->key, state, step->done_dir, run_token)) return {};
    ran = true;
    auto entered = EnterVolumesUnpacking(request, state, run_token);
    if (!entered) return Forward(entered);
    in_volumes = std::move(*entered);
    auto temp = RunExecHere(request, state, *step, vertex(), run_token);
    if (!temp) return Forward(temp);
    return CommitExec(state, *step, *temp);
  });
  if (!result) {
    vertex().Fail(result.error().message);
    return result;
  }
  if (ran) StoreRemote(request, step->key, DiagnosticInputs(step->material), state, step->done_dir);
  in_volumes.reset();
  auto applied = ApplyExecOutputs(state, *step);
  if (!applied) {
    vertex().Fail(applied.error().message);
    return applied;
  }
  if (ran) {
    vertex().Done();
  } else if (shown) {
    shown->Cached();
  }
  return {};
}

}  // namespace korvane::solver

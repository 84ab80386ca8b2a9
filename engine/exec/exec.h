// Runs one command in a container through an OCI runtime (runc), with overlay root and mounts.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"

namespace korvane::exec {

// A mount of the container, applied in order after the root filesystem.
struct Mount {
  enum class Kind {
    kOverlay,   // lowers (top first, may be empty) + upper: a copy-on-write directory mount
    kBind,      // source bind-mounted read-write (a cache volume directory, shared)
    kBindFile,  // source (a regular file private to this run, or a socket) bind-mounted read-write
  };
  Kind kind = Kind::kOverlay;
  std::string target;               // absolute path in the container
  std::vector<std::string> lowers;  // kOverlay: layer directories, top first
  std::string upper;                // kOverlay: an empty directory that receives the writes
  std::string source;               // kBind, kBindFile
};

struct RunSpec {
  std::vector<std::string> rootfs_lowers;  // image and earlier layers, top first (not empty)
  std::string rootfs_upper;                // an empty directory that receives the root's changes
  std::vector<Mount> mounts;
  std::vector<std::string> args;  // entrypoint already in front; args[0] looked up in env's PATH
  std::vector<std::string> env;   // "NAME=value"
  std::string cwd = "/";          // created when missing
  std::string user;               // image config form: "", "name", "uid", "uid:gid", "name:group"
  // Called with every line the command writes to stdout or stderr (without the newline).
  std::function<void(std::string_view line)> on_output;
};

struct RunResult {
  int exit_code = 0;
  std::vector<std::string> last_lines;  // up to the last ten output lines
};

// The PATH of a command whose environment sets none, and of an engine whose environment has none.
inline constexpr char kDefaultPath[] = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

struct Settings {
  std::string runtime = "runc";  // a name looked up on path, or a path
  std::string runs_root;         // the state directory's "runs" folder, shared by the engines
  std::string path = kDefaultPath;  // the engine's PATH: where the runtime is looked up, and the runtime's own
};

// The most layer directories one overlay of a run may stack: the kernel's 500 less the scratch
// layer the runner puts on top.
inline constexpr size_t kMaxLowers = 499;
// Fails, saying why, when a run cannot stack that many layer directories (bottom to top, without
// the runner's own) for its root filesystem (mount < 0) or its mount number mount.
Result<void> CheckLayerStack(int mount, size_t layers);

// Each Run is one container: a thread of its own in a private mount namespace mounts the overlay
// root and the mounts and starts the runtime in fresh pid and mount namespaces (which die with the
// engine); nothing stays mounted on the host afterwards, however the engine ends. Mount points the
// image lacks are made in scratch layers below the uppers, so mounts never show in the container's
// changes (the upper directories hold the command's writes and the working directory if it was
// missing). Thread-safe.
class Runner {
 public:
  // Takes a private run directory under runs_root (bundles, runtime state), locked for its life.
  static Result<std::unique_ptr<Runner>> Create(Settings settings);
  // Removes the run directory and its lock; every Run must have returned.
  ~Runner();
  // Fails with what is missing and how to get it: root, the runtime binary, overlayfs.
  Result<void> CheckPrerequisites() const;
  // Removes what runners of engines that are gone left under runs_root (run directories, runtime
  // state, cgroups), telling which are gone by the lock each live runner holds.
  // A runner that did not record its runtime had runc as search_path finds it.
  static void CleanUpStale(const std::string& runs_root, const std::string& search_path = kDefaultPath);
  // A non-zero exit is a RunResult, not an error; an error is a failure to run at all (a missing
  // executable is an error that names it). Once cancel is cancelled the container is killed and
  // removed, and the answer is a kCancelled error.
  Result<RunResult> Run(const RunSpec& spec, const CancelToken& cancel = nullptr);

 private:
  struct Impl;
  explicit Runner(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvane::exec

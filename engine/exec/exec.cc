#include "engine/exec/exec.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>
#include <thread>

#include "base/unique_fd.h"
#include "engine/exec/files.h"
#include "engine/exec/inroot.h"
#include "engine/exec/job.h"
#include "engine/exec/runtime.h"

namespace korvane::exec {
namespace {

// How to build where this runner cannot run: the steps go to a BuildKit daemon instead.
constexpr const char* kUnprivilegedHint =
    "; to build without root or runc, use a BuildKit daemon: set BUILDKIT_HOST (for example "
    "BUILDKIT_HOST=docker://)";

// Twelve hex digits, 48 random bits, so engines that share runs_root get different names without
// asking each other.
std::string RandomId() {
  std::random_device rd;
  std::uniform_int_distribution<unsigned> dist(0, 15);
  std::string id;
  for (int i = 0; i < 12; ++i) id += "0123456789abcdef"[dist(rd)];
  return id;
}

// The paths are used from other working directories (the overlay's link folder, the runtime's).
RunSpec WithAbsolutePaths(const RunSpec& in) {
  // An empty path stays empty, so a field that a mount kind does not use still reads as unset.
  RunSpec out = in;
  for (std::string& l : out.rootfs_lowers) l = Absolute(l);
  out.rootfs_upper = Absolute(out.rootfs_upper);
  for (Mount& m : out.mounts) {
    for (std::string& l : m.lowers) l = Absolute(l);
    m.upper = Absolute(m.upper);
    m.source = Absolute(m.source);
  }
  return out;
}

}  // namespace

struct Runner::Impl {
  Settings settings;
  std::string runtime_path;  // resolved; "" when not found
  std::string runtime_error;
  std::string id;
  std::string dir;
  std::string lock_path;
  UniqueFd lock_fd;  // held locked while the runner lives
  std::atomic<uint64_t> next{0};
};

Runner::Runner(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Runner::~Runner() {
  TryRemoveTreeOnOneDevice(impl_->dir);
  unlink(impl_->lock_path.c_str());
  impl_->lock_fd.Reset();
}

Result<std::unique_ptr<Runner>> Runner::Create(Settings settings) {
  if (settings.runs_root.empty()) return Fail("the runs directory of the container runner is not set");
  settings.runs_root = Absolute(settings.runs_root);
  if (auto r = MakeDirs(settings.runs_root); !r) return Forward(r);
  auto impl = std::make_unique<Impl>();
  impl->id = RandomId();
  impl->dir = settings.runs_root + "/" + impl->id;
  impl->lock_path = impl->dir + ".lock";
  // The lock is taken under another name and then put in place, so that another engine's
  // clean-up never finds it unlocked and takes it for a runner that is gone.
  const std::string pending = impl->lock_path + ".new";
  impl->lock_fd.Reset(open(pending.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!impl->lock_fd.valid()) return Failf("cannot create {}: {}", pending, strerror(errno));
  if (flock(impl->lock_fd.get(), LOCK_EX | LOCK_NB) != 0 || rename(pending.c_str(), impl->lock_path.c_str()) != 0) {
    int err = errno;
    impl->lock_fd.Reset();
    unlink(pending.c_str());
    return Failf("cannot lock {}: {}", impl->lock_path, strerror(err));
  }
  auto fail = [&](Error e) -> Result<std::unique_ptr<Runner>> {
    TryRemoveTreeOnOneDevice(impl->dir);
    unlink(impl->lock_path.c_str());
    impl->lock_fd.Reset();
    return std::unexpected(std::move(e));
  };
  if (auto r = MakeDir(impl->dir, 0700); !r) return fail(r.error());
  for (const char* sub : {"/runc", "/bundle", "/work", "/beside"}) {
    if (auto r = MakeDir(impl->dir + sub, 0700); !r) return fail(r.error());
  }
  auto runtime = FindRuntime(settings.runtime, settings.path);
  if (runtime) {
    impl->runtime_path = *runtime;
    if (auto r = WriteFile(impl->dir + "/runtime", *runtime); !r) return fail(r.error());
  } else {
    impl->runtime_error = runtime.error().message + kUnprivilegedHint;
  }
  impl->settings = std::move(settings);
  return std::unique_ptr<Runner>(new Runner(std::move(impl)));
}

Result<void> Runner::CheckPrerequisites() const {
  if (geteuid() != 0) {
    return Failf("the korvane engine needs root to run containers (run korvane as root, e.g. with sudo){}",
                 kUnprivilegedHint);
  }
  if (impl_->runtime_path.empty()) return Fail(impl_->runtime_error);
  std::string filesystems = ReadFile("/proc/filesystems").value_or("");
  if (filesystems.find("\toverlay\n") == std::string::npos) {
    return Fail("overlayfs is not available: load the overlay module (modprobe overlay)");
  }
  return {};
}

Result<RunResult> Runner::Run(const RunSpec& spec, const CancelToken& cancel) {
  if (impl_->runtime_path.empty()) return Fail(impl_->runtime_error);
  if (spec.args.empty()) return Fail("no command to run");
  if (spec.rootfs_lowers.empty()) return Fail("no root filesystem layers to run in");
  if (spec.rootfs_upper.empty()) return Fail("no upper directory for the root filesystem");
  for (const Mount& m : spec.mounts) {
    if (m.kind == Mount::Kind::kOverlay && m.upper.empty()) return Failf("no upper directory for the mount on {}", m.target);
    if (m.kind != Mount::Kind::kOverlay && m.source.empty()) return Failf("no source for the mount on {}", m.target);
  }
  RunSpec absolute = WithAbsolutePaths(spec);
  uint64_t n = impl_->next++;
  std::string container_id = fmt::format("korvane-{}-{}", impl_->id, n);
  std::string work = fmt::format("{}/work/{}", impl_->dir, n);
  Result<RunResult> result = Fail("the run did not happen");
  try {
    // A thread of its own: its mount namespace is private to it, and the runtime it starts dies
    // with it (the parent-death signal follows the thread that started a process).
    std::thread worker([&] {
      result = RunJob(absolute, {impl_->runtime_path, impl_->settings.path, impl_->dir, container_id, work}, cancel);
    });
    worker.join();
  } catch (const std::exception& e) {
    return Failf("cannot start a thread for the run: {}", e.what());
  }
  return result;
}

}  // namespace korvane::exec

#include "engine/exec/job.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <vector>

#include "base/unique_fd.h"
#include "engine/exec/config.h"
#include "engine/exec/files.h"
#include "engine/exec/inroot.h"
#include "engine/exec/output.h"
#include "engine/exec/runtime.h"
#include "engine/exec/spawn.h"
#include "engine/exec/user.h"

namespace korvane::exec {
namespace {

constexpr size_t kMaxDatabase = 4 << 20;  // /etc/passwd, /etc/group
// The kernel takes mount options of less than a page.
constexpr size_t kMaxMountOptions = 4096;

std::string EnvValue(const std::vector<std::string>& env, std::string_view name, bool* present) {
  *present = false;
  std::string value;
  for (const std::string& e : env) {
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=') {
      *present = true;
      value = e.substr(name.size() + 1);  // the last entry wins, as in a process environment
    }
  }
  return value;
}

// Open files allowed in the container: 1048576, or the engine's own hard limit when it may not raise it.
uint64_t NofileLimit() {
  constexpr uint64_t kWanted = 1048576;
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_max == RLIM_INFINITY || rl.rlim_max >= kWanted) return kWanted;
  std::string status = ReadFile("/proc/self/status").value_or("");
  size_t at = status.find("CapEff:");
  if (at != std::string::npos) {
    uint64_t caps = std::strtoull(status.c_str() + at + 7, nullptr, 16);
    if (caps & (uint64_t{1} << 24)) return kWanted;  // CAP_SYS_RESOURCE
  }
  return rl.rlim_max;
}

std::string ProcFd(int fd) { return fmt::format("/proc/thread-self/fd/{}", fd); }

// A mount of the run as the view sees it, and the mount points made in it.
struct Layer {
  enum class Kind { kRoot, kOverlay, kBind, kScratch };
  Kind kind = Kind::kScratch;
  std::string target;         // resolved mount target in the container, no leading "/" ("" = root)
  std::string host_dir;       // kBind: the source, where created mount points must be removed again
  std::string stage;          // kOverlay: where the real overlay is mounted for the runtime
  std::vector<Created> created;  // kept for kBind only: elsewhere they land in scratch layers
};

bool Covers(const std::string& target, const std::string& path) {
  if (target.empty()) return true;
  return path == target || (path.size() > target.size() && path.compare(0, target.size(), target) == 0 &&
                            path[target.size()] == '/');
}

std::string Below(const std::string& target, const std::string& path) {
  if (target.empty()) return path;
  return path.size() > target.size() ? path.substr(target.size() + 1) : "";
}

// One run in this thread's private mount namespace. Mount points are made in a view of the root
// whose overlays write to scratch directories; each scratch directory then becomes the top lower
// layer of the real overlay, so the runtime finds every mount point and no upper ever holds one.
class Job {
 public:
  Job(const RunSpec& spec, std::string runtime, std::string runtime_env_path, std::string run_dir,
      std::string container_id, std::string work, CancelToken cancel)
      : spec_(spec),
        cancel_(std::move(cancel)),
        runtime_(std::move(runtime)),
        runtime_env_path_(std::move(runtime_env_path)),
        run_dir_(std::move(run_dir)),
        id_(std::move(container_id)),
        bundle_(run_dir_ + "/bundle"),
        work_(std::move(work)) {}

  ~Job() { CleanUp(); }

  Result<RunResult> Execute() {
    if (auto r = Prepare(); !r) return Forward(r);
    if (Cancelled(cancel_)) return CancelledError();
    return Start();
  }

 private:
  Result<void> Prepare();
  Result<void> MakeView();
  Result<void> MountReal();
  // Mounts an overlay of lowers (top first) and upper on target; what names it in errors.
  Result<void> MountOverlay(const std::string& name, const std::vector<std::string>& lowers,
                            const std::string& upper, const std::string& work, const std::string& target,
                            const std::string& what);
  Result<std::string> WorkDir(const std::string& upper, const std::string& name);
  Result<UniqueFd> MakePoint(const std::string& resolved, bool directory);
  Result<void> MakeWorkingDirectory();
  Result<void> ResolveProcess();
  Result<RunResult> Start();
  // Removes what the runtime keeps of a container that was killed.
  void DeleteContainer();
  std::unexpected<Error> CancelledError() const {
    return Fail(ErrorKind::kCancelled, fmt::format("{}: the run was cancelled", spec_.args[0]));
  }
  void CleanUp();
  Layer& Covering(const std::string& resolved);

  const RunSpec& spec_;
  CancelToken cancel_;
  std::string runtime_;
  std::string runtime_env_path_;
  std::string run_dir_;
  std::string id_;
  std::string bundle_;  // a tmpfs of this run's own, mounted on the runner's bundle directory
  std::string work_;    // this run's overlay work directories, on the run directory's filesystem
  bool bundle_mounted_ = false;
  bool work_made_ = false;
  UniqueFd view_fd_;  // the view's root while mount points are made in it
  std::string cwd_resolved_;
  std::vector<std::string> work_dirs_;  // notes of overlay work directories beside their uppers
  std::vector<Layer> layers_;           // the root first, then the run's mounts in order
  ConfigInput config_;
};

Result<std::string> Job::WorkDir(const std::string& upper, const std::string& name) {
  struct stat upper_st, run_st;
  if (stat(upper.c_str(), &upper_st) != 0 || !S_ISDIR(upper_st.st_mode)) {
    return Failf("overlay upper directory {} does not exist", upper);
  }
  if (stat(run_dir_.c_str(), &run_st) != 0) return Failf("cannot stat {}: {}", run_dir_, strerror(errno));
  // The work directory must be on the upper's filesystem: beside the upper when that is not the
  // run directory's, noted in the run directory first so that a clean-up after a crash finds it.
  if (upper_st.st_dev != run_st.st_dev) {
    std::string note_name = fmt::format("{}-{}", id_, name);
    std::string work = upper + kBesideMark + note_name;
    std::string note = run_dir_ + "/beside/" + note_name;
    if (auto r = WriteFile(note, work); !r) return Forward(r);
    work_dirs_.push_back(note);
    if (auto r = MakeDir(work, 0700); !r) return Forward(r);
    return work;
  }
  if (!work_made_) {
    if (auto r = MakeDir(work_, 0700); !r) return Forward(r);
    work_made_ = true;
  }
  std::string work = fmt::format("{}/{}", work_, name);
  if (auto r = MakeDir(work, 0700); !r) return Forward(r);
  return work;
}

// Whether overlays are mounted "volatile": without it the kernel syncs the whole file system of
// the upper directory when an overlay goes away, which after a build is most of the time spent
// after the command. Nothing is lost by it: an upper is never mounted again (a crash leaves only
// a run's temporary, which is thrown away) and the engine's other trees are not synced either.
// Cleared for good when the kernel does not know the option (before Linux 5.10).
std::atomic<bool> g_volatile_overlays{true};

// The overlay's mount options for lowers named name0…name<n-1> (links in the bundle's "l" folder).
std::string OverlayOptions(const std::string& name, size_t lowers, bool volatile_upper) {
  std::string lowerdir;
  for (size_t i = 0; i < lowers; ++i) {
    if (i) lowerdir += ':';
    lowerdir += fmt::format("{}{}", name, i);
  }
  return fmt::format("lowerdir={},upperdir={}u,workdir={}w,index=off,redirect_dir=off,metacopy=off{}", lowerdir, name,
                     name, volatile_upper ? ",volatile" : "");
}

Result<void> Job::MountOverlay(const std::string& name, const std::vector<std::string>& lowers,
                               const std::string& upper, const std::string& work, const std::string& target,
                               const std::string& what) {
  // Short relative names (symlinks in the bundle's "l" folder) keep the option text within a page
  // however many layers there are.
  std::string links = bundle_ + "/l/";
  for (const std::string& lower : lowers) {
    struct stat st;
    if (stat(lower.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return Failf("layer directory {} of {} does not exist", lower, what);
    }
  }
  for (size_t i = 0; i < lowers.size(); ++i) {
    std::string link = fmt::format("{}{}", name, i);
    if (symlink(lowers[i].c_str(), (links + link).c_str()) != 0) {
      return Failf("cannot link layer {}: {}", lowers[i], strerror(errno));
    }
  }
  if (symlink(upper.c_str(), (links + name + "u").c_str()) != 0 ||
      symlink(work.c_str(), (links + name + "w").c_str()) != 0) {
    return Failf("cannot link overlay directories of {}: {}", upper, strerror(errno));
  }
  bool volatile_upper = g_volatile_overlays.load();
  std::string options = OverlayOptions(name, lowers.size(), volatile_upper);
  if (options.size() >= kMaxMountOptions) return Failf("too many layers to mount for {} ({})", what, lowers.size());
  if (chdir(links.c_str()) != 0) return Failf("cannot enter {}: {}", links, strerror(errno));
  int rc = mount("overlay", target.c_str(), "overlay", 0, options.c_str());
  int err = errno;
  if (rc != 0 && err == EINVAL && volatile_upper) {
    rc = mount("overlay", target.c_str(), "overlay", 0, OverlayOptions(name, lowers.size(), false).c_str());
    err = errno;
    if (rc == 0) g_volatile_overlays = false;
  }
  if (chdir("/") != 0) {
  }
  if (rc != 0) return Failf("cannot mount the overlay for {} (upper {}): {}", what, upper, strerror(err));
  return {};
}

Layer& Job::Covering(const std::string& resolved) {
  Layer* layer = &layers_.front();
  for (Layer& l : layers_) {
    if (Covers(l.target, resolved)) layer = &l;  // later mounts cover earlier ones
  }
  return *layer;
}

Result<UniqueFd> Job::MakePoint(const std::string& resolved, bool directory) {
  Layer& layer = Covering(resolved);
  std::vector<Created> created;
  auto fd = MakeMountPoint(view_fd_.get(), resolved, directory, &created);
  if (layer.kind == Layer::Kind::kBind) {
    for (Created& c : created) layer.created.push_back({Below(layer.target, c.path), c.is_directory});
  }
  return fd;
}

// Scratch directories of the view (in the bundle's tmpfs): "x<n>" receives the mount points of
// layer n, "y<n>" is its overlay work directory.
std::string Scratch(const std::string& bundle, size_t n) { return fmt::format("{}/x{}", bundle, n); }

Result<void> Job::MakeView() {
  std::string view = bundle_ + "/view";
  std::vector<std::string> root_lowers = spec_.rootfs_lowers;
  for (size_t n = 0; n <= spec_.mounts.size(); ++n) {
    for (const std::string& d : {Scratch(bundle_, n), fmt::format("{}/y{}", bundle_, n)}) {
      if (auto r = MakeDir(d, 0755); !r) return r;
    }
  }
  if (auto r = MountOverlay("vr", root_lowers, Scratch(bundle_, 0), bundle_ + "/y0", view, "the root filesystem");
      !r) {
    return r;
  }
  view_fd_.Reset(open(view.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!view_fd_.valid()) return Failf("cannot open {}: {}", view, strerror(errno));
  layers_.push_back({Layer::Kind::kRoot, "", "", "", {}});

  for (const char* dir : {"proc", "dev", "sys"}) {
    auto resolved = ResolveInRoot(view_fd_.get(), dir);
    if (!resolved) return Forward(resolved);
    auto fd = MakePoint(*resolved, true);
    if (!fd) return Forward(fd);
    // Whatever is mounted below these lands in the runtime's own filesystems: a throwaway tmpfs.
    int rc = mount("tmpfs", ProcFd(fd->get()).c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=755,size=64k");
    if (rc != 0) return Failf("cannot prepare /{}: {}", *resolved, strerror(errno));
    layers_.push_back({Layer::Kind::kScratch, *resolved, "", "", {}});
  }
  for (auto [file, dest] : {std::pair{"/etc/resolv.conf", &config_.resolv_conf}, {"/etc/hosts", &config_.hosts}}) {
    if (access(file, R_OK) != 0) continue;
    auto resolved = ResolveInRoot(view_fd_.get(), file);
    if (!resolved) return Forward(resolved);
    if (auto fd = MakePoint(*resolved, false); !fd) return Forward(fd);
    *dest = "/" + *resolved;
  }

  for (size_t i = 0; i < spec_.mounts.size(); ++i) {
    const Mount& m = spec_.mounts[i];
    if (!m.target.starts_with('/')) return Failf("mount target {} is not an absolute path", m.target);
    auto resolved = ResolveInRoot(view_fd_.get(), m.target);
    if (!resolved) return Forward(resolved);
    bool directory = m.kind != Mount::Kind::kBindFile;
    std::string source = m.source;
    if (m.kind == Mount::Kind::kOverlay) {
      // The mount's own view: its layers over its scratch directory.
      source = fmt::format("{}/v{}", bundle_, i + 1);
      if (auto r = MakeDir(source, 0755); !r) return r;
      std::vector<std::string> lowers = m.lowers.empty() ? std::vector<std::string>{bundle_ + "/empty"} : m.lowers;
      if (auto r = MountOverlay(fmt::format("v{}_", i + 1), lowers, Scratch(bundle_, i + 1),
                                fmt::format("{}/y{}", bundle_, i + 1), source, "the mount on " + m.target);
          !r) {
        return r;
      }
    } else {
      struct stat st;
      if (stat(source.c_str(), &st) != 0) return Failf("mount source {} for {}: {}", source, m.target, strerror(errno));
      if (directory && !S_ISDIR(st.st_mode)) return Failf("mount source {} for {} is not a directory", source, m.target);
      if (!directory && !S_ISREG(st.st_mode) && !S_ISSOCK(st.st_mode)) {
        return Failf("mount source {} for {} is not a regular file or a socket", source, m.target);
      }
    }
    auto fd = MakePoint(*resolved, directory);
    if (!fd) return Forward(fd);
    int rc = mount(source.c_str(), ProcFd(fd->get()).c_str(), nullptr, MS_BIND | MS_REC, nullptr);
    int err = errno;
    fd->Reset();
    if (rc != 0) return Failf("cannot mount {} on {}: {}", source, m.target, strerror(err));
    switch (m.kind) {
      case Mount::Kind::kOverlay:
        layers_.push_back({Layer::Kind::kOverlay, *resolved, "", fmt::format("{}/s{}", bundle_, i), {}});
        break;
      case Mount::Kind::kBind: layers_.push_back({Layer::Kind::kBind, *resolved, m.source, "", {}}); break;
      case Mount::Kind::kBindFile: layers_.push_back({Layer::Kind::kScratch, *resolved, "", "", {}}); break;
    }
    std::string real_source = m.kind == Mount::Kind::kOverlay ? layers_.back().stage : m.source;
    ConfigMount cm{"/" + *resolved, "bind", real_source, {}};
    cm.options = directory ? std::vector<std::string>{"rbind", "rw"} : std::vector<std::string>{"bind", "rw"};
    config_.mounts.push_back(std::move(cm));
  }

  std::string cwd = spec_.cwd.empty() ? "/" : spec_.cwd;
  if (!cwd.starts_with('/')) cwd = "/" + cwd;
  config_.cwd = cwd;
  auto cwd_resolved = ResolveInRoot(view_fd_.get(), cwd);
  if (!cwd_resolved) return Forward(cwd_resolved);
  cwd_resolved_ = *cwd_resolved;
  return ResolveProcess();
}

Result<void> Job::ResolveProcess() {
  bool found = false;
  auto passwd = ReadFileInRoot(view_fd_.get(), "/etc/passwd", kMaxDatabase, &found);
  if (!passwd) return Forward(passwd);
  auto group = ReadFileInRoot(view_fd_.get(), "/etc/group", kMaxDatabase, &found);
  if (!group) return Forward(group);
  auto user = ResolveUser(spec_.user, *passwd, *group);
  if (!user) return Forward(user);
  config_.uid = user->uid;
  config_.gid = user->gid;
  config_.additional_gids = user->additional_gids;

  config_.env = spec_.env;
  bool has_path = false;
  bool has_home = false;
  std::string path = EnvValue(spec_.env, "PATH", &has_path);
  EnvValue(spec_.env, "HOME", &has_home);
  if (!has_path) {
    path = kDefaultPath;
    config_.env.push_back(std::string("PATH=") + kDefaultPath);
  }
  if (!has_home) config_.env.push_back("HOME=" + user->home);

  config_.args = spec_.args;
  const std::string& name = spec_.args[0];
  if (name.find('/') == std::string::npos) {
    bool on_path = false;
    size_t i = 0;
    while (i <= path.size() && !on_path) {
      size_t j = path.find(':', i);
      if (j == std::string::npos) j = path.size();
      std::string dir = path.substr(i, j - i);
      i = j + 1;
      if (!dir.starts_with('/')) continue;
      std::string candidate = dir + (dir.ends_with('/') ? "" : "/") + name;
      on_path = IsExecutableInRoot(view_fd_.get(), candidate);
    }
    // The runtime looks the name up again in the same PATH inside the root; argv[0] stays as
    // given, as it does with Docker.
    if (!on_path) return Failf("exec: \"{}\": executable file not found in $PATH", name);
  } else if (name.starts_with('/') && !IsExecutableInRoot(view_fd_.get(), name)) {
    return Failf("exec: \"{}\": not an executable file in the container (missing or not executable)", name);
  }
  return {};
}

Result<void> Job::MountReal() {
  std::string rootfs = bundle_ + "/rootfs";
  std::vector<std::string> lowers = {Scratch(bundle_, 0)};
  lowers.insert(lowers.end(), spec_.rootfs_lowers.begin(), spec_.rootfs_lowers.end());
  auto work = WorkDir(spec_.rootfs_upper, "r");
  if (!work) return Forward(work);
  if (auto r = MountOverlay("r", lowers, spec_.rootfs_upper, *work, rootfs, "the root filesystem"); !r) return r;
  for (size_t i = 0; i < spec_.mounts.size(); ++i) {
    const Mount& m = spec_.mounts[i];
    if (m.kind != Mount::Kind::kOverlay) continue;
    std::string stage = fmt::format("{}/s{}", bundle_, i);
    if (auto r = MakeDir(stage, 0755); !r) return r;
    std::vector<std::string> mount_lowers = {Scratch(bundle_, i + 1)};
    mount_lowers.insert(mount_lowers.end(), m.lowers.begin(), m.lowers.end());
    auto mount_work = WorkDir(m.upper, fmt::format("m{}", i));
    if (!mount_work) return Forward(mount_work);
    if (auto r = MountOverlay(fmt::format("m{}_", i), mount_lowers, m.upper, *mount_work, stage,
                              "the mount on " + m.target);
        !r) {
      return r;
    }
  }
  return {};
}

// The working directory is made where missing, as a real change of the mount that holds it.
Result<void> Job::MakeWorkingDirectory() {
  const Layer& layer = Covering(cwd_resolved_);
  std::string below = Below(layer.target, cwd_resolved_);
  std::string dir;
  switch (layer.kind) {
    case Layer::Kind::kRoot: dir = bundle_ + "/rootfs"; break;
    case Layer::Kind::kOverlay: dir = layer.stage; break;
    case Layer::Kind::kBind: dir = layer.host_dir; break;
    case Layer::Kind::kScratch: return {};
  }
  if (below.empty()) return {};
  UniqueFd fd(open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return Failf("cannot open {}: {}", dir, strerror(errno));
  return MakeDirectories(fd.get(), below);
}

Result<void> Job::Prepare() {
  // This thread gets a mount namespace of its own; nothing mounted from here on reaches the host,
  // and it all goes away with the thread and the runtime it starts.
  if (unshare(CLONE_NEWNS | CLONE_FS) != 0) return Failf("cannot create a mount namespace: {}", strerror(errno));
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return Failf("cannot make the mount namespace private: {}", strerror(errno));
  }
  // The bundle lives in a tmpfs that only this namespace (and the runtime's copy of it) sees:
  // every run uses the same path, and nothing of it outlives the run.
  if (mount("tmpfs", bundle_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0700") != 0) {
    return Failf("cannot mount the bundle directory {}: {}", bundle_, strerror(errno));
  }
  bundle_mounted_ = true;
  for (const std::string& d : {bundle_ + "/rootfs", bundle_ + "/view", bundle_ + "/l", bundle_ + "/empty"}) {
    if (auto r = MakeDir(d, 0755); !r) return r;
  }
  if (auto r = MakeView(); !r) return r;
  // The view has done its work; its scratch directories are to be lower layers now.
  view_fd_.Reset();
  std::string view = bundle_ + "/view";
  if (umount2(view.c_str(), MNT_DETACH) != 0) return Failf("cannot unmount {}: {}", view, strerror(errno));
  for (size_t i = 0; i < spec_.mounts.size(); ++i) {
    if (spec_.mounts[i].kind == Mount::Kind::kOverlay) umount2(fmt::format("{}/v{}", bundle_, i + 1).c_str(), MNT_DETACH);
  }
  if (auto r = MountReal(); !r) return r;
  if (auto r = MakeWorkingDirectory(); !r) return r;

  config_.root_path = bundle_ + "/rootfs";
  config_.cgroups_path = id_;
  config_.nofile = NofileLimit();
  return WriteFile(bundle_ + "/config.json", BuildConfig(config_));
}

Result<RunResult> Job::Start() {
  // Separate pipes for the two streams: the runtime copies each on its own, so they interleave only
  // between whole lines.
  auto out = OpenPipe(O_CLOEXEC);
  if (!out) return Failf("cannot create a pipe: {}", strerror(errno));
  auto err = OpenPipe(O_CLOEXEC);
  if (!err) return Failf("cannot create a pipe: {}", strerror(errno));
  std::string log = bundle_ + "/runtime.log";
  std::vector<std::string> argv = {runtime_, "--root",     run_dir_ + "/runc", "--log", log, "--log-format",
                                   "json",   "run",        "--bundle",         bundle_, id_};
  std::vector<std::string> env = {"PATH=" + runtime_env_path_};
  auto pid = SpawnRuntime(argv, env, out->write.get(), err->write.get());
  // Only the runtime writes now: the reads end when it and the whole container are gone.
  out->write.Reset();
  err->write.Reset();
  if (!pid) return Forward(pid);
  // Read until every writer (the runtime and all of the container) is gone; that never waits on
  // more than the container, since the whole pid namespace ends with the runtime.
  LastLines last;
  LineSink sinks[2] = {LineSink(spec_.on_output, &last), LineSink(spec_.on_output, &last)};
  UniqueFd* ends[2] = {&out->read, &err->read};
  pollfd fds[2] = {{out->read.get(), POLLIN, 0}, {err->read.get(), POLLIN, 0}};
  int open_fds = 2;
  char buf[65536];
  bool killed = false;
  while (open_fds > 0) {
    // The runtime is the first process of its pid namespace: killing it ends the whole container.
    if (!killed && Cancelled(cancel_)) {
      kill(*pid, SIGKILL);
      killed = true;
    }
    int timeout = cancel_ && !killed ? static_cast<int>(kCancelPoll.count()) : -1;
    if (poll(fds, 2, timeout) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n > 0) {
        sinks[i].Add(std::string_view(buf, static_cast<size_t>(n)));
        continue;
      }
      sinks[i].Finish();
      ends[i]->Reset();
      fds[i].fd = -1;
      --open_fds;
    }
  }
  out->read.Reset();
  err->read.Reset();
  RunResult result;
  result.exit_code = WaitExitCode(*pid);
  if (killed) {
    DeleteContainer();
    return CancelledError();
  }
  result.last_lines = {last.begin(), last.end()};
  if (result.exit_code != 0) {
    std::string error = RuntimeError(log);
    if (!error.empty()) return Failf("the container runtime failed to run {}: {}", spec_.args[0], error);
  }
  return result;
}

void Job::DeleteContainer() {
  std::vector<std::string> argv = {runtime_, "--root", run_dir_ + "/runc", "delete", "--force", id_};
  std::vector<std::string> env = {"PATH=" + runtime_env_path_};
  UniqueFd null_fd(open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (!null_fd.valid()) return;
  if (auto pid = SpawnRuntime(argv, env, null_fd.get(), null_fd.get())) WaitExitCode(*pid);
}

void Job::CleanUp() {
  view_fd_.Reset();
  // One detach takes the bundle with every overlay and bind in it; the overlays are released on the
  // way back from the call.
  if (bundle_mounted_) umount2(bundle_.c_str(), MNT_DETACH);
  for (const Layer& layer : layers_) {
    if (layer.kind == Layer::Kind::kBind && !layer.created.empty()) RemoveCreated(layer.host_dir, layer.created);
  }
  for (const std::string& note : work_dirs_) RemoveBesideWorkDir(note);
  if (work_made_) TryRemoveTreeOnOneDevice(work_);
}

}  // namespace

Result<RunResult> RunJob(const RunSpec& spec, const JobPaths& paths, const CancelToken& cancel) {
  Job job(spec, paths.runtime, paths.path, paths.run_dir, paths.container_id, paths.work_dir, cancel);
  return job.Execute();
}

Result<void> CheckLayerStack(int mount, size_t layers) {
  std::string what = mount < 0 ? "the root filesystem" : fmt::format("mount {}", mount);
  if (layers > kMaxLowers) return Failf("{} stacks {} layers; at most {} can be stacked", what, layers, kMaxLowers);
  // The run mounts a view of the layers first and then the overlay with its scratch layer on top.
  std::string view = mount < 0 ? "vr" : fmt::format("v{}_", mount + 1);
  std::string real = mount < 0 ? "r" : fmt::format("m{}_", mount);
  if (OverlayOptions(view, std::max<size_t>(layers, 1), true).size() >= kMaxMountOptions ||
      OverlayOptions(real, layers + 1, true).size() >= kMaxMountOptions) {
    return Failf("{} stacks {} layers, more than its overlay's mount options can name", what, layers);
  }
  return {};
}

}  // namespace korvane::exec

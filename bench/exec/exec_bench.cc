// `true` in a busybox root: Runner::Run (overlay root, its own namespaces, clean-up) against a bare
// `runc run` of a bundle prepared once (the same root as a plain directory, the same container
// configuration). Then Runner::Run of a command that leaves a build cache's worth of files in its
// upper directory (what the run does after such a command is the cost measured). Prints the
// medians in milliseconds and the ratio. Run as root.
#include <spawn.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/exec/exec.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRuns = 20;
// Like Go's build cache after a net/http build: some 600 files, 20 MB, copied from the image.
constexpr int kCacheFiles = 600;
constexpr size_t kCacheFileSize = 32 << 10;
constexpr char kWriteFiles[] = "cp -r /cache-source /root/.cache";

void MakeBusyboxRoot(const std::string& dir) {
  fs::create_directories(dir + "/bin");
  fs::copy_file("/usr/bin/busybox", dir + "/bin/busybox", fs::copy_options::overwrite_existing);
  for (const char* applet : {"sh", "true", "echo", "ls", "cat", "cp"}) fs::create_symlink("busybox", dir + "/bin/" + applet);
  fs::create_directories(dir + "/etc");
  std::ofstream(dir + "/etc/passwd") << "root:x:0:0:root:/root:/bin/sh\n";
  std::ofstream(dir + "/etc/group") << "root:x:0:\n";
  // As the busybox image has them; /etc/resolv.conf and /etc/hosts it has not.
  for (const char* d : {"/tmp", "/root", "/proc", "/dev", "/sys"}) fs::create_directories(dir + d);
  fs::create_directories(dir + "/cache-source");
  std::string content(kCacheFileSize, 'x');
  for (int i = 0; i < kCacheFiles; ++i) std::ofstream(dir + "/cache-source/" + std::to_string(i)) << content;
}

// The configuration a run of `true` gets, for the bare runtime.
std::string BareConfig(const std::string& rootfs) {
  using nlohmann::json;
  json caps = {"CAP_CHOWN", "CAP_DAC_OVERRIDE", "CAP_FSETID", "CAP_FOWNER", "CAP_MKNOD", "CAP_NET_RAW",
               "CAP_SETGID", "CAP_SETUID", "CAP_SETFCAP", "CAP_SETPCAP", "CAP_NET_BIND_SERVICE",
               "CAP_SYS_CHROOT", "CAP_KILL", "CAP_AUDIT_WRITE"};
  auto mount = [](const char* dest, const char* type, const char* src, std::vector<std::string> opts) {
    return json{{"destination", dest}, {"type", type}, {"source", src}, {"options", opts}};
  };
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  uint64_t nofile = std::min<uint64_t>(1048576, rl.rlim_max);
  json config = {
      {"ociVersion", "1.0.2"},
      {"process",
       {{"terminal", false},
        {"user", {{"uid", 0}, {"gid", 0}}},
        {"args", {"/bin/true"}},
        {"env", {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/root"}},
        {"cwd", "/"},
        {"capabilities", {{"bounding", caps}, {"effective", caps}, {"permitted", caps}}},
        {"rlimits", {{{"type", "RLIMIT_NOFILE"}, {"hard", nofile}, {"soft", nofile}}}}}},
      {"root", {{"path", rootfs}}},
      {"hostname", "korvane"},
      {"mounts",
       {mount("/proc", "proc", "proc", {"nosuid", "noexec", "nodev"}),
        mount("/dev", "tmpfs", "tmpfs", {"nosuid", "strictatime", "mode=755", "size=65536k"}),
        mount("/dev/pts", "devpts", "devpts", {"nosuid", "noexec", "newinstance", "ptmxmode=0666", "mode=0620", "gid=5"}),
        mount("/dev/shm", "tmpfs", "shm", {"nosuid", "noexec", "nodev", "mode=1777", "size=65536k"}),
        mount("/dev/mqueue", "mqueue", "mqueue", {"nosuid", "noexec", "nodev"}),
        mount("/sys", "sysfs", "sysfs", {"nosuid", "noexec", "nodev", "ro"}),
        mount("/sys/fs/cgroup", "cgroup", "cgroup", {"nosuid", "noexec", "nodev", "relatime", "ro"}),
        mount("/etc/resolv.conf", "bind", "/etc/resolv.conf", {"rbind", "rprivate", "ro"}),
        mount("/etc/hosts", "bind", "/etc/hosts", {"rbind", "rprivate", "ro"})}},
      {"linux",
       {{"namespaces", {{{"type", "pid"}}, {{"type", "ipc"}}, {{"type", "uts"}}, {{"type", "mount"}}}},
        {"resources", {{"devices", {{{"allow", false}, {"access", "rwm"}}}}}},
        {"maskedPaths", {"/proc/kcore", "/proc/keys", "/proc/timer_list", "/sys/firmware"}},
        {"readonlyPaths", {"/proc/bus", "/proc/fs", "/proc/irq", "/proc/sys", "/proc/sysrq-trigger"}}}},
  };
  return config.dump();
}

int Spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double Ms(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

}  // namespace

int main() {
  if (geteuid() != 0) {
    fprintf(stderr, "exec_bench runs containers: run it as root\n");
    return 2;
  }
  char tmpl[] = "/tmp/korvane-exec-bench.XXXXXX";
  std::string tmp = mkdtemp(tmpl);
  std::string lower = tmp + "/busybox";
  MakeBusyboxRoot(lower);

  auto runner = korvane::exec::Runner::Create({"runc", tmp + "/runs"});
  if (!runner || !(*runner)->CheckPrerequisites()) {
    fprintf(stderr, "cannot run containers here\n");
    return 1;
  }
  // Bare: the same root as a plain directory with the mount points in place, bundle made once.
  std::string bundle = tmp + "/bundle";
  fs::create_directories(bundle);
  fs::copy(lower, bundle + "/rootfs", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  std::ofstream(bundle + "/rootfs/etc/resolv.conf");
  std::ofstream(bundle + "/rootfs/etc/hosts");
  std::ofstream(bundle + "/config.json") << BareConfig(bundle + "/rootfs");

  // One run through the engine's runner on a fresh upper directory: its milliseconds, or -1.
  auto timed_run = [&](const std::string& upper, std::vector<std::string> args) -> double {
    korvane::exec::RunSpec spec;
    spec.rootfs_lowers = {lower};
    spec.rootfs_upper = upper;
    fs::create_directories(spec.rootfs_upper);
    spec.args = std::move(args);
    auto t0 = Clock::now();
    auto r = (*runner)->Run(spec);
    auto t1 = Clock::now();
    if (!r || r->exit_code != 0) {
      fprintf(stderr, "run failed: %s\n", r ? "non-zero exit" : r.error().message.c_str());
      return -1;
    }
    return Ms(t0, t1);
  };
  std::vector<double> engine, bare;
  for (int i = -2; i < kRuns; ++i) {  // two warm-up rounds of each
    double ms = timed_run(tmp + "/upper-" + std::to_string(i + 2), {"true"});
    if (ms < 0) return 1;
    auto t2 = Clock::now();
    int rc = Spawn({"runc", "--root", tmp + "/bare-state", "run", "--bundle", bundle, "korvane-bench-bare"});
    auto t3 = Clock::now();
    if (rc != 0) {
      fprintf(stderr, "bare runc run failed: %d\n", rc);
      return 1;
    }
    if (i >= 0) {
      engine.push_back(ms);
      bare.push_back(Ms(t2, t3));
    }
  }
  std::vector<double> writes;
  for (int i = -2; i < kRuns; ++i) {
    const std::string upper = tmp + "/writes-" + std::to_string(i + 2);
    double ms = timed_run(upper, {"sh", "-c", kWriteFiles});
    if (ms < 0) return 1;
    if (i >= 0) writes.push_back(ms);
    fs::remove_all(upper);
  }
  runner->reset();
  fs::remove_all(tmp);
  double e = Median(engine), b = Median(bare);
  printf("exec of true, median of %d runs\n", kRuns);
  printf("  Runner::Run     %7.1f ms\n", e);
  printf("  bare runc run   %7.1f ms\n", b);
  printf("  ratio           %7.2fx (target <= 1.3x)\n", e / b);
  printf("exec of a command that writes %d files (%zu MB), median of %d runs\n", kCacheFiles,
         kCacheFiles * kCacheFileSize >> 20, kRuns);
  printf("  Runner::Run     %7.1f ms\n", Median(writes));
  return 0;
}

#include "engine/exec/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/unique_fd.h"

namespace korvane::exec {
namespace {

// Everything the child needs, prepared before the clone: after it only raw system calls are made.
struct ChildArgs {
  const char* path;
  char* const* argv;
  char* const* envp;
  int stdout_fd;
  int stderr_fd;
  int devnull_fd;
  int report_fd;  // write end: a failure before exec is reported here; exec closes it
  int alive_fd;   // read end: hangs up when the parent process is gone
};

enum Step : int { kDeathSignal = 1, kParentGone, kMountProc, kFds, kSignalMask, kExec };

struct Report {
  int step;
  int err;
};

[[noreturn]] void ChildFail(int report_fd, int step) {
  Report r{step, errno};
  syscall(SYS_write, report_fd, &r, sizeof r);
  syscall(SYS_exit_group, 127);
  __builtin_unreachable();
}

int ChildMain(void* raw) {
  const ChildArgs* a = static_cast<const ChildArgs*>(raw);
  if (syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) ChildFail(a->report_fd, kDeathSignal);
  // The parent may have died before the death signal was armed: its end of the pipe is then closed.
  pollfd p{a->alive_fd, POLLIN, 0};
  if (syscall(SYS_poll, &p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR))) ChildFail(a->report_fd, kParentGone);
  if (syscall(SYS_mount, "proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
    ChildFail(a->report_fd, kMountProc);
  }
  // Move the fds out of the way of 0..3 first, then put them in place.
  long out = syscall(SYS_fcntl, a->stdout_fd, F_DUPFD_CLOEXEC, 64);
  long err = syscall(SYS_fcntl, a->stderr_fd, F_DUPFD_CLOEXEC, 64);
  long in = syscall(SYS_fcntl, a->devnull_fd, F_DUPFD_CLOEXEC, 64);
  long rep = syscall(SYS_fcntl, a->report_fd, F_DUPFD_CLOEXEC, 64);
  if (out < 0 || err < 0 || in < 0 || rep < 0) ChildFail(a->report_fd, kFds);
  if (syscall(SYS_dup3, in, 0, 0) < 0 || syscall(SYS_dup3, out, 1, 0) < 0 || syscall(SYS_dup3, err, 2, 0) < 0 ||
      syscall(SYS_dup3, rep, 3, O_CLOEXEC) < 0) {
    ChildFail(static_cast<int>(rep), kFds);
  }
  // Nothing else of the engine's (sockets, files) reaches the runtime or the container.
  // Raw closes: the child between clone and exec runs no destructors and makes only system calls.
  if (syscall(SYS_close_range, 4, ~0U, 0) != 0) {
    for (int fd = 4; fd < 4096; ++fd) syscall(SYS_close, fd);
  }
  // The engine's threads block signals of their own (SIGPIPE); a mask survives exec, and the runtime
  // would hand it on to the container's processes.
  uint64_t no_signals = 0;
  if (syscall(SYS_rt_sigprocmask, SIG_SETMASK, &no_signals, nullptr, sizeof no_signals) != 0) {
    ChildFail(3, kSignalMask);
  }
  syscall(SYS_execve, a->path, a->argv, a->envp);
  ChildFail(3, kExec);
}

const char* StepText(int step) {
  switch (step) {
    case kDeathSignal: return "cannot set the parent-death signal";
    case kParentGone: return "the engine ended while starting the runtime";
    case kMountProc: return "cannot mount /proc for the runtime";
    case kFds: return "cannot set up the runtime's standard streams";
    case kSignalMask: return "cannot clear the signal mask of the runtime";
    default: return "cannot execute the runtime";
  }
}

std::vector<char*> Pointers(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (const std::string& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

Result<pid_t> SpawnRuntime(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                           int stdout_fd, int stderr_fd) {
  auto report = OpenPipe(O_CLOEXEC);
  if (!report) return Failf("cannot create a pipe: {}", strerror(errno));
  auto alive = OpenPipe(O_CLOEXEC);
  if (!alive) return Failf("cannot create a pipe: {}", strerror(errno));
  UniqueFd devnull(open("/dev/null", O_RDONLY | O_CLOEXEC));
  std::vector<char*> argv_ptrs = Pointers(argv);
  std::vector<char*> env_ptrs = Pointers(env);
  ChildArgs args{argv[0].c_str(), argv_ptrs.data(), env_ptrs.data(), stdout_fd,
                 stderr_fd,       devnull.get(),     report->write.get(), alive->read.get()};

  constexpr size_t kStackSize = 256 * 1024;
  void* stack = mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  pid_t pid = -1;
  int clone_errno = 0;
  if (stack != MAP_FAILED && devnull.valid()) {
    pid = clone(ChildMain, static_cast<char*>(stack) + kStackSize, CLONE_NEWNS | CLONE_NEWPID | SIGCHLD, &args);
    clone_errno = errno;
  } else {
    clone_errno = errno;
  }
  // The child holds copies of its own; the report pipe reads end of file once it has exec'd.
  report->write.Reset();
  alive->read.Reset();
  devnull.Reset();
  Report r{};
  ssize_t n = -1;
  if (pid > 0) {
    do {
      n = read(report->read.get(), &r, sizeof r);
    } while (n < 0 && errno == EINTR);
  }
  report->read.Reset();
  if (stack != MAP_FAILED) munmap(stack, kStackSize);
  // The alive pipe's write end stays open until here; once the child has exec'd it no longer needs it.
  alive->write.Reset();
  if (pid < 0) return Failf("cannot start the container runtime {}: {}", argv[0], strerror(clone_errno));
  if (n > 0) {
    WaitExitCode(pid);
    return Failf("{} {}: {}", StepText(r.step), argv[0], strerror(r.err));
  }
  return pid;
}

int WaitExitCode(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 255;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 255;
}

}  // namespace korvane::exec

// Starts the container runtime as the first process of fresh pid and mount namespaces, so that it
// and everything it starts die with the thread that started it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/base.h"

namespace korvane::exec {

// Runs argv[0] (an absolute path) with env, standard input from /dev/null, standard output on
// stdout_fd and standard error on stderr_fd, inside new pid and mount namespaces (a copy of the caller's mount namespace
// with a /proc of the new pid namespace). The child gets SIGKILL when the calling thread ends.
// Returns the child's pid once it has started argv[0]; the caller waits for it.
Result<pid_t> SpawnRuntime(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                           int stdout_fd, int stderr_fd);

// Waits for a child and returns its exit status, or 128 + the signal that ended it.
int WaitExitCode(pid_t pid);

}  // namespace korvane::exec

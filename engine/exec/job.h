// One container run, on the calling thread, which must be a fresh thread of its own: it takes a
// private mount namespace and is the parent of the runtime, which dies with it.
#pragma once

#include <string>

#include "base/base.h"
#include "engine/exec/exec.h"

namespace korvane::exec {

struct JobPaths {
  std::string runtime;       // the runtime binary, absolute
  std::string path;          // the runtime's PATH
  std::string run_dir;       // the runner's directory: bundle/, runc/, work/, beside/
  std::string container_id;  // also the container's cgroup name
  std::string work_dir;      // this run's overlay work directories (under run_dir/work)
};

// Every path of the RunSpec is absolute. Once cancel is cancelled the container is killed and
// removed, and the answer is a kCancelled error.
Result<RunResult> RunJob(const RunSpec& spec, const JobPaths& paths, const CancelToken& cancel);

}  // namespace korvane::exec

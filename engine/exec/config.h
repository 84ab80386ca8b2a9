// The OCI runtime configuration (config.json) of one container run.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace korvane::exec {

struct ConfigMount {
  std::string destination;  // resolved inside the root, absolute
  std::string type;         // "bind", "proc", "tmpfs", …
  std::string source;
  std::vector<std::string> options;
};

struct ConfigInput {
  std::vector<std::string> args;  // args[0] known to be found on the container's PATH
  std::vector<std::string> env;
  std::string cwd;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> additional_gids;
  std::string root_path;
  std::string cgroups_path;
  uint64_t nofile = 1048576;  // RLIMIT_NOFILE, soft and hard
  // Destinations of the standard mounts, resolved inside the root (absolute).
  std::string resolv_conf;  // empty when the host has none
  std::string hosts;        // empty when the host has none
  std::vector<ConfigMount> mounts;  // the run's own mounts, in order, after the standard ones
};

// The JSON text of config.json: the standard Linux container (pid, ipc, uts and mount namespaces,
// the host's network), Docker's default capabilities, masked and read-only paths.
std::string BuildConfig(const ConfigInput& in);

}  // namespace korvane::exec

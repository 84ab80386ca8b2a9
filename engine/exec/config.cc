/*
 * Turns a ConfigInput into the JSON text of an OCI runtime configuration. BuildConfig starts from
 * a fixed set of mounts, appends the host files that are present and then the run's own mounts,
 * and places that list in a document with the process, namespace and path restrictions. It touches
 * no file and checks nothing, so the destinations must already be resolved by the caller.
 */
#include "engine/exec/config.h"

#include <nlohmann/json.hpp>

namespace korvane::exec {
namespace {

using nlohmann::json;

const std::vector<std::string>& DefaultCapabilities() {
  static const std::vector<std::string> caps = {
      "CAP_CHOWN",  "CAP_DAC_OVERRIDE", "CAP_FSETID",           "CAP_FOWNER",      "CAP_MKNOD",
      "CAP_NET_RAW", "CAP_SETGID",      "CAP_SETUID",           "CAP_SETFCAP",     "CAP_SETPCAP",
      "CAP_NET_BIND_SERVICE",           "CAP_SYS_CHROOT",       "CAP_KILL",        "CAP_AUDIT_WRITE",
  };
  return caps;
}

json Mount(const std::string& destination, const std::string& type, const std::string& source,
           std::vector<std::string> options) {
  // Each inner pair starts with a string, so the JSON library builds an object from the braces and
  // not a list of lists.
  return {{"destination", destination}, {"type", type}, {"source", source}, {"options", std::move(options)}};
}

}  // namespace

std::string BuildConfig(const ConfigInput& in) {
  json caps = DefaultCapabilities();
  json user = {{"uid", in.uid}, {"gid", in.gid}};
  // The key is left out altogether when there are no extra groups.
  if (!in.additional_gids.empty()) user["additionalGids"] = in.additional_gids;

  // The runtime mounts in list order, so a parent has to come before what lies on it: /dev before
  // /dev/pts and /dev/shm, /sys before /sys/fs/cgroup.
  json mounts = json::array({
      Mount("/proc", "proc", "proc", {"nosuid", "noexec", "nodev"}),
      Mount("/dev", "tmpfs", "tmpfs", {"nosuid", "strictatime", "mode=755", "size=65536k"}),
      Mount("/dev/pts", "devpts", "devpts",
            {"nosuid", "noexec", "newinstance", "ptmxmode=0666", "mode=0620", "gid=5"}),
      Mount("/dev/shm", "tmpfs", "shm", {"nosuid", "noexec", "nodev", "mode=1777", "size=65536k"}),
      Mount("/dev/mqueue", "mqueue", "mqueue", {"nosuid", "noexec", "nodev"}),
      Mount("/sys", "sysfs", "sysfs", {"nosuid", "noexec", "nodev", "ro"}),
      Mount("/sys/fs/cgroup", "cgroup", "cgroup", {"nosuid", "noexec", "nodev", "relatime", "ro"}),
  });
  // The destination is the path resolved inside the root, which may differ from /etc/resolv.conf
  // when the image has a symlink there; the source is the host's own file.
  if (!in.resolv_conf.empty()) {
    mounts.push_back(Mount(in.resolv_conf, "bind", "/etc/resolv.conf", {"rbind", "rprivate", "ro"}));
  }
  if (!in.hosts.empty()) mounts.push_back(Mount(in.hosts, "bind", "/etc/hosts", {"rbind", "rprivate", "ro"}));
  // These go last, so a run can mount over a standard mount, for example its own directory on
  // /dev/shm.
  for (const ConfigMount& m : in.mounts) mounts.push_back(Mount(m.destination, m.type, m.source, m.options));

  // No network or user namespace is listed, so the container shares the host's network and its
  // uids are the host's. json::array keeps a list of one object, as in rlimits, a list.
  json config = {
      {"ociVersion", "1.0.2"},
      {"process",
       {{"terminal", false},
        {"user", user},
        {"args", in.args},
        {"env", in.env},
        {"cwd", in.cwd},
        {"capabilities", {{"bounding", caps}, {"effective", caps}, {"permitted", caps}}},
        {"rlimits", json::array({{{"type", "RLIMIT_NOFILE"}, {"hard", in.nofile}, {"soft", in.nofile}}})},
        {"noNewPrivileges", false}}},
      {"root", {{"path", in.root_path}, {"readonly", false}}},
      {"hostname", "korvane"},
      {"mounts", mounts},
      {"linux",
       {{"namespaces", json::array({{{"type", "pid"}}, {{"type", "ipc"}}, {{"type", "uts"}}, {{"type", "mount"}}})},
        {"cgroupsPath", in.cgroups_path},
        {"resources", {{"devices", json::array({{{"allow", false}, {"access", "rwm"}}})}}},
        {"maskedPaths",
         {"/proc/asound", "/proc/acpi", "/proc/kcore", "/proc/keys", "/proc/latency_stats", "/proc/timer_list",
          "/proc/timer_stats", "/proc/sched_debug", "/proc/scsi", "/sys/firmware", "/sys/devices/virtual/powercap"}},
        {"readonlyPaths", {"/proc/bus", "/proc/fs", "/proc/irq", "/proc/sys", "/proc/sysrq-trigger"}}}},
  };
  return config.dump();
}

}  // namespace korvane::exec

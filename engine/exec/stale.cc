// Clean-up of what runners of engines that are gone left behind.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "engine/exec/exec.h"
#include "engine/exec/inroot.h"
#include "engine/exec/runtime.h"

namespace korvane::exec {
namespace {

// A directory that cannot be opened gives an empty list. The names are collected before returning,
// so callers can delete entries while they loop.
std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(d);
  return names;
}

// The id becomes part of paths and name prefixes that are deleted, so only 1 to 64 lower-case hex
// digits pass: no "/" and no "..".
bool IsRunnerId(const std::string& id) {
  return !id.empty() && id.size() <= 64 &&
         std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The mount points of /proc/self/mountinfo (octal escapes decoded).
std::vector<std::pair<std::string, std::string>> Mounts() {
  std::vector<std::pair<std::string, std::string>> out;  // mount point, filesystem type
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  auto decode = [](const std::string& s) {
    std::string r;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '\\' && i + 3 < s.size()) {
        // Three octal digits make one byte: "\040" is 0 * 64 + 4 * 8 + 0 = 32, a space.
        r += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
        i += 3;
      } else {
        r += s[i];
      }
    }
    return r;
  };
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, devno, root, point, field;
    fields >> id >> parent >> devno >> root >> point;
    // A varying number of optional fields precedes the "-"; the filesystem type is the field right
    // after it.
    while (fields >> field && field != "-") {
    }
    std::string type;
    fields >> type;
    out.emplace_back(decode(point), type);
  }
  return out;
}

// Best effort: waits for the program to end but drops its exit status and output. The program sees
// no environment except this PATH.
void RunQuietly(const std::vector<std::string>& argv) {
  std::vector<char*> ptrs;
  for (const std::string& a : argv) ptrs.push_back(const_cast<char*>(a.c_str()));
  ptrs.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  char* envp[] = {const_cast<char*>("PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"), nullptr};
  if (posix_spawn(&pid, ptrs[0], &actions, nullptr, ptrs.data(), envp) == 0) {
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  posix_spawn_file_actions_destroy(&actions);
}

// Finds cgroup directories named prefix* in every hierarchy (depth-limited), deepest first.
void FindCgroups(const std::string& dir, const std::string& prefix, int depth, std::vector<std::string>* out) {
  // The mount point is depth 0 and depth 8 is still read, so matches are found up to nine levels
  // down.
  if (depth > 8) return;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> subdirs;
  while (dirent* e = readdir(d)) {
    if (e->d_type != DT_DIR || e->d_name[0] == '.') continue;
    subdirs.push_back(e->d_name);
  }
  closedir(d);
  for (const std::string& name : subdirs) {
    std::string path = dir + "/" + name;
    // Recursing before the push lists children ahead of their parent, which RemoveCgroup needs:
    // rmdir fails on a cgroup that still has child cgroups.
    FindCgroups(path, prefix, depth + 1, out);
    if (name.starts_with(prefix)) out->push_back(path);
  }
}

// rmdir fails while processes remain, and killed ones take a moment to go, hence the retries: 50
// rounds of 20 ms, about one second, then it gives up silently.
void RemoveCgroup(const std::string& path) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (rmdir(path.c_str()) == 0 || errno == ENOENT) return;
    std::ifstream procs(path + "/cgroup.procs");
    pid_t pid;
    while (procs >> pid) kill(pid, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The order matters: the runtime deletes its containers while its state in runc/ still exists,
// then leftover cgroups and mounts go, and the directory tree comes last because the earlier steps
// read from it.
void CleanUpRunner(const std::string& runs_root, const std::string& id, const std::string& search_path) {
  std::string dir = runs_root + "/" + id;
  std::string runtime;
  {
    std::ifstream in(dir + "/runtime");
    std::getline(in, runtime);
  }
  if (runtime.empty()) {
    if (auto found = FindRuntime("runc", search_path)) runtime = *found;
  }
  if (!runtime.empty()) {
    for (const std::string& container : ListDir(dir + "/runc")) {
      // The closing "-" keeps id "ab" from matching a container of id "abc".
      if (container.starts_with("korvane-" + id + "-")) {
        RunQuietly({runtime, "--root", dir + "/runc", "delete", "--force", container});
      }
    }
  }
  std::vector<std::string> cgroups;
  for (const auto& [point, type] : Mounts()) {
    if (type == "cgroup" || type == "cgroup2") FindCgroups(point, "korvane-" + id + "-", 0, &cgroups);
  }
  for (const std::string& cg : cgroups) RemoveCgroup(cg);
  // Mounts live in namespaces that die with their engine, so there should be none; never leave one.
  std::vector<std::string> points;
  for (const auto& [point, type] : Mounts()) {
    // The "/" test keeps /runs/ab from matching /runs/abc/m; the size test before it makes the
    // index valid.
    if (point.size() > dir.size() && point.compare(0, dir.size(), dir) == 0 && point[dir.size()] == '/') {
      points.push_back(point);
    }
  }
  // Descending order puts a mount before the one it sits in: "/a/b/c" sorts ahead of "/a/b".
  std::sort(points.begin(), points.end(), [](const std::string& a, const std::string& b) { return a > b; });
  for (const std::string& p : points) umount2(p.c_str(), MNT_DETACH);
  for (const std::string& note : ListDir(dir + "/beside")) {
    if (note.starts_with("korvane-" + id + "-")) RemoveBesideWorkDir(dir + "/beside/" + note);
  }
  TryRemoveTreeOnOneDevice(dir);
}

}  // namespace

// Works from the lock files, not the directories: a runner's directory is cleaned only while its
// "<id>.lock" exists. Whoever holds the flock owns the runner.
void Runner::CleanUpStale(const std::string& runs_root, const std::string& search_path) {
  for (const std::string& name : ListDir(runs_root)) {
    if (!name.ends_with(".lock")) continue;
    // Drops the 5 characters of ".lock": "3fa.lock" gives "3fa".
    std::string id = name.substr(0, name.size() - 5);
    if (!IsRunnerId(id)) continue;
    std::string lock_path = runs_root + "/" + name;
    UniqueFd fd(open(lock_path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid()) continue;
    // LOCK_NB makes this fail at once when a live runner holds the lock, and that runner is
    // skipped. On success fd keeps the lock until the end of this iteration, so a second cleaner
    // that tries the same file meanwhile skips it.
    if (flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {  // its engine is gone
      CleanUpRunner(runs_root, id, search_path);
      // Comes after the clean-up, so that if the process dies midway the lock file is still there
      // and a later call starts again.
      unlink(lock_path.c_str());
    }
  }
}

}  // namespace korvane::exec

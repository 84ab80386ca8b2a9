/*
 * Builds and inspects root filesystems on the host for tests. The root builder copies the host's
 * busybox and writes the account files through the same text writer that tests can call. The
 * process and mount searches read /proc through the text reader, which gives an empty string for a
 * file it can't open. Nothing is cached, so each search sees the system as it is at the call.
 */
#include "tests/engine/exec/rootfs.h"

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace korvane::exec::testing {

namespace fs = std::filesystem;

void WriteText(const std::string& path, const std::string& text, int mode) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::trunc) << text;
  // Creation applies the umask and rewriting keeps a file's old mode, so the mode is set
  // explicitly afterwards.
  chmod(path.c_str(), static_cast<mode_t>(mode));
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool Exists(const std::string& path) {
  struct stat st;
  // lstat doesn't follow links, so a dangling symlink still exists here.
  return lstat(path.c_str(), &st) == 0;
}

std::string ListTree(const std::string& dir) {
  std::vector<std::string> names;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    names.push_back(fs::relative(it->path(), dir).string());
  }
  // Directory iteration has no set order; sorting makes the listing comparable.
  std::sort(names.begin(), names.end());
  std::string out;
  for (const auto& n : names) out += n + "\n";
  return out;
}

void MakeBusyboxRoot(const std::string& dir) {
  fs::create_directories(dir + "/bin");
  fs::copy_file("/usr/bin/busybox", dir + "/bin/busybox", fs::copy_options::overwrite_existing);
  chmod((dir + "/bin/busybox").c_str(), 0755);
  FILE* list = popen("/usr/bin/busybox --list", "r");
  if (list == nullptr) throw std::runtime_error("busybox --list failed");
  char line[256];
  while (fgets(line, sizeof line, list)) {
    std::string name(line);
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
    if (name.empty() || name == "busybox" || name.find('/') != std::string::npos) continue;
    std::error_code ec;
    // The relative target resolves inside the new root, not to the host's busybox. Errors are
    // dropped, so links left by an earlier call stay.
    fs::create_symlink("busybox", dir + "/bin/" + name, ec);
  }
  pclose(list);
  WriteText(dir + "/etc/passwd",
            "root:x:0:0:root:/root:/bin/sh\n"
            "app:x:1000:1000:app:/home/app:/bin/sh\n");
  WriteText(dir + "/etc/group",
            "root:x:0:\n"
            "app:x:1000:\n"
            "builders:x:2000:app\n");
  for (const char* d : {"/tmp", "/root", "/home/app"}) fs::create_directories(dir + d);
  chmod((dir + "/tmp").c_str(), 01777);
  chown((dir + "/home/app").c_str(), 1000, 1000);
}

}  // namespace korvane::exec::testing

namespace korvane::exec::testing {

std::vector<pid_t> FindProcesses(const std::vector<std::string>& argv) {
  std::string want;
  // The kernel ends each argument with a NUL, so {"sleep", "5"} becomes 8 bytes: 5 + 1 + 1 + 1.
  for (const auto& a : argv) want += a + '\0';
  std::vector<pid_t> pids;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    // A process that exits during the scan reads as empty, which matches only an empty argv.
    if (ReadText(e.path().string() + "/cmdline") == want) pids.push_back(std::stoi(name));
  }
  return pids;
}

std::vector<std::string> MountsUnder(const std::string& dir) {
  std::vector<std::string> out;
  std::istringstream in(ReadText("/proc/self/mountinfo"));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string id, parent, dev, root, point;
    f >> id >> parent >> dev >> root >> point;
    // The added slash keeps /a/bc from counting as under /a/b.
    if (point == dir || point.starts_with(dir + "/")) out.push_back(point);
  }
  return out;
}

std::vector<std::string> CgroupsNamed(const std::string& prefix) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator("/sys/fs/cgroup", ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (ec) break;
    // Direct children have depth 0, so entries at depth 9 are still checked but not entered.
    if (it.depth() > 8) it.disable_recursion_pending();
    if (it->is_directory(ec) && !it->is_symlink(ec) && it->path().filename().string().starts_with(prefix)) {
      out.push_back(it->path());
    }
  }
  return out;
}

}  // namespace korvane::exec::testing

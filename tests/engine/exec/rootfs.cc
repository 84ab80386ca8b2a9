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

TempDir::TempDir() {
  char tmpl[] = "/tmp/korvane-exec-test.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string TempDir::Sub(const std::string& name) const {
  std::string p = path_ + "/" + name;
  fs::create_directories(p);
  return p;
}

void WriteText(const std::string& path, const std::string& text, int mode) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::trunc) << text;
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
  return lstat(path.c_str(), &st) == 0;
}

std::string ListTree(const std::string& dir) {
  std::vector<std::string> names;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    names.push_back(fs::relative(it->path(), dir).string());
  }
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

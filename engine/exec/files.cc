/*
 * Thin wrappers over mkdir, open and getcwd that turn a failure into a Result with the path and
 * the errno text; Absolute has no error to give and hands the path back unchanged when the current
 * directory cannot be read.
 */
#include "base/unique_fd.h"
#include "engine/exec/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace korvane::exec {

Result<void> MakeDir(const std::string& path, mode_t mode) {
  if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    return Failf("cannot create directory {}: {}", path, strerror(errno));
  }
  return {};
}

Result<void> MakeDirs(const std::string& path) {
  // Counting from 1 keeps a leading slash from yielding an empty prefix: "/a/b" makes "/a", then
  // "/a/b". An empty path makes nothing and succeeds.
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      if (auto r = MakeDir(path.substr(0, i), 0755); !r) return r;
    }
  }
  return {};
}

Result<void> WriteFile(const std::string& path, std::string_view data) {
  UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.valid()) return Failf("cannot write {}: {}", path, strerror(errno));
  if (!WriteAll(fd.get(), data)) return Failf("cannot write {}: {}", path, strerror(errno));
  return {};
}

std::string Absolute(const std::string& path) {
  if (path.empty() || path.starts_with('/')) return path;
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) == nullptr) return path;
  return std::string(cwd) + "/" + path;
}

}  // namespace korvane::exec

/*
 * Finds the container runtime's binary and takes the reason for a failure from its log.
 * FindRuntime tests candidates with IsExecutable and gives back a path or an error; RuntimeError
 * reads the log by itself, and the two share no state.
 */
#include "engine/exec/runtime.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

namespace korvane::exec {
namespace {

bool IsExecutable(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

}  // namespace

Result<std::string> FindRuntime(const std::string& runtime, const std::string& search_path) {
  std::string name = runtime.empty() ? "runc" : runtime;
  // A slash makes it a path: realpath turns a relative one into an absolute one and resolves
  // symlinks. Matches from the PATH loop below keep their symlinks.
  if (name.find('/') != std::string::npos) {
    if (IsExecutable(name)) {
      if (char* real = realpath(name.c_str(), nullptr)) {
        std::string out(real);
        free(real);
        return out;
      }
    }
    return Failf("container runtime \"{}\" not found: install runc (apt-get install runc) or set KORVANE_RUNTIME "
                 "to its path", name);
  }
  const std::string& path = search_path;
  size_t i = 0;
  // For "/usr/bin:/bin" (13 characters) i goes 0, 9, 14, and 14 ends the loop.
  while (i <= path.size()) {
    size_t j = path.find(':', i);
    if (j == std::string::npos) j = path.size();
    std::string dir = path.substr(i, j - i);
    i = j + 1;
    // Empty and relative entries are skipped, so the result stays absolute.
    if (dir.empty() || dir[0] != '/') continue;
    std::string candidate = dir + "/" + name;
    if (IsExecutable(candidate)) return candidate;
  }
  return Failf("container runtime \"{}\" not found on PATH: install it (apt-get install runc) or set "
               "KORVANE_RUNTIME to its path", name);
}

std::string RuntimeError(const std::string& log_path) {
  std::ifstream in(log_path);
  std::string line;
  while (std::getline(in, line)) {
    // With exceptions off, a line that is not JSON gives a discarded value, which is no object and
    // is skipped.
    nlohmann::json entry = nlohmann::json::parse(line, nullptr, false);
    if (!entry.is_object()) continue;
    auto level = entry.find("level");
    auto msg = entry.find("msg");
    bool failed = level != entry.end() && level->is_string() && (*level == "error" || *level == "fatal");
    if (failed) return msg != entry.end() && msg->is_string() ? msg->get<std::string>() : "";
  }
  return "";
}

}  // namespace korvane::exec

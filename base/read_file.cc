/*
 * Reads a file in chunks until read returns 0, so the size need not be known beforehand.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/base.h"
#include "base/unique_fd.h"

namespace korvane {

Result<std::string> ReadFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    // Saved at once, since later calls may change errno and both the kind and the text need it.
    const int e = errno;
    return Failf(e == ENOENT ? ErrorKind::kNotFound : ErrorKind::kUnknown, "reading {}: {}", path, std::strerror(e));
  }
  std::string out;
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Failf("reading {}: {}", path, std::strerror(errno));
    if (n == 0) return out;
    out.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace korvane

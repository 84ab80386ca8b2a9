// Opening paths inside a root directory.
#include <fcntl.h>

#include "engine/snapshot/fsutil.h"
#include "engine/snapshot/snapshot.h"

namespace korvane::snapshot {

using internal::ErrnoText;
using internal::Fd;

Result<int> OpenInRoot(const std::string& root, const std::string& path, int flags) {
  Fd root_fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd.valid()) return Failf("opening root {}: {}", root, ErrnoText(errno));
  int fd = internal::OpenInRootRaw(root_fd.get(), path, flags, 0644);
  if (fd < 0) return Failf("opening {} inside {}: {}", path, root, ErrnoText(-fd));
  return fd;
}

}  // namespace korvane::snapshot

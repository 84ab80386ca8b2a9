// The local worker: the container work done on this machine, over the state directory's snapshots
// and layers with commands through the executor.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/unique_fd.h"
#include "engine/solver/impl.h"

namespace korvane::solver {
namespace {

// What a file that is not a regular one is, for errors.
const char* KindOf(mode_t mode) {
  // Each answer carries its article because it is set into the sentence "path … is …, not a
  // regular file".
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "not a regular file";
}

// The bytes of a regular file of the container, refusing anything else without blocking on it.
Result<std::string> ReadRegularFile(const std::string& host_path, const std::string& path) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer, and O_NOFOLLOW makes a symbolic
  // link in the last place an error, so it cannot lead to another file of the host. O_CLOEXEC
  // keeps the descriptor out of programs started meanwhile.
  UniqueFd owned(::open(host_path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  if (!owned.valid()) return Failf("reading {} in the container: {}", path, std::strerror(errno));
  const int fd = owned.get();
  struct stat st;
  // The open descriptor is examined, not the path, so type and size belong to the file that is
  // read even if the path was replaced after LocateFile looked at it.
  if (::fstat(fd, &st) != 0) return Failf("reading {} in the container: {}", path, std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return Failf("path {} is {}, not a regular file", path, KindOf(st.st_mode));
  if (st.st_size > kMaxFileContents) {
    return Failf("file {} is {} bytes, more than the {} bytes its contents may have", path, st.st_size,
                 kMaxFileContents);
  }
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Failf("reading {} in the container: {}", path, std::strerror(errno));
    if (n == 0) break;
    // The size is tested again while reading because the file may grow after fstat. The test comes
    // before the append, so out never passes the limit; a file of exactly the limit is accepted.
    if (out.size() + static_cast<size_t>(n) > static_cast<size_t>(kMaxFileContents)) {
      return Failf("file {} grew past the {} bytes its contents may have", path, kMaxFileContents);
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

Result<Solver::Impl::Located> Solver::Impl::LocateFile(Request& request, const ContainerState& state, const std::string& abs) {
  // Only regular files are served: a device, FIFO or socket is never opened.
  auto regular = [&](Located located) -> Result<Located> {
    struct stat st;
    // lstat does not follow a symbolic link, so a link is refused below instead of being resolved
    // against the host's root.
    if (::lstat(located.host_path.c_str(), &st) != 0) {
      return Failf(errno == ENOENT ? ErrorKind::kNotFound : ErrorKind::kUnknown, "no such file {} in the container: {}", abs, std::strerror(errno));
    }
    if (!S_ISREG(st.st_mode)) return Failf("path {} is {}, not a regular file", abs, KindOf(st.st_mode));
    return located;
  };
  auto found_file = [&](const std::vector<Layer>& layers, const std::string& inner) -> Result<Located> {
    std::vector<std::string> dirs;
    // Layers are kept bottom first, but the search gets them top first, so that upper layers come
    // before those they cover. Each is unpacked beforehand, since an image layer's directory may
    // not exist yet.
    for (auto it = layers.rbegin(); it != layers.rend(); ++it) {
      if (auto ok = EnsureUnpacked(request, *it); !ok) return Forward(ok);
      dirs.push_back(it->dir);
    }
    auto found = snapshot::FindInLayers(dirs, inner);
    if (!found) return Wrapf(found.error(), "no such file {} in the container: {}", abs, found.error().message);
    if (found->is_directory) return Failf("path {} is a directory, not a file", abs);
    // Layers never change once made, so the layer that holds the file and its place there are the
    // file's content key.
    for (const Layer& l : layers) {
      // The slash after the directory keeps "/s/l1" from matching "/s/l10/etc/hosts". For a layer
      // with key K in "/s/l1", the file "/s/l1/etc/hosts" gets the key "file:K:/etc/hosts".
      if (found->host_path.rfind(l.dir + "/", 0) == 0) {
        return regular(Located{found->host_path, "file:" + l.key + ":" + found->host_path.substr(l.dir.size())});
      }
    }
    return Failf(ErrorKind::kNotFound, "no such file {} in the container: it is outside the container's layers", abs);
  };
  // Mounts are tried from the newest back, and the first that holds the path decides. A failure
  // inside it does not fall through to an older mount or the root filesystem, which it hides at
  // that place.
  for (auto it = state.mounts.rbegin(); it != state.mounts.rend(); ++it) {
    const MountState& m = *it;
    // A mount at "/data" holds "/data" and "/data/a" but not "/database", hence the added slash.
    // "/" needs its own test because adding a slash would give "//".
    bool inside = abs == m.path || m.path == "/" || abs.rfind(m.path + "/", 0) == 0;
    if (!inside) continue;
    switch (m.kind) {
      case MountState::Kind::kCache:
        return Failf("{}: cannot retrieve path from cache", abs);
      case MountState::Kind::kFile:
        // A file mount has nothing beneath it, so only its exact path can be served.
        if (abs != m.path) return Failf(ErrorKind::kNotFound, "no such file {} in the container: {} is a file mount", abs, m.path);
        if (auto ok = EnsureFileMount(request, m); !ok) return Forward(ok);
        return regular(Located{m.file, m.file_key});
      case MountState::Kind::kDirectory: {
        // The layers of a mount are rooted at its own path: under "/data", "/data/a/b" is looked
        // up as "/a/b". The mount point itself leaves an empty string, which is looked up as "/".
        std::string inner = m.path == "/" ? abs : abs.substr(m.path.size());
        return found_file(m.layers, inner.empty() ? "/" : inner);
      }
    }
  }
  return found_file(state.rootfs, abs);
}

// The container work done on this machine: snapshots and layers of the state directory, commands
// through the executor.
class Solver::Impl::LocalWorker : public Worker {
 public:
  explicit LocalWorker(Impl& s) : s_(s) {}
  Result<int> ExitCode(WorkerHost& host, const ContainerDesc& container) override {
    // Asking for the exit code evaluates the whole chain, which runs commands as needed, so this
    // call can take as long as they do.
    auto state = s_.Evaluate(RequestOf(host), container.ops);
    if (!state) return Forward(state);
    return state->last_exit_code;
  }
  Result<FileDesc> File(WorkerHost& host, const ContainerDesc& container, const std::string& path) override {
    Request& request = RequestOf(host);
    auto state = s_.Evaluate(request, container.ops);
    if (!state) return Forward(state);
    // A relative path is joined to the working directory the chain ends with, so the description
    // holds a path that no longer depends on it.
    std::string abs = JoinPath(state->workdir, path);
    auto located = s_.LocateFile(request, *state, abs);
    if (!located) return Forward(located);
    // The file was located only to report a bad path now. The description names the container and
    // the path, not the place on the host, so FileContents evaluates and locates again.
    return FileDesc{container, abs};
  }
  Result<std::string> FileContents(WorkerHost& host, const FileDesc& file) override {
    Request& request = RequestOf(host);
    auto state = s_.Evaluate(request, file.container.ops);
    if (!state) return Forward(state);
    // The path is used as it stands, since File has already joined it to the working directory.
    auto located = s_.LocateFile(request, *state, file.path);
    if (!located) return Forward(located);
    return ReadRegularFile(located->host_path, file.path);
  }
  Result<std::string> Publish(WorkerHost& host, const ContainerDesc& container, const std::string& address) override {
    return s_.PublishHere(RequestOf(host), container, address);
  }

 private:
  Impl& s_;
};

// The worker keeps a reference to this Impl, so it must not be used after the Impl is gone.
std::unique_ptr<Worker> Solver::Impl::MakeLocalWorker() { return std::make_unique<LocalWorker>(*this); }
}  // namespace korvane::solver

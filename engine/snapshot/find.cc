// Path lookup in the merged view of a stack of layer directories.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/unique_fd.h"
#include "engine/snapshot/fsutil.h"
#include "engine/snapshot/snapshot.h"

namespace korvane::snapshot {

using internal::ErrnoText;

namespace {

// Counts the links followed in the whole lookup, not per component: the 40th is still followed and
// the 41st fails, which is what ends a loop such as a -> b -> a.
constexpr int kMaxSymlinkHops = 40;

// One layer's part of a merged directory.
struct Part {
  // An index into layers_, needed because dir_ holds only layers that have the directory, so a
  // position in dir_ does not tell the layer.
  size_t layer;
  UniqueFd fd;
};

// Walks the path one component at a time, with dir_ as the current merged directory and resolved_
// as its path. Descend steps down; ".." and absolute links go through Reopen, because dir_ can
// lose layers on the way down and cannot get them back by itself. The layers and the path are held
// by reference, so both must outlive the object.
class Merged {
 public:
  Merged(const std::vector<std::string>& layers, const std::string& path) : layers_(layers), path_(path) {}

  Result<Found> Find() {
    if (auto r = OpenRoot(); !r) return Forward(r);
    std::vector<std::string> todo = internal::SplitPath(path_);
    // The next component is kept at the back: a/b becomes {b, a}, and a is popped first.
    std::reverse(todo.begin(), todo.end());
    int hops = 0;
    while (!todo.empty()) {
      std::string name = std::move(todo.back());
      todo.pop_back();
      if (name == "..") {
        // At the root, ".." stays at the root.
        if (!resolved_.empty()) {
          resolved_.pop_back();
          if (auto r = Reopen(); !r) return Forward(r);
        }
        continue;
      }
      // The topmost layer that has the name decides what it is.
      struct stat st;
      const Part* owner = nullptr;
      for (const Part& part : dir_) {
        if (::fstatat(part.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
          owner = &part;
          break;
        }
        // A layer without the name passes the question down. Any other error ends the lookup,
        // since this layer might hold an entry that hides the ones below.
        if (errno != ENOENT && errno != ENOTDIR) return Problem(ErrnoText(errno));
      }
      // st is filled in for the owner only, so the null test must come first. A whiteout found
      // first hides the name in the layers below it.
      if (owner == nullptr || internal::IsWhiteout(st)) return Problem("no such file or directory", ErrorKind::kNotFound);
      if (S_ISLNK(st.st_mode)) {
        if (++hops > kMaxSymlinkHops) return Problem("too many levels of symbolic links");
        char buf[4096];
        ssize_t n = ::readlinkat(owner->fd.get(), name.c_str(), buf, sizeof buf);
        // A full buffer may hold a cut-off target, so 4095 bytes is the longest one accepted.
        if (n < 0 || static_cast<size_t>(n) >= sizeof buf) return Problem("unreadable symbolic link");
        std::string target(buf, static_cast<size_t>(n));
        if (!target.empty() && target[0] == '/') {
          // An absolute target starts at the container root, not the host's. Reopen replaces dir_,
          // so owner must not be used after it.
          resolved_.clear();
          if (auto r = Reopen(); !r) return Forward(r);
        }
        auto parts = internal::SplitPath(target);
        for (auto it = parts.rbegin(); it != parts.rend(); ++it) todo.push_back(*it);
        continue;
      }
      if (!S_ISDIR(st.st_mode)) {
        if (!todo.empty()) return Problem("not a directory");
        return Found{HostPath(owner->layer, name), false};
      }
      if (auto r = Descend(name); !r) return Forward(r);
    }
    // Several layers may have the directory; the path returned is that of the topmost one and
    // shows only its part.
    return Found{HostPath(dir_.front().layer, ""), true};
  }

 private:
  std::unexpected<korvane::Error> Problem(const std::string& what, ErrorKind kind = ErrorKind::kUnknown) const {
    return Failf(kind, "{}: {} in the image layers", path_, what);
  }

  std::string HostPath(size_t layer, const std::string& name) const {
    std::string out = layers_[layer];
    for (const auto& part : resolved_) out += "/" + part;
    if (!name.empty()) out += "/" + name;
    return out;
  }

  Result<void> OpenRoot() {
    dir_.clear();
    for (size_t i = 0; i < layers_.size(); ++i) {
      UniqueFd fd(::open(layers_[i].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!fd.valid()) return Failf("{}: opening layer {}: {}", path_, layers_[i], ErrnoText(errno));
      bool opaque = internal::IsOpaqueDir(fd.get());
      dir_.push_back(Part{i, std::move(fd)});
      // Descend looks only in the parts listed here, so stopping hides the lower layers for the
      // rest of the walk.
      if (opaque) break;
    }
    if (dir_.empty()) return Failf("{}: no layers to look in", path_);
    return {};
  }

  // Replaces the current directory by its child `name`, merged over the layers that have it as a
  // directory, down to the first that hides the rest (a whiteout, a non-directory, an opaque one).
  Result<void> Descend(const std::string& name) {
    // Built aside, because the children are opened through the descriptors in dir_. On an error
    // dir_ and resolved_ are still as they were.
    std::vector<Part> next;
    bool started = false;
    for (Part& part : dir_) {
      struct stat st;
      if (::fstatat(part.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        return Problem(ErrnoText(errno));
      }
      // With the name a directory in layers 0 and 2 but a file in layer 1, only layer 0's part is
      // kept.
      if (!S_ISDIR(st.st_mode)) {
        if (!started) return Problem("not a directory");
        break;
      }
      UniqueFd fd(::openat(part.fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!fd.valid()) return Problem(ErrnoText(errno));
      bool opaque = internal::IsOpaqueDir(fd.get());
      next.push_back(Part{part.layer, std::move(fd)});
      started = true;
      if (opaque) break;
    }
    if (next.empty()) return Problem("no such file or directory", ErrorKind::kNotFound);
    dir_ = std::move(next);
    resolved_.push_back(name);
    return {};
  }

  // Opens the merged directory of resolved_ again from the root (after ".." or an absolute link).
  Result<void> Reopen() {
    // Descend appends to resolved_ itself, so the old list is taken out first and grows back one
    // step at a time.
    std::vector<std::string> parts = std::move(resolved_);
    resolved_.clear();
    if (auto r = OpenRoot(); !r) return r;
    for (const auto& part : parts) {
      if (auto r = Descend(part); !r) return r;
    }
    return {};
  }

  const std::vector<std::string>& layers_;
  const std::string& path_;
  std::vector<Part> dir_;               // the current merged directory, top first
  std::vector<std::string> resolved_;  // its path from the container root, without symlinks
};

}  // namespace

Result<Found> FindInLayers(const std::vector<std::string>& layers_top_first, const std::string& path) {
  if (layers_top_first.empty()) return Failf("{}: no layers to look in", path);
  Merged merged(layers_top_first, path);
  return merged.Find();
}

}  // namespace korvane::snapshot

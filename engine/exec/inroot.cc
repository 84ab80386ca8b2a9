/*
 * Walks, creates, reads and deletes paths relative to an open directory descriptor, so that a
 * symlink met on the way cannot lead the work out of that directory. A mount target first goes
 * through ResolveInRoot, which turns it into a link-free relative path; MakeMountPoint and
 * MakeDirectories take such a path and refuse any link that has appeared since. What
 * MakeMountPoint lists as created is what RemoveCreated later takes away. The tree removal at the
 * end works on host paths and stays on the filesystem it started on.
 */
#include "engine/exec/inroot.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <utility>

#include "base/unique_fd.h"

namespace korvane::exec {
namespace {

// A link that points to itself would otherwise keep ResolveInRoot going forever. The 40th link is
// still followed and the 41st is an error, like the kernel's own limit.
constexpr int kMaxSymlinks = 40;

UniqueFd OpenAt2(int dir_fd, const std::string& path, uint64_t flags, uint64_t resolve) {
  open_how how{};
  how.flags = flags | O_CLOEXEC;
  how.resolve = resolve;
  for (;;) {
    long fd = syscall(SYS_openat2, dir_fd, path.c_str(), &how, sizeof how);
    // The kernel answers EAGAIN when a rename or mount going on at the same time kept it from
    // proving that a ".." stayed inside, so the same call is simply repeated.
    if (fd >= 0 || errno != EAGAIN) return UniqueFd(static_cast<int>(fd));
  }
}

// Opens a path whose components are all real (no symlinks) directories beneath dir_fd.
UniqueFd OpenBeneath(int dir_fd, const std::string& path, uint64_t flags) {
  // openat2 rejects an empty path, so the directory itself is given as a duplicate; flags play no
  // part in this case.
  if (path.empty()) return UniqueFd(fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
  return OpenAt2(dir_fd, path, flags, RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
}

std::vector<std::string> Split(std::string_view path) {
  std::vector<std::string> parts;
  size_t i = 0;
  // Empty components are dropped: "/a//b/" gives "a" and "b", and "/" gives nothing.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) parts.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

std::string Join(const std::vector<std::string>& parts, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}
}  // namespace

// Moves components from pending to resolved one at a time, where resolved holds only names already
// known not to be links. With /var/run linking to /run, "/var/run/x" first resolves "var", then
// reads the link, clears resolved, queues "run" before "x" and ends as "run/x".
Result<std::string> ResolveInRoot(int root_fd, std::string_view path) {
  std::deque<std::string> pending;
  for (auto& part : Split(path)) pending.push_back(std::move(part));
  std::vector<std::string> resolved;
  bool missing = false;
  int links = 0;
  while (!pending.empty()) {
    std::string part = std::move(pending.front());
    pending.pop_front();
    if (part == ".") continue;
    if (part == "..") {
      if (!resolved.empty()) resolved.pop_back();
      // A name that did not exist may be left again; what is below it still does not exist.
      continue;
    }
    // Below a missing name there is nothing to look up, so the names are taken as they stand.
    if (missing) {
      resolved.push_back(std::move(part));
      continue;
    }
    UniqueFd dir = OpenBeneath(root_fd, Join(resolved, resolved.size()), O_PATH | O_DIRECTORY);
    if (dir.get() < 0) {
      return Failf("cannot resolve {} in the container's root: /{}: {}", path,
                   Join(resolved, resolved.size()), strerror(errno));
    }
    char target[4096];
    ssize_t n = readlinkat(dir.get(), part.c_str(), target, sizeof target);
    // readlinkat also serves as the existence test: success means a link, EINVAL an entry that is
    // not a link, ENOENT a missing one.
    if (n >= 0) {
      if (++links > kMaxSymlinks) return Failf("cannot resolve {} in the container's root: too many symlinks", path);
      std::string_view link(target, static_cast<size_t>(n));
      if (link.starts_with('/')) resolved.clear();
      auto parts = Split(link);
      // The link's components go before what is still pending. The link's own name was never added
      // to resolved, so a relative target starts from the directory that holds the link.
      pending.insert(pending.begin(), parts.begin(), parts.end());
      continue;
    }
    if (errno == ENOENT) {
      missing = true;
    } else if (errno != EINVAL) {
      return Failf("cannot resolve {} in the container's root: {}", path, strerror(errno));
    }
    resolved.push_back(std::move(part));
  }
  return Join(resolved, resolved.size());
}

Result<UniqueFd> MakeMountPoint(int root_fd, const std::string& resolved, bool directory, std::vector<Created>* created) {
  std::vector<std::string> parts = Split(resolved);
  UniqueFd cur(fcntl(root_fd, F_DUPFD_CLOEXEC, 0));
  if (parts.empty()) {
    if (!directory) return Failf("cannot mount a file on the container's root directory");
    return cur;
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& name = parts[i];
    bool last = i + 1 == parts.size();
    bool want_dir = !last || directory;
    std::string here = "/" + Join(parts, i + 1);
    // With O_PATH and O_NOFOLLOW a symlink is opened itself instead of followed, which lets the
    // fstat below recognise and refuse it. Each step starts from the descriptor of the one before,
    // so renaming a parent cannot redirect the walk.
    UniqueFd fd(openat(cur.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid() && errno == ENOENT) {
      if (want_dir) {
        if (mkdirat(cur.get(), name.c_str(), 0755) != 0 && errno != EEXIST) {
          return Failf("cannot create mount point {} in the container: {}", here, strerror(errno));
        }
        // The umask may have narrowed the mode given to mkdirat, and fchmod does not work on an
        // O_PATH descriptor, hence this second open for reading.
        UniqueFd made(openat(cur.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (made.get() >= 0) fchmod(made.get(), 0755);
      } else {
        UniqueFd made(openat(cur.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (made.get() < 0 && errno != EEXIST) {
          return Failf("cannot create mount point {} in the container: {}", here, strerror(errno));
        }
        if (made.get() >= 0) fchmod(made.get(), 0644);
      }
      // Parents are appended before their children; RemoveCreated depends on that order when it
      // goes through the list backwards.
      created->push_back({Join(parts, i + 1), want_dir});
      fd.Reset(openat(cur.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!fd.valid()) return Failf("cannot open mount point {} in the container: {}", here, strerror(errno));
    cur = std::move(fd);
    struct stat st;
    if (fstat(cur.get(), &st) != 0) return Failf("cannot stat mount point {} in the container: {}", here, strerror(errno));
    if (S_ISLNK(st.st_mode)) return Failf("mount point {} in the container changed while being made", here);
    if (want_dir && !S_ISDIR(st.st_mode)) {
      return Failf("mount point {} in the container exists and is not a directory", here);
    }
    if (!want_dir && S_ISDIR(st.st_mode)) {
      return Failf("mount point {} in the container is a directory, not a file", here);
    }
  }
  return cur;
}

Result<void> MakeDirectories(int root_fd, const std::string& resolved) {
  UniqueFd cur(fcntl(root_fd, F_DUPFD_CLOEXEC, 0));
  std::vector<std::string> parts = Split(resolved);
  for (size_t i = 0; i < parts.size(); ++i) {
    const char* name = parts[i].c_str();
    // O_DIRECTORY makes a symlink or a file fail here with ENOTDIR, which the error below reports
    // as a file in the way.
    UniqueFd fd(openat(cur.get(), name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid() && errno == ENOENT) {
      if (mkdirat(cur.get(), name, 0755) != 0 && errno != EEXIST) {
        return Failf("cannot create directory /{} in the container: {}", Join(parts, i + 1), strerror(errno));
      }
      fd.Reset(openat(cur.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (fd.valid()) fchmod(fd.get(), 0755);
    }
    if (!fd.valid()) {
      return Failf("cannot create directory /{} in the container: {}", Join(parts, i + 1),
                   errno == ENOTDIR ? "a file is in the way" : strerror(errno));
    }
    cur = std::move(fd);
  }
  return {};
}

Result<std::string> ReadFileInRoot(int root_fd, std::string_view path, size_t max_bytes, bool* found) {
  *found = false;
  std::string rel(path);
  // RESOLVE_IN_ROOT makes absolute links and ".." count from root_fd. O_NONBLOCK keeps the open
  // from waiting for a writer on a FIFO, which the regular-file check then turns away.
  UniqueFd fd = OpenAt2(root_fd, rel, O_RDONLY | O_NONBLOCK | O_NOCTTY, RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS);
  if (fd.get() < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::string();
    return Failf("cannot open {} in the container: {}", path, strerror(errno));
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return Failf("{} in the container is not a regular file", path);
  }
  *found = true;
  std::string data;
  char buf[65536];
  while (data.size() < max_bytes) {
    // The request shrinks to what is left: with max_bytes 100000 the second read asks for at most
    // 34464 bytes. A longer file is cut at the limit without an error.
    ssize_t n = read(fd.get(), buf, std::min(sizeof buf, max_bytes - data.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Failf("cannot read {} in the container: {}", path, strerror(errno));
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

bool IsExecutableInRoot(int root_fd, std::string_view path) {
  // O_PATH is enough for fstat and does not open the file for reading.
  UniqueFd fd = OpenAt2(root_fd, std::string(path), O_PATH, RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS);
  struct stat st;
  return fd.get() >= 0 && fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

void RemoveCreated(const std::string& dir, const std::vector<Created>& created) {
  UniqueFd top(open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (top.get() < 0) return;
  // Going backwards empties a directory of its created children before its own turn comes. For
  // "a/b/c" the parent "a/b" is opened without following links, and "c" is then removed by name.
  for (auto it = created.rbegin(); it != created.rend(); ++it) {
    size_t slash = it->path.rfind('/');
    std::string parent = slash == std::string::npos ? "" : it->path.substr(0, slash);
    std::string name = slash == std::string::npos ? it->path : it->path.substr(slash + 1);
    UniqueFd parent_fd = OpenBeneath(top.get(), parent, O_PATH | O_DIRECTORY);
    struct stat st;
    if (parent_fd.get() < 0 || fstatat(parent_fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (it->is_directory && S_ISDIR(st.st_mode)) {
      unlinkat(parent_fd.get(), name.c_str(), AT_REMOVEDIR);  // fails, as it should, when not empty
    } else if (!it->is_directory && S_ISREG(st.st_mode) && st.st_size == 0) {
      unlinkat(parent_fd.get(), name.c_str(), 0);
    }
  }
}

namespace {

void RemoveEntriesAt(int dir_fd, dev_t dev, int depth) {
  // Bounds the recursion and the descriptors it holds, one for each level. Anything deeper stays,
  // and so do the directories above it, since they are not empty.
  if (depth > 512) return;
  // closedir closes the descriptor it was given, while dir_fd is still needed for the removals
  // below, so the stream gets a duplicate.
  UniqueFd copy(fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
  DIR* d = copy.valid() ? fdopendir(copy.get()) : nullptr;
  if (d == nullptr) return;
  copy.release();  // the stream owns it now
  // All names are collected before anything is deleted, because removing entries during readdir
  // can disturb the listing.
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  }
  closedir(d);
  for (const std::string& name : names) {
    struct stat st;
    if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (st.st_dev != dev) continue;  // something still mounted: never delete into it
      // Overlay work directories can be left without permissions; root still reads them.
      UniqueFd sub(openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.get() >= 0) RemoveEntriesAt(sub.get(), dev, depth + 1);
      unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR);
    } else {
      unlinkat(dir_fd, name.c_str(), 0);
    }
  }
}

}  // namespace

void TryRemoveTreeOnOneDevice(const std::string& path) {
  UniqueFd top(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (top.get() < 0) {
    // Reached for a file or a symlink too, since O_NOFOLLOW refuses the link; unlink then removes
    // the link and not its target. On a directory it fails and changes nothing.
    unlink(path.c_str());
    return;
  }
  struct stat st;
  if (fstat(top.get(), &st) != 0) return;
  RemoveEntriesAt(top.get(), st.st_dev, 0);
  top.Reset();
  rmdir(path.c_str());
}

void RemoveBesideWorkDir(const std::string& note_path) {
  std::string path;
  {
    UniqueFd fd(open(note_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    char buf[PATH_MAX];
    ssize_t n = fd.get() < 0 ? -1 : read(fd.get(), buf, sizeof buf);
    if (n > 0) path.assign(buf, static_cast<size_t>(n));
  }
  // The note's own name is "<container id>-<name>": the directory must end with the mark and that.
  std::string name = note_path.substr(note_path.rfind('/') + 1);
  // For a note named "c1-r" the suffix is ".work-c1-r", so "/data/up.work-c1-r" is accepted and
  // "/data/up" is not. A NUL is refused because the system calls would stop at it and act on a
  // shorter path than the one checked.
  std::string suffix = std::string(kBesideMark) + name;
  if (path.starts_with('/') && path.size() > suffix.size() && path.ends_with(suffix) &&
      path.find('\0') == std::string::npos) {
    TryRemoveTreeOnOneDevice(path);
  }
  // The note goes last: if the process dies during the removal, the note still names the directory
  // for a later clean-up.
  unlink(note_path.c_str());
}

}  // namespace korvane::exec

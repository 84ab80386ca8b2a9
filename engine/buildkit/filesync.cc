// The sending side of BuildKit's file sync for local directories.
#include "engine/buildkit/filesync.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "base/unique_fd.h"

namespace korvane::buildkit {
namespace {

using fsutil::types::Packet;
using fsutil::types::Stat;

// Go's os.FileMode type and permission bits, which the receiver reads the mode as.
constexpr uint32_t kGoModeDir = 1u << 31;
constexpr uint32_t kGoModeSymlink = 1u << 27;
constexpr uint32_t kGoModeDevice = 1u << 26;
constexpr uint32_t kGoModeNamedPipe = 1u << 25;
// Unix keeps setuid, setgid and sticky in 07000, just above the permissions; Go has separate high
// bits for them, so they must be translated one by one.
constexpr uint32_t kGoModeSetuid = 1u << 23;
constexpr uint32_t kGoModeSetgid = 1u << 22;
constexpr uint32_t kGoModeCharDevice = 1u << 21;
constexpr uint32_t kGoModeSticky = 1u << 20;
// With full reads a file of 70000 bytes goes out as 32768, 32768 and 4464 bytes.
constexpr size_t kChunkBytes = 32 << 10;

// Call it right after the failure, before another library call can change errno.
std::string Errno() { return std::strerror(errno); }

// A regular file with mode 04755 becomes 0x8001ED: the setuid bit 1<<23 plus 0755.
uint32_t GoFileMode(mode_t mode) {
  uint32_t go = mode & 0777;
  if (mode & S_ISUID) go |= kGoModeSetuid;
  if (mode & S_ISGID) go |= kGoModeSetgid;
  if (mode & S_ISVTX) go |= kGoModeSticky;
  switch (mode & S_IFMT) {
    case S_IFDIR:
      return go | kGoModeDir;
    case S_IFLNK:
      return go | kGoModeSymlink;
    case S_IFIFO:
      return go | kGoModeNamedPipe;
    case S_IFCHR:
      return go | kGoModeDevice | kGoModeCharDevice;
    case S_IFBLK:
      return go | kGoModeDevice;
    default:
      return go;
  }
}

// Setuid, setgid and sticky are left out of the mask, so a setuid program still counts as a
// regular file.
constexpr uint32_t kGoModeType = kGoModeDir | kGoModeSymlink | kGoModeNamedPipe | (1u << 24) /* socket */ |
                                 kGoModeDevice | kGoModeCharDevice | (1u << 19) /* irregular */;

// Only these can have their contents asked for.
bool IsRegular(const Stat& stat) { return (stat.mode() & kGoModeType) == 0; }

// Lists a tree depth first into one flat vector: a directory comes before its contents, and
// siblings are in byte order. With a directory "a" and a file "a.txt" the order is "a", "a/b",
// "a.txt", which sorting the full paths would not give, as '.' sorts before '/'.
class Walker {
 public:
  explicit Walker(std::vector<Stat>* out) : out_(out) {}

  Result<void> Walk(int dir_fd, const std::string& prefix, const std::string& host_path) {
    // closedir closes the descriptor it was given, and dir_fd is still needed for the entries
    // below, so a duplicate is listed. Both share one read position, so a dir_fd can be walked
    // only once.
    UniqueFd list_fd(fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
    DIR* dir = list_fd.valid() ? fdopendir(list_fd.get()) : nullptr;
    if (dir == nullptr) return Failf("cannot list {}: {}", host_path, Errno());
    list_fd.release();  // the stream owns it now
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error; only errno tells them apart, so it is
    // cleared first.
    errno = 0;
    while (dirent* entry = readdir(dir)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(std::move(name));
    }
    // Saved now, because closedir may change errno.
    int read_errno = errno;
    closedir(dir);
    if (read_errno != 0) return Failf("cannot list {}: {}", host_path, std::strerror(read_errno));
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      // Paths are relative to the root and have no leading slash: "a", then "a/b".
      std::string path = prefix.empty() ? name : prefix + "/" + name;
      std::string host = host_path + "/" + name;
      struct stat st;
      if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // removed while we walked
        return Failf("cannot stat {}: {}", host, Errno());
      }
      // Sockets are left out before an entry is made, so they take up no file id.
      if (S_ISSOCK(st.st_mode)) continue;
      Stat stat;
      stat.set_path(path);
      stat.set_mode(GoFileMode(st.st_mode));
      stat.set_uid(st.st_uid);
      stat.set_gid(st.st_gid);
      // The time is in nanoseconds since 1970: 1.5 s is 1500000000.
      stat.set_modtime(int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec);
      if (S_ISREG(st.st_mode)) stat.set_size(st.st_size);
      if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
        stat.set_devmajor(major(st.st_rdev));
        stat.set_devminor(minor(st.st_rdev));
      }
      if (S_ISLNK(st.st_mode)) {
        std::string target(size_t(st.st_size) + 1, '\0');
        ssize_t n = readlinkat(dir_fd, name.c_str(), target.data(), target.size());
        if (n < 0) return Failf("cannot read the link {}: {}", host, Errno());
        // readlinkat adds no terminating NUL and returns the length, so the string is cut to that.
        target.resize(size_t(n));
        stat.set_linkname(target);
      }
      out_->push_back(std::move(stat));
      if (S_ISDIR(st.st_mode)) {
        // O_NOFOLLOW makes the open fail if the directory was swapped for a symlink after fstatat,
        // so the walk cannot leave the tree. One descriptor stays open for each level of depth.
        UniqueFd sub(openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub.valid()) return Failf("cannot open {}: {}", host, Errno());
        if (Result<void> walked = Walk(sub.get(), path, host); !walked) return walked;
      }
    }
    return {};
  }

 private:
  std::vector<Stat>* out_;
};

// Opens a regular file below root_fd without following any symlink on the way.
UniqueFd OpenBeneath(int root_fd, const std::string& path) {
  // openat2 rejects fields that do not fit the call, so the struct starts zeroed.
  open_how how{};
  how.flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  // On failure the syscall returns -1 and sets errno, which SendFile reads for its message.
  return UniqueFd(int(syscall(SYS_openat2, root_fd, path.c_str(), &how, sizeof(how))));
}

Result<void> SendFile(int root_fd, const std::string& root, const std::string& path, uint32_t id,
                      PacketStream* stream) {
  UniqueFd fd = OpenBeneath(root_fd, path);
  struct stat st;
  // The file may have been replaced since the listing, so the type is checked again on the opened
  // descriptor.
  if (!fd.valid() || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    std::string why = !fd.valid() ? Errno() : "not a regular file any more";
    return Failf("cannot read {}/{}: {}", root, path, why);
  }
  Packet packet;
  packet.set_type(Packet::PACKET_DATA);
  packet.set_id(id);
  std::string buffer(kChunkBytes, '\0');
  for (;;) {
    ssize_t n = read(fd.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Failf("cannot read {}/{}: {}", root, path, Errno());
    // An empty file sends no data here, just the end packet below.
    if (n == 0) break;
    packet.set_data(buffer.data(), size_t(n));
    if (!stream->Write(packet)) return Fail(ErrorKind::kUnavailable, "the daemon stopped receiving");
  }
  fd.Reset();
  packet.clear_data();  // an empty data packet ends the file
  if (!stream->Write(packet)) return Fail(ErrorKind::kUnavailable, "the daemon stopped receiving");
  return {};
}

// Runs the sender's side in two phases: first the whole listing, then an answer to each request in
// the order it arrives. A file is sent completely before the next packet is read.
Result<void> Transfer(int root_fd, const std::string& root, PacketStream* stream) {
  std::vector<Stat> entries;
  Walker walker(&entries);
  if (Result<void> walked = walker.Walk(root_fd, "", root); !walked) return walked;
  // File ids are the stat packets' positions; only regular files can be asked for.
  std::map<uint32_t, std::string> requestable;
  Packet packet;
  packet.set_type(Packet::PACKET_STAT);
  for (uint32_t id = 0; id < entries.size(); id++) {
    // The path is copied before the entry is moved into the packet. For "a" (directory), "a/b"
    // (file) and "c" (link) the ids are 0, 1 and 2, and only 1 can be requested.
    if (IsRegular(entries[id])) requestable[id] = entries[id].path();
    *packet.mutable_stat() = std::move(entries[id]);
    if (!stream->Write(packet)) return Fail(ErrorKind::kUnavailable, "the daemon stopped receiving");
  }
  packet.clear_stat();  // a stat packet without a stat ends the listing
  if (!stream->Write(packet)) return Fail(ErrorKind::kUnavailable, "the daemon stopped receiving");
  Packet in;
  while (stream->Read(&in)) {
    switch (in.type()) {
      case Packet::PACKET_REQ: {
        auto it = requestable.find(in.id());
        if (it == requestable.end()) return Failf("the daemon asked for an unknown file id {}", in.id());
        std::string path = std::move(it->second);
        // Each file can be requested once; a repeated id fails as unknown.
        requestable.erase(it);
        if (Result<void> sent = SendFile(root_fd, root, path, in.id(), stream); !sent) return sent;
        break;
      }
      case Packet::PACKET_FIN: {
        Packet fin;
        fin.set_type(Packet::PACKET_FIN);
        // The FIN is answered with a FIN, and files not asked for are simply not sent. The
        // transfer is complete, so the result of this write does not matter.
        stream->Write(fin);
        return {};
      }
      case Packet::PACKET_ERR:
        return Failf("the daemon failed to receive {}: {}", root, in.data());
      default:
        break;
    }
  }
  return Fail(ErrorKind::kUnavailable, "the daemon ended the transfer early");
}

}  // namespace

// Gives the entries SendTree would list, without sending them. The root itself has no entry, and a
// root that is a symlink is followed.
Result<std::vector<Stat>> WalkTree(const std::string& root) {
  UniqueFd fd(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return Failf("cannot open the directory {}: {}", root, Errno());
  std::vector<Stat> entries;
  Walker walker(&entries);
  if (Result<void> walked = walker.Walk(fd.get(), "", root); !walked) return Forward(walked);
  return entries;
}

Result<void> SendTree(const std::string& root, PacketStream* stream) {
  UniqueFd fd(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return Failf("cannot open the directory {}: {}", root, Errno());
  Result<void> sent = Transfer(fd.get(), root, stream);
  fd.Reset();
  // kUnavailable means the stream is gone, so there is nobody to tell. Other errors are sent to
  // the daemon, and the original error is returned whether or not that write succeeds.
  if (!sent && sent.error().kind != ErrorKind::kUnavailable) {
    Packet err;
    err.set_type(Packet::PACKET_ERR);
    err.set_data(sent.error().message);
    stream->Write(err);
  }
  return sent;
}

}  // namespace korvane::buildkit

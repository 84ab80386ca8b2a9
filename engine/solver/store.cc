#include "engine/solver/store.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "digest/digest.h"

namespace korvane::solver {
namespace fs = std::filesystem;

namespace {

// "sha256:abc" → "abc"; anything that is not plain hex is hashed so it can never form a path.
std::string DigestHex(const std::string& digest) {
  std::string hex = digest.rfind("sha256:", 0) == 0 ? digest.substr(7) : digest;
  bool plain = hex.size() == 64 && hex.find_first_not_of("0123456789abcdef") == std::string::npos;
  return plain ? hex : digest::HexOf(digest);
}

bool ProcessAlive(pid_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

}  // namespace

Result<FileLock> FileLock::Acquire(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Failf("opening lock {}: {}", path, std::strerror(errno));
  while (flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    int e = errno;
    ::close(fd);
    return Failf("locking {}: {}", path, std::strerror(e));
  }
  return FileLock(fd);
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<Store> Store::Open(const std::string& root) {
  std::error_code ec;
  for (const char* sub : {"layers", "snapshots", "snapshot-index", "exec", "packed", "cache", "runs", "tmp", "locks"}) {
    fs::create_directories(fs::path(root) / sub, ec);
    if (ec) return Failf("creating the engine's state directory {}: {}", (fs::path(root) / sub).string(), ec.message());
  }
  ::chmod(root.c_str(), 0700);
  // Temporary folders are named <pid>-<random>; those of processes that are gone are left-overs.
  for (const auto& entry : fs::directory_iterator(fs::path(root) / "tmp", ec)) {
    std::string name = entry.path().filename().string();
    pid_t pid = static_cast<pid_t>(std::atol(name.c_str()));
    if (!ProcessAlive(pid)) RemoveTree(entry.path().string());
  }
  return Store(root);
}

std::string Store::LayerDir(const std::string& diff_id) const { return root_ + "/layers/" + DigestHex(diff_id); }
std::string Store::SnapshotsRoot() const { return root_ + "/snapshots"; }
std::string Store::SnapshotIndex(const std::string& host_dir) const {
  return root_ + "/snapshot-index/" + digest::HexOf(host_dir);
}
std::string Store::ExecDir(const std::string& key) const { return root_ + "/exec/" + DigestHex(key); }
std::string Store::PackedRecord(const std::string& layer_key) const {
  return root_ + "/packed/" + digest::HexOf(layer_key) + ".json";
}
std::string Store::CacheDir(const std::string& key) const { return root_ + "/cache/" + digest::HexOf(key); }
std::string Store::RunsRoot() const { return root_ + "/runs"; }
std::string Store::LockPath(const std::string& key) const { return root_ + "/locks/" + digest::HexOf(key) + ".lock"; }

Result<std::string> Store::EmptyLayer() const {
  std::string dir = root_ + "/empty";
  if (::mkdir(dir.c_str(), 0555) != 0 && errno != EEXIST) {
    return Failf("creating the empty root layer {}: {}", dir, std::strerror(errno));
  }
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Failf("the empty root layer {} is not a directory", dir);
  return dir;
}

Result<std::string> Store::MakeTempDir() const {
  static std::atomic<uint64_t> counter{0};
  static const uint64_t salt = std::random_device{}();
  for (int attempt = 0; attempt < 100; attempt++) {
    std::string path = fmt::format("{}/tmp/{}-{:x}-{}", root_, getpid(), salt, counter++);
    if (::mkdir(path.c_str(), 0755) == 0) return path;
    if (errno != EEXIST) return Failf("creating a temporary folder in {}: {}", root_, std::strerror(errno));
  }
  return Failf("creating a temporary folder in {}: too many attempts", root_);
}

Result<void> Store::CommitDir(const std::string& temp_dir, const std::string& dest) const {
  if (::rename(temp_dir.c_str(), dest.c_str()) == 0) return {};
  if (errno == EEXIST || errno == ENOTEMPTY) {
    RemoveTree(temp_dir);
    return {};
  }
  int e = errno;
  RemoveTree(temp_dir);
  return Failf("storing {}: {}", dest, std::strerror(e));
}

Result<void> Store::WriteFileAtomic(const std::string& path, const std::string& content) const {
  std::string temp = fmt::format("{}.{}.tmp", path, getpid());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Failf("writing {}: {}", path, std::strerror(errno));
  bool ok = WriteAll(fd, content) && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(temp.c_str());
    return Failf("writing {}: {}", path, std::strerror(e));
  }
  return {};
}

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Failf("reading {}: {}", path, std::strerror(errno));
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void RemoveTree(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

}  // namespace korvane::solver

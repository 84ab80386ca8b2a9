/*
 * Maps digests and keys to paths under one state directory and adds new entries there without
 * showing half-made ones. Store::Open comes first: it makes or checks each folder, clears what
 * departed owners left, then drops unsynced entries before handing out a Store. A result is built
 * in a folder from MakeTempDir and moved into place by CommitDir; single files go through
 * WriteFileAtomic. A Store holds just its root path, so processes sharing a root meet through
 * mkdir, rename and FileLock.
 */
#include "engine/solver/store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/remove_tree.h"
#include "base/trusted_file.h"
#include "digest/digest.h"
#include "engine/temps/temps.h"

namespace korvane::solver {
namespace fs = std::filesystem;

namespace {

// "sha256:abc" → "abc"; anything that is not plain hex is hashed so it can never form a path.
std::string DigestHex(const std::string& digest) {
  // rfind at position 0 tests the prefix alone. For "sha256:../x" hex becomes "../x", which is not
  // a SHA-256 in hex, so the whole original string, prefix included, is hashed instead.
  std::string hex = digest.rfind("sha256:", 0) == 0 ? digest.substr(7) : digest;
  bool plain = digest::IsSha256Hex(hex);
  return plain ? hex : digest::HexOf(digest);
}

}  // namespace

// flock belongs to the open file, so the lock lasts as long as the returned object keeps its
// descriptor; the lock file stays on disk. The wait has no timeout, and a second Acquire of the
// same path in this process blocks too, so a holder must not take it again.
Result<FileLock> FileLock::Acquire(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.valid()) return Failf("opening lock {}: {}", path, std::strerror(errno));
  while (flock(fd.get(), LOCK_EX) != 0) {
    // A signal can interrupt the wait without the lock being held, so it is asked for again.
    if (errno == EINTR) continue;
    return Failf("locking {}: {}", path, std::strerror(errno));
  }
  return FileLock(std::move(fd));
}

namespace {

// The folders Store::Open makes, parents before children.
constexpr const char* kLayout[] = {"image-layers", "blob-diffs", "snapshots", "snapshot-index", "exec", "packed",
                                   "cache",        "runs",       "tmp",       "locks",          "locks/use",
                                   "owners",       "blobs",      "blobs/sha256", "gc",             "registry-blobs", "boots"};

// A folder of the state directory is trusted only when it is a real folder of this user that
// nobody else may write to.
Result<void> CheckFolder(const std::string& path, const struct stat& st) {
  // This test can match only because st comes from lstat; stat would describe the link's target.
  if (S_ISLNK(st.st_mode)) return Failf("refusing the engine's state directory: {} is a symlink, not a folder", path);
  if (!S_ISDIR(st.st_mode)) return Failf("refusing the engine's state directory: {} is not a folder", path);
  if (auto why = WhyNotTrusted(st, TrustedOwner::kRunningUser, "the engine")) {
    return Failf("refusing the engine's state directory: {} {}", path, *why);
  }
  return {};
}

// Makes path (mode `mode`) when it is missing, then checks what is there without following a
// link; *st is what was checked.
Result<void> MakeTrustedFolder(const std::string& path, mode_t mode, struct stat* st) {
  if (::lstat(path.c_str(), st) != 0) {
    // EEXIST means another process made the folder after the lstat above; it is accepted here and
    // judged by the checks that follow.
    if (errno == ENOENT && ::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
      return Failf("creating the engine's state directory {}: {}", path, std::strerror(errno));
    }
    if (::lstat(path.c_str(), st) != 0) return Failf("the engine's state directory {}: {}", path, std::strerror(errno));
  }
  return CheckFolder(path, *st);
}

// Owner of a temporary in tmp/: "<owner>-…", or an older content store's "blob-<pid>-<tid>-…".
std::string TempOwner(const std::string& name) {
  std::string owner = temps::OwnerOfName(name);
  // Tried only when the name itself gives no owner: "blob-12-34-x" is parsed as "12-34-x".
  if (owner.empty() && name.starts_with("blob-")) owner = temps::OwnerOfName(name.substr(5));
  return owner;
}

// Layers that older engines unpacked next to their place, as "<hex>.tmp-<pid>-<random>".
void RemoveGoneLayerSiblings(const std::string& dir, const std::string& owners) {
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    std::string name = entry.path().filename().string();
    size_t at = name.find(".tmp-");
    if (at == std::string::npos) continue;
    // Skips the five characters of ".tmp-": "ab.tmp-12-x7" leaves "12-x7", and the cut below
    // reduces that to "12".
    std::string pid = temps::OwnerOfName(name.substr(at + 5));
    pid = pid.substr(0, pid.find('-'));  // named by a pid alone: gone only when no process has it
    if (!pid.empty() && temps::OwnerGone(owners, pid)) (void)RemoveTreeNoFollow(entry.path().string());
  }
}

}  // namespace

Result<Store> Store::Open(const std::string& root) {
  if (root.empty()) return Fail("the engine's state directory is not set");
  std::error_code ec;
  auto parent = fs::path(root).parent_path();
  // An error here is not reported at once: with the parent still missing, making root fails and
  // gives the message.
  if (!parent.empty()) fs::create_directories(parent, ec);
  struct stat st;
  if (auto ok = MakeTrustedFolder(root, 0700, &st); !ok) return Forward(ok);
  // A root that others may read, such as 0755, passes the check above and is narrowed here.
  if ((st.st_mode & 07777) != 0700) ::chmod(root.c_str(), 0700);
  for (const char* sub : kLayout) {
    // mkdir makes one level at a time, so "locks" has to come before "locks/use" in kLayout.
    if (auto ok = MakeTrustedFolder(root + "/" + sub, 0755, &st); !ok) return Forward(ok);
  }
  // What engines that are gone left: temporaries in tmp/, partial layers of older engines.
  const std::string owners = root + "/owners";
  for (const auto& entry : fs::directory_iterator(fs::path(root) / "tmp", ec)) {
    std::string owner = TempOwner(entry.path().filename().string());
    if (!owner.empty() && temps::OwnerGone(owners, owner)) (void)RemoveTreeNoFollow(entry.path().string());
  }
  RemoveGoneLayerSiblings(root + "/layers", owners);
  temps::RemoveGoneOwners(owners);
  Store store(root);
  if (auto ok = store.DropUnsyncedEntries(); !ok) return Forward(ok);
  return store;
}

std::string Store::LayerDir(const std::string& diff_id) const { return root_ + "/image-layers/" + DigestHex(diff_id); }
std::string Store::BlobDiffRecord(const std::string& blob_digest) const {
  return root_ + "/blob-diffs/" + DigestHex(blob_digest);
}
std::string Store::SnapshotsRoot() const { return root_ + "/snapshots"; }
std::string Store::SnapshotIndex(const std::string& host_dir) const {
  // A host path contains slashes, so it is hashed into one file name; two spellings of the same
  // folder get different indexes.
  return root_ + "/snapshot-index/" + digest::HexOf(host_dir);
}
std::string Store::ExecDir(const std::string& key) const { return root_ + "/exec/" + DigestHex(key); }
std::string Store::PackedRecords(const std::string& layer_key) const {
  // Hashes the key as it stands, so unlike in ExecDir, a digest with "sha256:" and the same one
  // without it give different paths.
  return root_ + "/packed/" + digest::HexOf(layer_key);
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
  // EEXIST above says only that something has this name; lstat makes sure it is a real folder and
  // not a link.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Failf("the empty root layer {} is not a directory", dir);
  return dir;
}

Result<std::string> Store::MakeTempDir() const {
  // Shared by all Store objects of the process, so threads never draw the same number.
  static std::atomic<uint64_t> counter{0};
  const std::string owner = temps::Owner(root_ + "/owners");
  for (int attempt = 0; attempt < 100; attempt++) {
    std::string path = fmt::format("{}/tmp/{}-{}", root_, owner, counter++);
    if (::mkdir(path.c_str(), 0755) == 0) return path;
    // Only a name already taken moves on to the next number; other errors would repeat, so they
    // end the loop.
    if (errno != EEXIST) return Failf("creating a temporary folder in {}: {}", root_, std::strerror(errno));
  }
  return Failf("creating a temporary folder in {}: too many attempts", root_);
}

Result<void> Store::CommitDir(const std::string& temp_dir, const std::string& dest) const {
  // Stamped before the rename, so no entry appears at dest without its stamp. Whatever the
  // outcome, temp_dir is no longer the caller's to use.
  if (auto stamped = StampNewEntry(temp_dir); !stamped) {
    (void)RemoveTreeNoFollow(temp_dir);
    return Wrapf(stamped.error(), "storing {}: {}", dest, stamped.error().message);
  }
  if (::rename(temp_dir.c_str(), dest.c_str()) == 0) return {};
  // rename does not replace a folder that has content; file systems report this with either code,
  // and it counts as success.
  if (errno == EEXIST || errno == ENOTEMPTY) {
    (void)RemoveTreeNoFollow(temp_dir);
    return {};
  }
  // Saved first, since removing the tree can change errno.
  int e = errno;
  (void)RemoveTreeNoFollow(temp_dir);
  return Failf("storing {}: {}", dest, std::strerror(e));
}

Result<void> Store::WriteFileAtomic(const std::string& path, const std::string& content) const {
  // Placed beside path so that the rename stays within one file system, where it is atomic.
  std::string temp = fmt::format("{}.{}.tmp", path, getpid());
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.valid()) return Failf("writing {}: {}", path, std::strerror(errno));
  // Synced before the rename, so path never names content that has not reached the disk; on
  // failure the previous file stays as it was.
  bool ok = WriteAll(fd.get(), content) && ::fsync(fd.get()) == 0;
  fd.Reset();
  if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(temp.c_str());
    return Failf("writing {}: {}", path, std::strerror(e));
  }
  return {};
}

}  // namespace korvane::solver

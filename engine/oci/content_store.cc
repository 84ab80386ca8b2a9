/*
 * Keeps blobs as files named by their SHA-256 digest, so equal content is stored once. New bytes
 * go to a file under root/tmp first and reach root/blobs/sha256 by a rename, so a reader meets a
 * whole blob or none. Commit hashes a file the caller has filled, Put hashes bytes in memory, and
 * both finish in PlaceVerifiedBlob, which does not check the digest again.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/unique_fd.h"
#include "engine/oci/oci.h"
#include "digest/digest.h"
#include "engine/oci/store_internal.h"
#include "engine/temps/temps.h"

namespace korvane::oci {

namespace {

// Drops the 7 characters of "sha256:". The digest must have been validated first, since substr
// throws on a shorter string.
std::string HexOf(const std::string& digest) { return digest.substr(7); }

Result<void> WriteFile(const std::string& path, const std::string& bytes) {
  UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.valid()) return Failf("create {}: {}", path, strerror(errno));
  // Synced before the rename, or a crash could leave a blob's final name on a file without its
  // bytes.
  if (!WriteAll(fd.get(), bytes) || fsync(fd.get()) != 0) {
    int err = errno;
    fd.Reset();
    unlink(path.c_str());
    return Failf("write {}: {}", path, strerror(err));
  }
  return {};
}

}  // namespace

ContentStore::ContentStore(std::string root) : root_(std::move(root)) {}

std::string ContentStore::PathFor(const std::string& digest) const {
  // An unsupported digest maps to a fixed name, so its text never becomes part of a path.
  return root_ + "/blobs/sha256/" + (digest::IsSha256Digest(digest) ? HexOf(digest) : std::string("invalid"));
}

bool ContentStore::Has(const std::string& digest) const {
  if (!digest::IsSha256Digest(digest)) return false;
  struct stat st;
  return stat(PathFor(digest).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string ContentStore::TempPath() const {
  // Shared by every store of the process, so concurrent calls get different names.
  static std::atomic<uint64_t> counter{0};
  std::error_code ec;
  std::filesystem::create_directories(root_ + "/tmp", ec);
  // Named for this process, so that another engine on the same root can tell the file is in use.
  return fmt::format("{}/tmp/{}-blob-{}", root_, temps::Owner(root_ + "/owners"), counter.fetch_add(1));
}

// Takes over temp_path: it is renamed into place on success and unlinked on each error.
Result<void> ContentStore::Commit(const std::string& temp_path, const std::string& digest) {
  if (!digest::IsSha256Digest(digest)) {
    unlink(temp_path.c_str());
    return Failf("content store: unsupported digest \"{}\"", digest);
  }
  auto actual = digest::DigestOfFile(temp_path);
  if (!actual) {
    unlink(temp_path.c_str());
    return Forward(actual);
  }
  if (*actual != digest) {
    unlink(temp_path.c_str());
    return Failf("content store: blob has digest {}, expected {}", *actual, digest);
  }
  return PlaceVerifiedBlob(*this, temp_path, digest);
}

Result<std::string> ContentStore::Put(const std::string& bytes) {
  std::string digest = digest::DigestOf(bytes);
  if (Has(digest)) return digest;
  std::string temp = TempPath();
  if (auto written = WriteFile(temp, bytes); !written) return Forward(written);
  if (auto placed = PlaceVerifiedBlob(*this, temp, digest); !placed) return Forward(placed);
  return digest;
}

Result<void> PlaceVerifiedBlob(const ContentStore& store, const std::string& temp_path,
                               const std::string& digest) {
  // The rename is atomic because root/tmp and root/blobs normally share a filesystem.
  std::string target = store.PathFor(digest);
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(target).parent_path(), ec);
  if (ec) {
    unlink(temp_path.c_str());
    return Failf("content store: create {}: {}", std::filesystem::path(target).parent_path().string(),
                 ec.message());
  }
  // Another writer may have placed the same blob meanwhile; either copy is the same content.
  if (rename(temp_path.c_str(), target.c_str()) != 0) {
    int err = errno;
    unlink(temp_path.c_str());
    return Failf("content store: rename into {}: {}", target, strerror(err));
  }
  return {};
}

}  // namespace korvane::oci

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "base/unique_fd.h"
#include "digest/digest.h"
#include "engine/oci/client_internal.h"

namespace korvane::oci {

namespace {

// Bounds the file of a repository pushed to for ever; the oldest entries go first.
constexpr size_t kMaxRemembered = 4096;

}  // namespace

BlobMemory::BlobMemory(const ContentStore& store, const std::string& registry, const std::string& repository)
    : store_(store), key_(registry + "/" + repository) {
  path_ = store.root() + "/registry-blobs/" + digest::HexOf(key_);
  known_ = Read();
}

std::vector<std::string> BlobMemory::Read() const {
  std::vector<std::string> digests;
  std::error_code ec;
  // A file far larger than any this code writes is not read.
  if (std::filesystem::file_size(path_, ec) > (kMaxRemembered + 1) * 80 || ec) return digests;
  std::ifstream in(path_);
  std::string line;
  // The first line names the repository: a file of any other one is not trusted.
  if (!std::getline(in, line) || line != key_) return digests;
  while (std::getline(in, line)) {
    if (digest::IsSha256Digest(line)) digests.push_back(line);
  }
  return digests;
}

bool BlobMemory::Knows(const std::string& digest) const {
  return std::find(known_.begin(), known_.end(), digest) != known_.end();
}

void BlobMemory::Forget() {
  known_.clear();
  unlink(path_.c_str());
}

Result<void> BlobMemory::Remember(const std::vector<std::string>& digests) {
  // Nothing new learnt: the file is left as it is (a warm push writes and syncs nothing).
  if (std::all_of(digests.begin(), digests.end(), [&](const std::string& d) { return Knows(d); })) return {};
  // Merged with what other engines wrote meanwhile; the ones just seen go last, as the newest.
  std::vector<std::string> merged = Read();
  auto fresh = [&](const std::string& d) { return std::find(digests.begin(), digests.end(), d) == digests.end(); };
  std::erase_if(merged, [&](const std::string& d) { return !fresh(d); });
  for (const auto& d : digests) {
    if (digest::IsSha256Digest(d) && std::find(merged.begin(), merged.end(), d) == merged.end()) merged.push_back(d);
  }
  if (merged.size() > kMaxRemembered) merged.erase(merged.begin(), merged.end() - kMaxRemembered);
  known_ = merged;

  std::string text = key_ + "\n";
  for (const auto& d : merged) text += d + "\n";
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path_).parent_path(), ec);
  if (ec) return Failf("create {}: {}", std::filesystem::path(path_).parent_path().string(), ec.message());
  std::string temp = store_.TempPath();
  UniqueFd fd(open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.valid()) return Failf("create {}: {}", temp, strerror(errno));
  bool written = WriteAll(fd.get(), text) && fsync(fd.get()) == 0;
  int err = errno;
  fd.Reset();
  if (!written || rename(temp.c_str(), path_.c_str()) != 0) {
    if (written) err = errno;
    unlink(temp.c_str());
    return Failf("write {}: {}", path_, strerror(err));
  }
  return {};
}

}  // namespace korvane::oci

// Cache volumes as chunks: which entries go together, packing what changed, unpacking an entry,
// and the record of which blob holds each unchanged chunk.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

#include "base/parallel.h"
#include "base/unique_fd.h"
#include "digest/digest.h"
#include "engine/remotecache/remotecache.h"
#include "engine/snapshot/snapshot.h"

namespace korvane::remotecache {

namespace {

// A chunk ends before a folder whose path hashes to a boundary once it holds kMinChunk bytes,
// before any folder once it holds kSoftMaxChunk, and anywhere once it holds kMaxChunk: so
// boundaries follow the paths, and an added module moves only the boundaries near it (a small
// minimum keeps the boundaries after it where they were). Measured on a real module cache (see
// bench/volumes.sh): 40 chunks for 75 MB, and one module more changes 2 of them.
constexpr int64_t kMinChunk = int64_t{128} << 10;
constexpr int64_t kSoftMaxChunk = int64_t{8} << 20;
constexpr int64_t kMaxChunk = int64_t{32} << 20;
constexpr uint64_t kBoundaryEvery = 6;  // of the folders past kMinChunk, on average
constexpr int64_t kEntryBytes = 512;    // a tar header
constexpr int kIndexFormat = 1;

uint64_t PathHash(const std::string& path) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : path) h = (h ^ c) * 1099511628211ull;
  return h;
}

char TypeOf(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return 'd';
  if (S_ISLNK(st.st_mode)) return 'l';
  return 'f';
}

// The entries of one chunk, with what tells them apart.
struct Planned {
  std::vector<const snapshot::TreeItem*> items;
  int64_t bytes = 0;
  std::string members;      // paths, types and sizes
  std::string fingerprint;  // also modes, owners, times, inodes and link targets, as a stat sees them
};

std::vector<Planned> Plan(const std::vector<snapshot::TreeItem>& items) {
  std::vector<Planned> chunks;
  std::string members, fingerprint;  // of the chunk being planned, hashed when it ends
  auto close = [&] {
    if (chunks.empty()) return;
    chunks.back().members = digest::DigestOf(members);
    chunks.back().fingerprint = digest::DigestOf(fingerprint);
    members.clear();
    fingerprint.clear();
  };
  for (const snapshot::TreeItem& item : items) {
    const struct stat& st = item.st;
    // Only what a cache holds: folders, files and links (no devices, fifos or sockets).
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) continue;
    const int64_t size = S_ISREG(st.st_mode) ? st.st_size : 0;
    bool boundary = chunks.empty();
    if (!boundary) {
      const int64_t held = chunks.back().bytes;
      boundary = held >= kMaxChunk ||
                 (S_ISDIR(st.st_mode) &&
                  (held >= kSoftMaxChunk || (held >= kMinChunk && (PathHash(item.path) >> 11) % kBoundaryEvery == 0)));
    }
    if (boundary) {
      close();
      chunks.emplace_back();
    }
    Planned& chunk = chunks.back();
    chunk.items.push_back(&item);
    chunk.bytes += size + kEntryBytes;
    const char type = TypeOf(st);
    std::string member = fmt::format("{}\n{} {}\n", item.path, type, size);
    members += member;
    fingerprint += member;
    // A folder's times change with what is added in it, which another chunk carries.
    if (type == 'd') {
      fingerprint += fmt::format("{:o} {} {}\n", st.st_mode & 07777, st.st_uid, st.st_gid);
    } else {
      fingerprint += fmt::format("{:o} {} {} {}.{} {}.{} {} {} {}\n", st.st_mode & 07777, st.st_uid, st.st_gid,
                                 st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec,
                                 st.st_ino, st.st_dev, item.link);
    }
  }
  close();
  return chunks;
}

nlohmann::json ChunkJson(const VolumeChunk& c) {
  return {{"digest", c.blob.digest}, {"size", c.blob.size}, {"diff_id", c.diff_id},
          {"members", c.members},    {"bytes", c.bytes},    {"entries", c.entries}};
}

std::optional<VolumeChunk> ChunkFrom(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  auto str = [&](const char* name) {
    auto it = j.find(name);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto num = [&](const char* name) -> int64_t {
    auto it = j.find(name);
    return it != j.end() && it->is_number_integer() ? it->get<int64_t>() : -1;
  };
  VolumeChunk c{.blob = {.media_type = oci::kOciLayer, .digest = str("digest"), .size = num("size")},
                .diff_id = str("diff_id"), .members = str("members"), .bytes = num("bytes"), .entries = num("entries")};
  if (!digest::IsSha256Digest(c.blob.digest) || !digest::IsSha256Digest(c.diff_id) || c.blob.size < 0 ||
      c.bytes < 0 || c.entries < 0) {
    return std::nullopt;
  }
  return c;
}

// The record: the chunk each fingerprint was packed as.
std::map<std::string, VolumeChunk> ReadIndex(const std::string& path) {
  std::map<std::string, VolumeChunk> index;
  auto text = ReadFile(path);
  if (!text) return index;
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (!doc.is_object() || doc.value("format", 0) != kIndexFormat || !doc.contains("chunks") || !doc["chunks"].is_object()) {
    return index;
  }
  for (const auto& [fingerprint, chunk] : doc["chunks"].items()) {
    if (auto c = ChunkFrom(chunk)) index[fingerprint] = *c;
  }
  return index;
}

Result<void> WriteIndex(const std::string& path, const std::vector<Planned>& plan, const std::vector<VolumeChunk>& chunks) {
  nlohmann::json list = nlohmann::json::object();
  for (size_t i = 0; i < plan.size() && i < chunks.size(); i++) {
    if (!chunks[i].blob.digest.empty()) list[plan[i].fingerprint] = ChunkJson(chunks[i]);
  }
  const std::string text = nlohmann::json{{"format", kIndexFormat}, {"chunks", list}}.dump();
  static std::atomic<uint64_t> counter{0};
  const std::string temp = fmt::format("{}.{}-{}.tmp", path, getpid(), counter++);
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return Failf("writing {}: {}", path, std::strerror(errno));
  bool ok = WriteAll(fd.get(), text);
  fd.Reset();
  if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(temp.c_str());
    return Failf("writing {}: {}", path, std::strerror(e));
  }
  return {};
}

unsigned PackThreads() { return std::clamp(std::thread::hardware_concurrency() / 2, 1u, 8u); }

}  // namespace

std::string VolumeTag(const std::string& key) { return "volume-" + digest::HexOf(key); }

bool IsVolumeTag(const std::string& tag) { return tag.starts_with("volume-") && digest::IsSha256Hex(tag.substr(7)); }

Result<VolumeSnapshot> SnapshotVolume(const std::string& dir, const std::string& index_path, oci::ContentStore& blobs) {
  auto items = snapshot::ListTree(dir);
  if (!items) return Forward(items);
  const std::vector<Planned> plan = Plan(*items);
  const std::map<std::string, VolumeChunk> index = ReadIndex(index_path);
  VolumeSnapshot out;
  out.chunks.resize(plan.size());
  std::vector<size_t> to_pack;
  for (size_t i = 0; i < plan.size(); i++) {
    out.bytes += plan[i].bytes;
    auto known = index.find(plan[i].fingerprint);
    if (known != index.end() && known->second.members == plan[i].members && blobs.Has(known->second.blob.digest)) {
      out.chunks[i] = known->second;
    } else {
      to_pack.push_back(i);
    }
  }
  auto packed = ForEachParallel(to_pack.size(), PackThreads(), [&](size_t n) -> Result<void> {
    const Planned& p = plan[to_pack[n]];
    std::vector<std::string> paths;
    paths.reserve(p.items.size());
    for (const snapshot::TreeItem* item : p.items) paths.push_back(item->path);
    const std::string temp = blobs.TempPath();
    auto made = snapshot::PackPaths(dir, paths, temp, {}, 1);
    if (!made) return Forward(made);
    if (auto ok = blobs.Commit(temp, made->digest); !ok) return Forward(ok);
    out.chunks[to_pack[n]] = VolumeChunk{.blob = {.media_type = oci::kOciLayer, .digest = made->digest, .size = made->size},
                                         .diff_id = made->diff_id, .members = p.members, .bytes = p.bytes,
                                         .entries = static_cast<int64_t>(p.items.size())};
    return {};
  });
  if (!packed) return Forward(packed);
  out.packed = to_pack.size();
  if (auto ok = WriteIndex(index_path, plan, out.chunks); !ok) return Forward(ok);
  return out;
}

Result<void> UnpackVolume(const VolumeEntry& entry, oci::ContentStore& blobs, const std::string& dest,
                          const std::string& index_path) {
  for (const VolumeChunk& chunk : entry.chunks) {
    auto unpacked = snapshot::UnpackLayerInto(blobs.PathFor(chunk.blob.digest), dest, chunk.diff_id);
    if (!unpacked) return Forward(unpacked);
  }
  // The chunks as they lie here now: each that holds what an imported one held is that one.
  auto items = snapshot::ListTree(dest);
  if (!items) return Forward(items);
  const std::vector<Planned> plan = Plan(*items);
  std::map<std::string, const VolumeChunk*> by_members;
  for (const VolumeChunk& chunk : entry.chunks) by_members[chunk.members] = &chunk;
  std::vector<VolumeChunk> chunks(plan.size());
  for (size_t i = 0; i < plan.size(); i++) {
    if (auto it = by_members.find(plan[i].members); it != by_members.end()) chunks[i] = *it->second;
  }
  return WriteIndex(index_path, plan, chunks);
}

}  // namespace korvane::remotecache

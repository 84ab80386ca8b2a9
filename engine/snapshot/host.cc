// Snapshots of host directories, named by a digest of their content.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <ctime>
#include <filesystem>
#include <memory>
#include <thread>

#include "base/parallel.h"
#include "base/remove_tree.h"
#include "base/unique_fd.h"
#include "digest/digest.h"
#include "engine/snapshot/fsutil.h"
#include "engine/snapshot/snapshot.h"

namespace korvane::snapshot {

using internal::ErrnoText;
using internal::TreeEntry;

namespace {

int64_t Nanos(const timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

using internal::Index;
using internal::IndexRecord;

bool Matches(const IndexRecord& r, const struct stat& st) {
  return r.size == st.st_size && r.mtime_ns == Nanos(st.st_mtim) && r.ctime_ns == Nanos(st.st_ctim) &&
         r.ino == st.st_ino;
}

// Hashes one regular file below root_fd; *stable tells whether it did not change while read.
Result<std::string> HashFile(int root_fd, const std::string& host_dir, const TreeEntry& e, bool* stable) {
  UniqueFd fd(internal::OpenBeneathNoSymlinks(root_fd, e.rel, O_RDONLY | O_NOFOLLOW));
  if (fd.get() < 0) return Failf("reading {}/{}: {}", host_dir, e.rel, ErrnoText(-fd.release()));
  digest::Sha256 sha;
  auto read = internal::ReadWithHoles(fd.get(), INT64_MAX, [&](const char* data, size_t size) -> Result<void> {
    sha.Update(data, size);
    return {};
  });
  if (!read) return Wrapf(read.error(), "reading {}/{}: {}", host_dir, e.rel, read.error().message);
  struct stat after;
  *stable = ::fstat(fd.get(), &after) == 0 && after.st_ino == e.st.st_ino && after.st_size == e.st.st_size &&
            Nanos(after.st_mtim) == Nanos(e.st.st_mtim) && Nanos(after.st_ctim) == Nanos(e.st.st_ctim);
  return sha.Hex();
}

// The digest of a tree: per entry its type, path, permission bits and content (file digest,
// link target or the first path of a hard-link group). Times and owners are not part of it.
std::string TreeDigest(const std::vector<TreeEntry>& entries, const std::vector<std::string>& digests) {
  digest::Sha256 sha;
  sha.Update(std::string_view("korvane-host-tree 1\0", 20));
  std::string rec;
  for (size_t i = 0; i < entries.size(); ++i) {
    const TreeEntry& e = entries[i];
    char type = S_ISDIR(e.st.st_mode) ? 'd' : S_ISLNK(e.st.st_mode) ? 'l' : e.hardlink_of >= 0 ? 'h' : 'f';
    std::string_view payload;
    if (type == 'f') payload = digests[i];
    if (type == 'l') payload = e.link;
    if (type == 'h') payload = entries[static_cast<size_t>(e.hardlink_of)].rel;
    rec.clear();
    rec.push_back(type);
    rec.push_back('\0');
    rec += e.rel;
    rec.push_back('\0');
    char perm[4];
    for (int k = 0; k < 4; ++k) perm[k] = static_cast<char>('0' + ((e.st.st_mode >> (9 - 3 * k)) & 7));
    rec.append(perm, 4);
    rec.push_back('\0');
    rec += payload;
    rec.push_back('\0');
    sha.Update(rec);
  }
  return sha.Hex();
}

}  // namespace

Result<HostSnapshot> SnapshotHostDirectory(const std::string& host_dir, const std::string& snapshots_root,
                                           const std::string& index_path, const std::vector<std::string>& also_skip,
                                           const BeforeCommit& before_commit) {
  return SnapshotHostDirectory(HostSource{.name = host_dir}, snapshots_root, index_path, also_skip, before_commit);
}

Result<HostSnapshot> SnapshotHostDirectory(const HostSource& source, const std::string& snapshots_root,
                                           const std::string& index_path, const std::vector<std::string>& also_skip,
                                           const BeforeCommit& before_commit) {
  const std::string& host_dir = source.name;
  const FsIdentity* reader = source.reader;
  // A file changed after this instant gets a ctime at or after it, so only files whose ctime is
  // before it can be trusted by metadata next time (git's "racily clean" rule).
  timespec start;
  ::clock_gettime(CLOCK_REALTIME_COARSE, &start);
  const int64_t start_ns = Nanos(start);

  UniqueFd root_fd;
  {
    ActAs as(reader);
    if (!as.status()) return Wrapf(as.status().error(), "snapshot of {}: {}", host_dir, as.status().error().message);
    root_fd.Reset(source.fd >= 0 ? ::openat(source.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                                 : ::open(host_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root_fd.valid()) return Failf("snapshot of {}: {}", host_dir, ErrnoText(errno));
  }
  std::error_code ec;
  std::filesystem::create_directories(snapshots_root, ec);
  if (ec) return Failf("snapshot of {}: creating {}: {}", host_dir, snapshots_root, ec.message());

  internal::ScanOptions options;
  options.skip_node_modules = true;
  options.reader = reader;
  // The store and the index may live inside the tree; they are never part of it.
  const std::string index_dir = index_path.empty() ? "" : std::filesystem::path(index_path).parent_path().string();
  std::vector<std::string> skipped = also_skip;
  skipped.push_back(snapshots_root);
  skipped.push_back(index_dir);
  for (const auto& dir : skipped) {
    struct stat st;
    if (!dir.empty() && ::stat(dir.c_str(), &st) == 0) options.skip_dirs.emplace_back(st.st_dev, st.st_ino);
  }
  // A large index is read while the tree is scanned; a small one costs less than a thread.
  constexpr off_t kIndexReadAlongside = 256 << 10;
  internal::LoadedIndex loaded;
  Index& old_index = loaded.records;
  const std::string& last_snapshot = loaded.snapshot;
  struct stat index_st;
  const bool big_index = !index_path.empty() && ::stat(index_path.c_str(), &index_st) == 0 &&
                         index_st.st_size > kIndexReadAlongside;
  // The listing of the last whole copy, should the tree have changed.
  const std::string base_path = index_path.empty() ? "" : index_path + ".base";
  internal::BaseListing base;
  std::thread loader, base_loader;
  if (big_index) {
    loader = std::thread([&] { loaded = internal::LoadIndex(index_path); });
    base_loader = std::thread([&] { base = internal::LoadBaseListing(base_path); });
  } else if (!index_path.empty()) {
    loaded = internal::LoadIndex(index_path);
    base = internal::LoadBaseListing(base_path);
  }
  auto scanned = internal::ScanTree(root_fd.get(), host_dir, options);
  if (loader.joinable()) loader.join();
  if (base_loader.joinable()) base_loader.join();
  if (!scanned) return Wrapf(scanned.error(), "snapshot of {}: {}", host_dir, scanned.error().message);
  const std::vector<TreeEntry>& entries = *scanned;

  std::vector<std::string> digests(entries.size());
  std::vector<char> from_index(entries.size(), 0);
  std::vector<size_t> to_hash;
  size_t reused = 0;
  auto it = old_index.begin();
  for (size_t i = 0; i < entries.size(); ++i) {
    const TreeEntry& e = entries[i];
    if (!S_ISREG(e.st.st_mode) || e.hardlink_of >= 0) continue;
    while (it != old_index.end() && it->first < e.rel) ++it;
    if (it != old_index.end() && it->first == e.rel && Matches(it->second, e.st)) {
      digests[i] = std::move(it->second.digest);
      from_index[i] = 1;
      ++reused;
    } else {
      to_hash.push_back(i);
    }
  }
  bool index_changed = !to_hash.empty() || reused != old_index.size();

  std::vector<char> stable(entries.size(), 0);
  uint64_t to_hash_bytes = 0;
  for (size_t i : to_hash) to_hash_bytes += static_cast<uint64_t>(entries[i].st.st_size);
  const unsigned hash_threads = internal::ThreadsFor(to_hash.size(), to_hash_bytes);
  auto hashed = ForEachParallel(to_hash.size(), hash_threads, [&](size_t k) -> Result<void> {
    size_t i = to_hash[k];
    bool ok = false;
    ActAs as(reader);
    if (!as.status()) return Wrapf(as.status().error(), "reading {}/{}: {}", host_dir, entries[i].rel, as.status().error().message);
    auto digest = HashFile(root_fd.get(), host_dir, entries[i], &ok);
    if (!digest) return Forward(digest);
    digests[i] = std::move(*digest);
    stable[i] = ok && Nanos(entries[i].st.st_ctim) < start_ns;
    return {};
  });
  if (!hashed) return Wrapf(hashed.error(), "snapshot of {}: {}", host_dir, hashed.error().message);

  const std::string hex = TreeDigest(entries, digests);
  const std::string final_path = snapshots_root + "/" + hex;
  if (hex != last_snapshot) index_changed = true;
  struct stat st;
  bool have = ::lstat(final_path.c_str(), &st) == 0;
  bool made_whole = false;
  if (have && !S_ISDIR(st.st_mode) && !HostSnapshotLayers(final_path)) {
    ::unlink(final_path.c_str());  // a stack whose layers were evicted: made again
    have = false;
  }
  if (!have) {
    // The changes since the last whole copy, stacked on it when they are few.
    UniqueFd base_fd;
    if (!base.hex.empty() && base.hex != hex) {
      base_fd.Reset(::open((snapshots_root + "/" + base.hex).c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    internal::Delta delta;
    bool stacked = false;
    if (base_fd.valid()) {
      delta = internal::CompareWithBase(entries, digests, base);
      if (delta.stackable) {
        // Changes the last snapshot had already are shared with its layer, when it stands on the same copy.
        UniqueFd last_layer_fd;
        std::vector<char> unchanged(delta.entries.size(), 0);
        if (!last_snapshot.empty() && last_snapshot != hex) {
          auto last_layers = HostSnapshotLayers(snapshots_root + "/" + last_snapshot);
          if (last_layers && last_layers->size() == 2 && last_layers->front() == snapshots_root + "/" + base.hex) {
            last_layer_fd.Reset(::open(last_layers->back().c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
          }
        }
        for (size_t k = 0; k < delta.entries.size(); ++k) {
          unchanged[k] = delta.origin[k] >= 0 && from_index[static_cast<size_t>(delta.origin[k])];
        }
        internal::ReuseFrom reuse;
        if (last_layer_fd.valid()) reuse = {last_layer_fd.get(), &unchanged};
        // Where a layer cannot be made (whiteouts need the right to make device nodes), a whole copy.
        stacked = static_cast<bool>(internal::MakeStack(root_fd.get(), host_dir, reader, delta, reuse, snapshots_root,
                                                        base.hex, hex, before_commit));
      }
    }
    if (!stacked) {
      const std::string tmp = internal::TempSibling(final_path);
      // Files unchanged since the last copy share their inodes with it: a snapshot is never
      // written after, so this saves the copy and the space.
      internal::ReuseFrom reuse;
      UniqueFd last_fd;
      if (base_fd.valid()) {
        reuse = {base_fd.get(), &delta.same};
      } else if (!last_snapshot.empty()) {
        last_fd.Reset(::open((snapshots_root + "/" + last_snapshot).c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        reuse = {last_fd.get(), &from_index};
      }
      auto copied = internal::CopyEntries(root_fd.get(), host_dir, entries, tmp, /*copy_xattrs=*/false, reuse, reader);
      if (copied && before_commit) copied = before_commit(tmp);
      if (copied && ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, final_path.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno != EEXIST && errno != ENOTEMPTY) {
          copied = Failf("moving {} to {}: {}", tmp, final_path, ErrnoText(errno));
        } else {
          (void)RemoveTreeNoFollow(tmp);  // another engine made the same snapshot first
        }
      } else if (copied) {
        made_whole = true;
      }
      if (!copied) {
        (void)RemoveTreeNoFollow(tmp);
        return Wrapf(copied.error(), "snapshot of {}: {}", host_dir, copied.error().message);
      }
    }
  }
  auto layers = HostSnapshotLayers(final_path);
  if (!layers) return Wrapf(layers.error(), "snapshot of {}: {}", host_dir, layers.error().message);
  // A whole copy made here is what the next snapshots stack on: the listing, of exactly what it
  // holds, names it.
  if (made_whole && !base_path.empty()) {
    if (auto r = internal::SaveBaseListing(base_path, hex, entries, digests); !r) return Forward(r);
  }

  if (index_changed && !index_path.empty()) {
    Index new_index;
    std::vector<char> unchanged;
    new_index.reserve(entries.size());
    unchanged.reserve(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      if (!from_index[i] && !stable[i]) continue;
      const auto& s = entries[i].st;
      new_index.emplace_back(entries[i].rel, IndexRecord{s.st_size, Nanos(s.st_mtim), Nanos(s.st_ctim),
                                                         static_cast<uint64_t>(s.st_ino), digests[i]});
      unchanged.push_back(from_index[i]);
    }
    if (auto r = internal::SaveIndex(index_path, hex, new_index, unchanged, loaded); !r) return Forward(r);
  }
  return HostSnapshot{"sha256:" + hex, final_path, std::move(*layers)};
}

}  // namespace korvane::snapshot

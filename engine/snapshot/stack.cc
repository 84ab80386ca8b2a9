// Host snapshots as a plain copy with the changes since it stacked on top (overlay layers), so
// that a snapshot after a small change writes only that change.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <map>

#include "base/remove_tree.h"
#include "base/unique_fd.h"
#include "digest/digest.h"
#include "engine/snapshot/fsutil.h"
#include "engine/snapshot/snapshot.h"

namespace korvane::snapshot {
namespace internal {

namespace {

// The base listing file: this line, the hex digest of the plain copy it lists, then per entry
// "rel\0type mode uid gid mtime payload\0" (payload: a file's digest, a link's target or the first
// path of a hard-link group).
constexpr std::string_view kBaseMagic = "korvane-host-base 1\n";
// The stack file: this line, the plain copy's hex, the hex of the layer of changes.
constexpr std::string_view kStackMagic = "korvane-host-stack 1\n";

int64_t Nanos(const timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

// The order of the tests matters: a symlink is 'l' even if it is part of a hard-link group, and
// 'h' is left for the later names of a group. The first name of a group counts as 'f'.
char TypeOf(const TreeEntry& e) {
  return S_ISDIR(e.st.st_mode) ? 'd' : S_ISLNK(e.st.st_mode) ? 'l' : e.hardlink_of >= 0 ? 'h' : 'f';
}

// The view points into entries or digests, so both must outlive it. A folder has an empty payload.
std::string_view PayloadOf(const std::vector<TreeEntry>& entries, const std::vector<std::string>& digests, size_t i) {
  const TreeEntry& e = entries[i];
  switch (TypeOf(e)) {
    case 'f': return digests[i];
    case 'l': return e.link;
    case 'h': return entries[static_cast<size_t>(e.hardlink_of)].rel;
    default: return {};
  }
}

// The parent of "a/b/c" is "a/b"; that of "a" is the empty string, which is the root's own rel.
std::string_view ParentOf(std::string_view rel) {
  size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
}

// The index of the entry at rel, or -1.
ptrdiff_t Find(const std::vector<TreeEntry>& entries, std::string_view rel) {
  // The binary search relies on entries being sorted by rel in plain byte order.
  auto it = std::lower_bound(entries.begin(), entries.end(), rel,
                             [](const TreeEntry& e, std::string_view r) { return std::string_view(e.rel) < r; });
  return it != entries.end() && it->rel == rel ? it - entries.begin() : -1;
}

// Reads at most limit bytes and does not report that more follow, so a caller that cares about the
// length has to give a limit above the size it expects.
Result<std::string> ReadSmallFile(const std::string& path, size_t limit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return Failf("reading {}: {}", path, ErrnoText(errno));
  std::string data(limit, '\0');
  size_t got = 0;
  while (got < data.size()) {
    ssize_t n = ::read(fd.get(), data.data() + got, data.size() - got);
    if (n < 0) return Failf("reading {}: {}", path, ErrnoText(errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  data.resize(got);
  return data;
}

}  // namespace

// A listing that is absent, unreadable or malformed gives a result with an empty hex and no
// records, not an error. The hex is set at the very end, once the whole file has parsed.
BaseListing LoadBaseListing(const std::string& path) {
  BaseListing base;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return base;
  auto data = ReadSmallFile(path, static_cast<size_t>(st.st_size));
  if (!data || !data->starts_with(kBaseMagic)) return base;
  const char* p = data->data() + kBaseMagic.size();
  const char* end = data->data() + data->size();
  // 64 hex digits and their newline make the 65 bytes.
  if (end - p < 65 || p[64] != '\n') return base;
  std::string hex(p, 64);
  p += 65;
  auto until_nul = [&](std::string* out) {
    const char* nul = static_cast<const char*>(memchr(p, '\0', static_cast<size_t>(end - p)));
    if (nul == nullptr) return false;
    out->assign(p, nul);
    p = nul + 1;
    return true;
  };
  while (p < end) {
    BaseRecord r;
    if (!until_nul(&r.rel) || end - p < 2 || p[1] != ' ') return {};
    r.type = p[0];
    p += 2;
    auto field = [&](auto& value) {
      auto [next, ec] = std::from_chars(p, end, value);
      // A number must be followed by a space within the data, so a file cut off in the middle of a
      // field is rejected.
      if (ec != std::errc() || next >= end || *next != ' ') return false;
      p = next + 1;
      return true;
    };
    if (!field(r.mode) || !field(r.uid) || !field(r.gid) || !field(r.mtime_ns) || !until_nul(&r.payload)) return {};
    // CompareWithBase merges the records with the sorted entries in one pass, which needs strictly
    // rising names; a duplicate is refused as well.
    if (!base.records.empty() && !(base.records.back().rel < r.rel)) return {};
    base.records.push_back(std::move(r));
  }
  base.hex = std::move(hex);
  return base;
}

// The records are written in the order of entries, so these have to be sorted by rel without
// duplicates, or LoadBaseListing will refuse the file.
Result<void> SaveBaseListing(const std::string& path, const std::string& hex, const std::vector<TreeEntry>& entries,
                             const std::vector<std::string>& digests) {
  std::string data(kBaseMagic);
  data += hex;
  data.push_back('\n');
  data.reserve(entries.size() * 130);
  char num[32];
  auto number = [&](auto value) {
    auto [end, ec] = std::to_chars(num, num + sizeof num, value);
    data.append(num, end);
    data.push_back(' ');
  };
  for (size_t i = 0; i < entries.size(); ++i) {
    const TreeEntry& e = entries[i];
    data += e.rel;
    data.push_back('\0');
    data.push_back(TypeOf(e));
    data.push_back(' ');
    number(static_cast<uint32_t>(e.st.st_mode));
    number(static_cast<uint32_t>(e.st.st_uid));
    number(static_cast<uint32_t>(e.st.st_gid));
    number(Nanos(e.st.st_mtim));
    data += PayloadOf(entries, digests, i);
    data.push_back('\0');
  }
  return WriteAtomically(path, data);
}

// Walks entries and records side by side to find what changed, then collects the changes, the
// folders above them and the whiteouts as the layer. Both lists must be sorted by rel, and entries
// must hold at least the root at index 0. An early return leaves stackable unset, but same is
// already complete by then.
Delta CompareWithBase(const std::vector<TreeEntry>& entries, const std::vector<std::string>& digests,
                      const BaseListing& base) {
  Delta delta;
  const size_t n = entries.size();
  delta.same.assign(n, 0);
  std::vector<char> need(n, 0);
  std::vector<char> group_first(n, 0);
  for (const auto& e : entries) {
    if (e.hardlink_of >= 0) group_first[static_cast<size_t>(e.hardlink_of)] = 1;
  }
  // Marks the entry at index i and the folders above it as part of the layer.
  auto mark = [&](ptrdiff_t i) {
    // An entry that is already marked has its parents marked too, so the climb can stop there. For
    // a change in "a/b/c" it marks "a/b/c", "a/b", "a" and the root.
    while (i >= 0 && !need[static_cast<size_t>(i)]) {
      need[static_cast<size_t>(i)] = 1;
      const std::string& rel = entries[static_cast<size_t>(i)].rel;
      if (rel.empty()) break;
      i = Find(entries, ParentOf(rel));
    }
  };
  std::vector<std::string> whiteouts;
  // A name of the copy below that is gone: hidden by a whiteout where its folder stays a folder
  // (else the folder's own whiteout or replacement hides it).
  auto removed = [&](const BaseRecord& r) {
    ptrdiff_t parent = Find(entries, ParentOf(r.rel));
    // When folder "a" is gone, the record "a" gets a whiteout in the root, while "a/x" finds no
    // parent here and gets none.
    if (parent < 0 || !S_ISDIR(entries[static_cast<size_t>(parent)].st.st_mode)) return;
    whiteouts.push_back(r.rel);
    mark(parent);
  };
  size_t j = 0;
  for (size_t i = 0; i < n; ++i) {
    const TreeEntry& e = entries[i];
    while (j < base.records.size() && base.records[j].rel < e.rel) removed(base.records[j++]);
    if (j < base.records.size() && base.records[j].rel == e.rel) {
      const BaseRecord& r = base.records[j++];
      // The content is compared through the payload, so a file with the same metadata but another
      // digest counts as changed.
      delta.same[i] = r.type == TypeOf(e) && r.mode == e.st.st_mode && r.uid == e.st.st_uid && r.gid == e.st.st_gid &&
                      r.mtime_ns == Nanos(e.st.st_mtim) && r.payload == PayloadOf(entries, digests, i);
    }
  }
  while (j < base.records.size()) removed(base.records[j++]);

  uint64_t total_bytes = 0, changed_bytes = 0;
  size_t changed = whiteouts.size();
  for (size_t i = 0; i < n; ++i) {
    const TreeEntry& e = entries[i];
    if (S_ISREG(e.st.st_mode)) total_bytes += static_cast<uint64_t>(e.st.st_size);
    if (delta.same[i]) continue;
    // Names of one inode cannot lie in two layers: a changed hard-link group makes a plain copy.
    if (e.hardlink_of >= 0 || group_first[i]) return delta;
    if (!S_ISDIR(e.st.st_mode)) {
      ++changed;
      if (S_ISREG(e.st.st_mode)) changed_bytes += static_cast<uint64_t>(e.st.st_size);
    }
    mark(static_cast<ptrdiff_t>(i));
  }
  // The layer stays a small part of the tree; past that, a new plain copy folds it in.
  if (changed > std::max<size_t>(n / 8, 64) || changed_bytes > std::max<uint64_t>(total_bytes / 8, 8 << 20)) return delta;
  // The root is part of the layer even when nothing has changed.
  mark(0);
  std::vector<std::pair<TreeEntry, ptrdiff_t>> layer;
  for (size_t i = 0; i < n; ++i) {
    if (need[i]) layer.emplace_back(entries[i], static_cast<ptrdiff_t>(i));
  }
  for (std::string& w : whiteouts) {
    TreeEntry e;
    e.rel = std::move(w);
    // A character device numbered 0:0 is how overlayfs marks a name as deleted. It has no source
    // entry, hence the origin of -1 below.
    e.st.st_mode = S_IFCHR;
    e.st.st_rdev = makedev(0, 0);
    layer.emplace_back(std::move(e), -1);
  }
  // Sorting puts the whiteouts in their places and a folder before what it holds, since a path
  // sorts after its own prefix. entries and origin are then filled in step, so the same index in
  // both means the same entry.
  std::sort(layer.begin(), layer.end(), [](const auto& a, const auto& b) { return a.first.rel < b.first.rel; });
  for (auto& [e, i] : layer) {
    delta.entries.push_back(std::move(e));
    delta.origin.push_back(i);
  }
  delta.stackable = true;
  return delta;
}

// The name depends on the plain copy as well as on the snapshot, because the same tree over
// another copy needs other changes. The NUL bytes keep the parts apart in the hash.
std::string LayerName(const std::string& base_hex, const std::string& hex) {
  digest::Sha256 sha;
  sha.Update(std::string_view("korvane-host-layer 1\0", 21));
  sha.Update(base_hex);
  sha.Update(std::string_view("\0", 1));
  sha.Update(hex);
  return sha.Hex();
}

// Puts the layer in place first and the stack file that names it second, so a stop between the two
// leaves at most an unused layer and no stack that points to nothing. Both are built under a
// temporary name and moved in whole.
Result<void> MakeStack(int src_root_fd, const std::string& src_name, const FsIdentity* reader, const Delta& delta,
                       ReuseFrom reuse, const std::string& snapshots_root, const std::string& base_hex,
                       const std::string& hex, const BeforeCommit& before_commit) {
  const std::string layer = LayerName(base_hex, hex);
  const std::string layer_path = snapshots_root + "/" + layer;
  struct stat st;
  // The name is derived from the content, so a layer already there is reused; before_commit is
  // then not run for it.
  if (::lstat(layer_path.c_str(), &st) != 0) {
    const std::string tmp = TempSibling(layer_path);
    auto made = CopyEntries(src_root_fd, src_name, delta.entries, tmp, /*copy_xattrs=*/false, reuse, reader);
    if (made && before_commit) made = before_commit(tmp);
    if (made && ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, layer_path.c_str(), RENAME_NOREPLACE) != 0) {
      // Another writer has put the same layer there meanwhile. Theirs is kept, ours is removed and
      // the call goes on as a success.
      if (errno != EEXIST && errno != ENOTEMPTY) {
        made = Failf("moving {} to {}: {}", tmp, layer_path, ErrnoText(errno));
      } else {
        (void)RemoveTreeNoFollow(tmp);
      }
    }
    if (!made) {
      (void)RemoveTreeNoFollow(tmp);
      return made;
    }
  }
  const std::string final_path = snapshots_root + "/" + hex;
  const std::string tmp = TempSibling(final_path);
  std::string text = fmt::format("{}{}\n{}\n", kStackMagic, base_hex, layer);
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!fd.valid()) return Failf("writing {}: {}", tmp, ErrnoText(errno));
  Result<void> made;
  if (!WriteFull(fd.get(), text.data(), text.size())) made = Failf("writing {}: {}", tmp, ErrnoText(errno));
  // The file is closed before before_commit sees it and before it gets its final name.
  fd.Reset();
  if (made && before_commit) made = before_commit(tmp);
  // An existing final_path counts as success. The unlink that follows removes the temporary file
  // in that case and after a failure; after a successful move there is nothing left under that
  // name.
  if (made && ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, final_path.c_str(), RENAME_NOREPLACE) != 0 &&
      errno != EEXIST) {
    made = Failf("moving {} to {}: {}", tmp, final_path, ErrnoText(errno));
  }
  ::unlink(tmp.c_str());
  return made;
}

}  // namespace internal

// Gives the directories from the bottom up: the plain copy, then the layer of changes if there is
// one. A snapshot that is itself a directory is its own single layer.
Result<std::vector<std::string>> HostSnapshotLayers(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return Failf("host snapshot {}: {}", path, internal::ErrnoText(errno));
  if (S_ISDIR(st.st_mode)) return std::vector<std::string>{path};
  // A valid stack file has 21 + 130 = 151 bytes. Reading up to 256 lets a longer file show its
  // extra bytes and fail the size check.
  auto text = internal::ReadSmallFile(path, 256);
  if (!text) return Forward(text);
  // 130 is two times 64 hex digits with a newline each. The first newline therefore lies 66 bytes
  // before the end, and the second hex starts 65 bytes before it.
  const size_t want = internal::kStackMagic.size() + 130;
  if (!S_ISREG(st.st_mode) || !text->starts_with(internal::kStackMagic) || text->size() != want ||
      (*text)[want - 66] != '\n' || text->back() != '\n') {
    return Failf("host snapshot {}: not a snapshot of this engine", path);
  }
  const std::string root = std::filesystem::path(path).parent_path().string();
  std::vector<std::string> layers = {root + "/" + text->substr(internal::kStackMagic.size(), 64),
                                     root + "/" + text->substr(want - 65, 64)};
  for (const auto& layer : layers) {
    // The layers are checked here so that a missing one is reported with the snapshot's name,
    // before the list is put to use.
    if (::lstat(layer.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return Failf("host snapshot {}: its layer {} is gone", path, layer);
    }
  }
  return layers;
}

}  // namespace korvane::snapshot

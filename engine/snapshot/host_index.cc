// The index of a host directory's files (metadata → content digest), rewritten whole now and
// then and otherwise grown by appending what changed, so that a small change writes little.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>

#include "base/unique_fd.h"
#include "engine/snapshot/fsutil.h"

namespace korvane::snapshot::internal {

namespace {

// The index file: this line, the hex digest of the snapshot it was written with, the records
// sorted by path ("path\0size mtime ctime ino digest\n"); then updates, each a line
// "/<bytes> <hex before> <hex after>\n" and that many bytes of records, a removed path as
// "path\0-\n". A path never starts with "/", so the first update ends the sorted records.
constexpr std::string_view kIndexMagic = "korvane-host-index 3\n";

// The updates are folded into a whole new file once they pass this share of it.
constexpr size_t kUpdatesShare = 8;

void AppendRecord(std::string& data, const std::string& name, const IndexRecord& r) {
  data += name;
  data.push_back('\0');
  auto number = [&](auto value) {
    char num[24];
    auto [end, ec] = std::to_chars(num, num + sizeof num, value);
    data.append(num, end);
    data.push_back(' ');
  };
  number(r.size);
  number(r.mtime_ns);
  number(r.ctime_ns);
  number(r.ino);
  data += r.digest;
  data.push_back('\n');
}

// Parses one record at p (a removal when *removed), or returns false.
bool ParseRecord(const char*& p, const char* end, std::string* name, IndexRecord* r, bool* removed) {
  const char* nul = static_cast<const char*>(memchr(p, '\0', static_cast<size_t>(end - p)));
  if (nul == nullptr || nul == p) return false;
  name->assign(p, nul);
  p = nul + 1;
  *removed = end - p >= 2 && p[0] == '-' && p[1] == '\n';
  if (*removed) {
    p += 2;
    return true;
  }
  auto field = [&](auto& value) {
    auto [next, ec] = std::from_chars(p, end, value);
    if (ec != std::errc() || next >= end || *next != ' ') return false;
    p = next + 1;
    return true;
  };
  if (!field(r->size) || !field(r->mtime_ns) || !field(r->ctime_ns) || !field(r->ino)) return false;
  if (end - p < 65 || p[64] != '\n') return false;
  r->digest.assign(p, 64);
  p += 65;
  return true;
}

Result<void> WriteWhole(const std::string& path, const std::string& data) {
  std::error_code ec;
  auto parent = std::filesystem::path(path).parent_path();
  if (!parent.empty() && (std::filesystem::create_directories(parent, ec), ec)) {
    return Failf("writing the snapshot index {}: creating {}: {}", path, parent.string(), ec.message());
  }
  return WriteAtomically(path, data, "the snapshot index");
}

}  // namespace

LoadedIndex LoadIndex(const std::string& path) {
  LoadedIndex loaded;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return loaded;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return loaded;
  std::string data(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < data.size()) {
    ssize_t n = ::read(fd.get(), data.data() + got, data.size() - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  data.resize(got);
  if (!data.starts_with(kIndexMagic)) return loaded;
  const char* p = data.data() + kIndexMagic.size();
  const char* end = data.data() + data.size();
  if (end - p < 65 || p[64] != '\n') return loaded;
  std::string hex(p, 64);
  p += 65;
  Index records;
  std::string name;
  IndexRecord r;
  bool removed = false;
  while (p < end && *p != '/') {
    if (!ParseRecord(p, end, &name, &r, &removed) || removed) return {};
    if (!records.empty() && !(records.back().first < name)) return {};  // not sorted: not ours
    records.emplace_back(std::move(name), std::move(r));
  }
  const size_t whole_bytes = static_cast<size_t>(p - data.data());
  // The updates that follow on from each other; one cut short, or made on another snapshot than
  // the one before it (two engines at once), ends them.
  std::map<std::string, std::optional<IndexRecord>> updates;
  while (end - p > 132 && *p == '/') {
    size_t bytes = 0;
    auto [next, ec] = std::from_chars(p + 1, end, bytes);
    if (ec != std::errc() || end - next < 131 || *next != ' ' || next[65] != ' ' || next[130] != '\n') break;
    if (std::string_view(next + 1, 64) != hex) break;
    const char* body = next + 131;
    if (static_cast<size_t>(end - body) < bytes) break;
    const char* body_end = body + bytes;
    std::map<std::string, std::optional<IndexRecord>> block;
    bool ok = true;
    for (const char* q = body; q < body_end;) {
      if (!ParseRecord(q, body_end, &name, &r, &removed)) {
        ok = false;
        break;
      }
      block[name] = removed ? std::nullopt : std::optional<IndexRecord>(std::move(r));
    }
    if (!ok) break;
    for (auto& [n, u] : block) updates[n] = std::move(u);
    hex.assign(next + 66, 64);
    p = body_end;
  }
  if (!updates.empty()) {
    Index merged;
    merged.reserve(records.size() + updates.size());
    auto u = updates.begin();
    for (auto& rec : records) {
      for (; u != updates.end() && u->first < rec.first; ++u) {
        if (u->second) merged.emplace_back(u->first, std::move(*u->second));
      }
      if (u != updates.end() && u->first == rec.first) {
        if (u->second) merged.emplace_back(u->first, std::move(*u->second));
        ++u;
      } else {
        merged.push_back(std::move(rec));
      }
    }
    for (; u != updates.end(); ++u) {
      if (u->second) merged.emplace_back(u->first, std::move(*u->second));
    }
    records = std::move(merged);
  }
  loaded.records = std::move(records);
  loaded.snapshot = std::move(hex);
  loaded.whole_bytes = whole_bytes;
  loaded.update_bytes = static_cast<size_t>(p - data.data()) - whole_bytes;
  loaded.file_bytes = data.size();
  loaded.ino = st.st_ino;
  return loaded;
}

Result<void> SaveIndex(const std::string& path, const std::string& snapshot, const Index& index,
                       const std::vector<char>& unchanged, const LoadedIndex& old) {
  // What changed since the index that was read: records written anew, and paths gone.
  std::string update;
  if (!old.snapshot.empty() && old.file_bytes == old.whole_bytes + old.update_bytes) {
    auto o = old.records.begin();
    for (size_t i = 0; i < index.size(); ++i) {
      const std::string& name = index[i].first;
      for (; o != old.records.end() && o->first < name; ++o) update += o->first + std::string("\0-\n", 3);
      if (o != old.records.end() && o->first == name) ++o;
      if (!unchanged[i]) AppendRecord(update, name, index[i].second);
    }
    for (; o != old.records.end(); ++o) update += o->first + std::string("\0-\n", 3);
  }
  const bool append = !old.snapshot.empty() && old.file_bytes == old.whole_bytes + old.update_bytes &&
                      (old.update_bytes + update.size()) * kUpdatesShare < old.whole_bytes;
  if (append) {
    std::string data = fmt::format("/{} {} {}\n", update.size(), old.snapshot, snapshot) + update;
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW));
    struct stat st;
    // Appended only to the file that was read, as it was read; else written whole.
    if (fd.valid() && ::fstat(fd.get(), &st) == 0 && st.st_ino == old.ino &&
        static_cast<size_t>(st.st_size) == old.file_bytes) {
      ssize_t n = ::write(fd.get(), data.data(), data.size());
      if (n == static_cast<ssize_t>(data.size())) return {};
      // A short write leaves an update cut short, which the next read ignores; written whole.
    }
  }
  std::string data(kIndexMagic);
  data += snapshot;
  data.push_back('\n');
  data.reserve(index.size() * 120);
  for (const auto& [name, r] : index) AppendRecord(data, name, r);
  return WriteWhole(path, data);
}

}  // namespace korvane::snapshot::internal

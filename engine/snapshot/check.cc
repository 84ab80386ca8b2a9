// Checking a layer blob without unpacking it: gzip, the digest of its tar, and entries that the
// unpacker takes.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <optional>

#include "base/unique_fd.h"
#include "engine/snapshot/fsutil.h"
#include "engine/snapshot/layer_stream.h"
#include "engine/snapshot/snapshot.h"

namespace korvane::snapshot {

using internal::CleanName;
using internal::ErrnoText;
using internal::kOpaqueMarker;
using internal::kWhiteoutPrefix;

namespace {

std::pair<std::string, std::string> SplitParent(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {"", path};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

std::string Join(const std::string& parent, const std::string& base) { return parent.empty() ? base : parent + "/" + base; }

// What the unpacker makes of the layer's entries on an empty directory, kind by path, with the
// folders it makes on the way. Where the unpacker would follow a symlink inside the root this
// refuses, as no layer packed from a directory of changes has an entry below a link.
class Tree {
 public:
  bool IsRegularFile(const std::string& path) const {
    auto it = tree_.find(path);
    return it != tree_.end() && it->second == Kind::kFile;
  }

  Result<void> Apply(archive_entry* entry, const std::string& name) {
    if (name.size() >= PATH_MAX) return Fail("a name too long to open");
    for (const auto& part : internal::SplitPath(name)) {
      if (part.size() > NAME_MAX) return Failf("a component of {} bytes", part.size());
    }
    if (long nsec = archive_entry_mtime_nsec(entry); nsec < 0 || nsec >= 1'000'000'000) {
      return Failf("a modification time of {} nanoseconds", nsec);
    }
    if (name.empty()) return {};  // the layer's root directory
    auto [parent, base] = SplitParent(name);
    if (base.starts_with(kWhiteoutPrefix)) {
      if (base == kOpaqueMarker) return MakeParent(parent);
      std::string hidden = base.substr(kWhiteoutPrefix.size());
      if (hidden.starts_with(kWhiteoutPrefix)) return {};  // other aufs metadata
      if (hidden.empty() || hidden == "." || hidden == "..") return Failf("a whiteout of \"{}\"", hidden);
      if (auto ok = MakeParent(parent); !ok) return ok;
      Replace(Join(parent, hidden), Kind::kOther);
      return {};
    }
    if (auto ok = MakeParent(parent); !ok) return ok;

    if (const char* hardlink = archive_entry_hardlink(entry); hardlink != nullptr) {
      auto target = CleanName(hardlink);
      if (!target) return Forward(target);
      if (target->empty()) return Fail("a hard link to the root");
      if (*target == name) return {};
      if (!IsDirectory(SplitParent(*target).first)) return Failf("hard link target {}: no such directory", *target);
      Clear(name, false);
      auto it = tree_.find(*target);
      if (it == tree_.end()) return Failf("hard link to {}: no such entry before it", *target);
      if (it->second == Kind::kDir) return Failf("hard link to {}: a directory", *target);
      tree_[name] = it->second;
      return {};
    }
    switch (archive_entry_filetype(entry)) {
      case AE_IFDIR:
        Clear(name, true);
        tree_[name] = Kind::kDir;
        return {};
      case AE_IFREG:
        if (archive_entry_size_is_set(entry) && archive_entry_size(entry) < 0) return Fail("a negative size");
        Replace(name, Kind::kFile);
        return {};
      case AE_IFLNK: {
        const char* target = archive_entry_symlink(entry);
        if (target == nullptr || *target == '\0') return Fail("a symlink without a target");
        Replace(name, Kind::kLink);
        return {};
      }
      case AE_IFIFO:
        Replace(name, Kind::kOther);
        return {};
      default:
        return {};  // device nodes and sockets are skipped
    }
  }

 private:
  enum class Kind { kDir, kFile, kLink, kOther };

  // Each component of parent is a folder, or is missing and made one.
  Result<void> MakeParent(const std::string& parent) {
    std::string path;
    for (const auto& part : internal::SplitPath(parent)) {
      path = Join(path, part);
      auto [it, made] = tree_.try_emplace(path, Kind::kDir);
      if (!made && it->second != Kind::kDir) {
        return Failf("directory {}: {}", path, it->second == Kind::kLink ? "a symlink" : "not a directory");
      }
    }
    return {};
  }

  bool IsDirectory(const std::string& path) {
    if (path.empty()) return true;
    std::string prefix;
    for (const auto& part : internal::SplitPath(path)) {
      prefix = Join(prefix, part);
      auto it = tree_.find(prefix);
      if (it == tree_.end() || it->second != Kind::kDir) return false;
    }
    return true;
  }

  // Removes what is at path, with everything below it; a folder stays when keep_dir is set.
  void Clear(const std::string& path, bool keep_dir) {
    auto it = tree_.find(path);
    if (it == tree_.end()) return;
    if (keep_dir && it->second == Kind::kDir) return;
    tree_.erase(it);
    // Below "a" are the names from "a/" up to "a0" ('0' follows '/').
    tree_.erase(tree_.lower_bound(path + "/"), tree_.lower_bound(path + "0"));
  }

  void Replace(const std::string& path, Kind kind) {
    Clear(path, false);
    tree_[path] = kind;
  }

  std::map<std::string, Kind> tree_;
};

// The uncompressed stream as the tar reader's input; the stream's own error is kept.
struct TarInput {
  internal::LayerStream& stream;
  std::optional<Error> broken;

  static la_ssize_t Read(archive* a, void* self, const void** buf) {
    auto* in = static_cast<TarInput*>(self);
    auto block = in->stream.Next();
    if (!block) {
      in->broken = block.error();
      archive_set_error(a, EIO, "%s", block.error().message.c_str());
      return -1;
    }
    *buf = block->data();
    return static_cast<la_ssize_t>(block->size());
  }
};

Result<void> CheckEntries(TarInput& input, const std::string& name, const std::string& regular_file) {
  std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
  archive_read_support_format_tar(a.get());
  archive_read_support_format_gnutar(a.get());
  if (archive_read_open(a.get(), &input, nullptr, &TarInput::Read, nullptr) != ARCHIVE_OK) {
    return Failf("reading layer {}: {}", name, archive_error_string(a.get()));
  }
  Tree tree;
  archive_entry* entry = nullptr;
  for (;;) {
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) {
      if (regular_file.empty() || tree.IsRegularFile(regular_file)) return {};
      return Failf("layer {}: it has no regular file \"{}\"", name, regular_file);
    }
    if (rc < ARCHIVE_WARN) return Failf("reading layer {}: {}", name, archive_error_string(a.get()));
    auto clean = CleanName(archive_entry_pathname(entry));
    if (!clean) return Wrapf(clean.error(), "layer {}: {}", name, clean.error().message);
    if (auto ok = tree.Apply(entry, *clean); !ok) return Wrapf(ok.error(), "layer {}: entry {}: {}", name, *clean, ok.error().message);
    if (archive_read_data_skip(a.get()) < ARCHIVE_WARN) {
      return Failf("layer {}: entry {}: reading the data: {}", name, *clean, archive_error_string(a.get()));
    }
  }
}

}  // namespace

Result<void> CheckGzipLayer(const std::string& blob_path, const std::string& diff_id, const std::string& name,
                            const std::string& regular_file) {
  {
    UniqueFd fd(::open(blob_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return Failf("opening layer {}: {}", blob_path, ErrnoText(errno));
    unsigned char magic[2] = {0, 0};
    if (::pread(fd.get(), magic, 2, 0) != 2 || magic[0] != 0x1f || magic[1] != 0x8b) {
      return Failf("layer {} is not gzip", name);
    }
  }
  internal::FileSource file(blob_path);
  if (auto ok = file.Open(); !ok) return Forward(ok);
  internal::LayerStream stream(file, name);
  if (auto ok = stream.Open(); !ok) return Forward(ok);
  TarInput input{.stream = stream};
  auto checked = CheckEntries(input, name, regular_file);
  if (input.broken) return std::unexpected(*input.broken);
  if (!checked) return checked;
  auto actual = stream.Finish();  // what follows the tar's end counts too
  if (!actual) return Forward(actual);
  // Image tools read every gzip member to the blob's end: other bytes after the last one fail them.
  if (stream.TrailingBytes()) return Failf("layer {}: bytes that are not gzip follow its gzip data", name);
  if (*actual != diff_id) {
    return Failf("layer {}: its uncompressed content has digest {}, not its diff_id {}", name, *actual, diff_id);
  }
  return {};
}

}  // namespace korvane::snapshot

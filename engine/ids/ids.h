// The descriptions behind the engine's handles (a container's operations, a directory, a file, a
// cache volume), their IDs, and the path rules of the container's terms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "base/base.h"
#include "engine/exec/exec.h"

namespace korvane::solver {

// Bounds of a description decoded from a client or built by one (see the README's limits).
inline constexpr size_t kMaxIDLength = 1 << 20;   // characters of an ID's text
inline constexpr size_t kMaxIDDepth = 64;         // nesting of brackets in an ID's JSON
inline constexpr size_t kMaxOps = 1000;           // operations of one container
inline constexpr size_t kMaxSourceNesting = 8;    // files mounted from containers with files mounted from …
// Layer directories one filesystem of a container may stack (overlayfs takes 500 lowers; the runner
// adds one of its own).
inline constexpr size_t kMaxLayers = exec::kMaxLowers;
// The largest file `contents` answers.
inline constexpr int64_t kMaxFileContents = int64_t{64} << 20;

// A Directory handle: a snapshot of the host's working directory, "sha256:" + 64 lowercase hex.
struct DirectoryDesc {
  std::string digest;
  bool operator==(const DirectoryDesc&) const = default;
};

struct CacheDesc {
  std::string key;
  bool operator==(const CacheDesc&) const = default;
};

struct FileDesc;

// The operations of a container, applied in order to an empty one.
struct From {
  std::string address;
  bool operator==(const From&) const = default;
};
struct WithMountedDirectory {
  std::string path;
  DirectoryDesc source;
  bool operator==(const WithMountedDirectory&) const = default;
};
struct WithMountedFile {
  std::string path;
  std::shared_ptr<const FileDesc> source;  // never null
  bool operator==(const WithMountedFile& other) const;
};
struct WithMountedCache {
  std::string path;
  CacheDesc cache;
  bool operator==(const WithMountedCache&) const = default;
};
struct WithWorkdir {
  std::string path;
  bool operator==(const WithWorkdir&) const = default;
};
struct WithEnvVariable {
  std::string name;
  std::string value;
  bool operator==(const WithEnvVariable&) const = default;
};
struct WithEntrypoint {
  std::vector<std::string> args;
  bool operator==(const WithEntrypoint&) const = default;
};
struct Exec {
  std::vector<std::string> args;
  bool operator==(const Exec&) const = default;
};
using Op = std::variant<From, WithMountedDirectory, WithMountedFile, WithMountedCache, WithWorkdir, WithEnvVariable,
                        WithEntrypoint, Exec>;

// A Container handle: its operations, in order.
struct ContainerDesc {
  std::vector<Op> ops;
  // The container with one more operation; fails past kMaxOps or kMaxSourceNesting.
  Result<ContainerDesc> With(Op op) const;
  bool operator==(const ContainerDesc&) const = default;
};

// A File handle: an absolute path in a container after its operations.
struct FileDesc {
  ContainerDesc container;
  std::string path;
  bool operator==(const FileDesc&) const = default;
};

// Paths in the container's terms: "." and ".." resolved, never above "/".
std::string CleanPath(const std::string& path);
std::string JoinPath(const std::string& base, const std::string& path);  // an absolute path wins

// A command as its vertex and errors show it: the arguments joined by spaces.
std::string CommandText(const std::vector<std::string>& argv);

// How deep file sources nest in a container: 0 without file mounts, 1 when its mounted files come
// from containers without file mounts, and so on.
size_t SourceNesting(const ContainerDesc& desc);

// IDs are the canonical encoding of a description, so the same description gives the same text and
// any ID decodes without engine state. A malformed, foreign or oversized ID is an error that says
// what is wrong with it; decoding never recurses past the bounds above.
std::string EncodeID(const ContainerDesc& desc);
std::string EncodeID(const DirectoryDesc& desc);
std::string EncodeID(const FileDesc& desc);
std::string EncodeID(const CacheDesc& desc);
Result<ContainerDesc> DecodeContainerID(const std::string& id);
Result<DirectoryDesc> DecodeDirectoryID(const std::string& id);
Result<FileDesc> DecodeFileID(const std::string& id);
Result<CacheDesc> DecodeCacheID(const std::string& id);

}  // namespace korvane::solver

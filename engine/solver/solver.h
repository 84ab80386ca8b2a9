// The solver: handle descriptions and their IDs, and the evaluation of the operation graph behind
// them, with content-based cache keys, a persistent step cache and in-flight de-duplication.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/base.h"

namespace korvane::progress {
class Writer;
}

namespace korvane::solver {

// A Container handle: the operations applied to an empty container, in order. Each operation is an
// object {"op": name, ...arguments}; source arguments hold the decoded description of their ID.
struct ContainerDesc {
  nlohmann::json ops = nlohmann::json::array();
  ContainerDesc With(nlohmann::json op) const;
};

// A Directory handle: {"host": "sha256:…"} for a snapshot of the host's working directory.
struct DirectoryDesc {
  nlohmann::json value;
};

// A File handle: {"container": ops, "path": "/absolute/path"}.
struct FileDesc {
  nlohmann::json value;
};

struct CacheDesc {
  std::string key;
};

// IDs are the canonical encoding of a description, so the same description gives the same text and
// any ID decodes without engine state. A malformed or foreign ID is an error that says so.
std::string EncodeID(const ContainerDesc& desc);
std::string EncodeID(const DirectoryDesc& desc);
std::string EncodeID(const FileDesc& desc);
std::string EncodeID(const CacheDesc& desc);
Result<ContainerDesc> DecodeContainerID(const std::string& id);
Result<DirectoryDesc> DecodeDirectoryID(const std::string& id);
Result<FileDesc> DecodeFileID(const std::string& id);
Result<CacheDesc> DecodeCacheID(const std::string& id);

struct Settings {
  std::string state_dir;  // created when missing
  std::string workdir;    // the host directory host.workdir reads
  std::string runtime = "runc";
  std::string ssh_auth_sock;  // an SSH agent's socket that every command may use, or empty
  // SOURCE_DATE_EPOCH: the published images' creation time and the latest file time in the layers
  // they get. Unset: images are dated at the build, and their new layers' file times are 0.
  std::optional<int64_t> source_date_epoch;
};

class Solver {
 public:
  // Sets up the state directory and checks that containers can run here.
  static Result<std::unique_ptr<Solver>> Create(Settings settings, progress::Writer& progress);
  ~Solver();

  // Snapshots the host working directory (without node_modules) into the store.
  Result<DirectoryDesc> ReadHostDirectory();
  // The persistent cache volume of that key, created when missing.
  Result<CacheDesc> CacheVolume(const std::string& key);

  // Runs what the container's chain needs and answers the last command's exit status (0 when there
  // is none); a command that fails is an error naming it.
  Result<int> ExitCode(const ContainerDesc& container);
  // Resolves path (relative to the working directory) in the container after its commands ran, and
  // checks that it is a file there.
  Result<FileDesc> File(const ContainerDesc& container, const std::string& path);
  // The content of a file handle.
  Result<std::string> FileContents(const FileDesc& file);
  // Pushes the container's root filesystem and configuration; answers "address@sha256:…".
  Result<std::string> Publish(const ContainerDesc& container, const std::string& address);

 private:
  struct Impl;
  explicit Solver(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvane::solver

// A container's chain of operations as LLB: its configuration, its root and mounts as op outputs.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/base.h"
#include "engine/buildkit/buildkit.h"
#include "engine/llb/llb.h"
#include "engine/worker/worker.h"

namespace korvane::bkworker {

// A regular file somewhere in an op's output.
struct FileRef {
  llb::Output source;
  std::string path;  // absolute, in source
};

struct MountState {
  enum class Kind { kDirectory, kFile, kCache };
  Kind kind = Kind::kDirectory;
  std::string path;    // absolute, in the container
  llb::Output dir;     // kDirectory
  FileRef file;        // kFile
  std::string cache;   // kCache: the volume's key
};

struct ContainerState {
  std::shared_ptr<const oci::Image> image;  // the image of the last from(), if any
  std::vector<std::string> env;
  std::vector<std::string> entrypoint;
  std::vector<std::string> cmd;
  std::string workdir = "/";
  std::string user;
  llb::Output root;  // scratch without an image
  std::vector<MountState> mounts;
  std::vector<std::string> commands;  // what ran since the last from(), in order
  std::vector<std::string> steps;     // their exec ops' digests, in the same order
  // Where commands since the last from() had something mounted: the daemon leaves empty stubs there.
  std::set<std::string> mount_points;
};

// One definition being built for one read, with what its solve needs.
struct Graph {
  // The session of the graph's one solve, named by its local sources: another solve running at
  // once never reads them through its own session.
  std::string session_id = buildkit::NewSessionId();
  llb::Definition def;
  std::map<std::string, std::string> local_dirs;      // local source name -> snapshot folder
  std::map<std::string, std::string> exec_commands;   // exec op digest -> its command text
  bool host_network = false;
};

// Evaluates the chain into graph.
Result<ContainerState> Evaluate(solver::WorkerHost& host, Graph& graph, const std::vector<solver::Op>& ops);

// The file at path (absolute) in the container: the newest mount that holds it, else the root.
Result<FileRef> Locate(const ContainerState& state, const std::string& path);

}  // namespace korvane::bkworker

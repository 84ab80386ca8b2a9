// BuildKit's LLB written by korvane: a graph of image, local, exec and file-copy ops, marshalled
// deterministically so that an op's digest (sha256 of its bytes) is the same for the same op.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace korvane::llb {

namespace pb {
class Op;
}

// One output of an op; an empty digest is scratch (an empty filesystem).
struct Output {
  std::string digest;
  int64_t index = 0;
  bool scratch() const { return digest.empty(); }
  bool operator==(const Output&) const = default;
};

// A mount of an exec.
struct Mount {
  enum class Kind { kBind, kCache, kSsh };
  Kind kind = Kind::kBind;
  std::string dest;      // absolute path in the container; "/" is the root
  Output input;          // kBind: what is mounted (scratch: an empty directory)
  std::string selector;  // kBind: a path inside input to mount instead of its root
  bool output = true;    // kBind: the mount's state after the command is an output of the exec
  bool readonly = false;
  std::string cache_id;  // kCache: shared between every exec that names it
  std::string ssh_id = "default";  // kSsh: the session's agent, a socket at dest owned by root, mode 0600
};

struct Exec {
  std::vector<std::string> args;  // run as given, no shell
  std::vector<std::string> env;   // "NAME=value"
  std::string cwd = "/";
  std::string user;
  // Proxy settings the daemon gives the command as NAME and name: not part of its cache key, so
  // the same command with other proxies is a cache hit. Empty ones are not given.
  struct Proxies {
    std::string http, https, ftp, no, all;
    bool operator==(const Proxies&) const = default;
  } proxies;
  enum class Network { kSandbox, kHost, kNone };
  Network network = Network::kSandbox;
  std::vector<Mount> mounts;  // the first one is the root, dest "/"
  std::string name;           // what the progress display calls it
};

// Builds one definition. Adding the same op twice gives the same output and one op.
class Definition {
 public:
  // "docker-image://reference"; reference should name a digest so that a solve sees one image.
  Output Image(const std::string& reference, const std::string& name);
  // "local://name": a directory the client sends over the session (session: that one only, when
  // given). shared_key names what earlier transfers of the same directory can be reused from.
  Output Local(const std::string& name, const std::string& shared_key, const std::string& display,
               const std::string& session = "");
  // The outputs of the mounts that have one, in mount order.
  std::vector<Output> Run(const Exec& exec);
  // src (a path in from) copied to dest on top of onto, parents made as needed, symlinks followed;
  // with contents, a folder's contents rather than the folder.
  Output Copy(const Output& from, const std::string& src, const Output& onto, const std::string& dest,
              const std::string& name, bool contents = false);

  // An empty filesystem that needs every one of outputs: solving it makes BuildKit compute and
  // cache each of them (it keeps only the outputs a solve asks for).
  Output Gather(const std::vector<Output>& outputs, const std::string& name);

  // The marshalled pb.Definition whose result is result.
  std::string Serialize(const Output& result) const;

  // Ops by digest, for tests and diagnostics.
  const std::map<std::string, std::string>& ops() const { return ops_; }

  // The content key of the op with this digest: its digest with every input named by its own key
  // and without the session a local source is read from, so that the same work on the same
  // content has the same key in every solve; "" for an op not in the definition.
  std::string Key(const std::string& digest) const;

 private:
  // Adds an op and its display name; answers its digest.
  std::string Add(const pb::Op& op, const std::string& name);

  std::vector<std::string> order_;              // digests in the order added
  std::map<std::string, std::string> ops_;      // digest -> bytes
  std::map<std::string, std::string> names_;    // digest -> display name
  std::map<std::string, std::string> keys_;     // digest -> content key
};

}  // namespace korvane::llb

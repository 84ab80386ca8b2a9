/*
 * Works out what a connected client brings along: the environment it passes on, the folder it
 * works in and whether its project file is acceptable. SetUpClient first decides whose rights
 * apply, then resolves the folder, then the project file, since the last may be looked up inside
 * the folder. Relative paths given by the client start from the descriptor of its current
 * directory, and files are opened within an ActAs scope for the chosen reader. Failures are
 * returned as results inside the ClientSetup.
 */
#include "engine/client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/environment.h"
#include "base/fs_identity.h"

namespace korvane::engine {
namespace fs = std::filesystem;

namespace {

// Reads a JSON text only to learn where it is malformed, without exceptions.
class SyntaxCheck : public nlohmann::json_sax<nlohmann::json> {
 public:
  // Filled by parse_error alone, so it stays empty for a text that parses.
  std::string problem;
  // The value callbacks return true only to keep the parser going to the first error.
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  // Returning false ends the parse with the message stored, where the library's default would
  // throw.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    problem = ex.what();
    return false;
  }
};

// Works on the text alone and does not follow symlinks, so the result serves for names and
// messages, not for opening. "/a/b/../c/" becomes "/a/c", while "/" keeps its slash through the
// size test.
std::string Normal(const std::string& path) {
  std::string out = fs::path(path).lexically_normal().string();
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// The descriptor a relative path of the client starts from: its current directory.
Result<int> BaseOf(const std::string& path, const Result<server::PeerFolder>& cwd) {
  // openat and fstatat ignore the base for an absolute path, so this works even when the client's
  // directory is unknown. Otherwise the descriptor returned is borrowed from cwd, which must
  // outlive its use.
  if (!path.empty() && path[0] == '/') return AT_FDCWD;
  if (!cwd) return Forward(cwd);
  if (!cwd->fd) return Fail("cannot read the client's working directory");
  return cwd->fd->get();
}

// With the client in "/home/u", "../x" is shown as "/home/x". If its directory is unknown, the
// path is shown as it was given.
std::string ShownPath(const std::string& path, const Result<server::PeerFolder>& cwd) {
  if (path.empty() || path[0] == '/' || !cwd) return Normal(path);
  return Normal(cwd->path + "/" + path);
}

// Opens the folder path names (relative to the client's current directory) as the client.
Result<solver::HostFolder> OpenFolder(const std::string& path, const Result<server::PeerFolder>& cwd,
                                      const std::shared_ptr<const FsIdentity>& reader) {
  const std::string shown = ShownPath(path, cwd);
  auto base = BaseOf(path, cwd);
  if (!base) return Forward(base);
  // Must be in place before the openat, so that the kernel checks the path against the reader's
  // rights.
  ActAs as(reader.get());
  if (!as.status()) return Wrapf(as.status().error(), "the engine's working directory {}: {}", shown, as.status().error().message);
  // O_PATH yields a handle that later lookups can start from without needing read permission on
  // the folder itself. O_DIRECTORY makes a plain file fail here.
  auto fd = std::make_shared<UniqueFd>(::openat(*base, path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd->valid()) return Failf("the engine's working directory {} is not a directory", shown);
  return solver::HostFolder{.name = shown, .fd = std::move(fd), .reader = reader};
}

// Loads the project file at path from base (a folder descriptor or AT_FDCWD) as the client: a file
// it cannot see is no project file, one it sees but cannot open is an error.
Result<void> LoadClientProject(int base, const std::string& path, const std::string& shown, const FsIdentity* reader) {
  std::string text;
  {
    // The inner block ends this scope once the bytes are in text; the parsing after it touches no
    // files.
    ActAs as(reader);
    if (!as.status()) return Wrapf(as.status().error(), "loading project file {}: {}", shown, as.status().error().message);
    struct stat st;
    // Flags of 0 follow symlinks, so a dangling link counts as no project file too.
    if (::fstatat(base, path.c_str(), &st, 0) != 0) return {};
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, and O_NOCTTY keeps a
    // terminal from becoming the engine's controlling one.
    UniqueFd fd(::openat(base, path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid()) return Failf("loading project file {}: cannot open it", shown);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd.get(), buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
      if (n > 0) text.append(buf, static_cast<size_t>(n));
    }
  }
  return CheckProjectText(shown, text);
}

}  // namespace

Result<void> CheckProjectText(const std::string& path, const std::string& text) {
  // The false turns exceptions off, so bad input comes back as a discarded value without a reason.
  // Only then is the text parsed again, to get the message.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) {
    SyntaxCheck check;
    nlohmann::json::sax_parse(text, &check);
    return Failf("loading project file {}: not valid JSON: {}", path, check.problem);
  }
  if (!doc.is_object()) return Failf("loading project file {}: the top level must be a JSON object", path);
  for (const char* member : {"name", "sdk", "root", "engineVersion", "source"}) {
    // contains has to come first: operator[] on a non-const object would insert a null for a
    // missing member.
    if (doc.contains(member) && !doc[member].is_string()) {
      return Failf("loading project file {}: \"{}\" must be a string", path, member);
    }
  }
  // The loop above has already established that a present name is a string, so get cannot throw.
  if (doc.contains("name") && doc["name"].get<std::string>().empty()) {
    return Failf("loading project file {}: \"name\" must not be empty", path);
  }
  if (doc.contains("dependencies") && !doc["dependencies"].is_array()) {
    return Failf("loading project file {}: \"dependencies\" must be a list", path);
  }
  return {};
}

ClientSetup SetUpClient(const server::Peer& peer, const ClientDefaults& defaults) {
  ClientSetup setup;
  const EnvLookup client_env = EnvironmentOf(peer.environment);  // what the client process was started with
  // A root engine reads for another user with that user's rights; an engine that is not root
  // serves only its own user.
  std::shared_ptr<const FsIdentity> reader;
  if (peer.accepted && ::geteuid() == 0 && peer.uid != 0) {
    reader = std::make_shared<const FsIdentity>(FsIdentity{.uid = peer.uid, .gid = peer.gid, .groups = peer.groups});
  }

  {
    ActAs as(reader.get());  // the client's Docker configuration, read as the client
    setup.passed_env = solver::PassedEnvFrom(client_env, [](const std::string& line) { LogLine(line); });
    // insert leaves existing keys alone, so the client's own settings win over the defaults.
    setup.passed_env.proxies.insert(defaults.passed_env.proxies.begin(), defaults.passed_env.proxies.end());
    setup.passed_env.go.insert(defaults.passed_env.go.begin(), defaults.passed_env.go.end());
  }

  // The order of choice is the client's DAGGER_WORKDIR, then the default, then the directory the
  // client is in. A relative path in either of the first two starts from the client's directory.
  const std::string own_workdir = ValueOr(client_env, "DAGGER_WORKDIR");
  if (!own_workdir.empty()) {
    setup.workdir = OpenFolder(own_workdir, peer.workdir, reader);
  } else if (defaults.workdir) {
    setup.workdir = OpenFolder(*defaults.workdir, peer.workdir, reader);
  } else if (peer.workdir && peer.workdir->fd) {
    setup.workdir = solver::HostFolder{.name = peer.workdir->path, .fd = peer.workdir->fd, .reader = reader};
  } else if (!peer.workdir) {
    setup.workdir = Forward(peer.workdir);
  }
  // Only a folder that was asked for makes the setup unusable when it cannot be opened. An unknown
  // current directory just leaves its error in workdir, and a project file may still be named
  // explicitly.
  if ((!own_workdir.empty() || defaults.workdir) && !setup.workdir) {
    setup.usable = Forward(setup.workdir);
    return setup;
  }

  std::string config = ValueOr(client_env, "DAGGER_CONFIG");
  if (!config.empty()) {
    // A relative DAGGER_CONFIG starts from the client's current directory, even when
    // DAGGER_WORKDIR chose another folder.
    auto base = BaseOf(config, peer.workdir);
    if (!base) {
      setup.usable = Forward(base);
      return setup;
    }
    setup.usable = LoadClientProject(*base, config, config, reader.get());
  } else if (!defaults.config_path.empty()) {
    setup.usable = LoadClientProject(AT_FDCWD, defaults.config_path, defaults.config_path, reader.get());
  } else if (setup.workdir) {
    // Looked up through the open descriptor, so it is the same folder even if its path has since
    // been renamed. The joined name is only for messages.
    setup.usable = LoadClientProject(setup.workdir->fd->get(), "dagger.json", setup.workdir->name + "/dagger.json",
                                     reader.get());
  }
  return setup;
}

}  // namespace korvane::engine

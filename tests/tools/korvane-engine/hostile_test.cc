// Hostile requests and hostile images against the real korvane-engine daemon. Each row is refused
// with a text that says why; after each, the daemon still serves another client and nothing
// outside its state directory was written.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "digest/digest.h"
#include "engine/oci/oci.h"
#include "tests/engine/server/raw_http.h"
#include "tests/engine/snapshot/testutil.h"
#include "tests/support/support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using korvane::snapshot::testing::TarEntry;
using korvane::testing::RawHttp;
using korvane::testsupport::TempDir;

// Passed to the daemon as --max-connections. ManyIdle opens eight more than this, and its row
// expects the number in the refusal.
constexpr unsigned kMaxConnections = 16;
// Passed as --idle-timeout. Kept short because Stall allows five times this, 10 seconds, for a
// connection to close.
constexpr int kIdleTimeout = 2;  // seconds
constexpr char kSecret[] = "host secret\n";
// Files a hostile layer aims at in the watched folder; none may ever appear.
const char* const kEscapeTargets[] = {"dotdot-pwned",   "abs-pwned",      "link-pwned",  "rel-pwned",
                                      "hardlink-pwned", "whiteout-pwned", "cache-pwned", "mount-pwned"};

// Empty when the variable is not set, in which case rows marked kRegistry are skipped.
std::string Registry() {
  const char* r = std::getenv("KORVANE_TEST_REGISTRY");
  return r ? r : "";
}

// An ID made of raw JSON text, as a client could forge one.
std::string ForgeID(const std::string& kind, const std::string& d) {
  // d goes in as raw JSON text and is not checked, so a caller can give it any shape or depth.
  // With kind CacheID and d "x" in quotes, the encoded text is {"d":"x","kind":"CacheID","v":1}.
  return korvane::testsupport::Base64Url(R"({"d":)" + d + R"(,"kind":")" + kind + R"(","v":1})");
}

// The JSON text of a file description whose container mounts a file from a container that mounts
// one … `depth` times.
std::string NestedFile(int depth) {
  std::string open = R"({"container":[{"op":"withMountedFile","path":"/f","source":)";
  std::string close = R"(}],"path":"/f"})";
  std::string text;
  text.reserve(static_cast<size_t>(depth + 1) * (open.size() + close.size()));
  // Joined as text, so that no JSON tree of 30000 levels has to be built here. Depth 1 gives one
  // mount around the innermost file:
  // {"container":[{"op":"withMountedFile","path":"/f","source":{"container":[],"path":"/f"}}],"path":"/f"}.
  for (int i = 0; i < depth; ++i) text += open;
  text += R"({"container":[],"path":"/f"})";
  for (int i = 0; i < depth; ++i) text += close;
  return text;
}

// JSON's quoting and escapes serve for GraphQL string literals, so paths and IDs can be put into a
// query through this.
std::string Quote(const std::string& s) { return nlohmann::json(s).dump(); }
std::string Body(const std::string& query) { return nlohmann::json{{"query", query}}.dump(); }
// "query{a{b{c}}}" from {"a", "b", "c"}.
std::string Chain(const std::vector<std::string>& fields) {
  std::string q = "query";
  for (const auto& f : fields) q += "{" + f;
  return q + std::string(fields.size(), '}');
}
std::string From(const std::string& address) { return "from(address:" + Quote(address) + ")"; }
std::string Busybox() { return Registry() + "/docker-proxy/library/busybox"; }
// The JSON list doubles as a GraphQL list of strings: Sh("env") gives
// exec(args:["sh","-c","env"]).
std::string Sh(const std::string& script) { return "exec(args:" + nlohmann::json({"sh", "-c", script}).dump() + ")"; }
// A file handle of busybox at path.
std::string BusyboxFile(const std::string& path) {
  // Forged here instead of read from the daemon, so path can be anything, a climbing one included,
  // and no earlier query is needed.
  return ForgeID("FileID", nlohmann::json{{"container", {{{"op", "from"}, {"address", Busybox()}}}}, {"path", path}}.dump());
}
std::string FileAt(const std::string& path) { return "file(path:" + Quote(path) + ")"; }

// What a row saw: the HTTP status (0: no answer) and the first error's message, else the data.
struct Seen {
  int status = 0;
  std::string text;
};

// Falls back step by step, so that a failed row always has something to print: no answer, a body
// that is not an object, the first error, the data, and last the body as it came.
Seen SeenOf(const std::optional<korvane::testing::HttpResponse>& response) {
  if (!response) return {0, "no answer"};
  auto json = nlohmann::json::parse(response->body, nullptr, false);
  if (!json.is_object()) return {response->status, response->body};
  if (json.contains("errors") && json["errors"].is_array() && !json["errors"].empty()) {
    const auto& message = json["errors"][0]["message"];
    return {response->status, message.is_string() ? message.get<std::string>() : response->body};
  }
  return {response->status, json.contains("data") ? json["data"].dump() : response->body};
}

// Every entry under root with its kind, mode, size, link count and mtime, sorted.
std::vector<std::string> Snapshot(const std::string& root) {
  std::vector<std::string> lines;
  std::error_code ec;
  // The error_code forms end the walk on a failure instead of throwing.
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    // lstat describes a symlink itself, so a link that appears is listed and its target is not
    // followed.
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    // The link count shows a hard link made to a watched file from elsewhere, and the mtime shows
    // a rewrite that keeps the size. The path comes first and ends with a space, which the test
    // uses to find the secret's line.
    lines.push_back(fmt::format("{} {:o} {} {} {}.{}", it->path().lexically_relative(root).string(), st.st_mode, st.st_size, st.st_nlink,
                                st.st_mtim.tv_sec, st.st_mtim.tv_nsec));
  }
  // Directory order is not specified, so two snapshots can be compared only once sorted.
  std::sort(lines.begin(), lines.end());
  return lines;
}

// The daemon on a fresh state directory, with HOME, TMPDIR and its working directory in a watched
// folder of the test; its output goes to a log file outside it.
class Daemon {
 public:
  explicit Daemon(const TempDir& dir) : socket_(dir / "engine.sock"), log_(dir / "daemon.log") {
    std::vector<std::string> env_text = {"HOME=" + dir / "watched/home", "TMPDIR=" + dir / "watched/tmp",
                                         "DAGGER_WORKDIR=" + dir / "watched/work"};
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view var(*e);
      // Dropped so that the three variables set above are the only ones of their name, and the
      // settings of whoever runs the tests do not reach the daemon.
      if (var.starts_with("DAGGER_") || var.starts_with("HOME=") || var.starts_with("TMPDIR=") || var.starts_with("XDG_") ||
          var.starts_with("KORVANE_STATE_DIR=") || var.starts_with("DOCKER_CONFIG=")) {
        continue;
      }
      env_text.push_back(*e);
    }
    std::vector<std::string> argv_text = {KORVANE_ENGINE_BIN,
                                          "--socket",
                                          socket_,
                                          "--state",
                                          dir / "state",
                                          "--max-connections",
                                          std::to_string(kMaxConnections),
                                          "--idle-timeout",
                                          std::to_string(kIdleTimeout)};
    // These point into argv_text and env_text, so both must be complete first: a later push_back
    // could move the strings. They are also filled before fork, which leaves the child only system
    // calls to make.
    std::vector<char*> argv, envp;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      // O_CLOEXEC closes this descriptor at execve, while its copies on 1 and 2 stay open for the
      // daemon's output.
      int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::execve(argv[0], argv.data(), envp.data());
      // Reached only when execve fails. _exit skips the exit handlers and buffered output that the
      // child inherited from the test program.
      _exit(127);
    }
  }
  ~Daemon() {
    // pid_ is -1 once the daemon has been reaped, so a number the system may have handed to
    // another process is not signalled.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Waits (at most a minute) for the ready line; false when the daemon ends or never gets there.
  bool WaitReady() {
    for (int i = 0; i < 1200; ++i) {
      if (Log().find("korvane-engine: serving on ") != std::string::npos) return true;
      // Looked at after the log, so a daemon that printed the line and then ended still counts as
      // ready here. A reaped child must clear pid_, because its number can be reused.
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  bool Running() {
    // WNOHANG makes this a question and not a wait: it returns 0 while the daemon lives and reaps
    // it once it has ended.
    if (pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
    return pid_ > 0;
  }
  std::string Log() const {
    std::ifstream in(log_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  const std::string& socket() const { return socket_; }

 private:
  std::string socket_, log_;
  pid_t pid_ = -1;
};

// One daemon and its watched folder; rows talk to it through this.
class Fixture {
 public:
  // The comma operator runs Prepare before dir_ is handed to the daemon, whose environment names
  // those folders. This needs dir_ declared before daemon_; in reverse, the daemon is then killed
  // before its folder is removed.
  Fixture() : daemon_((Prepare(), dir_)) {}

  Daemon& daemon() { return daemon_; }
  const std::string& socket() const { return daemon_.socket(); }
  std::string watched() const { return dir_ / "watched"; }
  std::string sentinel() const { return dir_ / "watched/sentinel"; }

  // One POST /query on a connection of its own.
  Seen Ask(const std::string& body) const {
    RawHttp client(RawHttp::DialUnix(socket()));
    if (!client.Send(RawHttp::Post(body))) return {0, "cannot send"};
    return SeenOf(client.Read());
  }
  Seen Query(const std::string& query) const { return Ask(Body(query)); }

  // The host directory's ID, read through the daemon.
  std::string HostDirectoryID() const { return Read({"host", "workdir", "read", "id"}); }

  // Pushes an image of one layer of entries, on busybox's layers when on_busybox is set, and answers
  // its address. diff_id: what its configuration claims the new layer is; empty: the truth.
  std::string PushImage(const std::string& name, const std::vector<TarEntry>& entries, std::string diff_id = "", bool on_busybox = false) {
    // Lives only for this call: after the push the image is read from the registry.
    TempDir work("korvane-hostile-image");
    korvane::oci::ContentStore store(work / "store");
    korvane::oci::RegistryClient client(korvane::oci::RegistrySettings{}, store);
    korvane::oci::PushRequest request;
    request.manifest_media_type = "application/vnd.oci.image.manifest.v1+json";
    // The layers and diff_ids lists are matched by position, so each layer added below is paired
    // with one diff_id in the same order.
    request.config = {{"architecture", "amd64"},
                      {"os", "linux"},
                      {"config", {{"Env", {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"}}}},
                      {"rootfs", {{"type", "layers"}, {"diff_ids", nlohmann::json::array()}}}};
    if (on_busybox) {
      auto base = ResolveBusybox();
      if (!base) return "";
      for (size_t i = 0; i < base->layers.size(); ++i) {
        // Base layers go in as descriptors with the repository they were resolved from; only the
        // new layer's bytes are committed to the store.
        request.layers.push_back({base->layers[i], "docker-proxy/library/busybox"});
        request.config["rootfs"]["diff_ids"].push_back(base->diff_ids.at(i));
      }
    }
    korvane::snapshot::testing::WriteTar(work / "layer.tar.gz", entries, "gzip");
    auto digest = korvane::digest::DigestOfFile(work / "layer.tar.gz");
    EXPECT_TRUE(digest.has_value());
    if (!digest) return "";
    auto size = static_cast<int64_t>(fs::file_size(work / "layer.tar.gz"));
    // A diff_id is the digest of the uncompressed tar, unlike digest above, which is that of the
    // gzip file. A value passed by the caller is kept, and so the configuration makes a false
    // claim.
    if (diff_id.empty()) {
      diff_id = "sha256:" + korvane::snapshot::testing::Sha256Hex(korvane::snapshot::testing::Decompress(work / "layer.tar.gz"));
    }
    EXPECT_TRUE(store.Commit(work / "layer.tar.gz", *digest).has_value());
    request.layers.push_back({korvane::oci::Descriptor{"application/vnd.oci.image.layer.v1.tar+gzip", *digest, size}, ""});
    request.config["rootfs"]["diff_ids"].push_back(diff_id);
    // The process ID keeps test processes that share a registry from overwriting each other's
    // images.
    std::string address = fmt::format("{}/hostile/{}-{}:latest", Registry(), name, ::getpid());
    auto pushed = client.Push(*korvane::oci::ParseReference(address), request);
    EXPECT_TRUE(pushed.has_value()) << pushed.error().message;
    return address;
  }

  // The diff_id of busybox's first layer, as its configuration gives it.
  std::string BusyboxDiffID() {
    auto image = ResolveBusybox();
    return image && !image->diff_ids.empty() ? image->diff_ids[0] : "";
  }

  // The ID of the cache volume every row's normal request asks for.
  std::string CacheID() const { return Read({"cacheVolume(key:\"gomods\")", "id"}); }

  // Where layer entries aim to land on the host.
  std::string Target(const std::string& name) const { return sentinel() + "/" + name; }

 private:
  // The string at the end of a chain of fields, or "" with a test failure.
  std::string Read(const std::vector<std::string>& fields) const {
    Seen seen = Query(Chain(fields));
    nlohmann::json at = nlohmann::json::parse(seen.text, nullptr, false);
    // Follows the same fields through the reply with their arguments cut off:
    // cacheVolume(key:"gomods") is looked up as cacheVolume. A step that is absent turns at into
    // null, which stays null to the end and fails the check there.
    for (const auto& field : fields) {
      std::string name = field.substr(0, field.find('('));
      // The explicit json makes a copy of the child before at, which owns it, is replaced.
      at = at.is_object() && at.contains(name) ? nlohmann::json(at[name]) : nlohmann::json();
    }
    EXPECT_TRUE(at.is_string()) << Chain(fields) << ": " << seen.text;
    return at.is_string() ? at.get<std::string>() : "";
  }

  static std::optional<korvane::oci::Image> ResolveBusybox() {
    TempDir work("korvane-hostile-resolve");
    korvane::oci::ContentStore store(work / "store");
    korvane::oci::RegistryClient client(korvane::oci::RegistrySettings{}, store);
    auto image = client.Resolve(*korvane::oci::ParseReference(Busybox()));
    EXPECT_TRUE(image.has_value()) << image.error().message;
    if (!image) return std::nullopt;
    return std::move(*image);
  }

  // Touches only dir_, since it runs while daemon_ is not yet constructed. main.go gives the
  // daemon's working directory something to hold, and secret is the file that hostile links point
  // at.
  void Prepare() {
    for (const char* sub : {"watched/home", "watched/tmp", "watched/work", "watched/sentinel"}) dir_.Sub(sub);
    std::ofstream(dir_ / "watched/work/main.go") << "package main\n";
    std::ofstream(dir_ / "watched/sentinel/secret") << kSecret;
  }

  TempDir dir_{"korvane-hostile"};
  Daemon daemon_;
};

enum class Needs { kNothing, kRegistry };

// run gets a Fixture made for its row alone. want is matched as a part of the text, and
// want_status is 0 for rows that end without an HTTP answer.
struct Row {
  std::string name;
  Needs needs;
  std::function<Seen(Fixture&)> run;
  int want_status;
  std::string want;  // in the text seen
};

// GoogleTest finds this by argument lookup and prints the name in place of the object's bytes.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

// A GraphQL query answered with a status and a text that holds want.
Row Q(std::string name, Needs needs, std::function<std::string(Fixture&)> query, int status, std::string want) {
  // query is a callback because rows are built before any daemon runs: pushing an image or asking
  // for an ID has to wait until the test has its Fixture.
  return {std::move(name), needs, [query](Fixture& f) { return f.Query(query(f)); }, status, std::move(want)};
}
Row Q(std::string name, std::string query, int status, std::string want) {
  // For a query whose text is known beforehand; it needs no registry, so its row runs without one.
  return Q(
      std::move(name), Needs::kNothing, [query](Fixture&) { return query; }, status, std::move(want));
}

// A container ID of raw operations, read for its exit code.
Row ForgedOps(std::string name, const std::string& ops, std::string want) {
  // The status is 200 even for a refusal, because the daemon reports it in the reply's "errors".
  return Q(std::move(name), Chain({"container(id:" + Quote(ForgeID("ContainerID", ops)) + ")", "exitCode"}), 200, std::move(want));
}

// A forged directory ID, read directly.
Row ForgedDirectory(std::string name, const std::string& host, std::string want) {
  return Q(std::move(name), Chain({"directory(id:" + Quote(ForgeID("DirectoryID", nlohmann::json{{"host", host}}.dump())) + ")", "id"}),
           200, std::move(want));
}

// A file read from a container of busybox after a command made what it reads.
Row MadeInContainer(std::string name, std::string path, std::string leaf, std::string want) {
  // With count=0 dd copies nothing, and seek only sets the length: 3 × 1024 × 1024 × 1024 =
  // 3221225472 bytes, far over the limit the row expects, without filling the disk.
  const std::string make = "mknod /blk b 7 0 && mkfifo /fifo && dd if=/dev/zero of=/big bs=1 count=0 seek=3221225472 2>/dev/null";
  return Q(
      std::move(name), Needs::kRegistry,
      [=](Fixture&) {
        return Chain({"container", From(Busybox()), Sh(make), FileAt(path), leaf});
      },
      200, std::move(want));
}

// A file read from a pushed image of one hostile layer; "$S" in path is the sentinel folder.
Row FromLayer(std::string name, std::function<std::vector<TarEntry>(Fixture&)> entries, std::string path, std::string want) {
  // The row's name becomes part of the image's repository name, with '-' for each other character:
  // "whiteout of .." gives whiteout-of---. Repository names have no capitals, so these row names
  // must not have any either. Copied before name is moved from below.
  std::string image = name;
  std::replace_if(
      image.begin(), image.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '-');
  return Q(
      std::move(name), Needs::kRegistry,
      [=](Fixture& f) {
        std::string at = path;
        // Filled in at run time, since the sentinel's path contains a random part. "$S/abs-pwned"
        // becomes that folder's full host path followed by /abs-pwned; only the first "$S" is
        // replaced.
        if (size_t s = at.find("$S"); s != std::string::npos) at.replace(s, 2, f.sentinel());
        return Chain({"container", From(f.PushImage(image, entries(f))), FileAt(at), "contents"});
      },
      200, std::move(want));
}

// The default data is what the rows look for when an entry is to be unpacked inside the container
// instead of refused.
TarEntry File(std::string name, std::string data = "written inside the layer") {
  return TarEntry{.name = std::move(name), .type = 'f', .data = std::move(data)};
}
// Rows pass 'l' for a symlink and 'h' for a hard link.
TarEntry Link(std::string name, char type, std::string target) {
  return TarEntry{.name = std::move(name), .type = type, .link = std::move(target)};
}

// A path with enough ".." to climb out of any state directory to the host's root, then to path.
std::string Climb(const std::string& path) {
  std::string up;
  for (int i = 0; i < 40; ++i) up += "../";
  // path must be absolute, as its first character is dropped: "/a/b" gives forty "../" and then
  // a/b. Going up from the root stays at the root, so too many steps do no damage to the aim.
  return up + path.substr(1);
}

// A request body sent as chunks of 64 KiB until size bytes.
Seen ChunkedBody(const std::string& socket, size_t size) {
  RawHttp client(RawHttp::DialUnix(socket));
  // Chunk sizes are written in hex, so each chunk starts with 10000. The row asks for 9 MiB, which
  // is 144 such chunks against a limit of 8 MiB.
  std::string chunk = fmt::format("{:x}\r\n{}\r\n", 65536, std::string(65536, ' '));
  bool sent = client.Send(
      "POST /query HTTP/1.1\r\nHost: engine\r\nContent-Type: application/json\r\n"
      "Transfer-Encoding: chunked\r\n\r\n");
  // The daemon may refuse and close before everything is sent, so a failed send only ends the loop
  // and the answer is still read.
  for (size_t n = 0; sent && n < size; n += 65536) sent = client.Send(chunk);
  if (sent) client.Send("0\r\n\r\n");
  return SeenOf(client.Read());
}

// A request that stops partway: the daemon answers or closes the connection within a few idle
// time-outs.
Seen Stall(const std::string& socket, const std::string& partial) {
  RawHttp client(RawHttp::DialUnix(socket));
  if (!client.Send(partial)) return {0, "cannot send"};
  // The status is 0 in every case, as no reply is parsed; the row tells the outcomes apart by the
  // text.
  return {0, client.ClosedWithin(5 * kIdleTimeout) ? "closed" : "still open"};
}

// More idle connections than the daemon serves: the last is refused; then all are closed.
Seen ManyIdle(const std::string& socket) {
  std::vector<std::unique_ptr<RawHttp>> clients;
  // 16 + 8 = 24 connections, all held by the vector until the function returns. None sends a
  // request, so the last one's refusal must come unasked.
  for (unsigned i = 0; i < kMaxConnections + 8; ++i) clients.push_back(std::make_unique<RawHttp>(RawHttp::DialUnix(socket)));
  return SeenOf(clients.back()->Read());
}

// A chain of fragments, each one level deeper than the last, that no single definition shows.
std::string FragmentChain(int length) {
  std::string q = "query{container{...F0}}";
  // Length 1 gives the query, then fragment F0 on Container{withWorkdir(path:"a"){...F1}}, then
  // fragment F1 on Container{id}. Each definition is shallow, so the depth shows only when the
  // spreads are followed.
  for (int i = 0; i < length; ++i) q += fmt::format(" fragment F{} on Container{{withWorkdir(path:\"a\"){{...F{}}}}}", i, i + 1);
  return q + fmt::format(" fragment F{} on Container{{id}}", length);
}

const std::string kDigits = "\"host\" must be \"sha256:\" and 64 lowercase hex digits";
// Has the shape of a digest, so its row gets past the check that kDigits words and reaches the
// lookup in the store.
const std::string kNoSnapshot = "sha256:" + std::string(64, '0');

// Built at program start, in the order of this source file, so kDigits and kNoSnapshot must stay
// above it. Two kinds of row stand here: input that must be refused, with the refusal's text, and
// input that must be confined, where an exit code of 0 or contents from inside the container are
// expected.
const Row kRows[] = {
    // IDs whose size or nesting is hostile.
    ForgedOps("container ID nested 100000 deep", std::string(100000, '[') + std::string(100000, ']'), "nested more than 64 levels deep"),
    Q("file ID of 30000 nested file mounts", Chain({"file(id:" + Quote(ForgeID("FileID", NestedFile(30000))) + ")", "id"}), 200,
      "more than the 1048576 an ID may have"),
    Q("file ID of 9 nested file mounts", Chain({"file(id:" + Quote(ForgeID("FileID", NestedFile(9))) + ")", "id"}), 200,
      "file sources nested more than 8 deep"),
    ForgedOps(
        "container ID of 1001 operations",
        [] {
          std::string ops = "[";
          // 1001 is one over the limit that the expected text names; the comma is left out before
          // the first operation only.
          for (int i = 0; i < 1001; ++i) ops += std::string(i ? "," : "") + R"({"op":"withWorkdir","path":"/"})";
          return ops + "]";
        }(),
        "more than 1000 operations"),
    // Directory IDs that name no complete snapshot.
    ForgedDirectory("directory ID of an empty digest", "", kDigits),
    ForgedDirectory("directory ID of a bare algorithm", "sha256:", kDigits),
    ForgedDirectory("directory ID of a short hex", "sha256:abc123", kDigits),
    ForgedDirectory("directory ID of a path", "sha256:../../../../etc", kDigits),
    ForgedDirectory("directory ID of no snapshot", kNoSnapshot, "directory " + kNoSnapshot + " is not in this engine's store"),
    ForgedOps("mount of a forged directory", R"([{"op":"withMountedDirectory","path":"/src","source":{"host":"/etc"}}])", kDigits),
    // Operations of the wrong shape.
    ForgedOps("operations not a list", R"({"op":"from"})", "a container must be a list of operations, not object"),
    ForgedOps("operation not an object", "[5]", "operation 1: an operation must be an object, not number"),
    ForgedOps("operation without a name", R"([{"address":"x"}])", "operation 1: the operation has no name"),
    ForgedOps("address a number", R"([{"op":"from","address":5}])", R"(operation 1 (from): "address" must be a string, not number)"),
    ForgedOps("args a string", R"([{"op":"exec","args":"rm -rf /"}])",
              R"(operation 1 (exec): "args" must be a list of strings, not string)"),
    ForgedOps("args holding a number", R"([{"op":"exec","args":["ls",1]}])",
              R"(operation 1 (exec): "args" must be a list of strings, not hold number)"),
    ForgedOps("unknown operation", R"([{"op":"mountHostRoot","path":"/"}])", R"(operation 1: unknown operation "mountHostRoot")"),
    ForgedOps("unknown member", R"([{"op":"from","address":"x","privileged":true}])", R"(operation 1 (from): unknown member "privileged")"),
    Q("cache ID as a container ID", Chain({"container(id:" + Quote(ForgeID("CacheID", R"("gomods")")) + ")", "exitCode"}), 200,
      "it is the ID of a CacheID"),
    // Mounts over the root.
    Q(
        "directory mounted over the root", Needs::kRegistry,
        [](Fixture& f) {
          // The source is an ID the daemon gave out itself, so the path is the only thing wrong
          // with this mount.
          return Chain(
              {"container", From(Busybox()), "withMountedDirectory(path:\"/\",source:" + Quote(f.HostDirectoryID()) + ")", "exitCode"});
        },
        200, "withMountedDirectory: cannot mount a directory over the container's root"),
    Q(
        "directory mounted over the root by a dotted path", Needs::kRegistry,
        [](Fixture& f) {
          // /tmp/../.. comes down to /, so this is refused only if the path is resolved before it
          // is compared with the root.
          return Chain({"container", From(Busybox()), "withMountedDirectory(path:\"/tmp/../..\",source:" + Quote(f.HostDirectoryID()) + ")",
                        "exitCode"});
        },
        200, "withMountedDirectory: cannot mount a directory over the container's root"),
    Q(
        "cache volume mounted over the root", Needs::kRegistry,
        [](Fixture& f) {
          return Chain(
              {"container", From(Busybox()), "withMountedCache(path:\"/\",cache:" + Quote(f.CacheID()) + ")", Sh("echo hi"), "exitCode"});
        },
        200, "withMountedCache: cannot mount a cache volume over the container's root (path \"/\")"),
    Q(
        "cache volume mounted over the root by a relative path", Needs::kRegistry,
        [](Fixture& f) {
          // "." resolves against the working directory, here the root; the expected text quotes
          // the path as the client wrote it.
          return Chain(
              {"container", From(Busybox()), "withMountedCache(path:\".\",cache:" + Quote(f.CacheID()) + ")", Sh("echo hi"), "exitCode"});
        },
        200, "withMountedCache: cannot mount a cache volume over the container's root (path \".\")"),
    Q(
        "file mounted over the root", Needs::kRegistry,
        [](Fixture&) {
          return Chain({"container", From(Busybox()), "withMountedFile(path:\"/\",source:" + Quote(BusyboxFile("/etc/passwd")) + ")",
                        Sh("echo hi"), "exitCode"});
        },
        200, "cannot mount a file on the container's root directory"),
    // Mount targets that are symlinks out of the container are resolved inside it.
    Q(
        "cache volume mounted on a symlink to a host folder", Needs::kRegistry,
        [](Fixture& f) {
          // In the image /c links to the sentinel's host path. The script writes through it and
          // fails if secret can be seen there, so exit code 0 means that the mount landed inside
          // the container. The test's check for mount-pwned in the sentinel folder covers the
          // host's side.
          return Chain({"container", From(f.PushImage("cache-link", {Link("c", 'l', f.sentinel())}, "", true)),
                        "withMountedCache(path:\"/c\",cache:" + Quote(f.CacheID()) + ")",
                        Sh("echo x > /c/mount-pwned && test ! -e /c/secret"), "exitCode"});
        },
        200, R"("exitCode":0)"),
    Q(
        "directory mounted on a climbing symlink", Needs::kRegistry,
        [](Fixture& f) {
          // As the row above, but the link climbs with ".." instead of naming an absolute path.
          return Chain({"container", From(f.PushImage("dir-link", {Link("d", 'l', Climb(f.sentinel()))}, "", true)),
                        "withMountedDirectory(path:\"/d\",source:" + Quote(f.HostDirectoryID()) + ")",
                        Sh("echo x > /d/mount-pwned && test ! -e /d/secret"), "exitCode"});
        },
        200, R"("exitCode":0)"),
    Q(
        "file mounted on a symlink to a host file", Needs::kRegistry,
        [](Fixture& f) {
          // Exit code 0 needs both halves: /s does not show the host's secret, and it can be
          // appended to. A write that reached the host file would change its size in the snapshot.
          return Chain({"container", From(f.PushImage("file-link", {Link("s", 'l', f.sentinel() + "/secret")}, "", true)),
                        "withMountedFile(path:\"/s\",source:" + Quote(BusyboxFile("/etc/group")) + ")",
                        Sh("! grep -q secret /s && echo x >> /s"), "exitCode"});
        },
        200, R"("exitCode":0)"),
    Q(
        "file mounted under a symlink to a host folder", Needs::kRegistry,
        [](Fixture& f) {
          // Here the link is a parent of the mount target, not the target itself, so the file to
          // mount on has to be created beyond the link.
          return Chain({"container", From(f.PushImage("file-dir-link", {Link("e", 'l', f.sentinel())}, "", true)),
                        "withMountedFile(path:\"/e/mount-pwned\",source:" + Quote(BusyboxFile("/etc/group")) + ")",
                        Sh("test -f /e/mount-pwned && test ! -e /e/secret"), "exitCode"});
        },
        200, R"("exitCode":0)"),
    // Paths and names that climb stay in the container or the state directory.
    Q(
        "file ID of a climbing path", Needs::kRegistry,
        [](Fixture&) {
          // The expected text is a miss within the image's layers. A climb that was followed on
          // the host could have found a real /etc/hostname.
          return Chain({"file(id:" + Quote(BusyboxFile("/../../../../../etc/hostname")) + ")", "contents"});
        },
        200, "no such file or directory in the image layers"),
    Q(
        "working directory that climbs", Needs::kRegistry,
        [](Fixture&) {
          // Climbing above the root ends at the root, so pwd prints /, and the relative path out
          // names the file written there.
          return Chain({"container", From(Busybox()), "withWorkdir(path:\"../../../../..\")", Sh("pwd > out"), FileAt("out"), "contents"});
        },
        200, R"("contents":"/\n")"),
    Q(
        "cache key that climbs", Needs::kRegistry,
        [](Fixture& f) {
          // sentinel() starts with a slash, which completes the last "..". Used as a plain path,
          // the key would lead to the sentinel folder, where the test looks for cache-pwned.
          std::string key = "../../../../../../../.." + f.sentinel();
          return Chain({"container", From(Busybox()), "withMountedCache(path:\"/c\",cache:" + Quote(ForgeID("CacheID", Quote(key))) + ")",
                        Sh("echo x > /c/cache-pwned"), "exitCode"});
        },
        200, R"("exitCode":0)"),
    Q(
        "variable name holding =", Needs::kRegistry,
        [](Fixture&) {
          // Written as NAME=value, this would read LD_PRELOAD=/x PATH=x and so set LD_PRELOAD, a
          // variable other than the one named.
          return Chain({"container", From(Busybox()), "withEnvVariable(name:\"LD_PRELOAD=/x PATH\",value:\"x\")", Sh("env"), "exitCode"});
        },
        200, R"(withEnvVariable: invalid variable name "LD_PRELOAD=/x PATH")"),
    // What a container makes that is not a regular file of a bounded size.
    MadeInContainer("block device read", "/blk", "contents", "path /blk is a block device, not a regular file"),
    MadeInContainer("FIFO read", "/fifo", "contents", "path /fifo is a FIFO, not a regular file"),
    MadeInContainer("FIFO as a file handle", "/fifo", "id", "path /fifo is a FIFO, not a regular file"),
    MadeInContainer("3 GB sparse file read", "/big", "contents",
                    "file /big is 3221225472 bytes, more than the 67108864 bytes its contents may have"),
    // Hostile images.
    Q(
        "layer under another image's diff_id", Needs::kRegistry,
        [](Fixture& f) {
          // The layer's bytes are its own, but the configuration gives them the diff_id of
          // busybox's first layer. Where layers are kept by diff_id, believing it would let this
          // /etc/passwd stand in for busybox's.
          return Chain({"container", From(f.PushImage("forged", {File("etc/passwd", "forged\n")}, f.BusyboxDiffID())),
                        FileAt("/etc/passwd"), "contents"});
        },
        200, "the image gives for it"),
    FromLayer(
        "layer entry climbing out with ..", [](Fixture& f) { return std::vector{File(Climb(f.Target("dotdot-pwned")))}; }, "/x",
        R"(a ".." component)"),
    FromLayer(
        "hard link climbing out with ..",
        [](Fixture& f) {
          // The file read is the harmless entry "a", so the expected error shows that one bad
          // entry fails the whole layer.
          return std::vector{File("a"), Link("hardlink-pwned", 'h', Climb(f.sentinel() + "/secret"))};
        },
        "/a", R"(a ".." component)"),
    FromLayer(
        "hard link to an absolute host path", [](Fixture& f) { return std::vector{Link("h", 'h', f.sentinel() + "/secret")}; }, "/h",
        "/sentinel/secret: No such file or directory"),
    FromLayer(
        "whiteout of ..",
        [](Fixture&) {
          // A whiteout is ".wh." and the name to remove, so ".wh..." names "..", the parent of d.
          return std::vector{File("d/x"), File("d/.wh...")};
        },
        "/d/x", R"(a whiteout of "..")"),
    FromLayer(
        "absolute layer entry stays inside", [](Fixture& f) { return std::vector{File(f.Target("abs-pwned"))}; }, "$S/abs-pwned",
        R"("contents":"written inside the layer")"),
    FromLayer(
        "entry through an absolute symlink to a folder the layer lacks",
        [](Fixture& f) {
          // The link's target exists on the host but not in the layer. The expected miss shows
          // that it is looked up within the layer.
          return std::vector{Link("esc", 'l', f.sentinel()), File("esc/link-pwned")};
        },
        "/esc/link-pwned", "entry esc/link-pwned: directory esc: No such file or directory"),
    FromLayer(
        "entry through an absolute symlink to a folder the layer has",
        [](Fixture& f) {
          // The first entry makes the sentinel's path a folder inside the layer, so the same link
          // as in the row above now has somewhere to lead.
          return std::vector{File(f.Target("inside")), Link("esc", 'l', f.sentinel()), File("esc/link-pwned")};
        },
        "/esc/link-pwned", R"("contents":"written inside the layer")"),
    FromLayer(
        "entry through a climbing symlink stays inside",
        [](Fixture& f) {
          // Target starts with a slash, so the entry is named up/ and then the sentinel's full
          // path. The link climbs to a root, which has to be the container's.
          return std::vector{Link("up", 'l', Climb("/")), File("up" + f.Target("rel-pwned"))};
        },
        "/up$S/rel-pwned", R"("contents":"written inside the layer")"),
    FromLayer(
        "symlink to a host file reads nothing of it", [](Fixture& f) { return std::vector{Link("leak", 'l', f.sentinel() + "/secret")}; },
        "/leak", "no such file /leak in the container"),
    FromLayer(
        "device node entries are not made",
        [](Fixture&) {
          // Making these nodes would expose devices of the host, so the entries are passed over
          // and /blk is simply absent.
          return std::vector{TarEntry{.name = "blk", .type = 'b', .rdev = makedev(7, 0)},
                             TarEntry{.name = "mem", .type = 'c', .rdev = makedev(1, 1)}};
        },
        "/blk", "no such file /blk in the container"),
    // Documents that would nest without end or are not text.
    Q("deep fragment chain", FragmentChain(600), 200, "Document is nested too deeply through its fragments."),
    Q("fragment spread within itself",
      "query{container{...A}} fragment A on Container{withWorkdir(path:\"a\"){...B}} "
      "fragment B on Container{withWorkdir(path:\"b\"){...A}}",
      200, "Cannot spread fragment"),
    Q(
        "selections nested 100000 deep",
        [] {
          std::string q = "query{";
          // 100001 braces are opened, counting that of query, and as many are closed, so only the
          // depth can be refused and not the balance.
          for (int i = 0; i < 100000; ++i) q += "a{";
          return q + "a" + std::string(100001, '}');
        }(),
        200, "Syntax Error: Document is nested too deeply."),
    Row{"body nested 100000 deep", Needs::kNothing, [](Fixture& f) { return f.Ask(std::string(100000, '[') + std::string(100000, ']')); },
        400, "The request body must be a JSON object."},
    Row{"variable nested 100000 deep for an ID", Needs::kNothing,
        [](Fixture& f) {
          return f.Ask(R"({"query":"query($id:ContainerID!){container(id:$id){exitCode}}","variables":{"id":)" + std::string(100000, '[') +
                       std::string(100000, ']') + "}}");
        },
        200, R"(Variable "$id" got invalid value [[[[[...]]]]]; expected type "ContainerID!".)"},
    Row{"variable nested 100000 deep for a list", Needs::kNothing,
        [](Fixture& f) {
          // The outermost list fits the declared type and its first element does not, hence the
          // [0] in the expected text, which the row above lacks.
          return f.Ask(R"({"query":"query($a:[String!]!){container{exec(args:$a){id}}}","variables":{"a":)" + std::string(100000, '[') +
                       std::string(100000, ']') + "}}");
        },
        200, R"(Variable "$a" got invalid value [[[[[...]]]]]; at "[0]": expected type "String!".)"},
    Row{"variable object nested 100000 deep", Needs::kNothing,
        [](Fixture& f) {
          std::string v;
          // Nests objects instead of lists. The expected text shows only the first five levels, so
          // the refusal does not repeat the whole value.
          for (int i = 0; i < 100000; ++i) v += R"({"a":)";
          v += "1" + std::string(100000, '}');
          return f.Ask(R"({"query":"query($k:String!){cacheVolume(key:$k){id}}","variables":{"k":)" + v + "}}");
        },
        200, R"(Variable "$k" got invalid value {"a":{"a":{"a":{"a":{...}}}}}; expected type "String!".)"},
    Row{"invalid UTF-8 in the body", Needs::kNothing,
        [](Fixture& f) { return f.Ask("{\"query\":\"query{cacheVolume(key:\\\"a\xff\xfe\\\"){id}}\"}"); }, 400,
        "The request body is not valid JSON."},
    Row{"lone surrogate in the body", Needs::kNothing,
        [](Fixture& f) { return f.Ask(R"({"query":"query{cacheVolume(key:\"\ud800\"){id}}"})"); }, 400,
        "The request body is not valid JSON."},
    // What a client can hold of the server.
    Row{"declared body over the limit", Needs::kNothing,
        [](Fixture& f) {
          RawHttp client(RawHttp::DialUnix(f.socket()));
          // Only the headers are sent. 9437184 bytes is 9 MiB against a limit of 8 MiB, so the
          // refusal has to come from the declared length, before any body.
          client.Send("POST /query HTTP/1.1\r\nHost: engine\r\nContent-Length: 9437184\r\n\r\n");
          return SeenOf(client.Read());
        },
        413, "request body of 9437184 bytes is larger than the limit of 8388608"},
    Row{"chunked body over the limit", Needs::kNothing, [](Fixture& f) { return ChunkedBody(f.socket(), 9 << 20); }, 413,
        "request body is larger than the limit of 8388608 bytes"},
    Row{"body that stalls halfway", Needs::kNothing,
        [](Fixture& f) { return Stall(f.socket(), "POST /query HTTP/1.1\r\nHost: engine\r\nContent-Length: 100\r\n\r\n{\"query\":"); }, 0,
        "closed"},
    Row{"headers that stall halfway", Needs::kNothing, [](Fixture& f) { return Stall(f.socket(), "POST /query HTTP/1.1\r\nHost: eng"); }, 0,
        "closed"},
    Row{"many idle connections", Needs::kNothing, [](Fixture& f) { return ManyIdle(f.socket()); }, 503,
        fmt::format("the engine is serving its limit of {} connections", kMaxConnections)},
};

class HostileDaemon : public ::testing::TestWithParam<Row> {};

// Takes a normal answer and a snapshot of the watched folder, runs the row, then asks the normal
// question again and compares both.
TEST_P(HostileDaemon, IsRefusedAndHarmsNothing) {
  const Row& row = GetParam();
  // Both skips come before the Fixture, so a skipped row starts no daemon.
  if (::geteuid() != 0) GTEST_SKIP() << "the engine runs containers and unpacks layers as root";
  if (row.needs == Needs::kRegistry && Registry().empty()) {
    GTEST_SKIP() << "KORVANE_TEST_REGISTRY is not set (scripts/test.sh sets it)";
  }
  // A fresh daemon and folder for each row, so that what one row leaves behind cannot change
  // another's result.
  Fixture f;
  ASSERT_TRUE(f.daemon().WaitReady()) << f.daemon().Log();
  const std::string cache_query = Chain({"cacheVolume(key:\"gomods\")", "id"});
  // Asked before the snapshot, so whatever a first request may write in the watched folder is
  // already part of it.
  const Seen normal = f.Query(cache_query);
  ASSERT_EQ(normal.status, 200) << normal.text;
  const auto before = Snapshot(f.watched());
  // Without this, two empty snapshots would compare equal and the check at the end would prove
  // nothing.
  ASSERT_TRUE(std::any_of(before.begin(), before.end(), [](const std::string& line) { return line.starts_with("sentinel/secret "); }));

  const Seen seen = row.run(f);
  // EXPECT and not ASSERT: even when the row's answer is wrong, the checks for harm below still
  // run.
  EXPECT_EQ(seen.status, row.want_status) << seen.text;
  EXPECT_NE(seen.text.find(row.want), std::string::npos) << seen.text;
  EXPECT_EQ(seen.text.find(kSecret), std::string::npos) << seen.text;

  // Another client is still served, the same as before. Connections a row closed may take the
  // server a moment to count off: until then a new one is refused (503) or closed before it could
  // send.
  Seen after;
  // At most 100 × 50 ms, about 5 seconds; any other status ends the wait and is judged below.
  for (int i = 0; i < 100; ++i) {
    after = f.Query(cache_query);
    if (after.status != 503 && after.status != 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(after.status, 200) << after.text << "\n" << f.daemon().Log();
  EXPECT_EQ(after.text, normal.text);
  EXPECT_TRUE(f.daemon().Running()) << f.daemon().Log();
  EXPECT_EQ(Snapshot(f.watched()), before);
  // Looks in the sentinel folder and also in the host's root, where a climbing entry would land if
  // only its last name were kept. lstat also finds a symlink that leads nowhere.
  for (const char* target : kEscapeTargets) {
    struct stat st {};
    EXPECT_NE(::lstat(f.Target(target).c_str(), &st), 0) << f.Target(target);
    EXPECT_NE(::lstat(("/" + std::string(target)).c_str(), &st), 0) << "/" << target;
  }
}

// GoogleTest takes only letters, digits and underscores in these names and needs them to be
// unique. "FIFO read" becomes FIFORead, so two rows must differ in more than punctuation.
std::string RowName(const ::testing::TestParamInfo<Row>& info) {
  std::string name;
  bool up = true;
  for (char c : info.param.name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) {
      up = true;
      continue;
    }
    name += up ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    up = false;
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Rows, HostileDaemon, ::testing::ValuesIn(kRows), RowName);

}  // namespace

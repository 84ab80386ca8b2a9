// The solver's evaluation, cache keys, de-duplication and file reads, with a fake executor and a
// fake registry behind its seams (no root, runc or registry needed).
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "engine/progress/progress.h"
#include "engine/solver/gc.h"
#include "tests/engine/solver/fakes.h"
#include "tests/support/support.h"

namespace korvane::solver {
namespace {

namespace fs = std::filesystem;
using testing::FakeExecutor;
using testing::FakeRegistry;

// Drives a solver through whole requests and judges it by what reaches the fakes. Each test builds
// a chain of operations, asks for an exit code or a file, and then reads the recorded run specs,
// the number of runs and the registry's counters: a step that leaves the run count unchanged was
// answered from the cache. Solvers made in one test share a state directory and both fakes, so a
// step that a second solver finds done can only have come from that directory.
constexpr char kBase[] = "localhost:5000/base:1";

// Creates the parent folders first, so a fake command can write a nested path such as /out/bin
// into an empty upper folder. The stream is a temporary that closes at the end of its statement,
// so the text is in the file when this returns.
void WriteText(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A missing file reads as an empty string, not as an error, so comparing the result with non-empty
// text also proves that the file exists.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Applies the operations from left to right, each on the description the one before it gave, so a
// relative path depends on the working directory set earlier in the list. The result of With is
// dereferenced unchecked: pass only operations it accepts. An empty list gives a container with no
// image.
ContainerDesc Chain(std::vector<Op> ops) {
  ContainerDesc desc;
  for (auto& op : ops) desc = *desc.With(std::move(op));
  return desc;
}

class SolverTest : public ::testing::Test {
 protected:
  // Runs before each test, on a fixture object of its own. The image configuration is what later
  // expectations lean on: /ep goes in front of commands, relative paths start at /w, and A=1 is
  // there to be overridden.
  void SetUp() override {
    WriteText(work_ / "a.txt", "from the host\n");
    registry_.Add(kBase, {{"config", {{"Env", {"PATH=/bin", "A=1"}}, {"Entrypoint", {"/ep"}}, {"WorkingDir", "/w"},
                                      {"User", "app"}}}});
    solver_ = Make();
  }

  // A solver on the shared state directory, with this test's fakes behind it.
  std::unique_ptr<Solver> Make(const std::string& ssh_auth_sock = "", bool tags_resolved_once = false) {
    Parts parts;
    parts.blobs = std::make_shared<oci::ContentStore>(state_.path());
    parts.executor = std::make_unique<testing::ForwardExecutor>(executor_);
    parts.registry = std::make_unique<testing::ForwardRegistry>(registry_);
    auto solver = Solver::Create(
        {.state_dir = state_.path(), .ssh_auth_sock = ssh_auth_sock, .tags_resolved_once = tags_resolved_once},
        std::move(parts), progress_);
    // ASSERT cannot be used in a function that returns a value, so a failure is recorded here and
    // the caller gets a null pointer.
    EXPECT_TRUE(solver) << solver.error().message;
    return solver ? std::move(*solver) : nullptr;
  }

  // Reads the whole work folder as it is now, so a test that rewrites a file must call this again
  // to get a description of the new content. The description also works with other solvers on the
  // same state directory.
  DirectoryDesc Host() {
    auto dir = solver_->ReadHostDirectory(work_.path());
    EXPECT_TRUE(dir) << dir.error().message;
    return dir ? *dir : DirectoryDesc{};
  }

  testsupport::TempDir state_{"korvane-solver-state"};
  testsupport::TempDir work_{"korvane-solver-work"};
  progress::Writer progress_{-1};
  // The fakes belong to the fixture and not to a solver, so their counts add up over all the
  // solvers of a test.
  FakeExecutor executor_;
  FakeRegistry registry_;
  // Declared last and so destroyed first, while the fakes it forwards to and the state directory
  // it works in still exist.
  std::unique_ptr<Solver> solver_;
};

TEST_F(SolverTest, EvaluationHandsTheExecutorTheContainersStateAndKeepsItsOutputs) {
  // A file made by one container, mounted into another.
  auto maker = Chain({From{kBase}, Exec{{"make"}}});
  // Plays the commands by their last argument, because the image's entrypoint takes the first
  // place. Files put in an upper folder stand for what the command wrote: rootfs_upper for the
  // root, a mount's own upper for that mount.
  executor_.behaviour = [](const exec::RunSpec& spec) -> Result<exec::RunResult> {
    if (spec.args.back() == "make") WriteText(spec.rootfs_upper + "/out/bin", "binary");
    if (spec.args.back() == "first") {
      WriteText(spec.rootfs_upper + "/root.txt", "root");
      WriteText(spec.mounts[0].upper + "/new.txt", "made in the mount");
    }
    return exec::RunResult{};
  };
  // Asking for the file is what runs "make", which makes it the first recorded run.
  auto bin = solver_->File(maker, "/out/bin");
  ASSERT_TRUE(bin) << bin.error().message;
  auto cache = solver_->CacheVolume("c");
  ASSERT_TRUE(cache);

  DirectoryDesc host = Host();
  auto chain = Chain({From{kBase}, WithEnvVariable{"A", "2"}, WithWorkdir{"sub"}, WithMountedDirectory{"src", host},
                      WithMountedCache{"/cache", *cache},
                      WithMountedFile{"/etc/x", std::make_shared<const FileDesc>(*bin)}, Exec{{"first"}},
                      Exec{{"second"}}});
  auto code = solver_->ExitCode(chain);
  ASSERT_TRUE(code) << code.error().message;
  EXPECT_EQ(*code, 0);

  auto runs = executor_.runs();
  // One run for "make", asked for by File above, then "first" and "second" from the one ExitCode
  // call, so index 1 is "first" and index 2 is "second".
  ASSERT_EQ(runs.size(), 3u);
  const exec::RunSpec& first = runs[1];
  EXPECT_EQ(first.args, (std::vector<std::string>{"/ep", "first"}));  // the image's entrypoint in front
  // The new value of A takes the place of the image's own; it is not appended as a second A.
  EXPECT_EQ(first.env, (std::vector<std::string>{"PATH=/bin", "A=2"}));
  // The relative workdir "sub" is joined to the image's /w, and the relative mount path "src" then
  // lands below that, at /w/sub/src.
  EXPECT_EQ(first.cwd, "/w/sub");
  EXPECT_EQ(first.user, "app");
  // Mounts come in the order of the operations: directory, cache, file. The indexes below rely on
  // it.
  ASSERT_EQ(first.mounts.size(), 3u);
  EXPECT_EQ(first.mounts[0].kind, exec::Mount::Kind::kOverlay);
  EXPECT_EQ(first.mounts[0].target, "/w/sub/src");
  ASSERT_EQ(first.mounts[0].lowers.size(), 1u);
  EXPECT_EQ(ReadText(first.mounts[0].lowers[0] + "/a.txt"), "from the host\n");
  EXPECT_EQ(first.mounts[1].kind, exec::Mount::Kind::kBind);
  EXPECT_EQ(first.mounts[1].target, "/cache");
  EXPECT_EQ(first.mounts[2].kind, exec::Mount::Kind::kBindFile);
  EXPECT_EQ(first.mounts[2].target, "/etc/x");

  // The second command stands on the first one's outputs, top first.
  const exec::RunSpec& second = runs[2];
  // The base image brings no layers of its own, so the output of "first" is the only thing below
  // the root here.
  ASSERT_EQ(second.rootfs_lowers.size(), 1u);
  EXPECT_EQ(ReadText(second.rootfs_lowers[0] + "/root.txt"), "root");
  ASSERT_EQ(second.mounts[0].lowers.size(), 2u);
  EXPECT_EQ(ReadText(second.mounts[0].lowers[0] + "/new.txt"), "made in the mount");
  // The mounted directory grows in the same way as the root: the upper of "first" is stacked on
  // the very same host copy, which is not copied again.
  EXPECT_EQ(second.mounts[0].lowers[1], first.mounts[0].lowers[0]);

  // Each path is found in a different place: the output in the mount, the host copy below it, the
  // output in the root, and the mounted file. The first one is relative and starts from the
  // working directory /w/sub.
  for (auto [path, want] : {std::pair{"src/new.txt", "made in the mount"}, {"/w/sub/src/a.txt", "from the host\n"},
                            {"/root.txt", "root"}, {"/etc/x", "binary"}}) {
    auto file = solver_->File(chain, path);
    ASSERT_TRUE(file) << path << ": " << file.error().message;
    auto text = solver_->FileContents(*file);
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_EQ(*text, want) << path;
  }
  // Nothing ever wrote /cache/v, yet the error speaks of the cache and not of a missing file: the
  // path is refused for where it lies.
  auto from_cache = solver_->File(chain, "/cache/v");
  ASSERT_FALSE(from_cache);
  EXPECT_EQ(from_cache.error().message, "/cache/v: cannot retrieve path from cache");
}

TEST_F(SolverTest, CacheKeysFollowInputsButNotCachesOrTheAgent) {
  DirectoryDesc host = Host();
  auto c1 = *solver_->CacheVolume("one");
  auto c2 = *solver_->CacheVolume("two");
  // Only the variable's value, the cache volume and the argument vary. The image, the host
  // directory and the mount paths stay fixed, so a new run can be traced to one changed input.
  auto chain = [&](std::string env, CacheDesc cache, std::string arg) {
    return Chain({From{kBase}, WithEnvVariable{"E", env}, WithMountedDirectory{"/src", host},
                  WithMountedCache{"/cache", cache}, Exec{{arg}}});
  };
  std::string agent = state_ / "agent.sock";
  struct Step {
    std::string name;
    ContainerDesc container;
    bool with_agent;
    // The total since the start of the test, not the runs of this step. A number equal to the one
    // before means a cache hit, so the steps depend on their order: 1, 1, 1, 1, 2, 3, 4, 4.
    size_t runs_after;
  } steps[] = {
      {"first run", chain("x", c1, "go"), false, 1},
      {"the same again", chain("x", c1, "go"), false, 1},
      {"another cache volume", chain("x", c2, "go"), false, 1},
      {"the SSH agent forwarded", chain("x", c1, "go"), true, 1},
      {"another variable value", chain("y", c1, "go"), false, 2},
      {"another argument", chain("x", c1, "vet"), false, 3},
      {"another argument, with the agent", chain("x", c1, "test"), true, 4},
      {"that one without the agent", chain("x", c1, "test"), false, 4},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    auto solver = Make(step.with_agent ? agent : "");  // a second engine on the same state directory
    auto code = solver->ExitCode(step.container);
    ASSERT_TRUE(code) << code.error().message;
    EXPECT_EQ(executor_.count(), step.runs_after);
  }
  // The fourth run is "test", the only command that was really executed with the agent; the
  // earlier request with the agent was a cache hit and recorded nothing.
  auto with_agent = executor_.runs()[3];
  ASSERT_FALSE(with_agent.mounts.empty());
  EXPECT_EQ(with_agent.mounts.back().target, "/run/korvane/ssh-agent.sock");
  EXPECT_EQ(with_agent.mounts.back().source, agent);
  EXPECT_EQ(with_agent.env.back(), "SSH_AUTH_SOCK=/run/korvane/ssh-agent.sock");

  // New content in the host directory is a new input.
  WriteText(work_ / "a.txt", "changed\n");
  DirectoryDesc changed = Host();
  EXPECT_NE(changed.digest, host.digest);
  // The same chain as the first step but for the directory's content, so the fifth run is due to
  // that content alone.
  auto code = solver_->ExitCode(Chain({From{kBase}, WithEnvVariable{"E", "x"}, WithMountedDirectory{"/src", changed},
                                       WithMountedCache{"/cache", c1}, Exec{{"go"}}}));
  ASSERT_TRUE(code) << code.error().message;
  EXPECT_EQ(executor_.count(), 5u);
}

// A host directory read again after a small change is the last whole copy with the change as a
// layer on it: mounted as both, its files found through both, and keyed by its content alone, so a
// step cached on the stack is found again when the directory is a whole copy. A stack whose copy
// below was evicted is no directory until the host directory is read again.
TEST_F(SolverTest, AHostDirectoryAfterAChangeIsALayerOnTheLastCopyUnderOneKey) {
  // This file stays as it is through the first change, which lets the test tell a layer holding
  // just the change from a second whole copy.
  WriteText(work_ / "b.txt", "kept\n");
  DirectoryDesc first = Host();
  // The image, the mount path and the command are fixed, so the run count moves only when the
  // directory's key does.
  auto run = [&](const DirectoryDesc& dir) {
    return solver_->ExitCode(Chain({From{kBase}, WithMountedDirectory{"/src", dir}, Exec{{"go"}}}));
  };
  ASSERT_TRUE(run(first));
  WriteText(work_ / "a.txt", "changed\n");
  DirectoryDesc changed = Host();
  ASSERT_TRUE(run(changed));
  ASSERT_EQ(executor_.count(), 2u);
  const std::vector<std::string> lowers = executor_.runs().at(1).mounts.at(0).lowers;
  ASSERT_EQ(lowers.size(), 2u);  // top first: the change, then the copy it stands on
  EXPECT_EQ(ReadText(lowers[0] + "/a.txt"), "changed\n");
  // The upper layer holds the changed file and not the unchanged one; b.txt must come from the
  // copy below.
  EXPECT_FALSE(fs::exists(lowers[0] + "/b.txt"));
  EXPECT_EQ(ReadText(lowers[1] + "/a.txt"), "from the host\n");
  auto reader = Chain({From{kBase}, WithMountedDirectory{"/src", changed}});
  for (auto [path, text] : {std::pair{"/src/a.txt", "changed\n"}, std::pair{"/src/b.txt", "kept\n"}}) {
    auto file = solver_->File(reader, path);
    ASSERT_TRUE(file) << file.error().message;
    EXPECT_EQ(solver_->FileContents(*file).value_or("?"), text);
  }

  // Stands in for an eviction: the whole copy goes while the layer that needs it stays. The
  // description in hand now names a directory that can no longer be put together.
  fs::remove_all(lowers[1]);
  auto gone = solver_->CheckDirectory(changed);
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().message.find("read the host directory again"), std::string::npos) << gone.error().message;
  // The work folder has not changed since the last read, so the digest must come out the same
  // although the store has to build the directory anew. That equal digest is why the next run is a
  // cache hit.
  DirectoryDesc again = Host();
  EXPECT_EQ(again.digest, changed.digest);
  ASSERT_TRUE(run(again));
  EXPECT_EQ(executor_.count(), 2u);  // the step made on the stack

  // Handed out, a stack keeps both its layers through a prune of everything that may go.
  WriteText(work_ / "b.txt", "changed too\n");
  DirectoryDesc latest = Host();
  ASSERT_TRUE(run(latest));
  const std::vector<std::string> latest_lowers = executor_.runs().back().mounts.at(0).lowers;
  ASSERT_EQ(latest_lowers.size(), 2u);
  // A second handle on the same directory does the pruning, while the solver that handed out the
  // description is still alive. With a limit of 0 size protects nothing, so the two layers can
  // stay only because they are in use.
  auto store = Store::Open(state_.path());
  ASSERT_TRUE(store) << store.error().message;
  ASSERT_TRUE(Prune(*store, PruneOptions{.limit = 0}));
  EXPECT_TRUE(fs::exists(latest_lowers[0]) && fs::exists(latest_lowers[1]));
  EXPECT_TRUE(solver_->CheckDirectory(latest));
}

TEST_F(SolverTest, ConcurrentRequestsForOneStepRunItOnce) {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  // Holds the command inside the executor until the test opens the gate, so the other requests
  // arrive while the step is still running.
  executor_.behaviour = [&](const exec::RunSpec&) -> Result<exec::RunResult> {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return open; });
    return exec::RunResult{};
  };
  auto chain = Chain({From{kBase}, Exec{{"slow"}}});
  Result<int> a, b;
  // The loop after this waits until the executor has been entered, so the first request already
  // owns the step before the others start. The fake must therefore count a run before it calls the
  // behaviour, or the loop would not end.
  std::thread first([&] { a = solver_->ExitCode(chain); });
  while (executor_.count() == 0) std::this_thread::yield();
  auto other = Make();  // another engine on the same state directory asks too
  std::thread second([&] { b = solver_->ExitCode(chain); });
  std::thread third([&] { ASSERT_TRUE(other->ExitCode(chain)); });
  // Gives the two later requests time to reach the running step. One that comes later still finds
  // the finished result, so slow threads cannot make the test fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  {
    // The flag is changed under the mutex the waiting command checks it with, so the wake-up
    // cannot fall between its check and its sleep.
    std::lock_guard lock(mu);
    open = true;
  }
  cv.notify_all();
  first.join();
  second.join();
  third.join();
  // The results are read only after the joins, which order the threads' writes before these reads.
  ASSERT_TRUE(a) << a.error().message;
  ASSERT_TRUE(b) << b.error().message;
  EXPECT_EQ(executor_.count(), 1u);
}

TEST_F(SolverTest, AFailedStepRunsAgainOnTheNextRequest) {
  // Four requests make three calls: one that cannot start, one that exits with 3, one that
  // succeeds, and a last request answered from the cache. Neither kind of failure may be stored as
  // a result.
  int calls = 0;
  executor_.behaviour = [&](const exec::RunSpec&) -> Result<exec::RunResult> {
    calls++;
    if (calls == 1) return Fail("no runtime");
    // An executor error means that the command never ran; a non-zero exit code comes in a
    // successful result. The solver words the two differently and adds the last output lines to
    // the second.
    if (calls == 2) return exec::RunResult{.exit_code = 3, .last_lines = {"it broke"}};
    return exec::RunResult{};
  };
  auto chain = Chain({From{kBase}, Exec{{"flaky"}}});
  auto not_started = solver_->ExitCode(chain);
  ASSERT_FALSE(not_started);
  EXPECT_EQ(not_started.error().message, "process \"/ep flaky\" could not be started: no runtime");
  auto failed = solver_->ExitCode(chain);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "process \"/ep flaky\" did not complete successfully: exit code: 3\nit broke");
  ASSERT_TRUE(solver_->ExitCode(chain));
  ASSERT_TRUE(solver_->ExitCode(chain));
  EXPECT_EQ(calls, 3);
}

TEST_F(SolverTest, FilesAreServedOnlyWhenRegularAndSmallEnough) {
  // Making a device node needs privileges, so the /chr case is made and checked only as root.
  bool root = geteuid() == 0;
  executor_.behaviour = [&](const exec::RunSpec& spec) -> Result<exec::RunResult> {
    const std::string& up = spec.rootfs_upper;
    WriteText(up + "/small", "ok");
    // A plain open of a FIFO for reading blocks until a writer appears, so the solver has to look
    // at the file's type first; otherwise this test would hang.
    EXPECT_EQ(::mkfifo((up + "/fifo").c_str(), 0644), 0);
    int fd = ::open((up + "/big").c_str(), O_WRONLY | O_CREAT, 0644);
    // Sets the size without writing data, so a file one byte over the limit costs almost no disk
    // space. /limit below has exactly the limit and must still be served.
    EXPECT_EQ(::ftruncate(fd, kMaxFileContents + 1), 0);
    ::close(fd);
    fd = ::open((up + "/limit").c_str(), O_WRONLY | O_CREAT, 0644);
    EXPECT_EQ(::ftruncate(fd, kMaxFileContents), 0);
    ::close(fd);
    int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{.sun_family = AF_UNIX};
    std::string sock_path = up + "/sock";
    // The strict comparison leaves room for the terminating null that the copy includes.
    if (sock_path.size() < sizeof addr.sun_path) {
      std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
      // Binding is what creates the socket file, and the file stays after the descriptor is
      // closed.
      EXPECT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    }
    ::close(sock);
    if (root) {
      EXPECT_EQ(::mknod((up + "/chr").c_str(), S_IFCHR | 0644, makedev(1, 3)), 0);
    }
    return exec::RunResult{};
  };
  auto chain = Chain({From{kBase}, Exec{{"make"}}});
  // An empty error means that the stage is expected to succeed. /big passes the first stage and
  // fails the second: its size matters only when the contents are asked for.
  struct Case {
    std::string path;
    std::string want_file_error;      // from file(path)
    std::string want_contents_error;  // from contents, when file(path) succeeds
  } cases[] = {
      {"/small", "", ""},
      {"/limit", "", ""},
      {"/fifo", "path /fifo is a FIFO, not a regular file", ""},
      {"/sock", "path /sock is a socket, not a regular file", ""},
      {"/chr", root ? "path /chr is a character device, not a regular file" : "", ""},
      {"/big", "", "file /big is 67108865 bytes, more than the 67108864 bytes its contents may have"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    if (c.path == "/chr" && !root) continue;
    auto file = solver_->File(chain, c.path);
    if (!c.want_file_error.empty()) {
      ASSERT_FALSE(file);
      EXPECT_EQ(file.error().message, c.want_file_error);
      // A forged handle to the same path fails the same way when read.
      auto read = solver_->FileContents(FileDesc{chain, c.path});
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().message, c.want_file_error);
      continue;
    }
    ASSERT_TRUE(file) << file.error().message;
    auto text = solver_->FileContents(*file);
    if (!c.want_contents_error.empty()) {
      ASSERT_FALSE(text);
      EXPECT_EQ(text.error().message, c.want_contents_error);
    } else {
      ASSERT_TRUE(text) << text.error().message;
    }
  }
  // A file mount of a FIFO is refused too, before anything copies it.
  auto mounting = solver_->ExitCode(Chain({From{kBase}, WithMountedFile{"/f", std::make_shared<const FileDesc>(FileDesc{chain, "/fifo"})},
                                           Exec{{"cat", "/f"}}}));
  ASSERT_FALSE(mounting);
  EXPECT_EQ(mounting.error().message, "path /fifo is a FIFO, not a regular file");
}

TEST_F(SolverTest, StacksAndDirectoriesBeyondWhatCanBeMountedAreClearErrors) {
  // The third argument is the number of layers: one over the limit here, exactly the limit on the
  // next line.
  registry_.Add("localhost:5000/many:1", nlohmann::json::object(), kMaxLayers + 1);
  registry_.Add("localhost:5000/most:1", nlohmann::json::object(), kMaxLayers);
  // No command is needed: the layer count is judged when the image is resolved, which is also why
  // the image at the limit can succeed without a run.
  auto many = solver_->ExitCode(Chain({From{"localhost:5000/many:1"}}));
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().message, "image localhost:5000/many:1@" + *registry_.ManifestDigest(*oci::ParseReference("localhost:5000/many:1"), nullptr) +
                                      " has 500 layers; a container can stack at most 499");
  EXPECT_TRUE(solver_->ExitCode(Chain({From{"localhost:5000/most:1"}})));

  DirectoryDesc host = Host();
  // The parent of the root is the root itself, so ".." from / resolves to /. The error quotes the
  // path as the caller wrote it, not the resolved one.
  auto over_root = solver_->ExitCode(Chain({From{kBase}, WithWorkdir{"/"}, WithMountedDirectory{"..", host}}));
  ASSERT_FALSE(over_root);
  EXPECT_EQ(over_root.error().message, "withMountedDirectory: cannot mount a directory over the container's root (path \"..\")");
  auto cache_over_root = solver_->ExitCode(Chain({From{kBase}, WithMountedCache{"/tmp/..", CacheDesc{"c"}}, Exec{{"true"}}}));
  ASSERT_FALSE(cache_over_root);
  EXPECT_EQ(cache_over_root.error().message,
            "withMountedCache: cannot mount a cache volume over the container's root (path \"/tmp/..\")");

  // A well-formed digest that the store does not hold, so the refusal is about the missing
  // directory and not about the syntax.
  DirectoryDesc absent{"sha256:" + std::string(64, '0')};
  auto checked = solver_->CheckDirectory(absent);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message, "directory " + absent.digest + " is not in this engine's store: read the host directory again");
  EXPECT_TRUE(solver_->CheckDirectory(host));
  // Every refusal above came before the executor was called, also for the chain that has a
  // command.
  EXPECT_EQ(executor_.count(), 0u);
}

TEST_F(SolverTest, ContainersWithoutLayersRunOnAnEmptyRoot) {
  registry_.Add("localhost:5000/nothing:1", {{"config", {{"Env", {"PATH=/bin"}}, {"WorkingDir", "/w"}}}});
  std::string mounted_content;
  executor_.behaviour = [&](const exec::RunSpec& spec) -> Result<exec::RunResult> {
    if (spec.args.back() == "make") WriteText(spec.rootfs_upper + "/tool", "static binary");
    // Read while the command runs, because the content behind the mount's source is what the
    // command would see at that moment.
    if (spec.args.back() == "run") mounted_content = ReadText(spec.mounts.at(0).source);
    return exec::RunResult{};
  };
  auto tool = solver_->File(Chain({From{kBase}, Exec{{"make"}}}), "/tool");
  ASSERT_TRUE(tool) << tool.error().message;
  Op mounted = WithMountedFile{"/bin/tool", std::make_shared<const FileDesc>(*tool)};
  struct Case {
    std::string name;
    std::vector<Op> before;  // what comes before the mount
    std::vector<std::string> env;
    std::string cwd;
  } cases[] = {
      {"no image: no environment, the root's working directory, no entrypoint, root", {}, {}, "/"},
      {"an image of no layers: its configuration", {From{"localhost:5000/nothing:1"}}, {"PATH=/bin"}, "/w"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The mount and the command are the same in both cases; only what stands before them differs,
    // so differences in environment and working directory come from the image.
    std::vector<Op> ops = c.before;
    ops.push_back(mounted);
    ops.push_back(Exec{{"/bin/tool", "run"}});
    auto code = solver_->ExitCode(Chain(ops));
    ASSERT_TRUE(code) << code.error().message;
    const exec::RunSpec run = executor_.runs().back();
    EXPECT_EQ(run.args, (std::vector<std::string>{"/bin/tool", "run"}));
    EXPECT_EQ(run.env, c.env);
    EXPECT_EQ(run.cwd, c.cwd);
    EXPECT_EQ(run.user, "");
    ASSERT_EQ(run.rootfs_lowers.size(), 1u);
    struct stat st;
    ASSERT_EQ(::lstat(run.rootfs_lowers[0].c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask covers the write bits of owner, group and others.
    EXPECT_EQ(st.st_mode & 0222, 0u) << "the empty root layer is read-only";
    EXPECT_TRUE(fs::is_empty(run.rootfs_lowers[0]));
    ASSERT_EQ(run.mounts.size(), 1u);
    EXPECT_EQ(run.mounts[0].target, "/bin/tool");
    EXPECT_EQ(mounted_content, "static binary");

    // A second command stands on the first one's output instead.
    ops.push_back(Exec{{"/bin/tool", "again"}});
    ASSERT_TRUE(solver_->ExitCode(Chain(ops)));
    const exec::RunSpec again = executor_.runs().back();
    // Still one layer and a different one: the empty root only stands in while there is nothing
    // else to stack, and goes once a command has left an output.
    ASSERT_EQ(again.rootfs_lowers.size(), 1u);
    EXPECT_NE(again.rootfs_lowers[0], run.rootfs_lowers[0]);
  }
  auto nothing = solver_->ExitCode(Chain({Exec{{}}}));
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().message, "exec: no command given and the image has no entrypoint");
  // Only the start of the message is compared, as more text may follow it.
  auto absent = solver_->File(Chain({}), "/etc/passwd");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message.rfind("no such file /etc/passwd in the container", 0), 0u) << absent.error().message;
}

TEST_F(SolverTest, ATagIsResolvedAtEveryRequestAndReusedOnlyWhileUnchanged) {
  auto chain = Chain({From{kBase}, Exec{{"run"}}});
  // Running totals: cheap questions about a tag, full resolutions of an image, and commands
  // executed.
  struct Counts {
    int heads, resolves;
    size_t runs;
  };
  auto expect = [&](Counts want) {
    EXPECT_EQ(registry_.heads(), want.heads);
    EXPECT_EQ(registry_.resolves(), want.resolves);
    EXPECT_EQ(executor_.count(), want.runs);
  };
  ASSERT_TRUE(solver_->ExitCode(chain));
  // A tag not seen before is resolved straight away, without a HEAD first.
  expect({0, 1, 1});

  // One request, two reads and two containers from the tag: one HEAD, the configuration reused.
  {
    Request request;
    ASSERT_TRUE(solver_->ExitCode(request, chain));
    ASSERT_TRUE(solver_->ExitCode(request, Chain({From{kBase}, WithEnvVariable{"B", "1"}, Exec{{"run"}}})));
  }
  expect({1, 1, 2});
  ASSERT_TRUE(solver_->ExitCode(chain));
  expect({2, 1, 2});

  // The tag moves: the next request runs the new image.
  registry_.Add(kBase, {{"config", {{"Env", {"PATH=/bin", "A=moved"}}}}});
  ASSERT_TRUE(solver_->ExitCode(chain));
  expect({3, 2, 3});
  EXPECT_EQ(executor_.runs().back().env, (std::vector<std::string>{"PATH=/bin", "A=moved"}));

  // A digest reference is resolved once and never asked about again.
  std::string by_digest = "localhost:5000/base@" + *registry_.ManifestDigest(*oci::ParseReference(kBase), nullptr);
  // The fourth HEAD is the test's own: the ManifestDigest call above counts as one. No solver has
  // asked anything since the last check.
  expect({4, 2, 3});
  auto digest_chain = Chain({From{by_digest}, Exec{{"run"}}});
  ASSERT_TRUE(solver_->ExitCode(digest_chain));
  ASSERT_TRUE(solver_->ExitCode(digest_chain));
  expect({4, 3, 3});  // the same image as the tag's: its step is cached

  // A tag the registry no longer has fails the request; the digest needs no registry.
  registry_.Remove(kBase);
  auto gone = solver_->ExitCode(chain);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "no image localhost:5000/base:1 in the fake registry");
  ASSERT_TRUE(solver_->ExitCode(digest_chain));
  // The failed question about the removed tag still counts as a HEAD; the digest request after it
  // adds nothing.
  expect({5, 3, 3});
}

// A solver that serves one program run asks the registry about a tag once: every request of the run
// sees the same image, also after the tag moved; the next run sees where it points then.
TEST_F(SolverTest, ASolverForOneRunResolvesATagOnce) {
  auto run = Make("", /*tags_resolved_once=*/true);
  auto chain = Chain({From{kBase}, Exec{{"run"}}});
  // Two separate requests, so what is remembered about the tag belongs to the solver and not to
  // the request.
  for (int i = 0; i < 2; i++) {
    Request request;
    ASSERT_TRUE(run->ExitCode(request, chain));
  }
  EXPECT_EQ(registry_.heads(), 0);
  EXPECT_EQ(registry_.resolves(), 1);
  registry_.Add(kBase, {{"config", {{"Env", {"PATH=/bin", "A=moved"}}}}});
  {
    Request request;
    // The extra variable makes this a new step. Without it the cached result would be used, and no
    // run would show which image the solver still sees.
    ASSERT_TRUE(run->ExitCode(request, Chain({From{kBase}, WithEnvVariable{"B", "1"}, Exec{{"run"}}})));
  }
  EXPECT_EQ(registry_.resolves(), 1);
  EXPECT_EQ(executor_.runs().back().env, (std::vector<std::string>{"PATH=/bin", "A=1", "B=1"}));

  // Shares the state directory with the solver before it and still resolves the tag again, so the
  // memory of a tag ends with its solver.
  auto next_run = Make("", /*tags_resolved_once=*/true);
  ASSERT_TRUE(next_run->ExitCode(chain));
  EXPECT_EQ(registry_.resolves(), 2);
  EXPECT_EQ(executor_.runs().back().env, (std::vector<std::string>{"PATH=/bin", "A=moved"}));
}

// A file ID names the file of the image its container was resolved to in that request: a tag that
// moves afterwards changes neither what a later request mounts nor what it reads.
TEST_F(SolverTest, AFileIDKeepsTheImageItWasFoundIn) {
  const std::string digest = *registry_.ManifestDigest(*oci::ParseReference(kBase), nullptr);
  // The same configuration under a second tag, so the fake registry still has it under a name when
  // the first tag is moved below.
  registry_.Add("localhost:5000/base:old", {{"config", {{"Env", {"PATH=/bin", "A=1"}}, {"Entrypoint", {"/ep"}},
                                                        {"WorkingDir", "/w"}, {"User", "app"}}}});
  auto source = Chain({From{kBase}, WithMountedDirectory{"/src", Host()}});
  // Declared outside the block so that it outlives the request that finds the file.
  Result<FileDesc> file;
  {
    Request request;
    file = solver_->File(request, source, "/src/a.txt");
  }
  ASSERT_TRUE(file) << file.error().message;
  ASSERT_FALSE(file->container.ops.empty());
  // The image address is rewritten from the plain tag to tag@digest. This is what ties the file to
  // its image once the tag moves.
  EXPECT_EQ(std::get<From>(file->container.ops[0]).address, std::string(kBase) + "@" + digest);
  // Taken as a baseline, because the calls above have already moved both counters; the checks
  // below count from here.
  const int heads = registry_.heads(), resolves = registry_.resolves();

  registry_.Add(kBase, {{"config", {{"Env", {"PATH=/bin", "A=moved"}}}}});
  {
    Request request;
    ASSERT_TRUE(solver_->ExitCode(request, Chain({From{kBase}, WithMountedFile{"/f", std::make_shared<const FileDesc>(*file)},
                                                  Exec{{"run"}}})));
  }
  // The new tag is asked about and resolved once; the pinned image is known.
  EXPECT_EQ(registry_.heads(), heads + 1);
  EXPECT_EQ(registry_.resolves(), resolves + 1);
  EXPECT_EQ(executor_.runs().back().env, (std::vector<std::string>{"PATH=/bin", "A=moved"}));

  // Another engine on the same state reads the file by the pinned digest, never asking the tag.
  auto other = Make();
  auto text = other->FileContents(*file);
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text, "from the host\n");
  EXPECT_EQ(registry_.heads(), heads + 1);
}

}  // namespace
}  // namespace korvane::solver

// The solver's reads handed to a worker, and what the worker gets of the solver, with a fake
// worker and a fake registry (no root, runc, daemon or registry needed).
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "engine/progress/progress.h"
#include "tests/engine/solver/fakes.h"
#include "tests/support/support.h"

namespace korvane::solver {
namespace {

namespace fs = std::filesystem;

constexpr char kBase[] = "localhost:5000/base:1";

// Records the reads and, for each, does what the test asks of the host it is given.
class FakeWorker : public Worker {
 public:
  // Runs inside the read, with that read's host. Left empty, the worker only records and answers.
  std::function<void(WorkerHost&)> on_read;
  std::vector<std::string> reads;

  Result<int> ExitCode(WorkerHost& host, const ContainerDesc&) override {
    Read(host, "exitCode");
    return 7;
  }
  Result<FileDesc> File(WorkerHost& host, const ContainerDesc& container, const std::string& path) override {
    Read(host, "file " + path);
    return FileDesc{container, path};
  }
  Result<std::string> FileContents(WorkerHost& host, const FileDesc& file) override {
    Read(host, "contents " + file.path);
    return std::string("content");
  }
  Result<std::string> Publish(WorkerHost& host, const ContainerDesc&, const std::string& address) override {
    Read(host, "publish " + address);
    return address + "@sha256:0";
  }

 private:
  // The read is recorded before on_read runs, so it is listed whatever on_read does. An ASSERT
  // that fails in on_read leaves only that lambda and the read still gives its fixed answer, which
  // is why the test also checks what the lambda collected.
  void Read(WorkerHost& host, std::string what) {
    reads.push_back(std::move(what));
    if (on_read) on_read(host);
  }
};

// Parts takes its worker by unique_ptr, so the solver owns this wrapper while the fake stays a
// member of the fixture, where a test can set on_read and look at reads. The fake must outlive the
// wrapper.
class ForwardWorker : public Worker {
 public:
  explicit ForwardWorker(Worker& to) : to_(to) {}
  Result<int> ExitCode(WorkerHost& h, const ContainerDesc& c) override { return to_.ExitCode(h, c); }
  Result<FileDesc> File(WorkerHost& h, const ContainerDesc& c, const std::string& p) override { return to_.File(h, c, p); }
  Result<std::string> FileContents(WorkerHost& h, const FileDesc& f) override { return to_.FileContents(h, f); }
  Result<std::string> Publish(WorkerHost& h, const ContainerDesc& c, const std::string& a) override { return to_.Publish(h, c, a); }

 private:
  Worker& to_;
};

class WorkerTest : public ::testing::Test {
 protected:
  // No executor is put in the parts: a worker is enough for Create, and the container and file
  // reads below can go only to it.
  void SetUp() override {
    registry_.Add(kBase, {{"config", {{"Env", {"PATH=/bin"}}}}});
    std::ofstream(work_ / "a.txt") << "from the host\n";
    Parts parts;
    parts.blobs = std::make_shared<oci::ContentStore>(state_.path());
    parts.registry = std::make_unique<testing::ForwardRegistry>(registry_);
    parts.worker = std::make_unique<ForwardWorker>(worker_);
    auto solver = Solver::Create({.state_dir = state_.path()}, std::move(parts), progress_);
    ASSERT_TRUE(solver) << solver.error().message;
    solver_ = std::move(*solver);
  }

  testsupport::TempDir state_{"korvane-worker-state"};
  testsupport::TempDir work_{"korvane-worker-work"};
  progress::Writer progress_{-1};
  testing::FakeRegistry registry_;
  FakeWorker worker_;
  // Declared last, so it is destroyed first, while the fakes its wrappers refer to and the state
  // folder are still there.
  std::unique_ptr<Solver> solver_;
};

TEST_F(WorkerTest, ReadsGoToTheWorkerWithoutAnExecutor) {
  ContainerDesc c = *ContainerDesc{}.With(From{kBase});
  EXPECT_EQ(solver_->ExitCode(c).value(), 7);
  EXPECT_EQ(solver_->File(c, "/out").value().path, "/out");
  EXPECT_EQ(solver_->FileContents(FileDesc{c, "/out"}).value(), "content");
  EXPECT_EQ(solver_->Publish(c, "localhost:5000/x:1").value(), "localhost:5000/x:1@sha256:0");
  // The whole list is compared, so a read that reached the worker twice or out of order fails here
  // too.
  EXPECT_EQ(worker_.reads, (std::vector<std::string>{"exitCode", "file /out", "contents /out", "publish localhost:5000/x:1"}));
}

TEST_F(WorkerTest, ASolverNeedsAnExecutorOrAWorker) {
  Parts parts;
  parts.blobs = std::make_shared<oci::ContentStore>(state_.path());
  parts.registry = std::make_unique<testing::ForwardRegistry>(registry_);
  auto solver = Solver::Create({.state_dir = state_.path()}, std::move(parts), progress_);
  ASSERT_FALSE(solver);
  EXPECT_NE(solver.error().message.find("an executor or a worker"), std::string::npos) << solver.error().message;
}

TEST_F(WorkerTest, TheHostGivesSnapshotsOfThisStoreAndImagesAsTheRequestSeesThem) {
  auto dir = solver_->ReadHostDirectory(work_.path());
  ASSERT_TRUE(dir) << dir.error().message;
  std::vector<std::string> seen;
  worker_.on_read = [&](WorkerHost& host) {
    auto path = host.DirectoryPath(*dir);
    ASSERT_TRUE(path) << path.error().message;
    std::ifstream in(*path + "/a.txt");
    seen.push_back(std::string(std::istreambuf_iterator<char>(in), {}));
    // A snapshot this engine never made, or no digest at all, is not a folder of it.
    for (std::string digest : {"sha256:" + std::string(64, 'a'), std::string("sha256:../../etc")}) {
      // The first digest is well formed but names no snapshot made here; the second has path steps
      // where hex digits belong. Both must fail with the same message.
      auto foreign = host.DirectoryPath(DirectoryDesc{digest});
      ASSERT_FALSE(foreign);
      EXPECT_NE(foreign.error().message.find("is not in this engine's store"), std::string::npos) << foreign.error().message;
    }
    // In one request a tag is asked about once.
    auto first = host.ResolveImage(kBase);
    auto again = host.ResolveImage(kBase);
    ASSERT_TRUE(first && again);
    // Comparing pointers shows that the second answer is the very object of the first, not an
    // equal copy.
    EXPECT_EQ(first->get(), again->get());
    auto temp = host.MakeTempDir();
    ASSERT_TRUE(temp) << temp.error().message;
    // rfind from position 0 matches only at the start, so the temporary folder has to lie under
    // the state folder.
    EXPECT_EQ(temp->rfind(state_.path(), 0), 0u) << *temp;
  };
  {
    Request request;
    ASSERT_TRUE(solver_->ExitCode(request, *ContainerDesc{}.With(From{kBase})));
  }
  EXPECT_EQ(seen, std::vector<std::string>{"from the host\n"});
  EXPECT_EQ(registry_.resolves(), 1);

  // After a change the snapshot may be a stack of layers over the last one: the worker still
  // gets one folder with the whole tree, and the folder of the snapshot before stays as it was.
  std::ofstream(work_ / "a.txt") << "changed\n";
  std::ofstream(work_ / "b.txt") << "new\n";
  auto changed = solver_->ReadHostDirectory(work_.path());
  ASSERT_TRUE(changed) << changed.error().message;
  size_t stacks = 0;
  // A stack is kept as a regular file and a plain snapshot as a folder, so each regular file adds
  // 1. Without a stack here, the reads below would not show that layers are joined into one
  // folder.
  for (const auto& e : fs::directory_iterator(state_.path() + "/snapshots")) stacks += e.is_regular_file();
  EXPECT_EQ(stacks, 1u);
  seen.clear();
  worker_.on_read = [&](WorkerHost& host) {
    // The older snapshot is asked for between two reads of the newer one, so a folder overwritten
    // for another digest would show.
    for (const DirectoryDesc& d : {*changed, *dir, *changed}) {
      auto path = host.DirectoryPath(d);
      ASSERT_TRUE(path) << path.error().message;
      for (const char* name : {"/a.txt", "/b.txt"}) {
        std::ifstream in(*path + name);
        seen.push_back(std::string(std::istreambuf_iterator<char>(in), {}));
      }
    }
  };
  {
    Request request;
    ASSERT_TRUE(solver_->ExitCode(request, *ContainerDesc{}.With(From{kBase})));
  }
  // Two files for each of three snapshots. The fourth entry is empty because b.txt is not in the
  // first snapshot: opening it fails and the stream yields no characters.
  EXPECT_EQ(seen, (std::vector<std::string>{"changed\n", "new\n", "from the host\n", "", "changed\n", "new\n"}));
}

}  // namespace
}  // namespace korvane::solver

#include "engine/exec/exec.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/engine/exec/rootfs.h"

namespace korvane::exec {
namespace {

using testing::MakeBusyboxRoot;
using testing::TempDir;

TEST(ExecSmoke, Echo) {
  if (geteuid() != 0) GTEST_SKIP() << "containers need root";
  TempDir tmp;
  std::string lower = tmp.Sub("lower");
  MakeBusyboxRoot(lower);
  auto runner = Runner::Create({"runc", tmp.path() + "/runs"});
  ASSERT_TRUE(runner) << runner.error().message;
  ASSERT_TRUE((*runner)->CheckPrerequisites()) << (*runner)->CheckPrerequisites().error().message;
  RunSpec spec;
  spec.rootfs_lowers = {lower};
  spec.rootfs_upper = tmp.Sub("upper");
  spec.args = {"sh", "-c", "echo hello; id; pwd; echo $HOME $PATH; exit 3"};
  std::vector<std::string> lines;
  spec.on_output = [&](std::string_view l) { lines.emplace_back(l); };
  auto r = (*runner)->Run(spec);
  ASSERT_TRUE(r) << r.error().message;
  for (auto& l : lines) printf("> %s\n", l.c_str());
  EXPECT_EQ(r->exit_code, 3);
  printf("%s", testing::ListTree(spec.rootfs_upper).c_str());
}

}  // namespace
}  // namespace korvane::exec

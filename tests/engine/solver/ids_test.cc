#include <gtest/gtest.h>

#include "engine/solver/solver.h"

namespace korvane::solver {
namespace {

TEST(IDs, SameDescriptionSameTextAndRoundTrip) {
  ContainerDesc a = ContainerDesc{}.With({{"op", "from"}, {"address", "localhost:5000/x"}}).With({{"op", "exec"}, {"args", {"go", "build"}}});
  ContainerDesc b = ContainerDesc{}.With({{"op", "from"}, {"address", "localhost:5000/x"}}).With({{"op", "exec"}, {"args", {"go", "build"}}});
  EXPECT_EQ(EncodeID(a), EncodeID(b));
  EXPECT_NE(EncodeID(a), EncodeID(ContainerDesc{}.With({{"op", "from"}, {"address", "localhost:5000/y"}})));
  auto back = DecodeContainerID(EncodeID(a));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->ops, a.ops);

  EXPECT_EQ(EncodeID(CacheDesc{"gomods"}), EncodeID(CacheDesc{"gomods"}));
  auto cache = DecodeCacheID(EncodeID(CacheDesc{"gomods"}));
  ASSERT_TRUE(cache);
  EXPECT_EQ(cache->key, "gomods");

  FileDesc file{{{"container", a.ops}, {"path", "/src/dist/x"}}};
  auto file_back = DecodeFileID(EncodeID(file));
  ASSERT_TRUE(file_back);
  EXPECT_EQ(file_back->value, file.value);
}

TEST(IDs, MalformedAndForeignIDsAreClearErrors) {
  struct Case {
    std::string id;
    std::string error_part;
  } cases[] = {
      {"", "not an ID issued by this engine"},
      {"!!!", "not an ID issued by this engine"},
      {"aGVsbG8", "not an ID issued by this engine"},  // "hello": not JSON
      {EncodeID(CacheDesc{"gomods"}), "it is the ID of a CacheID"},
  };
  for (const auto& c : cases) {
    auto got = DecodeDirectoryID(c.id);
    ASSERT_FALSE(got) << c.id;
    EXPECT_NE(got.error().message.find("invalid DirectoryID"), std::string::npos) << got.error().message;
    EXPECT_NE(got.error().message.find(c.error_part), std::string::npos) << got.error().message;
  }
}

}  // namespace
}  // namespace korvane::solver

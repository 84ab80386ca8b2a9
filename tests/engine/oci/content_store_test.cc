#include <gtest/gtest.h>

#include "engine/oci/oci.h"
#include "tests/engine/oci/test_util.h"

namespace korvane::oci {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

TEST(ContentStore, PutAndCommitVerifyDigests) {
  TempDir dir;
  ContentStore store(dir.path());
  auto digest = store.Put("hello");
  ASSERT_TRUE(digest.has_value()) << digest.error().message;
  EXPECT_EQ(*digest, "sha256:2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
  EXPECT_TRUE(store.Has(*digest));
  EXPECT_EQ(ReadFile(store.PathFor(*digest)), "hello");
  EXPECT_EQ(store.PathFor(*digest), dir.path() + "/blobs/sha256/" + digest->substr(7));

  // A temporary file whose content does not match is refused and removed.
  std::string temp = store.TempPath();
  WriteFile(temp, "not hello");
  std::string other = "sha256:" + std::string(64, '0');
  auto wrong = store.Commit(temp, other);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_NE(wrong.error().message.find(other), std::string::npos) << wrong.error().message;
  EXPECT_FALSE(std::filesystem::exists(temp));
  EXPECT_FALSE(store.Has(other));

  std::string temp2 = store.TempPath();
  EXPECT_NE(temp, temp2);
  WriteFile(temp2, "hello");
  EXPECT_TRUE(store.Commit(temp2, *digest).has_value());  // committing an existing blob again is fine
  EXPECT_FALSE(std::filesystem::exists(temp2));

  // Digests that are not sha256 hex never map into the blob folder.
  for (const std::string& bad : std::vector<std::string>{"sha256:../../etc/passwd", "md5:abcd", "sha256:" + std::string(64, 'G')}) {
    EXPECT_FALSE(store.Has(bad)) << bad;
    EXPECT_EQ(store.PathFor(bad).find(".."), std::string::npos) << bad;
  }
}

}  // namespace
}  // namespace korvane::oci

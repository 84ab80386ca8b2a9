/*
 * Fixes how ParseReference splits and completes an image reference, and which texts it refuses
 * with which message. Both tests run through a table and need no registry. Accepted texts are
 * compared part by part and then printed and parsed again; refused ones must give the exact error
 * text and kind.
 */
#include <gtest/gtest.h>

#include "engine/oci/oci.h"

namespace korvane::oci {
namespace {

// One accepted text and the parts expected from it; an empty tag or digest means that part is
// absent. The pointers own nothing, so strings built at run time need a variable that outlives the
// table.
struct ValidCase {
  const char* text;
  const char* registry;
  const char* repository;
  const char* tag;
  const char* digest;
};

const std::string kDigest = "sha256:" + std::string(64, 'a');

TEST(ParseReference, CompletesValidReferences) {
  std::string with_digest = "a.b/c@" + kDigest;
  std::string tag_and_digest = "localhost:5000/x/y:v1@" + kDigest;
  // The first component counts as a registry if it has a dot or a colon or is localhost; otherwise
  // the registry is docker.io, where a one-part name gains "library/". So "localhost/x" stays "x"
  // but "busybox" becomes "library/busybox". The tag defaults to latest only when there is no
  // digest either.
  const ValidCase cases[] = {
      {"busybox", "docker.io", "library/busybox", "latest", ""},
      {"busybox:1.36", "docker.io", "library/busybox", "1.36", ""},
      {"brenmo/korvane", "docker.io", "brenmo/korvane", "latest", ""},
      {"docker.io/busybox", "docker.io", "library/busybox", "latest", ""},
      {"index.docker.io/library/golang:1.19", "docker.io", "library/golang", "1.19", ""},
      {"localhost/x", "localhost", "x", "latest", ""},
      {"localhost:5000/docker-proxy/library/docker:dind", "localhost:5000", "docker-proxy/library/docker", "dind", ""},
      {"host:5000/a/b:t", "host:5000", "a/b", "t", ""},
      {"127.0.0.1:5055/a", "127.0.0.1:5055", "a", "latest", ""},
      {"[::1]:5000/a:t", "[::1]:5000", "a", "t", ""},
      {"Registry.Example.com/a_b/c__d/e-f--g.h", "Registry.Example.com", "a_b/c__d/e-f--g.h", "latest", ""},
      {"a/b:_t.A-9", "docker.io", "a/b", "_t.A-9", ""},
      {with_digest.c_str(), "a.b", "c", "", kDigest.c_str()},
      {tag_and_digest.c_str(), "localhost:5000", "x/y", "v1", kDigest.c_str()},
  };
  for (const auto& c : cases) {
    auto ref = ParseReference(c.text);
    ASSERT_TRUE(ref.has_value()) << c.text << ": " << ref.error().message;
    EXPECT_EQ(ref->registry, c.registry) << c.text;
    EXPECT_EQ(ref->repository, c.repository) << c.text;
    EXPECT_EQ(ref->tag, c.tag) << c.text;
    EXPECT_EQ(ref->digest, c.digest) << c.text;
    // The completed form reads back to itself.
    auto again = ParseReference(ref->String());
    ASSERT_TRUE(again.has_value()) << ref->String();
    EXPECT_EQ(again->String(), ref->String());
  }
}

TEST(ParseReference, RejectsInvalidReferencesNamingThem) {
  // Several rows sit right at a rule's edge: 129 characters is one more than a tag may have, two
  // underscores are a valid separator but three are not, and hex digits in a digest must be
  // lowercase. In "host:50x0/a" the colon comes before a slash, so the fault lies in the host and
  // not in a tag.
  const std::pair<std::string, const char*> cases[] = {
      {"", "empty reference"},
      {"Foo/Bar", "repository name must be lowercase"},
      {"localhost:5000/Busybox", "repository name must be lowercase"},
      {"busybox:", "invalid tag"},
      {"busybox:-x", "invalid tag"},
      {"busybox:" + std::string(129, 'a'), "invalid tag"},
      {"busybox@sha256:abc", "invalid digest"},
      {"busybox@sha256:" + std::string(64, 'A'), "invalid digest"},
      {"busybox@" + std::string(64, 'a'), "invalid digest"},
      {"a//b", "invalid repository name"},
      {"a/b/", "invalid repository name"},
      {"-a/b", "invalid repository name"},
      {"a/b_", "invalid repository name"},
      {"a/b___c", "invalid repository name"},
      {"a/b..c", "invalid repository name"},
      {"bad-.host:5000/a", "invalid registry host"},
      {"host:50x0/a", "invalid registry host"},
      {":tag", "missing repository name"},
      {"a/" + std::string(260, 'b'), "repository name too long"},
  };
  for (const auto& [text, why] : cases) {
    auto ref = ParseReference(text);
    ASSERT_FALSE(ref.has_value()) << text << " parsed as " << ref->String();
    // The whole message is compared, with the input quoted: "busybox:" gives invalid reference
    // "busybox:": invalid tag.
    EXPECT_EQ(ref.error().message, "invalid reference \"" + text + "\": " + why);
    EXPECT_EQ(ref.error().kind, ErrorKind::kInvalidArgument) << text;
  }
}

}  // namespace
}  // namespace korvane::oci

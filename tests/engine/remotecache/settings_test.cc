// What KORVANE_CACHE_FROM / KORVANE_CACHE_TO and prune's durations accept.
#include <gtest/gtest.h>

#include "engine/remotecache/remotecache.h"

namespace korvane::remotecache {
namespace {

// Parses each pair of settings and checks either the repositories, in the order given, or a part
// of the error. A space after a comma and a trailing comma are accepted; a tag, a digest or an
// upper-case name is refused, with the variable at fault in the message.
TEST(RemoteCacheSettings, RepositoriesInOrderAndRefusals) {
  struct Case {
    const char* from;
    const char* to;
    std::vector<std::string> want_from;  // registry/repository
    std::string want_to;                 // "" for none
    const char* error;                   // part of the error, or nullptr
  };
  const Case cases[] = {
      {"", "", {}, "", nullptr},
      {"127.0.0.1:5000/cache", "127.0.0.1:5000/cache", {"127.0.0.1:5000/cache"}, "127.0.0.1:5000/cache", nullptr},
      {"127.0.0.1:5000/a, localhost:6000/team/b,", "", {"127.0.0.1:5000/a", "localhost:6000/team/b"}, "", nullptr},
      {"127.0.0.1:5000/cache:latest", "", {}, "", "KORVANE_CACHE_FROM: \"127.0.0.1:5000/cache:latest\" names an image"},
      {"", "127.0.0.1:5000/cache@sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", {}, "",
       "KORVANE_CACHE_TO"},
      {"127.0.0.1:5000/UPPER", "", {}, "", "KORVANE_CACHE_FROM: invalid reference"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " | " + c.to);
    auto settings = ParseSettings(c.from, c.to);
    if (c.error != nullptr) {
      ASSERT_FALSE(settings);
      EXPECT_NE(settings.error().message.find(c.error), std::string::npos) << settings.error().message;
      continue;
    }
    ASSERT_TRUE(settings) << settings.error().message;
    std::vector<std::string> from;
    for (const auto& r : settings->from) from.push_back(RepositoryName(r));
    EXPECT_EQ(from, c.want_from);
    EXPECT_EQ(settings->to ? RepositoryName(*settings->to) : "", c.want_to);
    // A setting names a repository only, which leaves the tag free for addressing single entries.
    for (const auto& r : settings->from) EXPECT_TRUE(r.tag.empty() && r.digest.empty());
  }
}

TEST(RemoteCacheSettings, Durations) {
  struct Case {
    const char* text;
    int64_t seconds;  // -1: refused
  };
  // Parts add up: "1h30m" is 3600 + 1800 = 5400. The last row comes to about 8.6e18 seconds, which
  // would still fit in int64_t, so the accepted range must end below the type's own.
  const Case cases[] = {{"0s", 0}, {"45s", 45}, {"90m", 5400}, {"12h", 43200}, {"7d", 604800}, {"1h30m", 5400},
                        {"", -1},  {"7", -1},   {"d", -1},     {"-1d", -1},    {"1w", -1},     {"1.5h", -1},
                        {"99999999999999d", -1}};
  for (const Case& c : cases) {
    auto d = ParseDuration(c.text);
    // Zero is a valid duration, so a refusal is marked by a negative value.
    if (c.seconds < 0) {
      EXPECT_FALSE(d) << c.text;
    } else {
      ASSERT_TRUE(d) << c.text << ": " << d.error().message;
      EXPECT_EQ(d->count(), c.seconds) << c.text;
    }
  }
}

}  // namespace
}  // namespace korvane::remotecache

/*
 * Checks log lines, which use the local time zone, and RFC 3339 stamps, which use UTC, against
 * fixed moments.
 */
#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "base/base.h"

namespace korvane {
namespace {

TEST(LogLine, FormatsLocalTimeAndEndsInOneNewline) {
  // The zone comes from the process environment, and tzset makes the C library read it again after
  // each change.
  setenv("TZ", "UTC", 1);
  tzset();
  // 2026-01-02 03:04:05 UTC
  const long long t = 1767323045;
  EXPECT_EQ(FormatLogLine(t, "building korvane"), "2026/01/02 03:04:05 building korvane\n");
  EXPECT_EQ(FormatLogLine(t, "already ends\n"), "2026/01/02 03:04:05 already ends\n");
  // An empty message still leaves the space after the time.
  EXPECT_EQ(FormatLogLine(t, ""), "2026/01/02 03:04:05 \n");
  setenv("TZ", "Asia/Kolkata", 1);  // +05:30 shows that the local zone is used
  tzset();
  // 03:04:05 plus 5:30 is 08:34:05.
  EXPECT_EQ(FormatLogLine(t, "x"), "2026/01/02 08:34:05 x\n");
}

}  // namespace
TEST(Rfc3339Utc, FormatsAndParsesWholeSecondsInUtc) {
  EXPECT_EQ(Rfc3339Utc(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(Rfc3339Utc(1767323045), "2026-01-02T03:04:05Z");
  EXPECT_EQ(ParseRfc3339Utc("2026-01-02T03:04:05Z"), 1767323045);
  for (const char* bad : {"", "2026-01-02", "2026-01-02T03:04:05", "2026-01-02T03:04:05Zx", "2026-01-02T03:04:05+01:00"}) {
    EXPECT_FALSE(ParseRfc3339Utc(bad)) << bad;
  }
}

}  // namespace korvane

/*
 * Formats and parses times and writes text to descriptors. LogLine joins the two: FormatLogLine
 * builds the complete line, newline included, before WriteAll sends it, so stamp and message go
 * out together.
 */
#include <cerrno>
#include <ctime>
#include <unistd.h>

#include "base/base.h"

namespace korvane {

std::string FormatLogLine(long long unix_seconds, std::string_view message) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm local{};
  localtime_r(&t, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line = stamp;
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  return line;
}

std::string Rfc3339Utc(long long unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

std::optional<long long> ParseRfc3339Utc(const std::string& text) {
  std::tm tm{};
  const char* end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
  // The whole text must match: "2024-01-02T03:04:05Zx" stops at the x and is refused.
  if (end == nullptr || *end != '\0') return std::nullopt;
  // timegm reads the fields as UTC; mktime would shift them by the local zone.
  return static_cast<long long>(timegm(&tm));
}

void LogLine(std::string_view message) {
  WriteAll(STDERR_FILENO, FormatLogLine(std::time(nullptr), message));
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // After a short write the loop goes on with the unwritten rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace korvane

// Error values and the standard log line shared by every part of korvane.
#pragma once

#include <expected>

#include <fmt/format.h>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace korvane {

// An error is its text; it is passed up unchanged.
struct Error {
  std::string message;
};

template <class T = void>
using Result = std::expected<T, Error>;

// Builds the unexpected value of a Result from a text.
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected(Error{std::move(message)});
}

template <class... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> fmt, Args&&... args) {
  return std::unexpected(Error{fmt::format(fmt, std::forward<Args>(args)...)});
}

// Writes "YYYY/MM/DD HH:MM:SS message" in local time to standard error with one write(2);
// a newline is added unless the message ends in one.
void LogLine(std::string_view message);

template <class... Args>
void Logf(fmt::format_string<Args...> fmt, Args&&... args) {
  LogLine(fmt::format(fmt, std::forward<Args>(args)...));
}

// Formats a log line as LogLine writes it, for the given time (seconds since the epoch).
std::string FormatLogLine(long long unix_seconds, std::string_view message);

// Writes all of data to fd, retrying on EINTR and short writes.
bool WriteAll(int fd, std::string_view data);

// Runs work once per key at a time: a caller that asks for a key already running waits for that run
// and gets its result. The key is free again as soon as the run ends, so a failed run is tried again
// by the next caller; a run that throws gives its waiters an error and the exception to its caller.
class SingleFlight {
 public:
  SingleFlight();
  ~SingleFlight();
  Result<void> Do(const std::string& key, const std::function<Result<void>()>& work);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvane

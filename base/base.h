// Error values and the standard log line shared by every part of korvane.
#pragma once

#include <expected>

#include <fmt/format.h>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/cancel.h"

namespace korvane {

// What kind of failure an error is, for the callers that act on it rather than pass it up; the
// text alone is what users see.
enum class ErrorKind {
  kUnknown,           // anything no caller tells apart
  kNotFound,          // the thing asked for does not exist (an image, a blob, a path)
  kInvalidArgument,   // the request itself is wrong (a malformed ID, reference or path)
  kUnavailable,       // could not be reached now (a connection failed); trying again may work
  kPermissionDenied,  // refused for lack of a right or of credentials
  kCancelled,         // the work was stopped because its requester went away or asked it to stop
  kInternal,          // a fault of the engine itself, not of the request
};

// The short upper-case name of a kind ("NOT_FOUND"); empty for kUnknown. KindFromName is the
// inverse; a name it does not know gives kUnknown.
std::string_view KindName(ErrorKind kind);
ErrorKind KindFromName(std::string_view name);

// An error is its text and its kind; it is passed up unchanged. A wrapped error keeps the error it
// was made from as its cause.
struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::kUnknown;
  std::shared_ptr<const Error> cause = nullptr;
};

// An error with a new text that keeps the kind of cause and cause itself.
inline Error Wrap(const Error& cause, std::string message) {
  return Error{std::move(message), cause.kind, std::make_shared<const Error>(cause)};
}

template <class T = void>
using Result = std::expected<T, Error>;

// Builds the unexpected value of a Result from a text.
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected(Error{std::move(message)});
}
inline std::unexpected<Error> Fail(ErrorKind kind, std::string message) {
  return std::unexpected(Error{std::move(message), kind});
}

template <class... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> fmt, Args&&... args) {
  return std::unexpected(Error{fmt::format(fmt, std::forward<Args>(args)...)});
}
template <class... Args>
std::unexpected<Error> Failf(ErrorKind kind, fmt::format_string<Args...> fmt, Args&&... args) {
  return std::unexpected(Error{fmt::format(fmt, std::forward<Args>(args)...), kind});
}

// Fails with a text that adds context to cause (the text usually contains the cause's own), keeping
// its kind and the cause: `return Wrapf(r.error(), "reading {}: {}", path, r.error().message);`.
template <class... Args>
std::unexpected<Error> Wrapf(const Error& cause, fmt::format_string<Args...> fmt, Args&&... args) {
  return std::unexpected(Wrap(cause, fmt::format(fmt, std::forward<Args>(args)...)));
}
// The same where the context changes what kind of failure it is: the cause keeps its own.
template <class... Args>
std::unexpected<Error> Wrapf(ErrorKind kind, const Error& cause, fmt::format_string<Args...> fmt, Args&&... args) {
  Error wrapped = Wrap(cause, fmt::format(fmt, std::forward<Args>(args)...));
  wrapped.kind = kind;
  return std::unexpected(std::move(wrapped));
}

// Passes the error of a failed result up unchanged, kind and all: `if (!r) return Forward(r);`.
template <class T>
std::unexpected<Error> Forward(const Result<T>& failed) {
  return std::unexpected(failed.error());
}
template <class T>
std::unexpected<Error> Forward(Result<T>&& failed) {
  return std::unexpected(std::move(failed).error());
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

// RFC 3339 in UTC, whole seconds ("2024-01-02T03:04:05Z"), as image configurations date things;
// the parse takes exactly that form.
std::string Rfc3339Utc(long long unix_seconds);
std::optional<long long> ParseRfc3339Utc(const std::string& text);

// Writes all of data to fd, retrying on EINTR and short writes.
bool WriteAll(int fd, std::string_view data);

// The whole content of the file at path; the error names the path and why (kNotFound when there
// is no such file).
Result<std::string> ReadFile(const std::string& path);

// Runs work once per key at a time: a caller that asks for a key already running waits for that run
// and gets its result. The key is free again as soon as the run ends, so a failed run is tried again
// by the next caller; a run that throws gives its waiters an error and the exception to its caller.
// The run's token is cancelled only once every caller waiting for it has had its own cancelled; a
// caller whose token is cancelled stops waiting at once with a kCancelled error.
class SingleFlight {
 public:
  SingleFlight();
  ~SingleFlight();
  Result<void> Do(const std::string& key, const std::function<Result<void>()>& work);
  Result<void> Do(const std::string& key, const CancelToken& cancel,
                  const std::function<Result<void>(const CancelToken& run)>& work);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvane

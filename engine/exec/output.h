// Output of a container: each stream split into lines for a callback, the last lines of all kept.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <string_view>

namespace korvane::exec {

using LastLines = std::deque<std::string>;

inline constexpr size_t kMaxLine = 64 * 1024;  // a longer line comes in pieces of this size
inline constexpr size_t kLastLines = 10;

// Splits one output stream into lines (without "\n" or a final "\r") for on_output and keeps the
// last kLastLines of all streams in *last.
class LineSink {
 public:
  LineSink(const std::function<void(std::string_view)>& on_output, LastLines* last)
      : on_output_(on_output), last_(last) {}

  void Add(std::string_view data);
  // Emits a last line that had no newline.
  void Finish();

 private:
  void Emit();

  const std::function<void(std::string_view)>& on_output_;
  LastLines* last_;
  std::string partial_;
};

}  // namespace korvane::exec

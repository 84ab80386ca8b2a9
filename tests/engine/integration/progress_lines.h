// Reads the engine's progress text, lines of "#<vertex> <text>", for the engine tests.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::testing {

struct ProgressLine {
  std::string_view vertex;  // its number, "" for a line that is not a vertex's
  std::string_view text;    // what follows "#<vertex> "
};

inline bool AllDigits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// The lines of progress (which must outlive them).
inline std::vector<ProgressLine> ProgressLines(const std::string& progress) {
  std::vector<ProgressLine> lines;
  std::string_view rest = progress;
  while (!rest.empty()) {
    std::string_view line = rest.substr(0, rest.find('\n'));
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
    size_t space = line.find(' ');
    if (line.starts_with('#') && space != std::string_view::npos && AllDigits(line.substr(1, space - 1))) {
      lines.push_back({line.substr(1, space - 1), line.substr(space + 1)});
    } else {
      lines.push_back({"", line});
    }
  }
  return lines;
}

// The vertex of the line "#<vertex> <title>", or "" when there is none.
inline std::string VertexTitled(const std::string& progress, std::string_view title) {
  for (const ProgressLine& line : ProgressLines(progress)) {
    if (!line.vertex.empty() && line.text == title) return std::string(line.vertex);
  }
  return "";
}

// Whether text is "<seconds>.<decimals digits><suffix>", as the display shows times.
inline bool IsTime(std::string_view text, size_t decimals, std::string_view suffix) {
  if (!text.ends_with(suffix)) return false;
  text.remove_suffix(suffix.size());
  size_t dot = text.find('.');
  return dot != std::string_view::npos && AllDigits(text.substr(0, dot)) && text.size() - dot - 1 == decimals &&
         AllDigits(text.substr(dot + 1));
}

// Whether vertex shows the output line "#<vertex> <seconds>.<ms> <output>".
inline bool ShowsOutput(const std::string& progress, std::string_view vertex, std::string_view output) {
  for (const ProgressLine& line : ProgressLines(progress)) {
    size_t space = line.text.find(' ');
    if (line.vertex == vertex && space != std::string_view::npos && IsTime(line.text.substr(0, space), 3, "") &&
        line.text.substr(space + 1) == output) {
      return true;
    }
  }
  return false;
}

// Whether vertex shows "#<vertex> DONE <seconds>.<tenths>s".
inline bool ShowsDone(const std::string& progress, std::string_view vertex) {
  for (const ProgressLine& line : ProgressLines(progress)) {
    if (line.vertex == vertex && line.text.starts_with("DONE ") && IsTime(line.text.substr(5), 1, "s")) return true;
  }
  return false;
}

// Whether the step titled title is shown taken from the cache: its title line, then a "CACHED" line.
inline bool ShowsCached(const std::string& progress, std::string_view title) {
  std::vector<ProgressLine> lines = ProgressLines(progress);
  for (size_t i = 0; i + 1 < lines.size(); i++) {
    if (!lines[i].vertex.empty() && lines[i].text == title && !lines[i + 1].vertex.empty() &&
        lines[i + 1].text == "CACHED") {
      return true;
    }
  }
  return false;
}

}  // namespace korvane::testing

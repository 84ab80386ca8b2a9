#include "tests/support/support.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string_view>

namespace korvane::testsupport {

namespace fs = std::filesystem;

TempDir::TempDir(const std::string& prefix) {
  std::string pattern = (fs::temp_directory_path() / (prefix + ".XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string TempDir::Sub(const std::string& name) const {
  std::string p = Path(name);
  fs::create_directories(p);
  return p;
}

std::string Base64Url(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 63];
    }
  }
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 63];
  return out;
}

std::string MaskTimestamps(const std::string& text) {
  static constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd";
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    bool stamp = text.size() - i >= kShape.size();
    for (size_t k = 0; stamp && k < kShape.size(); ++k) {
      const char c = text[i + k];
      stamp = kShape[k] == 'd' ? (c >= '0' && c <= '9') : c == kShape[k];
    }
    if (stamp) {
      out += 'T';
      i += kShape.size();
    }
    size_t nl = text.find('\n', i);
    size_t end = nl == std::string::npos ? text.size() : nl + 1;
    out.append(text, i, end - i);
    i = end;
  }
  return out;
}

}  // namespace korvane::testsupport

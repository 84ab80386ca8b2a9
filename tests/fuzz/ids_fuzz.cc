// Fuzzes the ID decoders: every decoder on the bytes as they are, and on the bytes base64url
// encoded, so that the description layer under the encoding is reached as well.
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/solver/solver.h"

namespace {

std::string Base64Url(const std::string& in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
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

void DecodeAll(const std::string& id) {
  using namespace korvane::solver;
  (void)DecodeContainerID(id);
  (void)DecodeDirectoryID(id);
  (void)DecodeFileID(id);
  (void)DecodeCacheID(id);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  DecodeAll(input);
  DecodeAll(Base64Url(input));
  return 0;
}

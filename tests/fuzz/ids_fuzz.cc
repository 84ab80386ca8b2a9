// Fuzzes the ID decoders: every decoder on the bytes as they are, and on the bytes base64url
// encoded, so that the description layer under the encoding is reached as well.
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/solver/solver.h"
#include "tests/support/support.h"

namespace {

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
  DecodeAll(korvane::testsupport::Base64Url(input));
  return 0;
}

// SHA-256 digests of bytes, files and streams: "sha256:<hex>" as images name content, or plain hex.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/base.h"

namespace korvane::digest {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(const void* data, size_t size);
  void Update(std::string_view data) { Update(data.data(), data.size()); }
  std::string Hex();     // the 64 lower-case hex digits; call once, either this or Digest
  std::string Digest();  // "sha256:" and the hex digits

 private:
  struct State;
  std::unique_ptr<State> state_;
};

std::string DigestOf(std::string_view bytes);  // "sha256:<hex>"
std::string HexOf(std::string_view bytes);     // "<hex>"
Result<std::string> DigestOfFile(const std::string& path);
// True for "sha256:" followed by 64 lowercase hex digits (the only algorithm the store keeps).
bool IsSha256Digest(std::string_view digest);
// True for 64 lowercase hex digits: a sha256 digest without its algorithm.
bool IsSha256Hex(std::string_view hex);

}  // namespace korvane::digest

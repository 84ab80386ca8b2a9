// Incremental SHA-256 with "sha256:<hex>" digests, for verifying blobs as they stream.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/base.h"

namespace korvane::oci {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(const void* data, size_t size);
  std::string Digest();  // "sha256:<64 hex>"; call once

 private:
  struct State;
  std::unique_ptr<State> state_;
};

std::string DigestOf(std::string_view bytes);
Result<std::string> DigestOfFile(const std::string& path);
// True for "sha256:" followed by 64 lowercase hex digits (the only algorithm the store keeps).
bool IsSha256Digest(std::string_view digest);

}  // namespace korvane::oci

/*
 * Computes SHA-256 through OpenSSL's EVP interface, over bytes in memory or a file read in pieces.
 * A hash object sets up its context when constructed, takes input through Update and is finalised
 * by Hex, which Digest calls before adding its prefix. The free functions run that sequence on a
 * hash object of their own.
 */
#include "digest/digest.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <openssl/evp.h>

#include "base/unique_fd.h"

namespace korvane::digest {

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr);
}

Sha256::~Sha256() { EVP_MD_CTX_free(state_->ctx); }

void Sha256::Update(const void* data, size_t size) { EVP_DigestUpdate(state_->ctx, data, size); }

std::string Sha256::Digest() { return "sha256:" + Hex(); }

std::string Sha256::Hex() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(state_->ctx, out, &len);
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  // Each byte gives two digits, high nibble first: 0x1f becomes "1f", so the 32 bytes make 64
  // digits.
  for (unsigned int i = 0; i < len; i++) {
    text += kHex[out[i] >> 4];
    text += kHex[out[i] & 15];
  }
  return text;
}

std::string DigestOf(std::string_view bytes) {
  Sha256 hash;
  hash.Update(bytes.data(), bytes.size());
  return hash.Digest();
}

std::string HexOf(std::string_view bytes) {
  Sha256 hash;
  hash.Update(bytes.data(), bytes.size());
  return hash.Hex();
}

Result<std::string> DigestOfFile(const std::string& path) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Failf("open {}: {}", path, strerror(errno));
  Sha256 hash;
  std::string buffer(1 << 20, '\0');
  for (;;) {
    ssize_t n = read(fd.get(), buffer.data(), buffer.size());
    // A signal may interrupt read before it returns data; that is retried, not reported as a
    // failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Failf("read {}: {}", path, strerror(errno));
    if (n == 0) break;
    hash.Update(buffer.data(), static_cast<size_t>(n));
  }
  return hash.Digest();
}

bool IsSha256Digest(std::string_view digest) {
  // 71 is the 7 characters of the prefix plus 64 digits. Testing the size first keeps substr(7)
  // within the text.
  return digest.size() == 71 && digest.substr(0, 7) == "sha256:" && IsSha256Hex(digest.substr(7));
}

bool IsSha256Hex(std::string_view hex) {
  if (hex.size() != 64) return false;
  for (char c : hex) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace korvane::digest

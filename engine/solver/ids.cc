// IDs: base64url (no padding) of {"kind": …, "v": 1, "d": description}, dumped canonically.
#include <array>

#include "engine/solver/solver.h"

namespace korvane::solver {
namespace {

// Packs a description of a container, directory, file or cache into a text ID and unpacks it
// again. Encoding wraps the description with its kind and a version, dumps that as JSON and writes
// the bytes in a 64-character alphabet. Decoding goes back through the same stages, and then the
// decoder for each type checks the shape of the description itself. The description travels inside
// the ID, so no table of issued IDs is consulted. A failed check comes back as an error that names
// the kind that was expected.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr int kVersion = 1;

std::string Base64Url(const std::string& in) {
  std::string out;
  // Four characters for each started group of three bytes is an upper bound, as no padding is
  // written: 4 bytes reserve 8 characters and use 6.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  // The addition stays on the left because size() is unsigned: size() - 2 would wrap round for
  // inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    // The uint8_t casts keep bytes from 0x80 up from being sign-extended over their neighbours.
    // "Man" gives 0x4D616E, the indices 19, 22, 5, 46 and so "TWFu".
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One byte left over fills two characters, the last four bits being zero: "M" becomes "TQ". Two
  // bytes left over fill three characters.
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
  } else if (i + 2 == in.size()) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

bool UnBase64Url(const std::string& in, std::string& out) {
  std::array<int, 256> value;
  value.fill(-1);
  // The reverse table is built from kAlphabet, so the two directions cannot disagree. Everything
  // else stays -1 and is refused, '=' included.
  for (int i = 0; i < 64; i++) value[static_cast<uint8_t>(kAlphabet[i])] = i;
  // A single character beyond whole groups of four carries 6 bits, too few for a byte.
  if (in.size() % 4 == 1) return false;
  out.clear();
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = value[static_cast<uint8_t>(c)];
    if (v < 0) return false;
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    // A byte is taken as soon as 8 bits are there, leaving at most 6 behind. Bits already used
    // stay in acc until they shift out at the top, and the mask hides them meanwhile.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return true;
}

std::string Encode(const char* kind, const nlohmann::json& description) {
  // A json object keeps its keys sorted, so the order they are listed in here does not affect the
  // ID.
  nlohmann::json doc = {{"kind", kind}, {"v", kVersion}, {"d", description}};
  return Base64Url(doc.dump());
}

Result<nlohmann::json> Decode(const char* kind, const std::string& id) {
  std::string shown = id.size() > 40 ? id.substr(0, 40) + "…" : id;
  std::string raw;
  if (id.empty() || !UnBase64Url(id, raw)) {
    return Failf("invalid {} \"{}\": not an ID issued by this engine", kind, shown);
  }
  // With exceptions turned off, text that does not parse gives a discarded value, which the
  // is_object() test below refuses.
  nlohmann::json doc = nlohmann::json::parse(raw, nullptr, false);
  if (!doc.is_object() || !doc.contains("kind") || !doc["kind"].is_string() || !doc.contains("d")) {
    return Failf("invalid {} \"{}\": not an ID issued by this engine", kind, shown);
  }
  std::string got = doc["kind"].get<std::string>();
  // The kind is compared before the version, so an ID of the wrong type is reported as that even
  // if its version differs too.
  if (got != kind) {
    return Failf("invalid {} \"{}\": it is the ID of a {}", kind, shown, got);
  }
  if (doc.value("v", 0) != kVersion) {
    return Failf("invalid {} \"{}\": made by another version of the engine", kind, shown);
  }
  return doc["d"];
}

}  // namespace

ContainerDesc ContainerDesc::With(nlohmann::json op) const {
  // The new operation goes onto a copy, so this description, and IDs made from it, stay as they
  // were.
  ContainerDesc next = *this;
  next.ops.push_back(std::move(op));
  return next;
}

std::string EncodeID(const ContainerDesc& desc) { return Encode("ContainerID", desc.ops); }
std::string EncodeID(const DirectoryDesc& desc) { return Encode("DirectoryID", desc.value); }
std::string EncodeID(const FileDesc& desc) { return Encode("FileID", desc.value); }
std::string EncodeID(const CacheDesc& desc) { return Encode("CacheID", desc.key); }

Result<ContainerDesc> DecodeContainerID(const std::string& id) {
  auto d = Decode("ContainerID", id);
  if (!d) return std::unexpected(d.error());
  if (!d->is_array()) return Failf("invalid ContainerID: malformed description");
  return ContainerDesc{*d};
}

Result<DirectoryDesc> DecodeDirectoryID(const std::string& id) {
  auto d = Decode("DirectoryID", id);
  if (!d) return std::unexpected(d.error());
  // Decode checked only the wrapper, so the shape is checked here. contains() comes before the
  // indexing, which on a non-const object would insert a missing key as null.
  if (!d->is_object() || !d->contains("host") || !(*d)["host"].is_string()) {
    return Failf("invalid DirectoryID: malformed description");
  }
  return DirectoryDesc{*d};
}

Result<FileDesc> DecodeFileID(const std::string& id) {
  auto d = Decode("FileID", id);
  if (!d) return std::unexpected(d.error());
  if (!d->is_object() || !d->contains("container") || !(*d)["container"].is_array() || !d->contains("path") ||
      !(*d)["path"].is_string()) {
    return Failf("invalid FileID: malformed description");
  }
  return FileDesc{*d};
}

Result<CacheDesc> DecodeCacheID(const std::string& id) {
  auto d = Decode("CacheID", id);
  if (!d) return std::unexpected(d.error());
  if (!d->is_string()) return Failf("invalid CacheID: malformed description");
  return CacheDesc{d->get<std::string>()};
}

}  // namespace korvane::solver

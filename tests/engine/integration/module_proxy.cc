/*
 * Serves Go modules from memory over HTTP, in the layout the go command expects of a module proxy.
 * Add turns a module's files into the replies for its list, .info, .mod and .zip paths and returns
 * the go.sum lines that match them. The server's handler only looks a request's path up in that
 * map, and a mutex guards the map because requests may arrive while modules are being added.
 */
#include "tests/engine/integration/module_proxy.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <deque>

#include "base/base64.h"
#include "digest/digest.h"
#include "tests/support/support.h"

namespace korvane::testing {

std::string StoredZip(const ModuleFiles& files) {
  std::string out, central;
  auto u16 = [](std::string& s, uint32_t v) { s.push_back(char(v & 0xff)), s.push_back(char((v >> 8) & 0xff)); };
  // Zip numbers are little-endian, so the low half goes first: 0x04034b50 is written as the bytes
  // 50 4b 03 04.
  auto u32 = [&](std::string& s, uint32_t v) { u16(s, v & 0xffff), u16(s, v >> 16); };
  constexpr uint32_t kDate = (1 << 5) | 1;  // 1980-01-01
  for (const auto& [name, data] : files) {
    const uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    // The offset is taken before the header is appended, since the central directory must point at
    // the header's start. A header is 30 bytes plus the name, so after a first file "a" of one
    // byte the second starts at 32.
    const uint32_t offset = static_cast<uint32_t>(out.size());
    // Method 0 means stored without compression, which is why both size fields below hold
    // data.size().
    u32(out, 0x04034b50), u16(out, 20), u16(out, 0), u16(out, 0), u16(out, 0), u16(out, kDate);
    u32(out, crc), u32(out, uint32_t(data.size())), u32(out, uint32_t(data.size()));
    u16(out, uint32_t(name.size())), u16(out, 0);
    out += name + data;
    u32(central, 0x02014b50), u16(central, 20), u16(central, 20), u16(central, 0), u16(central, 0), u16(central, 0);
    u16(central, kDate), u32(central, crc), u32(central, uint32_t(data.size())), u32(central, uint32_t(data.size()));
    u16(central, uint32_t(name.size())), u16(central, 0), u16(central, 0), u16(central, 0), u16(central, 0);
    u32(central, 0), u32(central, offset);
    central += name;
  }
  const uint32_t central_at = static_cast<uint32_t>(out.size());
  out += central;
  u32(out, 0x06054b50), u16(out, 0), u16(out, 0), u16(out, uint32_t(files.size())), u16(out, uint32_t(files.size()));
  u32(out, uint32_t(central.size())), u32(out, central_at), u16(out, 0);
  return out;
}

// The files are taken by value so that sorting leaves the caller's order alone. The order matters
// because the hash covers one line per file, and go sorts them by name.
std::string GoSumHash(ModuleFiles files) {
  std::sort(files.begin(), files.end());
  std::string summary;
  for (const auto& [name, data] : files) summary += digest::HexOf(data) + "  " + name + "\n";
  const std::string hex = digest::HexOf(summary);
  std::string raw;
  // The h1 form encodes the digest's raw bytes and not its hex text, so each pair of digits
  // becomes one byte: "1f" gives 31.
  for (size_t i = 0; i < hex.size(); i += 2) raw.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return "h1:" + Base64Encode(raw);
}

ModuleProxy::ModuleProxy() {
  // The upstream address is a closed one, and the handler has a reply for every path, so no
  // request needs to be passed on.
  server_ = std::make_unique<oci::testing::FaultProxy>(
      testsupport::ClosedLoopbackAddress(), std::deque<oci::testing::Fault>{}, false,
      [this](const std::string& head, const std::string&) -> std::optional<std::string> {
        // From "GET /m/@v/list HTTP/1.1" this keeps "/m/@v/list", the form of the keys that Add
        // stores.
        std::string line = head.substr(0, head.find("\r\n"));
        std::string path = line.substr(line.find(' ') + 1);
        path = path.substr(0, path.find(' '));
        std::lock_guard lock(mu_);
        auto it = files_.find(path);
        if (it == files_.end()) return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(it->second.size()) +
               "\r\nConnection: close\r\n\r\n" + it->second;
      });
}

ModuleProxy::ModuleProxy(const std::string& module, const std::string& version, const std::string& go_mod,
                         const ModuleFiles& files)
    : ModuleProxy() {
  Add(module, version, go_mod, files);
}

ModuleProxy::~ModuleProxy() = default;

std::string ModuleProxy::Add(const std::string& module, const std::string& version, const std::string& go_mod,
                             const ModuleFiles& files) {
  const std::string base = "/" + module + "/@v/";
  ModuleFiles zipped;
  // Names inside a module zip must begin with module@version/. The go.mod is added here from its
  // own argument, so files should not hold one as well.
  for (const auto& [name, data] : files) zipped.emplace_back(module + "@" + version + "/" + name, data);
  zipped.emplace_back(module + "@" + version + "/go.mod", go_mod);
  // go.sum has two lines for a module: one hashes the zip's files under their full names, the
  // other go.mod alone under its bare name.
  const std::string sum = module + " " + version + " " + GoSumHash(zipped) + "\n" + module + " " + version +
                          "/go.mod " + GoSumHash({{"go.mod", go_mod}}) + "\n";
  std::lock_guard lock(mu_);
  files_[base + "list"] = version + "\n";
  files_[base + version + ".info"] = R"({"Version":")" + version + R"(","Time":"2024-01-02T03:04:05Z"})";
  files_[base + version + ".mod"] = go_mod;
  files_[base + version + ".zip"] = StoredZip(zipped);
  go_sum_ += sum;
  return sum;
}

}  // namespace korvane::testing

// Which proxy, if any, a request goes through: the scheme's proxy unless the host is loopback or
// no_proxy names it.
#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <optional>
#include <sstream>

#include "engine/oci/client_internal.h"

namespace korvane::oci {

namespace {

// The cast to unsigned char matters: tolower is undefined for negative values other than EOF, and
// a plain char above 0x7f can be negative.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// An IPv4 or IPv6 address as 16 bytes (IPv4 mapped into IPv6), with its family's prefix length.
struct Address {
  std::array<unsigned char, 16> bytes{};
  int bits = 0;  // 32 or 128
};

std::optional<Address> ParseAddress(const std::string& text) {
  Address a;
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    a.bytes[10] = a.bytes[11] = 0xff;
    memcpy(&a.bytes[12], &v4, 4);
    a.bits = 32;
    return a;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    memcpy(a.bytes.data(), &v6, 16);
    a.bits = 128;
    // An IPv4-mapped address is the IPv4 address.
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (memcmp(a.bytes.data(), kMapped, 12) == 0) a.bits = 32;
    return a;
  }
  return std::nullopt;
}

// Whether address lies in network/prefix (prefix counted in the network's family).
bool InRange(const Address& address, const Address& network, int prefix) {
  if (address.bits != network.bits || prefix < 0 || prefix > network.bits) return false;
  int skip = network.bits == 32 ? 96 : 0;  // an IPv4 prefix counts from the mapped part
  int total = skip + prefix;
  for (int bit = skip; bit < total; bit++) {
    int byte = bit / 8, mask = 0x80 >> (bit % 8);
    if ((address.bytes[byte] & mask) != (network.bytes[byte] & mask)) return false;
  }
  return true;
}

struct Target {
  std::string host;  // lower case, without brackets or a trailing dot
  int port = 0;
  std::optional<Address> address;  // when host is an IP literal
};

// Splits "host:port", "[v6]:port", "[v6]" or "host"; a bare IPv6 address has no port.
std::pair<std::string, std::string> SplitHostPort(const std::string& text) {
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    if (close == std::string::npos) return {text, ""};
    std::string rest = text.substr(close + 1);
    return {text.substr(1, close - 1), rest.size() > 1 && rest[0] == ':' ? rest.substr(1) : ""};
  }
  size_t colon = text.find(':');
  if (colon == std::string::npos || text.find(':', colon + 1) != std::string::npos) return {text, ""};
  return {text.substr(0, colon), text.substr(colon + 1)};
}

int PortNumber(const std::string& text) {
  // At most five digits, so stoi neither throws nor overflows. Everything else gives -1.
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return -1;
  return std::stoi(text);
}

bool IsLoopback(const Target& target) {
  if (target.host == "localhost") return true;
  if (!target.address) return false;
  if (target.address->bits == 32) return target.address->bytes[12] == 127;
  static const std::array<unsigned char, 16> kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return target.address->bytes == kLoopback6;
}

// Expects an entry already trimmed and in lower case, as ProxyFor passes it, because the
// comparisons are exact. The forms are tried in order: "*", network/prefix, address, name.
bool EntryMatches(std::string entry, const Target& target) {
  if (entry == "*") return true;
  if (size_t slash = entry.find('/'); slash != std::string::npos) {
    auto network = ParseAddress(entry.substr(0, slash));
    std::string bits = entry.substr(slash + 1);
    int prefix = bits.size() <= 3 && !bits.empty() && bits.find_first_not_of("0123456789") == std::string::npos
                     ? std::stoi(bits)
                     : -1;
    // An entry with a slash is decided here and never compared as a name. A target that is a name,
    // a network that does not parse or a prefix of -1 gives no match.
    return network && target.address && InRange(*target.address, *network, prefix);
  }
  auto [host, port_text] = SplitHostPort(entry);
  if (!port_text.empty() && PortNumber(port_text) != target.port) return false;
  if (auto address = ParseAddress(host)) {
    return target.address && target.address->bits == address->bits && target.address->bytes == address->bytes;
  }
  // "*.example.com" becomes ".example.com", and a leading dot matches subdomains only, not
  // example.com itself.
  if (host.rfind("*.", 0) == 0) host.erase(0, 1);
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (host.empty()) return false;
  auto ends_with = [&](const std::string& suffix) {
    return target.host.size() > suffix.size() && target.host.compare(target.host.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  if (host[0] == '.') return ends_with(host);
  // "example.com" matches itself and a.example.com but not myexample.com, because the suffix is
  // compared with its dot.
  return target.host == host || ends_with("." + host);
}

}  // namespace

std::string ProxyFor(const ProxySettings& proxies, const std::string& url) {
  // Without "://" the whole text is taken as the scheme, which then selects no proxy unless it is
  // exactly "http" or "https".
  std::string scheme = Lower(url.substr(0, url.find("://")));
  const std::string& proxy = scheme == "https" ? proxies.https : scheme == "http" ? proxies.http : std::string();
  if (proxy.empty()) return "";
  auto [host, port_text] = SplitHostPort(Lower(UrlHost(url)));
  Target target;
  target.host = host;
  if (!target.host.empty() && target.host.back() == '.') target.host.pop_back();
  target.port = port_text.empty() ? (scheme == "https" ? 443 : 80) : PortNumber(port_text);
  target.address = ParseAddress(target.host);
  // Tested before no_proxy is read, so loopback hosts go direct whatever the settings say.
  if (IsLoopback(target)) return "";
  std::stringstream entries(Lower(proxies.no_proxy));
  std::string entry;
  while (std::getline(entries, entry, ',')) {
    // For an entry of blanks only, find_first_not_of gives npos and the erase empties it; the
    // empty entry is then skipped.
    entry.erase(0, entry.find_first_not_of(" \t"));
    entry.erase(entry.find_last_not_of(" \t") + 1);
    if (!entry.empty() && EntryMatches(entry, target)) return "";
  }
  return proxy;
}

}  // namespace korvane::oci

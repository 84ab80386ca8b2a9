/*
 * Checks when the registry client uses a proxy and when it connects directly. The tests with a
 * registry set proxy variables, read them into RegistrySettings, run a client and then look at the
 * log of a ForwardProxy: new entries mean that the requests went through it, none that they went
 * direct. The order matters there, as the variables have to be set before SettingsFrom reads them.
 * The last test needs no network and asks ProxyFor about one no_proxy value and URL at a time.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "engine/oci/oci.h"
#include "tests/engine/oci/forward_proxy.h"
#include "tests/engine/oci/test_util.h"
#include "tests/scripted_engine/scoped_env.h"
#include "tests/support/support.h"

namespace korvane::oci {
namespace {

using testing::ForwardProxy;
using testing::TempDir;

// Moves on by the length of to after each replacement, so inserted text is not searched again and
// a to that contains from cannot loop forever. from must not be empty.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) text.replace(at, from.size(), to);
  return text;
}

// The variables the registry client reads, all unset for a scope.
struct ProxyEnvironment {
  // Both spellings of each variable are cleared, since a value left over from the machine running
  // the tests could change which way a request goes.
  korvane::testing::ScopedEnv vars[6] = {{"http_proxy", std::nullopt},  {"HTTP_PROXY", std::nullopt},
                                         {"https_proxy", std::nullopt}, {"HTTPS_PROXY", std::nullopt},
                                         {"no_proxy", std::nullopt},    {"NO_PROXY", std::nullopt}};
};

// A registry on loopback under a name of its own, which a direct connection reaches through a
// pinned address and the proxy through its name table; whether the proxy saw the requests tells
// which way they went.
TEST(Proxy, LoopbackAndNoProxyHostsGoDirectOthersThroughTheProxy) {
  REQUIRE_REGISTRY(registry);
  const std::string name = "registry.korvane.test";
  const std::string port = registry.substr(registry.rfind(':') + 1);
  // The proxy can find the registry only through this entry: the name is no IPv4 literal, so
  // without it the proxy would answer 502.
  ForwardProxy proxy({{name, "127.0.0.1"}});
  // Stands for the wrong choice of proxy. Requests sent there would be missing from the log of
  // proxy, so a proxied case would fail.
  const std::string dead = "http://" + testsupport::ClosedLoopbackAddress();
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, std::string>> env;  // PROXY, DEAD, NAME and PORT are filled in
    std::string host;
    bool proxied;
  };
  // Each row gives the variables to set, the host to ask for and whether the proxy should see the
  // requests. The no_proxy rows turn on label boundaries: "korvane.test" covers
  // registry.korvane.test because a dot precedes the match, while "istry.korvane.test" is also a
  // suffix but starts inside a label, so the proxy is used. The entry ".registry.korvane.test"
  // covers names below the host but not the host itself.
  const Case cases[] = {
      {"loopback address", {{"http_proxy", "PROXY"}, {"HTTP_PROXY", "PROXY"}}, "127.0.0.1", false},
      {"localhost", {{"HTTP_PROXY", "PROXY"}}, "localhost", false},
      {"a name, lower case", {{"http_proxy", "PROXY"}}, "NAME", true},
      {"a name, upper case", {{"HTTP_PROXY", "PROXY"}}, "NAME", true},
      {"lower case wins", {{"http_proxy", "PROXY"}, {"HTTP_PROXY", "DEAD"}}, "NAME", true},
      {"an empty lower case is unset", {{"http_proxy", ""}, {"HTTP_PROXY", "PROXY"}}, "NAME", true},
      {"only an https proxy", {{"https_proxy", "PROXY"}, {"HTTPS_PROXY", "PROXY"}}, "NAME", false},
      {"no_proxy host", {{"http_proxy", "PROXY"}, {"no_proxy", "other.example,NAME"}}, "NAME", false},
      {"NO_PROXY host, upper case", {{"HTTP_PROXY", "PROXY"}, {"NO_PROXY", "REGISTRY.korvane.TEST"}}, "NAME", false},
      {"no_proxy wins over NO_PROXY", {{"http_proxy", "PROXY"}, {"no_proxy", "other.example"}, {"NO_PROXY", "NAME"}},
       "NAME", true},
      {"domain with a leading dot", {{"http_proxy", "PROXY"}, {"no_proxy", ".korvane.test"}}, "NAME", false},
      {"domain without the dot", {{"http_proxy", "PROXY"}, {"no_proxy", " korvane.test "}}, "NAME", false},
      {"domain with *.", {{"http_proxy", "PROXY"}, {"no_proxy", "*.korvane.test"}}, "NAME", false},
      {"a leading dot is subdomains only", {{"http_proxy", "PROXY"}, {"no_proxy", ".registry.korvane.test"}}, "NAME",
       true},
      {"not on a label boundary", {{"http_proxy", "PROXY"}, {"no_proxy", "istry.korvane.test"}}, "NAME", true},
      {"everything", {{"http_proxy", "PROXY"}, {"no_proxy", "*"}}, "NAME", false},
      {"host and its port", {{"http_proxy", "PROXY"}, {"no_proxy", "NAME:PORT"}}, "NAME", false},
      {"host and another port", {{"http_proxy", "PROXY"}, {"no_proxy", "NAME:1"}}, "NAME", true},
      {"a range names addresses, not names", {{"http_proxy", "PROXY"}, {"no_proxy", "0.0.0.0/0"}}, "NAME", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Declared before the case's own variables, so it is destroyed after them and the cleared
    // state surrounds the whole case.
    ProxyEnvironment clean;
    std::vector<std::unique_ptr<korvane::testing::ScopedEnv>> set;
    // Turns the placeholders of a row into this run's values: with the registry on port 5000,
    // "NAME:PORT" becomes "registry.korvane.test:5000". Text without a placeholder, such as
    // "other.example", comes back as it was.
    auto fill = [&](std::string text) {
      text = Replace(text, "PROXY", proxy.url());
      text = Replace(text, "DEAD", dead);
      text = Replace(text, "NAME", name);
      return Replace(text, "PORT", port);
    };
    for (const auto& [variable, value] : c.env) {
      set.push_back(std::make_unique<korvane::testing::ScopedEnv>(variable, fill(value)));
    }
    korvane::testing::ScopedEnv plain("KORVANE_PLAIN_HTTP_REGISTRIES", name);
    RegistrySettings settings = SettingsFrom(ProcessEnvironment());
    settings.pinned_addresses = {name + ":" + port + ":127.0.0.1"};
    settings.max_attempts = 1;
    // One proxy serves all cases and its log only grows, so the entries of this case are those
    // from this index on. With 3 entries before and 5 after, the last 2 are looked at.
    const size_t before = proxy.requests().size();
    TempDir dir;
    ContentStore store(dir.path());
    RegistryClient client(settings, store);
    const std::string host = fill(c.host) + ":" + port;
    auto image = client.Resolve(*ParseReference(host + "/docker-proxy/library/busybox:latest"));
    ASSERT_TRUE(image.has_value()) << image.error().message;
    std::vector<std::string> seen = proxy.requests();
    seen.erase(seen.begin(), seen.begin() + static_cast<long>(before));
    if (!c.proxied) {
      // gtest evaluates the streamed message only when the check fails, so front is not called on
      // an empty list.
      EXPECT_TRUE(seen.empty()) << "the proxy saw " << seen.front();
      continue;
    }
    ASSERT_FALSE(seen.empty());
    for (const std::string& request : seen) {
      // The leading space ties the match to the start of the request target. The target has to be
      // an absolute URI with the registry's own name and port, not the pinned address.
      EXPECT_NE(request.find(" http://" + host + "/v2/docker-proxy/library/busybox/"), std::string::npos) << request;
    }
  }
}

// The environment is read once, into the settings: a client whose settings name no proxy never
// takes one from the environment of the moment.
TEST(Proxy, OnlyTheSettingsChooseTheProxy) {
  REQUIRE_REGISTRY(registry);
  const std::string name = "registry.korvane.test";
  const std::string port = registry.substr(registry.rfind(':') + 1);
  ForwardProxy proxy({{name, "127.0.0.1"}});
  ProxyEnvironment clean;
  korvane::testing::ScopedEnv plain("KORVANE_PLAIN_HTTP_REGISTRIES", name);
  // Read while the proxy variables are unset. The second read, two lines down, sees http_proxy, so
  // the two settings differ in what the environment said at that time.
  RegistrySettings direct = SettingsFrom(ProcessEnvironment());
  korvane::testing::ScopedEnv set("http_proxy", proxy.url());
  RegistrySettings proxied = SettingsFrom(ProcessEnvironment());
  korvane::testing::ScopedEnv unset("http_proxy", std::nullopt);
  for (RegistrySettings* settings : {&direct, &proxied}) {
    settings->pinned_addresses = {name + ":" + port + ":127.0.0.1"};
    const bool through = settings == &proxied;
    SCOPED_TRACE(through ? "read with http_proxy set" : "read without proxies");
    // Sets the environment to the opposite of what the settings were read from: no proxy for the
    // proxied settings, a proxy for the direct ones. A client that looked at the environment now
    // would go the wrong way in both rounds.
    korvane::testing::ScopedEnv later("http_proxy", through ? std::nullopt : std::optional<std::string>(proxy.url()));
    const size_t before = proxy.requests().size();
    TempDir dir;
    ContentStore store(dir.path());
    RegistryClient client(*settings, store);
    auto digest = client.ManifestDigest(*ParseReference(name + ":" + port + "/docker-proxy/library/busybox:latest"));
    ASSERT_TRUE(digest.has_value()) << digest.error().message;
    // Compares two booleans, so it fails both when the proxy was bypassed and when it was used
    // unasked.
    EXPECT_EQ(proxy.requests().size() > before, through);
  }
}

// A registry of its own on loopback that serves HTTPS under name, with a self-signed certificate.
class TlsRegistry {
 public:
  // Makes the certificate first, as the registry is started with its files. A failure is kept in
  // error_ instead of being thrown, so a test has to check error() before it uses the port.
  TlsRegistry(const TempDir& dir, const std::string& name) : dir_(dir.Sub("tls-registry")) {
    int status = 0;
    // The 2>&1 sends openssl's error output into out as well, where the message below picks it up.
    std::string out = testing::RunCommand("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -keyout '" + dir_ +
                                              "/key.pem' -out '" + dir_ + "/cert.pem' -subj /CN=" + name +
                                              " -addext subjectAltName=DNS:" + name + " 2>&1",
                                          &status);
    if (status != 0) {
      error_ = "openssl: " + out;
      return;
    }
    address_ = testsupport::ClosedLoopbackAddress();
    auto run = testsupport::RunProgram({std::string(KORVANE_SOURCE_DIR) + "/scripts/registry.sh", "start", dir_,
                                        address_, "--tls", dir_ + "/cert.pem", dir_ + "/key.pem"});
    if (run.code != 0) error_ = "registry.sh start: " + run.err;
  }
  // Runs after a failed start too, as the constructor returns normally in that case.
  ~TlsRegistry() { testsupport::RunProgram({std::string(KORVANE_SOURCE_DIR) + "/scripts/registry.sh", "stop", dir_}); }
  const std::string& error() const { return error_; }
  // If the constructor gave up before it had an address, rfind finds no colon, npos + 1 wraps to 0
  // and the result is empty.
  std::string port() const { return address_.substr(address_.rfind(':') + 1); }

 private:
  std::string dir_, address_, error_;
};

// An HTTPS registry is reached through the proxy's CONNECT tunnel, with TLS from end to end, and
// directly when no_proxy names it.
TEST(Proxy, HttpsGoesThroughAConnectTunnel) {
  const std::string name = "registry.korvane.test";
  TempDir dir;
  // Declared after dir, so the registry is stopped before the directory with its key, certificate
  // and data goes away.
  TlsRegistry registry(dir, name);
  ASSERT_TRUE(registry.error().empty()) << registry.error();
  const std::string host = name + ":" + registry.port();
  ForwardProxy proxy({{name, "127.0.0.1"}});
  ContentStore store(dir.Sub("store"));
  auto layer = store.Put("a layer that goes through a tunnel " + testing::Nonce());
  ASSERT_TRUE(layer.has_value());
  PushRequest request;
  request.manifest_media_type = "application/vnd.oci.image.manifest.v1+json";
  request.layers.push_back({{"application/vnd.oci.image.layer.v1.tar", *layer, 0}, ""});
  // Replaces the 0 given above with the size of the stored file, so the descriptor matches the
  // bytes that are pushed.
  request.layers[0].descriptor.size = static_cast<int64_t>(std::filesystem::file_size(store.PathFor(*layer)));
  request.config = {{"architecture", "amd64"}, {"os", "linux"}, {"rootfs", {{"type", "layers"}, {"diff_ids", {*layer}}}}};
  // Both rounds push the same layer and config but under different tags, "proxied" and "direct",
  // so each Resolve asks for the tag its own round pushed.
  for (bool excepted : {false, true}) {
    SCOPED_TRACE(excepted ? "named in no_proxy" : "through the proxy");
    ProxyEnvironment clean;
    korvane::testing::ScopedEnv https("HTTPS_PROXY", proxy.url());
    // The proxied round sets no_proxy as well, to a host that does not match, so the rounds differ
    // in the value and not in whether the variable is set.
    korvane::testing::ScopedEnv no_proxy("no_proxy", excepted ? name : "other.example");
    RegistrySettings settings = SettingsFrom(ProcessEnvironment());
    // host already holds the port, so this has the same name:port:address form as in the tests
    // above.
    settings.pinned_addresses = {host + ":127.0.0.1"};
    settings.skip_verify_hosts = {host};  // the certificate is the test's own
    const size_t before = proxy.requests().size();
    RegistryClient client(settings, store);
    Reference target{host, "brenmo/tunnel", excepted ? "direct" : "proxied", ""};
    auto pushed = client.Push(target, request);
    ASSERT_TRUE(pushed.has_value()) << pushed.error().message;
    auto image = client.Resolve(target);
    ASSERT_TRUE(image.has_value()) << image.error().message;
    std::vector<std::string> seen = proxy.requests();
    seen.erase(seen.begin(), seen.begin() + static_cast<long>(before));
    if (excepted) {
      EXPECT_TRUE(seen.empty()) << seen.front();
      continue;
    }
    ASSERT_FALSE(seen.empty());
    // The proxy logs one line per connection and copies the rest without parsing it, so an HTTPS
    // exchange shows up as CONNECT alone. A GET or PUT here would mean that a request reached the
    // proxy outside a tunnel.
    for (const std::string& r : seen) EXPECT_EQ(r, "CONNECT " + host);
  }
}

TEST(Proxy, NoProxyForms) {
  // The two proxies differ so that the result also shows which of them was picked for the scheme.
  ProxySettings proxies{.http = "http://proxy.example:3128", .https = "http://secure.example:3128", .no_proxy = ""};
  struct Case {
    const char* no_proxy;
    const char* url;
    bool direct;
  };
  const Case cases[] = {
      {"", "http://[::1]:5000/v2/", true},
      {"", "http://127.8.9.10/v2/", true},
      {"", "http://[::ffff:127.0.0.1]/v2/", true},
      {"", "http://LOCALHOST./v2/", true},
      {"", "https://registry.example/v2/", false},
      {"", "ftp://registry.example/", true},  // no proxy for that scheme
      {"10.0.0.0/8", "http://10.20.30.40:5000/v2/", true},
      {"10.0.0.0/8", "http://11.0.0.1:5000/v2/", false},
      {"192.168.1.0/24", "http://192.168.1.255/v2/", true},
      {"192.168.1.0/24", "http://192.168.2.1/v2/", false},
      {"0.0.0.0/0", "http://[2001:db8::1]/v2/", false},  // an IPv4 range holds no IPv6 address
      {"2001:db8::/32", "http://[2001:db8:ffff::1]:5000/v2/", true},
      {"2001:db8::/32", "http://[2001:db9::1]/v2/", false},
      {"2001:db8::1", "http://[2001:db8::1]/v2/", true},
      {"[2001:db8::1]:5000", "http://[2001:db8::1]:5000/v2/", true},
      {"[2001:db8::1]:5000", "http://[2001:db8::1]:5001/v2/", false},
      {"10.1.2.3", "http://10.1.2.3:80/v2/", true},
      {"registry.example:443", "https://registry.example/v2/", true},  // the scheme's default port
      {"registry.example:443", "http://registry.example/v2/", false},
      {"example", "https://registry.example/v2/", true},
      {".example", "https://example/v2/", false},
      {".registry.example", "https://registry.example:5000/v2/", false},
      {"nonsense/99, ,", "https://registry.example/v2/", false},
  };
  for (const Case& c : cases) {
    proxies.no_proxy = c.no_proxy;
    std::string expected = c.direct ? "" : c.url[4] == 's' ? proxies.https : proxies.http;
    EXPECT_EQ(ProxyFor(proxies, c.url), expected) << c.no_proxy << " for " << c.url;
  }
}

}  // namespace
}  // namespace korvane::oci

/*
 * Checks how the value of DAGGER_HOST becomes a client or an exact error text. ConnectWith sets
 * the variable around a single embedded connect and hands back the result. Values that cannot be
 * used, and options a unix host does not take, fail at that point, and the tests compare the text
 * together with the hint that WithHint appends. A well-formed unix address connects even when
 * nothing answers on it, so the remaining tests make a read with the client, against a scripted
 * engine or a dead path, to see where it goes.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "engineclient/embedded/embedded.h"
#include "engineclient/engineclient.h"
#include "tests/scripted_engine/scoped_env.h"
#include "tests/scripted_engine/scripted_engine.h"

namespace korvane::engineclient {
namespace {

using korvane::testing::Reply;
using korvane::testing::Request;
using korvane::testing::ScopedEnv;
using korvane::testing::ScriptedEngine;

std::string WithHint(const std::string& text) { return text + "\n" + std::string(TroubleshootingHint()); }

// The variable is restored on return, so it is set for the connect alone: a client that is
// returned has to have kept its address for later reads.
Result<Client> ConnectWith(std::optional<std::string> host, const ConnectOptions& options = {}) {
  ScopedEnv env("DAGGER_HOST", std::move(host));
  return embedded::Connect(taskgroup::Context::Background(), options);
}

TEST(DaggerHostTest, BadValuesFailWithGoStyleTexts) {
  struct Case {
    std::string host;
    std::string error;
  };
  const Case cases[] = {
      {"tcp://x", R"(invalid dagger host "tcp://x")"},
      {"TCP://x", R"(invalid dagger host "TCP://x")"},
      {"/run/engine.sock", R"(invalid dagger host "/run/engine.sock")"},
      {"localhost:8080", R"(invalid dagger host "localhost:8080")"},
      {"docker-container://x\"y\xff", R"(invalid dagger host "docker-container://x\"y\xff")"},
      {"tcp://caf\xc3\xa9\xc2\xa0", "invalid dagger host \"tcp://caf\xc3\xa9\\u00a0\""},
      {"unix://%zz", R"(parse "unix://%zz": invalid URL escape "%zz")"},
      {"unix:///run/a%2", R"(parse "unix:///run/a%2": invalid URL escape "%2")"},
      {"unix://%41/x", R"(parse "unix://%41/x": invalid URL escape "%41")"},
      {"::", R"(parse "::": missing protocol scheme)"},
      {"1unix:x", R"(parse "1unix:x": first path segment in URL cannot contain colon)"},
      {"unix://a b/x", R"(parse "unix://a b/x": invalid character " " in host name)"},
      {"unix://host:port/x", R"(parse "unix://host:port/x": invalid port ":port" after host)"},
      {"unix://[::1/x", R"(parse "unix://[::1/x": missing ']' in host)"},
      {"unix://a^b@h/x", R"(parse "unix://a^b@h/x": net/url: invalid userinfo)"},
      {"unix:///run/a\x01", R"(parse "unix:///run/a\x01": net/url: invalid control character in URL)"},
      {"unix:///run/a#%zz", R"(parse "unix:///run/a#%zz": invalid URL escape "%zz")"},
      {"unix:engine.sock", R"(no socket path in dagger host "unix:engine.sock")"},
      {"unix://engine.sock", R"(no socket path in dagger host "unix://engine.sock")"},
  };
  for (const auto& c : cases) {
    auto client = ConnectWith(c.host);
    ASSERT_FALSE(client.has_value()) << c.host;
    EXPECT_EQ(client.error().message, WithHint(c.error)) << c.host;
  }
}

// Whether an embedded engine can start depends on the machine, so no outcome is demanded. The
// three spellings are only compared with each other: all connect, or all fail with the same text.
TEST(DaggerHostTest, EmptyBehavesAsUnsetAndAsEmbedded) {
  char pattern[] = "/tmp/korvane-state.XXXXXX";
  // mkdtemp writes the final name into its argument, so the pattern has to be a writable array.
  std::string state_dir = mkdtemp(pattern);
  ScopedEnv state("KORVANE_STATE_DIR", state_dir);
  auto unset = ConnectWith(std::nullopt);
  auto empty = ConnectWith("");
  auto embedded = ConnectWith("embedded://anything/here");
  ASSERT_EQ(unset.has_value(), empty.has_value());
  ASSERT_EQ(unset.has_value(), embedded.has_value());
  if (!unset) {
    EXPECT_EQ(unset.error().message, empty.error().message);
    EXPECT_EQ(unset.error().message, embedded.error().message);
    EXPECT_TRUE(unset.error().message.ends_with("\n" + std::string(TroubleshootingHint())));
  }
  std::filesystem::remove_all(state_dir);
}

TEST(DaggerHostTest, UnixSendsOverThatSocketWhateverItsHostAndLogOutput) {
  ScriptedEngine engine([](const Request& r) { return Reply{200, "OK", testing::DataReply(r.query, "d")}; },
                        "en gine.sock");
  // Cuts the socket's file name off at the last slash, so that each host below can spell the name
  // its own way.
  std::string dir = engine.socket_path().substr(0, engine.socket_path().rfind('/'));
  // The same socket three times: with the space escaped, with an upper-case scheme and a host and
  // port that are ignored, and with a query and fragment that are not part of the path.
  const std::string hosts[] = {
      "unix://" + dir + "/en%20gine.sock",
      "UNIX://ignored.host:99" + dir + "/en gine.sock",
      "unix://" + dir + "/en gine.sock?query=ignored#fragment",
  };
  for (const auto& host : hosts) {
    ConnectOptions options;
    // LogOutput is accepted with a unix host, unlike the options in the next test.
    options.LogOutput = 1;
    auto client = ConnectWith(host, options);
    ASSERT_TRUE(client.has_value()) << host << ": " << client.error().message;
    auto id = client->Host().Workdir().Read().ID(taskgroup::Context::Background());
    ASSERT_TRUE(id.has_value()) << host << ": " << id.error().message;
  }
  // Three hosts, one read each: connecting sends no request of its own.
  EXPECT_EQ(engine.requests().size(), 3u);
}

TEST(DaggerHostTest, UnixRefusesOptionsInOrder) {
  ConnectOptions all;
  all.Workdir = "/w";
  all.ConfigPath = "/w/dagger.json";
  all.LocalDirs = {{"src", "/w"}};
  all.NoExtensions = true;
  // Each copy drops the option that the case before it was refused for, so the next error in the
  // order comes to light.
  ConnectOptions no_workdir = all;
  no_workdir.Workdir.clear();
  ConnectOptions only_dirs_and_ext = no_workdir;
  only_dirs_and_ext.ConfigPath.clear();
  ConnectOptions only_ext = only_dirs_and_ext;
  only_ext.LocalDirs.clear();
  struct Case {
    ConnectOptions options;
    std::string error;
  };
  const Case cases[] = {
      {all, "workdir not supported on unix hosts"},
      {no_workdir, "config path not supported on unix hosts"},
      {only_dirs_and_ext, "local directories not supported on unix hosts"},
      {only_ext, "no extensions is not supported on unix hosts"},
  };
  for (const auto& c : cases) {
    // Nothing exists at this path, yet a connect without options succeeds on it, as the next test
    // shows. The failure here therefore comes from the options alone.
    auto client = ConnectWith("unix:///nonexistent/engine.sock", c.options);
    ASSERT_FALSE(client.has_value()) << c.error;
    EXPECT_EQ(client.error().message, WithHint(c.error));
  }
}

TEST(DaggerHostTest, UnreachableSocketFailsTheReadNotTheConnect) {
  auto client = ConnectWith("unix:///nonexistent/engine.sock");
  ASSERT_TRUE(client.has_value()) << client.error().message;
  auto id = client->CacheVolume("gomods").ID(taskgroup::Context::Background());
  ASSERT_FALSE(id.has_value());
  EXPECT_TRUE(id.error().message.starts_with("query to the engine at unix:///nonexistent/engine.sock failed: "))
      << id.error().message;
  EXPECT_TRUE(id.error().message.ends_with("\n" + std::string(TroubleshootingHint()))) << id.error().message;
}

// A socket that cannot be reached is named, with the reason, never the placeholder TCP address.
TEST(DaggerHostTest, AnUnreachableSocketIsNamedWithTheReason) {
  char pattern[] = "/tmp/korvane-sockets.XXXXXX";
  const std::string dir = mkdtemp(pattern);
  const std::string stale = dir + "/stale.sock";
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address was zeroed and at most size - 1 bytes are copied, so the path stays terminated. A
  // longer one would be cut short.
  strncpy(addr.sun_path, stale.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  close(fd);  // bound, never listened on: what a killed engine leaves
  const std::string file = dir + "/notes.txt";
  std::ofstream(file) << "x";
  // On Linux, connect gives the same errno, ECONNREFUSED, for the stale socket and for the plain
  // file. Their texts can differ only if the type of the file is looked at as well.
  const std::pair<std::string, std::string> cases[] = {
      {dir + "/missing.sock", "it does not exist"},
      {stale, "it refused the connection (nothing is serving on it)"},
      {file, "it is not a socket"},
  };
  for (const auto& [path, why] : cases) {
    auto client = ConnectWith("unix://" + path);
    ASSERT_TRUE(client.has_value()) << client.error().message;
    auto id = client->CacheVolume("gomods").ID(taskgroup::Context::Background());
    ASSERT_FALSE(id.has_value()) << path;
    EXPECT_EQ(id.error().message, WithHint("query to the engine at unix://" + path +
                                           " failed: cannot connect to the socket " + path + ": " + why));
    EXPECT_EQ(id.error().kind, ErrorKind::kUnavailable) << path;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace korvane::engineclient

// What kind of failure an engine error is travels with it: in the reply as extensions.code, and out
// of the engine client's reader as the Error's kind, while the texts stay as they were.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engineclient/engineclient.h"
#include "engineclient/reply.h"
#include "tests/engine/integration/chain.h"
#include "tests/engine/integration/harness.h"
#include "tests/scripted_engine/scoped_env.h"

namespace korvane::testing {
namespace {

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

TEST(ErrorKinds, TravelAsExtensionsCodeAndBackIntoTheClientsError) {
  KORVANE_NEEDS_REGISTRY();
  const std::string auth_registry = Env("KORVANE_TEST_AUTH_REGISTRY");
  if (auth_registry.empty()) GTEST_SKIP() << "KORVANE_TEST_AUTH_REGISTRY is not set (scripts/test.sh sets it)";
  // No credentials for the registry that asks for them, and a quick end to the retries.
  const std::string config = MakeTempDir("korvane-docker-config-");
  ScopedEnv docker_config("DOCKER_CONFIG", config);
  Engine e;
  ASSERT_TRUE(e.ok()) << e.error();
  struct Case {
    std::string name;
    std::vector<std::string> chain;
    std::string code;  // extensions.code of the reply's error
    ErrorKind kind;    // the kind the client reads from it
    std::string says;  // a part of the message
  };
  const Case cases[] = {
      {"a missing image tag", {"container", From("busybox:no-such-tag"), "exitCode"}, "NOT_FOUND",
       ErrorKind::kNotFound, "docker-proxy/library/busybox:no-such-tag"},
      {"a malformed ID", {"directory(id:\"not-an-id\")", "id"}, "INVALID_ARGUMENT", ErrorKind::kInvalidArgument,
       "invalid DirectoryID \"not-an-id\""},
      {"a malformed reference", {"container", "from(address:\"Not A/Reference\")", "exitCode"}, "INVALID_ARGUMENT",
       ErrorKind::kInvalidArgument, "Not A/Reference"},
      {"a registry nobody listens for", {"container", "from(address:\"127.0.0.1:1/library/busybox:latest\")", "exitCode"},
       "UNAVAILABLE", ErrorKind::kUnavailable, "127.0.0.1:1"},
      {"a registry that wants credentials",
       {"container", "from(address:" + Quote(auth_registry + "/docker-proxy/library/busybox:latest") + ")", "exitCode"},
       "PERMISSION_DENIED", ErrorKind::kPermissionDenied, "401"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const nlohmann::ordered_json response = e.Query(Chain(c.chain));
    ASSERT_TRUE(response.contains("errors")) << response.dump();
    const auto& error = response["errors"][0];
    EXPECT_EQ(error["extensions"]["code"], c.code) << response.dump();
    const std::string message = error["message"].get<std::string>();
    EXPECT_NE(message.find(c.says), std::string::npos) << message;

    // The client's text is the one it always built: the error's place, its message and the hint.
    HttpReply reply{.status = 200, .status_text = "200 OK", .body = response.dump()};
    auto read = engineclient::LeafOfReply(reply, {});
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind, c.kind);
    std::string path;
    for (const auto& part : error["path"]) path += (path.empty() ? "" : ".") + part.get<std::string>();
    EXPECT_EQ(read.error().message, fmt::format("input:{}: {} {}\n\n{}", error["locations"][0]["line"].get<int>(), path,
                                                message, engineclient::TroubleshootingHint()));
  }
  std::filesystem::remove_all(config);
}

}  // namespace
}  // namespace korvane::testing

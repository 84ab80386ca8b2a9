/*
 * Runs reads of the client against a scripted engine and checks both directions: the HTTP request
 * that leaves, and the value or error made of the reply. ConnectTo points DAGGER_HOST at the
 * engine for the connect. A chain of calls on the client only builds a query; the call at its end,
 * such as ID or ExitCode, sends it and takes the answer from the same path in the reply's data.
 * The table tests start a new engine for each case, which has to live until the read is done. The
 * last parts cover parallel reads, error kinds and reads that fail before anything is sent.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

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

// ASSERT cannot be used in a function that returns a value, so a failed connect is recorded with
// EXPECT and a default Client is returned instead of reading an empty result.
Client ConnectTo(const ScriptedEngine& engine) {
  ScopedEnv host("DAGGER_HOST", engine.dagger_host());
  auto client = Connect(taskgroup::Context::Background(), {}, nullptr);
  EXPECT_TRUE(client.has_value()) << client.error().message;
  return client.value_or(Client());
}

TEST(ReplyTest, RequestIsOnePostOfTheWholeChain) {
  ScriptedEngine engine([](const Request& r) { return Reply{200, "OK", testing::DataReply(r.query, "cache-1")}; });
  Client client = ConnectTo(engine);
  auto id = client.CacheVolume("gomods").ID(taskgroup::Context::Background());
  ASSERT_TRUE(id.has_value()) << id.error().message;
  EXPECT_EQ(*id, "cache-1");
  auto requests = engine.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/query");
  EXPECT_EQ(requests[0].content_type, "application/json");
  // Compared as text, so member order and spacing count too. The quotes around the key are escaped
  // because the GraphQL query is itself a JSON string.
  EXPECT_EQ(requests[0].body, R"({"query":"query{cacheVolume(key:\"gomods\"){id}}","operationName":""})");
}

// Which read a case makes, and what it answers as text.
enum class ReadKind { kDirectoryID, kExitCode, kPublish };

// Gives every kind of read the same result type, so that one table can hold them all. An exit code
// becomes decimal text, 0 turning into "0".
Result<std::string> DoRead(const Client& client, ReadKind kind) {
  auto ctx = taskgroup::Context::Background();
  switch (kind) {
    case ReadKind::kDirectoryID:
      return client.Host().Workdir().Read().ID(ctx);
    case ReadKind::kExitCode: {
      auto code = client.Container().From("golang").Exec({.Args = {"true"}}).ExitCode(ctx);
      // The error of a Result<int> has to be carried over into a Result<std::string>.
      if (!code) return Forward(code);
      return std::to_string(*code);
    }
    case ReadKind::kPublish:
      return client.Container().From("busybox").Publish(ctx, "r/brenmo/x:1");
  }
  // Reached only with a value outside the enum; the function has to return on that path too.
  return Fail("unknown read");
}

// A case expects success when both want_error and want_error_prefix are empty, and an error
// otherwise. The leaf is used only when the reply has no body.
struct ReplyCase {
  const char* name;
  ReadKind read;
  Reply reply;             // an empty body means: a data reply with leaf
  nlohmann::json leaf;
  std::string want_value;  // when the read succeeds
  std::string want_error;  // exact error text before the hint; empty: success expected
  std::string want_error_prefix = "";  // for texts that quote the reply
};

TEST(ReplyTest, RepliesBecomeValuesOrExactErrors) {
  // The first error has a line and a path and becomes "input:1: container.from first". The second
  // has no location but names a file, which replaces "input", and the number in its path is
  // written as an index: "pipeline.cue: container.items[2].id second". The column is not shown.
  const std::string two_errors = R"({"errors":[
      {"message":"first","locations":[{"line":1,"column":7}],"path":["container","from"]},
      {"message":"second","path":["container","items",2,"id"],"extensions":{"file":"pipeline.cue"}}]})";
  // The rows go from good replies to an HTTP status that is an error, then GraphQL errors, then
  // replies of the wrong shape. An empty errors list counts as none, while one error is enough to
  // discard the data beside it. Shape errors name the path down to the level that failed, so with
  // an empty workdir object it ends at read, not at id. Types are not converted: the text "0" and
  // the number 0.5 are both refused as exit codes.
  const ReplyCase cases[] = {
      {"directory ID", ReadKind::kDirectoryID, {}, "dir-7", "dir-7", ""},
      {"exit code", ReadKind::kExitCode, {}, 0, "0", ""},
      {"published reference", ReadKind::kPublish, {}, "r/brenmo/x@sha256:ab", "r/brenmo/x@sha256:ab", ""},
      {"empty errors list", ReadKind::kExitCode, {200, "OK", R"({"data":{"container":{"from":{"exec":{"exitCode":3}}}},"errors":[]})"}, {}, "3", ""},
      {"status 500", ReadKind::kDirectoryID, {500, "Internal Server Error", "engine exploded"}, {}, "",
       "returned error 500 Internal Server Error: engine exploded"},
      {"status 404 with empty body", ReadKind::kPublish, {404, "Not Found", " "}, {}, "", "returned error 404 Not Found:  "},
      {"error with location and path", ReadKind::kExitCode,
       {200, "OK", R"({"errors":[{"message":"pull access denied","locations":[{"line":1,"column":17}],"path":["container","from"]}],"data":null})"}, {}, "",
       "input:1: container.from pull access denied\n"},
      {"error without location or path", ReadKind::kExitCode, {200, "OK", R"({"errors":[{"message":"process \"go build\" did not complete successfully: exit code: 1"}]})"}, {}, "",
       "input: process \"go build\" did not complete successfully: exit code: 1\n"},
      {"errors win over data", ReadKind::kDirectoryID,
       {200, "OK", R"({"data":{"host":{"workdir":{"read":{"id":"d"}}}},"errors":[{"message":"late"}]})"}, {}, "", "input: late\n"},
      {"several errors, list index, file extension", ReadKind::kExitCode, {200, "OK", two_errors}, {}, "",
       "input:1: container.from first\npipeline.cue: container.items[2].id second\n"},
      {"empty file extension is input", ReadKind::kExitCode,
       {200, "OK", R"({"errors":[{"message":"m","locations":[{"line":4}],"extensions":{"file":""}}]})"}, {}, "", "input:4: m\n"},
      {"not JSON", ReadKind::kDirectoryID, {200, "OK", "<html>"}, {}, "", "", "the engine's reply is not JSON"},
      {"not an object", ReadKind::kDirectoryID, {200, "OK", "[1,2]"}, {}, "", "", "the engine's reply is not a JSON object"},
      {"no data", ReadKind::kDirectoryID, {200, "OK", "{}"}, {}, "", "the engine's reply has no \"data\""},
      {"data not an object", ReadKind::kDirectoryID, {200, "OK", R"({"data":5})"}, {}, "", "the engine's reply has no object at data"},
      {"level not an object", ReadKind::kDirectoryID, {200, "OK", R"({"data":{"host":{"workdir":"x"}}})"}, {}, "",
       "the engine's reply has no object at data.host.workdir"},
      {"missing field", ReadKind::kDirectoryID, {200, "OK", R"({"data":{"host":{"workdir":{}}}})"}, {}, "",
       "the engine's reply has no value at data.host.workdir.read"},
      {"null leaf", ReadKind::kDirectoryID, {}, nullptr, "", "the engine's reply has no value at data.host.workdir.read.id"},
      {"ID not a text", ReadKind::kDirectoryID, {}, 5, "", "the engine's reply has a number for id, not a text"},
      {"exit code not an integer", ReadKind::kExitCode, {}, "0", "", "the engine's reply has a string for exitCode, not an integer"},
      {"exit code a fraction", ReadKind::kExitCode, {}, 0.5, "", "the engine's reply has a number for exitCode, not an integer"},
      {"errors not a list", ReadKind::kPublish, {200, "OK", R"({"errors":"bad"})"}, {}, "",
       "the engine's reply has an \"errors\" member that is not a list"},
  };
  for (const auto& c : cases) {
    ScriptedEngine engine([&c](const Request& r) {
      Reply reply = c.reply;
      // An empty body is the sign for a data reply, so the 404 row uses a single space as its
      // body. That space is also why its expected text ends in two spaces.
      if (reply.body.empty()) reply.body = testing::DataReply(r.query, c.leaf);
      return reply;
    });
    Client client = ConnectTo(engine);
    auto got = DoRead(client, c.read);
    if (c.want_error.empty() && c.want_error_prefix.empty()) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message;
      EXPECT_EQ(*got, c.want_value) << c.name;
      continue;
    }
    ASSERT_FALSE(got.has_value()) << c.name;
    const std::string& message = got.error().message;
    if (!c.want_error.empty()) {
      EXPECT_EQ(message, WithHint(c.want_error)) << c.name;
    } else {
      // What follows the prefix is not fixed by the table, so only the start and the hint at the
      // end are checked.
      EXPECT_TRUE(message.starts_with(c.want_error_prefix)) << c.name << ": " << message;
      EXPECT_TRUE(message.ends_with("\n" + std::string(TroubleshootingHint()))) << c.name << ": " << message;
    }
  }
}

TEST(ReplyTest, ConcurrentReadsUseConnectionsOfTheirOwn) {
  constexpr int kReads = 4;
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu, as replies are made on several threads at once. It is never lowered.
  int waiting = 0;
  // Each reply waits until every read has arrived, so a client that serialised its reads would
  // leave the engine with fewer requests in flight (the wait is bounded so that such a client fails).
  ScriptedEngine engine([&](const Request& r) {
    std::unique_lock lock(mu);
    ++waiting;
    cv.notify_all();
    // Waiting releases the lock, which lets the other replies in to count themselves. The fourth
    // arrival makes the condition true and wakes the rest.
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return waiting >= kReads; });
    return Reply{200, "OK", testing::DataReply(r.query, "id")};
  });
  Client client = ConnectTo(engine);
  std::vector<std::thread> readers;
  // Sized before the threads start, so each one writes its own element and the vector never moves
  // under them.
  std::vector<Result<std::string>> results(kReads);
  for (int i = 0; i < kReads; ++i) {
    // i is captured by value, since the loop changes it while the threads run.
    readers.emplace_back([&, i] { results[i] = client.CacheVolume("k" + std::to_string(i)).ID(taskgroup::Context::Background()); });
  }
  for (auto& t : readers) t.join();
  for (const auto& r : results) EXPECT_TRUE(r.has_value()) << r.error().message;
  // Exactly four arrivals also shows that no read was sent twice.
  EXPECT_EQ(waiting, kReads);
  EXPECT_GE(engine.connections(), kReads);

  // Later reads reuse the idle connections.
  int before = engine.connections();
  // These run one after another, so a single idle connection is enough. The count of arrivals is
  // already past kReads, so their replies do not wait.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.CacheVolume("again").ID(taskgroup::Context::Background()));
  EXPECT_EQ(engine.connections(), before);
}

// The kind of a read's error is the engine's extensions.code; the text is built as without it.
TEST(ReplyTest, ErrorsKeepTheKindTheEngineNamed) {
  struct Case {
    const char* name;
    std::string body;
    ErrorKind kind;
    std::string want_error;  // before the hint
  };
  // The first code that is known decides the kind. In the third row a has no code, so b's
  // UNAVAILABLE wins over c's INVALID_ARGUMENT; in the fourth TEAPOT is passed over and CANCELLED
  // is taken. A number as code, or none at all, leaves kUnknown. The text still lists every error,
  // whichever one gave the kind.
  const Case cases[] = {
      {"a code", R"({"errors":[{"message":"no tag","path":["container","from"],"extensions":{"code":"NOT_FOUND"}}]})",
       ErrorKind::kNotFound, "input: container.from no tag\n"},
      {"a code beside the file", R"({"errors":[{"message":"m","locations":[{"line":2}],"extensions":{"file":"ci.cue","code":"PERMISSION_DENIED"}}]})",
       ErrorKind::kPermissionDenied, "ci.cue:2: m\n"},
      {"the first error with a code", R"({"errors":[{"message":"a"},{"message":"b","extensions":{"code":"UNAVAILABLE"}},{"message":"c","extensions":{"code":"INVALID_ARGUMENT"}}]})",
       ErrorKind::kUnavailable, "input: a\ninput: b\ninput: c\n"},
      {"a code this client does not know", R"({"errors":[{"message":"m","extensions":{"code":"TEAPOT"}},{"message":"n","extensions":{"code":"CANCELLED"}}]})",
       ErrorKind::kCancelled, "input: m\ninput: n\n"},
      {"a code that is not a text", R"({"errors":[{"message":"m","extensions":{"code":5}}]})", ErrorKind::kUnknown, "input: m\n"},
      {"no code", R"({"errors":[{"message":"m"}],"data":null})", ErrorKind::kUnknown, "input: m\n"},
  };
  for (const auto& c : cases) {
    ScriptedEngine engine([&c](const Request&) { return Reply{200, "OK", c.body}; });
    Client client = ConnectTo(engine);
    auto got = DoRead(client, ReadKind::kExitCode);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().kind, c.kind) << c.name;
    EXPECT_EQ(got.error().message, WithHint(c.want_error)) << c.name;
  }
}

TEST(ReplyTest, DefaultHandleAndCancelledContextFailWithoutSending) {
  ScriptedEngine engine([](const Request& r) { return Reply{200, "OK", testing::DataReply(r.query, "x")}; });
  Client client = ConnectTo(engine);
  // A handle made without a client has no engine to ask. Its read has to return an error with the
  // usual hint instead of crashing.
  auto empty = Container().ExitCode(taskgroup::Context::Background());
  ASSERT_FALSE(empty.has_value());
  EXPECT_TRUE(empty.error().message.ends_with(TroubleshootingHint()));

  auto [ctx, cancel] = taskgroup::WithCancel(taskgroup::Context::Background());
  // Cancelled before the read starts, so the read has to notice it before it sends anything.
  cancel();
  auto cancelled = client.Host().Workdir().Read().ID(ctx);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_NE(cancelled.error().message.find("cancelled"), std::string::npos) << cancelled.error().message;
  EXPECT_EQ(cancelled.error().kind, ErrorKind::kCancelled);
  // Neither read reached the engine, although it was up and would have answered.
  EXPECT_TRUE(engine.requests().empty());
}

}  // namespace
}  // namespace korvane::engineclient

// POST /query bodies in, status and JSON out; and many requests at once against one schema.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "tests/engine/api/toy_schema.h"

namespace korvane::graphql::toy {
namespace {

// Sends raw request bodies to HandleRequest and checks the status and JSON of the reply. A table
// separates faults in the request body, which give 400, from faults in the GraphQL document, which
// give 200 with an errors list. The other tests cover a resolver that returns bytes outside UTF-8,
// a very deeply nested variable, and threads that share the toy schema.
struct BodyCase {
  const char* name;
  const char* body;
  int status;
  const char* expected;  // for 200: the response; for 400: a text the error message contains
};

// An empty or null operationName counts as none given, and null variables are accepted too. Where
// a key is missing or has the wrong type, the expected text is the key in quotes, so the message
// must name it but its wording may change.
const BodyCase kBodies[] = {
    {"plain query", R"({"query": "{ __typename }"})", 200, R"({"data":{"__typename":"Query"}})"},
    {"empty operation name and null variables",
     R"({"query": "query{a(x:\"y\"){b{id}}}", "operationName": "", "variables": null})", 200,
     R"({"data":{"a":{"b":{"id":"b-of-y"}}}})"},
    {"operation chosen by name, with variables",
     R"({"query": "query A { __typename } query B($x: String!) { a(x: $x) { text } }",
         "operationName": "B", "variables": {"x": "v"}})",
     200, R"({"data":{"a":{"text":"text of v"}}})"},
    {"null operation name", R"({"query": "{ __typename }", "operationName": null})", 200,
     R"({"data":{"__typename":"Query"}})"},
    {"syntax error is a 200 with null data", R"({"query": "{\n  a("})", 200,
     R"({"data":null,"errors":[{"message":"Syntax Error: Expected Name, found <EOF>.","locations":[{"line":2,"column":5}]}]})"},
    {"not JSON", "{query", 400, "not valid JSON"},
    {"not an object", R"(["{ __typename }"])", 400, "must be a JSON object"},
    {"no query", R"({"operationName": "A"})", 400, "\"query\""},
    {"query not a string", R"({"query": {"a": 1}})", 400, "\"query\""},
    {"operation name not a string", R"({"query": "{ __typename }", "operationName": 3})", 400,
     "\"operationName\""},
    {"variables not an object", R"({"query": "{ __typename }", "variables": "x"})", 400,
     "\"variables\""},
};

TEST(GraphqlRequest, BodiesGiveStatusAndJson) {
  for (const BodyCase& c : kBodies) {
    SCOPED_TRACE(c.name);
    HttpReply reply = HandleRequest(ToySchema(), c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    auto body = nlohmann::ordered_json::parse(reply.body, nullptr, false);
    // Stops on bad JSON, since indexing a discarded value below would throw.
    ASSERT_FALSE(body.is_discarded()) << reply.body;
    if (c.status == 200) {
      EXPECT_EQ(body, nlohmann::ordered_json::parse(c.expected));
    } else {
      ASSERT_TRUE(body["errors"].is_array()) << reply.body;
      EXPECT_NE(body["errors"][0]["message"].get<std::string>().find(c.expected), std::string::npos)
          << reply.body;
    }
  }
}

TEST(GraphqlRequest, BytesThatAreNotUtf8StillGiveJson) {
  // A resolver may hand back arbitrary bytes (a file's contents); the reply must stay JSON.
  Schema schema;
  // 0xFF and 0xFE cannot occur in UTF-8, and nlohmann's dump throws on such bytes by default.
  schema.AddObject("Query", {{"raw", "String", {}, [](const Value&, const Args&) -> Result<Value> {
                                return Value(std::string("ok\xff\xfe"));
                              }}});
  ASSERT_TRUE(schema.Finish());
  HttpReply reply = HandleRequest(schema, R"({"query": "{ raw }"})");
  EXPECT_EQ(reply.status, 200);
  // The parser rejects strings that are not UTF-8, so a successful parse also shows that the raw
  // bytes were not passed through. What stands in their place is left open.
  auto body = nlohmann::json::parse(reply.body, nullptr, false);
  ASSERT_FALSE(body.is_discarded()) << reply.body;
  EXPECT_TRUE(body["data"]["raw"].get<std::string>().starts_with("ok"));
}

TEST(GraphqlRequest, DeepVariableValuesAreRefusedWithoutRecursingIntoThem) {
  // Messages quote a short preview of a bad value, never the whole of it.
  constexpr int kDepth = 500000;
  std::string body = R"({"query": "query($n: Int) { items(n: $n) { index } }", "variables": {"n": )" +
                     std::string(kDepth, '[') + std::string(kDepth, ']') + "}}";
  HttpReply reply = HandleRequest(ToySchema(), body);
  // The body is valid JSON and only the variable's value is wrong, so the status stays 200.
  EXPECT_EQ(reply.status, 200);
  // The request is over a million bytes long, so a reply this short cannot have echoed the value.
  EXPECT_LT(reply.body.size(), 1000u);
  auto response = nlohmann::json::parse(reply.body);
  EXPECT_TRUE(response["errors"][0]["message"].get<std::string>().starts_with(
      "Variable \"$n\" got invalid value [[[[[...]]]]]; expected type \"Int\"."))
      << reply.body;
}

TEST(GraphqlRequest, ManyThreadsShareOneSchema) {
  // A mix of successes, resolver errors and validation errors, each compared with its
  // single-threaded answer.
  const std::vector<std::string> bodies = {
      R"({"query": "query($x: String!) { a(x: $x) { text b { id } same { text } } }", "variables": {"x": "t"}})",
      R"({"query": "{ maybeItems(n: 5) { index boom } echo(list: [\"a\", \"b\"], obj: {name: \"n\"}) { list obj { limit } } }"})",
      R"({"query": "{ items(n: 4) { index boom } }"})",
      R"({"query": "{ ...F } fragment F on Query { __typename nope }"})",
      R"({"query": "{ a(x: \"\\u00e9\") { text"})",
  };
  std::vector<std::string> expected;
  // The answers are taken before any thread starts, which also puts the first ToySchema() call of
  // this test on a single thread.
  for (const std::string& body : bodies) expected.push_back(HandleRequest(ToySchema(), body).body);

  constexpr int kThreads = 12;
  constexpr int kRounds = 300;
  // One counter per thread, sized up front, so no two threads write the same element.
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    // t is captured by value because the loop goes on changing it. Thread t starts at body t % 5,
    // so different bodies run side by side, and each thread sends each body 60 times.
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; r++) {
        size_t i = (t + r) % bodies.size();
        if (HandleRequest(ToySchema(), bodies[i]).body != expected[i]) mismatches[t]++;
      }
    });
  }
  // Joining must come before the counters are read and before the locals captured by reference are
  // destroyed.
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; t++) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace korvane::graphql::toy

// Documents that must be refused, and errors raised while executing.
#include <gtest/gtest.h>

#include <random>

#include <fmt/format.h>

#include "tests/engine/api/toy_schema.h"

namespace korvane::graphql::toy {
namespace {

// Checks how the engine answers documents it cannot accept or cannot finish executing, by running
// queries through RunQuery and comparing the JSON that comes back. Two tables hold exact answers:
// one for documents refused before execution, which give null data and errors without a path, and
// one for errors met during execution, where part of the data may survive. The other tests build
// documents in code to press the limits on nesting and field count, or damage valid documents at
// random and check only the form of the response.
struct BadCase {
  const char* name;
  // In the ordinary literals \n and \xc3 stand for real bytes, while in the raw literals a
  // backslash reaches the GraphQL lexer as written, so changing a row's form changes what it
  // tests.
  std::string query;
  const char* errors;  // the expected "errors" list (message and locations)
  // JSON text. The default is an empty object, which is why the row for $x: String! finds its
  // variable missing.
  const char* variables = "{}";
  // Empty means that no operation is named: with queries A and B in one document it brings the
  // demand for a name, while "Z" brings the unknown operation error.
  const char* operation = "";
};

// Lines and columns count from 1, and a column counts characters: in the row with é, nope stands
// at column 15, though counting bytes would give 16. An unterminated string is reported where the
// text stops: the first query is 11 characters long, its closing brackets are taken into the
// string, and the error is at column 12. Some errors carry two locations, as for conflicting
// fields, and some have no locations key, as when the operation to run cannot be chosen.
const BadCase kBadDocuments[] = {
    // Syntax.
    {"unterminated string", R"({a(x:"abc)})",
     R"([{"message":"Syntax Error: Unterminated string.","locations":[{"line":1,"column":12}]}])"},
    {"line break inside a string", "{a(x:\"ab\ncd\"){text}}",
     R"([{"message":"Syntax Error: Unterminated string.","locations":[{"line":1,"column":9}]}])"},
    {"bad escape", R"({a(x:"a\qb"){text}})",
     R"([{"message":"Syntax Error: Invalid character escape sequence: \"\\q\".","locations":[{"line":1,"column":8}]}])"},
    {"escape of a byte that is not ASCII", "{a(x:\"a\\\xc3\xa9\"){text}}",
     R"([{"message":"Syntax Error: Invalid character escape sequence: \"\\\" followed by U+00E9.","locations":[{"line":1,"column":8}]}])"},
    {"bad unicode escape", R"({a(x:"\u12G4"){text}})",
     R"([{"message":"Syntax Error: Invalid Unicode escape sequence: \"\\u12G\".","locations":[{"line":1,"column":7}]}])"},
    {"lone surrogate", R"({a(x:"\uD800x"){text}})",
     R"([{"message":"Syntax Error: Invalid Unicode escape sequence: \"\\uD800\".","locations":[{"line":1,"column":7}]}])"},
    {"code point past the last", R"({a(x:"\u{110000}"){text}})",
     R"([{"message":"Syntax Error: Invalid Unicode escape sequence: \"\\u{110000}\".","locations":[{"line":1,"column":7}]}])"},
    {"byte that is not UTF-8 in a string", "{a(x:\"ab\xfc\"){text}}",
     R"([{"message":"Syntax Error: Invalid UTF-8 within String: byte 0xFC.","locations":[{"line":1,"column":9}]}])"},
    {"truncated UTF-8 sequence in a string", "{a(x:\"\xe2\x82\"){text}}",
     R"([{"message":"Syntax Error: Invalid UTF-8 within String: byte 0xE2.","locations":[{"line":1,"column":7}]}])"},
    {"overlong UTF-8 in a string", "{a(x:\"\xc0\xaf\"){text}}",
     R"([{"message":"Syntax Error: Invalid UTF-8 within String: byte 0xC0.","locations":[{"line":1,"column":7}]}])"},
    {"UTF-8 encoded surrogate in a string", "{a(x:\"\xed\xa0\x80\"){text}}",
     R"([{"message":"Syntax Error: Invalid UTF-8 within String: byte 0xED.","locations":[{"line":1,"column":7}]}])"},
    {"UTF-8 past the last code point in a string", "{a(x:\"\xf4\x90\x80\x80\"){text}}",
     R"([{"message":"Syntax Error: Invalid UTF-8 within String: byte 0xF4.","locations":[{"line":1,"column":7}]}])"},
    {"byte that is not UTF-8 in a block string", "{a(x:\"\"\"\n  \xff\"\"\"){text}}",
     R"([{"message":"Syntax Error: Invalid UTF-8 within String: byte 0xFF.","locations":[{"line":2,"column":3}]}])"},
    {"fraction without digits", "{echo(f: 1.e5){f}}",
     R"([{"message":"Syntax Error: Invalid number, expected digit but got: \"e\".","locations":[{"line":1,"column":12}]}])"},
    {"name glued to a number", "{echo(i: 12abc){i}}",
     R"([{"message":"Syntax Error: Invalid number, expected digit but got: \"a\".","locations":[{"line":1,"column":12}]}])"},
    {"missing argument name on line 4", "{\n  a(x: \"1\") {\n    text(\n  }\n}",
     R"([{"message":"Syntax Error: Expected Name, found \"}\".","locations":[{"line":4,"column":3}]}])"},
    {"stray brace after the document", "query Q {\n  a(x: \"1\") { text }\n}\n  }",
     R"([{"message":"Syntax Error: Unexpected \"}\".","locations":[{"line":4,"column":3}]}])"},
    {"leading zero on line 2", "{\n  echo(i: 007) { i }\n}",
     R"([{"message":"Syntax Error: Invalid number, unexpected digit after 0: \"0\".","locations":[{"line":2,"column":12}]}])"},
    {"unterminated block string", "{\n  a(x: \"\"\"\n  unterminated",
     R"([{"message":"Syntax Error: Unterminated string.","locations":[{"line":3,"column":15}]}])"},
    {"unexpected character after CRLF lines", "{ a(x: \"1\") { text } }\r\n\r\n   %",
     R"([{"message":"Syntax Error: Unexpected character: \"%\".","locations":[{"line":3,"column":4}]}])"},
    {"empty document", "  \n ",
     R"([{"message":"Syntax Error: Unexpected <EOF>.","locations":[{"line":2,"column":2}]}])"},
    {"string where a field belongs", R"({ "a\n" })",
     R"([{"message":"Syntax Error: Expected Name, found String \"a\\n\".","locations":[{"line":1,"column":3}]}])"},
    {"empty selection set", "{}",
     R"([{"message":"Syntax Error: Unexpected \"}\".","locations":[{"line":1,"column":2}]}])"},
    {"variable in a default", "query ($v: Int = $w) { __typename }",
     R"([{"message":"Syntax Error: Unexpected \"$\".","locations":[{"line":1,"column":18}]}])"},
    // Fields and selections.
    {"unknown field", "{ nope }",
     R"([{"message":"Cannot query field \"nope\" on type \"Query\".","locations":[{"line":1,"column":3}]}])"},
    {"columns count characters, not bytes", R"({ a(x: "é") { nope } })",
     R"([{"message":"Cannot query field \"nope\" on type \"A\".","locations":[{"line":1,"column":15}]}])"},
    {"selection on a scalar", R"({a(x:"1"){text{x}}})",
     R"([{"message":"Field \"text\" must not have a selection since type \"String\" has no subfields.","locations":[{"line":1,"column":11}]}])"},
    {"missing selection on an object", R"({a(x:"1")})",
     R"([{"message":"Field \"a\" of type \"A\" must have a selection of subfields. Did you mean \"a { ... }\"?","locations":[{"line":1,"column":2}]}])"},
    {"same key, different fields", R"({ x: a(x:"1") { text } x: items { index } })",
     R"([{"message":"Fields \"x\" conflict because \"a\" and \"items\" are different fields. Use different aliases on the fields to fetch both if this was intentional.","locations":[{"line":1,"column":3},{"line":1,"column":24}]}])"},
    {"same field, different arguments", R"({ a(x:"1") { text } a(x:"2") { text } })",
     R"([{"message":"Fields \"a\" conflict because they have differing arguments. Use different aliases on the fields to fetch both if this was intentional.","locations":[{"line":1,"column":3},{"line":1,"column":21}]}])"},
    // Arguments.
    {"wrong argument type", "{a(x: 5){text}}",
     R"([{"message":"Expected value of type \"String!\", found 5.","locations":[{"line":1,"column":7}]}])"},
    {"string for an Int", R"({items(n: "3"){index}})",
     R"([{"message":"Expected value of type \"Int\", found \"3\".","locations":[{"line":1,"column":11}]}])"},
    {"float for an Int", "{echo(i: 1.5){i}}",
     R"([{"message":"Expected value of type \"Int\", found 1.5.","locations":[{"line":1,"column":10}]}])"},
    {"Int out of range", "{echo(i: 3000000000){i}}",
     R"([{"message":"Int cannot represent non 32-bit signed integer value: 3000000000.","locations":[{"line":1,"column":10}]}])"},
    {"string for an enum", R"({echo(e: "RW"){e}})",
     R"([{"message":"Expected value of type \"Mode\", found \"RW\".","locations":[{"line":1,"column":10}]}])"},
    {"unknown enum value", "{echo(e: XX){e}}",
     R"([{"message":"Expected value of type \"Mode\", found XX.","locations":[{"line":1,"column":10}]}])"},
    {"wrong list item", "{echo(list: [1]){list}}",
     R"([{"message":"Expected value of type \"String!\", found 1.","locations":[{"line":1,"column":14}]}])"},
    {"null list item for a non-null item type", "{echo(list: [null]){list}}",
     R"([{"message":"Expected value of type \"String!\", found null.","locations":[{"line":1,"column":14}]}])"},
    {"unknown input field", R"({echo(obj: {name: "n", bogus: 1}){s}})",
     R"([{"message":"Field \"bogus\" is not defined by type \"Filter\".","locations":[{"line":1,"column":24}]}])"},
    {"missing required input field", "{echo(obj: {tags: []}){s}}",
     R"([{"message":"Field \"Filter.name\" of required type \"String!\" was not provided.","locations":[{"line":1,"column":12}]}])"},
    {"missing required argument", "{a{text}}",
     R"([{"message":"Field \"a\" argument \"x\" of type \"String!\" is required, but it was not provided.","locations":[{"line":1,"column":2}]}])"},
    {"unknown argument", R"({a(x:"1", y: 2){text}})",
     R"([{"message":"Unknown argument \"y\" on field \"Query.a\".","locations":[{"line":1,"column":11}]}])"},
    {"unknown directive", "{ __typename @nope }",
     R"([{"message":"Unknown directive \"@nope\".","locations":[{"line":1,"column":14}]}])"},
    {"directive without its argument", "{ __typename @skip }",
     R"([{"message":"Directive \"@skip\" argument \"if\" of type \"Boolean!\" is required, but it was not provided.","locations":[{"line":1,"column":14}]}])"},
    {"argument given twice", R"({a(x:"1", x: "2"){text}})",
     R"([{"message":"There can be only one argument named \"x\".","locations":[{"line":1,"column":11}]}])"},
    {"directive on an operation", "query @skip(if: true) { __typename }",
     R"([{"message":"Directive \"@skip\" may not be used on QUERY.","locations":[{"line":1,"column":7}]}])"},
    {"directive on a variable", "query ($v: Int @include(if: true)) { items(n: $v) { index } }",
     R"([{"message":"Directive \"@include\" may not be used on VARIABLE_DEFINITION.","locations":[{"line":1,"column":16}]}])"},
    // Variables.
    {"variable of an output type", "query ($v: A) { a(x: $v) { text } }",
     R"([{"message":"Variable \"$v\" cannot be non-input type \"A\".","locations":[{"line":1,"column":12}]}])"},
    {"variable default of the wrong type", "query ($v: Int = \"x\") { items(n: $v) { index } }",
     R"([{"message":"Expected value of type \"Int\", found \"x\".","locations":[{"line":1,"column":18}]}])"},
    {"undefined variable", "{a(x:$v){text}}",
     R"([{"message":"Variable \"$v\" is not defined.","locations":[{"line":1,"column":6},{"line":1,"column":1}]}])"},
    {"undefined variable of a named operation", "query Q{a(x:$v){text}}",
     R"([{"message":"Variable \"$v\" is not defined by operation \"Q\".","locations":[{"line":1,"column":13},{"line":1,"column":1}]}])"},
    {"unused variable", "query ($v: Int) { __typename }",
     R"([{"message":"Variable \"$v\" is never used.","locations":[{"line":1,"column":8}]}])"},
    {"variable of the wrong type", "query ($v: Int) {a(x:$v){text}}",
     R"([{"message":"Variable \"$v\" of type \"Int\" used in position expecting type \"String!\".","locations":[{"line":1,"column":8},{"line":1,"column":22}]}])"},
    {"invalid variable value", "query ($n: Int) { items(n: $n) { index } }",
     R"([{"message":"Variable \"$n\" got invalid value \"x\"; expected type \"Int\".","locations":[{"line":1,"column":8}]}])",
     R"({"n": "x"})"},
    {"float variable for an Int", "query ($n: Int) { items(n: $n) { index } }",
     R"([{"message":"Variable \"$n\" got invalid value 1.5; expected type \"Int\".","locations":[{"line":1,"column":8}]}])",
     R"({"n": 1.5})"},
    {"invalid value deep inside a variable", "query ($o: Filter) { echo(obj: $o) { s } }",
     R"([{"message":"Variable \"$o\" got invalid value {\"name\":\"n\",\"tags\":[\"a\",2]}; at \"tags[1]\": expected type \"String!\".","locations":[{"line":1,"column":8}]}])",
     R"({"o": {"name": "n", "tags": ["a", 2]}})"},
    {"required variable not provided", "query ($x: String!) { a(x: $x) { text } }",
     R"([{"message":"Variable \"$x\" of required type \"String!\" was not provided.","locations":[{"line":1,"column":8}]}])"},
    // Fragments and operations.
    {"unknown fragment", "{ ...Nope }",
     R"([{"message":"Unknown fragment \"Nope\".","locations":[{"line":1,"column":3}]}])"},
    {"unused fragment", "{ __typename } fragment F on Query { __typename }",
     R"([{"message":"Fragment \"F\" is never used.","locations":[{"line":1,"column":16}]}])"},
    {"fragment cycle", "{ ...F } fragment F on Query { ...G } fragment G on Query { ...F }",
     R"([{"message":"Cannot spread fragment \"F\" within itself via \"G\".","locations":[{"line":1,"column":32},{"line":1,"column":61}]}])"},
    {"fragment on the wrong type", R"({ a(x:"1") { ...Q } } fragment Q on Query { __typename })",
     R"([{"message":"Fragment \"Q\" cannot be spread here as objects of type \"A\" can never be of type \"Query\".","locations":[{"line":1,"column":14}]}])"},
    {"inline fragment on an unknown type", "{ ... on Nope { __typename } }",
     R"([{"message":"Unknown type \"Nope\".","locations":[{"line":1,"column":3}]}])"},
    {"anonymous operation among others", "{ __typename } query B { __typename }",
     R"([{"message":"This anonymous operation must be the only defined operation.","locations":[{"line":1,"column":1}]}])"},
    {"several operations and no name", "query A { __typename } query B { __typename }",
     R"([{"message":"Must provide operation name if query contains multiple operations."}])"},
    {"unknown operation name", "query A { __typename }",
     R"([{"message":"Unknown operation named \"Z\"."}])", "{}", "Z"},
    {"mutation without a mutation type", "mutation { __typename }",
     R"([{"message":"Schema is not configured for mutations.","locations":[{"line":1,"column":1}]}])"},
};

TEST(GraphqlErrors, BadDocumentsAreRefusedWithLocations) {
  for (const BadCase& c : kBadDocuments) {
    SCOPED_TRACE(c.name);
    auto response = RunQuery(c.query, nlohmann::json::parse(c.variables), c.operation);
    // contains comes first because operator[] on a mutable JSON object inserts a null for a
    // missing key, and is_null alone would then accept a response without data.
    EXPECT_TRUE(response.contains("data") && response["data"].is_null()) << response.dump();
    EXPECT_EQ(response["errors"], nlohmann::ordered_json::parse(c.errors)) << response.dump();
  }
}

// One document nests 100000 list brackets in an argument, the other opens 100000 selection sets
// and never closes them. A parser that recursed per level without a limit could overflow the stack
// and take the test binary down. The second document must also give the nesting message, so
// parsing has to stop at the limit and not at the missing braces.
TEST(GraphqlErrors, DeepNestingIsASyntaxErrorNotACrash) {
  for (const std::string& query : {"{echo(list: " + std::string(100000, '[') + "\"x\"" +
                                       std::string(100000, ']') + "){list}}",
                                   [] {
                                     std::string q = "{";
                                     for (int i = 0; i < 100000; i++) q += "a{";
                                     return q;
                                   }()}) {
    auto response = RunQuery(query);
    // ASSERT, because the next line indexes the first error. The dump is cut short since a reply
    // to such a large document could flood the log.
    ASSERT_EQ(response["errors"].size(), 1u) << response.dump().substr(0, 200);
    EXPECT_EQ(response["errors"][0]["message"], "Syntax Error: Document is nested too deeply.");
  }
}

// n fragments, each spreading the next inside one field `wrap` (or none when wrap is empty).
std::string FragmentChain(int n, const std::string& type, const std::string& wrap) {
  // The result is appended to an operation, so each piece starts with a space. With n = 2, type A
  // and wrap same it reads: fragment f0 on A { same { ...f1 } } fragment f1 on A { same { ...f2 }
  // } fragment f2 on A { __typename }. With an empty wrap the chain adds spreads but no nested
  // fields.
  std::string out;
  for (int i = 0; i < n; i++) {
    std::string spread = fmt::format("...f{}", i + 1);
    out += fmt::format(" fragment f{} on {} {{ {} }}", i, type, wrap.empty() ? spread : wrap + " { " + spread + " }");
  }
  // The loop's last fragment spreads f{n}, so this one must exist and spread nothing further;
  // without it the document would also refer to an unknown fragment.
  return out + fmt::format(" fragment f{} on {} {{ __typename }}", n, type);
}

// The parser sees only shallow fragments here. The depth appears once spreads are followed one
// into the next, so it is refused with a message of its own.
TEST(GraphqlErrors, DeepNestingThroughFragmentsIsRefusedNotACrash) {
  const std::string refused = "Document is nested too deeply through its fragments.";
  struct Case {
    const char* name;
    std::string query;
    // True when the query must run without any error, false when it must end in the refusal above.
    bool ok;
  };
  // The first two chains nest no fields, so the length of a chain counts by itself, and the second
  // is refused although no operation reaches it. The last two rows enclose the bound on nested
  // fields: a, 200 levels of same and __typename make 202 levels and must run, while the 302
  // levels of the longer chain must be refused. A bound moved outside that gap breaks one of them.
  const Case cases[] = {
      {"a long chain of spreads", "{ ...f0 }" + FragmentChain(100000, "Query", ""), false},
      {"a long chain that no operation uses", "{ __typename }" + FragmentChain(100000, "Query", ""), false},
      {"fields nested past the bound through fragments", R"({ a(x: "1") { ...f0 } })" + FragmentChain(300, "A", "same"), false},
      {"fields nested deep but within the bound", R"({ a(x: "1") { ...f0 } })" + FragmentChain(200, "A", "same"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = RunQuery(c.query);
    // An accepted query has no errors key at all, and it must also return data.
    if (c.ok) {
      EXPECT_FALSE(response.contains("errors")) << response.dump().substr(0, 300);
      EXPECT_FALSE(response["data"].is_null());
      continue;
    }
    // One error is expected for the unused chain too: the refusal comes instead of the reports of
    // unused fragments that a small document gets.
    ASSERT_EQ(response["errors"].size(), 1u) << response.dump().substr(0, 300);
    EXPECT_EQ(response["errors"][0]["message"], refused);
    EXPECT_TRUE(response["data"].is_null());
  }
}

// Runs 3000 damaged copies, 1000 of each seed. Their exact answers are not known beforehand, so
// the checks are rules that hold for any document.
TEST(GraphqlErrors, MangledDocumentsGiveWellFormedResponses) {
  // Deterministic mutations of valid documents: whatever comes out must be a response, never a
  // crash, and a response with data has no syntax error.
  const std::vector<std::string> seeds = {
      R"(query Q($x: String! = "d", $l: [String!]) { a(x: $x) { text b { id } same { ...F } } echo(list: $l, obj: {name: "n", inner: {name: "i"}}) { list obj { inner { name } } } } fragment F on A { text })",
      "{ echo(s: \"\"\"\n  block \\\"\"\" \n  \"\"\", nested: [[1], [2, 3]], e: RW, f: -1.5e-3) { s nested e f } }",
      R"({ maybeItems(n: 3) @include(if: true) { index boom ... on Item { wrongType } } x: fail(msg: "\u00e9\uD83D\uDE00") })",
  };
  // Mostly characters with a meaning in GraphQL; a quote, backslash, # or line break can change
  // how all the text after it is read. The last two bytes together encode é but are inserted one
  // at a time, so edits can also produce invalid UTF-8.
  const std::string alphabet = "{}()[]:!$@.=\"\\#,\n ae01_-\xc3\xa9";
  // Each seed must give data before it is damaged. Errors are allowed, since the third seed asks
  // for boom on three items and calls fail. Only the first seed declares $l, so the others must
  // tolerate a variable they do not declare.
  for (const std::string& seed : seeds) {
    auto response = RunQuery(seed, {{"l", {"v"}}});
    ASSERT_FALSE(response["data"].is_null()) << response.dump();
  }
  // The fixed seed lets runs of the same build repeat the same documents, so a failure can be
  // reproduced.
  std::mt19937 rng(20211026);
  // Counts damaged documents that still gave data. At zero, the check below for syntax errors
  // beside data would have tested nothing.
  int with_data = 0;
  for (int round = 0; round < 3000; round++) {
    std::string q = seeds[round % seeds.size()];
    int edits = 1 + static_cast<int>(rng() % 3);
    // The test for an empty q protects the remainders below from a division by zero.
    for (int e = 0; e < edits && !q.empty(); e++) {
      // at is always below q.size(), so erase and insert cannot throw out_of_range, and an erase
      // that would run past the end stops there.
      size_t at = rng() % q.size();
      switch (rng() % 3) {
        case 0: q.erase(at, 1 + rng() % 3); break;
        case 1: q.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
        // Copies one to eight bytes of the document to another place, which can repeat a brace or
        // part of a name. substr returns a separate string, so q is not read while it changes.
        default: q.insert(at, q.substr(rng() % q.size(), 1 + rng() % 8)); break;
      }
    }
    auto response = RunQuery(q, {{"l", {"v"}}});
    ASSERT_TRUE(response.is_object() && response.contains("data")) << q;
    if (!response["data"].is_null()) with_data++;
    // The continue means that only documents with errors go on to the HTTP check.
    if (!response.contains("errors")) {
      ASSERT_FALSE(response["data"].is_null()) << q;
      continue;
    }
    ASSERT_FALSE(response["errors"].empty()) << q;
    for (const auto& error : response["errors"]) {
      ASSERT_TRUE(error["message"].is_string()) << q;
      // A syntax error stops a document before execution, so it cannot stand beside data, while an
      // error from a resolver can.
      if (!response["data"].is_null()) {
        EXPECT_FALSE(error["message"].get<std::string>().starts_with("Syntax Error")) << q;
      }
    }
    // The reply of the same document over HTTP is JSON too.
    HttpReply reply = HandleRequest(ToySchema(), nlohmann::json({{"query", q}}).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    // A faulty document is still a well-formed request, hence 200. The replace handler swaps bytes
    // that are not UTF-8 for U+FFFD, where the default one would throw while the body is built. No
    // variables are sent, so this answer may differ from response and only its form is checked.
    ASSERT_EQ(reply.status, 200);
    ASSERT_FALSE(nlohmann::json::parse(reply.body, nullptr, false).is_discarded()) << q;
  }
  EXPECT_GT(with_data, 0);  // some mutations (inside strings, extra commas) stay valid
}

TEST(GraphqlErrors, FragmentsThatMultiplyWorkAreCutOff) {
  // Each fragment spreads the next one under two aliases: 2^25 fields in all, far past the bound.
  std::string query = "{ a(x: \"1\") { ...G0 } }";
  // For i = 0 this writes fragment G0 on A { p: same { ...G1 } q: same { ...G1 } }. Under one key
  // the two selections would merge and nothing would double. The p and q fields come to 65534
  // after fifteen levels and 131070 after sixteen, so the limit is passed long before the end,
  // while the nesting stays well within the depth accepted above.
  for (int i = 0; i < 25; i++) {
    query += fmt::format(" fragment G{} on A {{ p: same {{ ...G{} }} q: same {{ ...G{} }} }}", i,
                         i + 1, i + 1);
  }
  query += " fragment G25 on A { text }";
  auto response = RunQuery(query);
  // Asserted first because the next line takes the last element, which a missing list does not
  // have.
  ASSERT_TRUE(response.contains("errors"));
  EXPECT_EQ(response["errors"].back()["message"], "The query asks for more than 100000 fields.");
}

// A query that passes validation and then meets an error while it runs.
struct ExecutionCase {
  const char* name;
  const char* query;
  const char* expected;  // the whole response
  const char* variables = "{}";
};

// A null moves up from the failing field to the nearest parent that may be null. boom fails at
// index 1: in items neither the item nor the list may be null, so data itself becomes null, while
// in maybeItems only that item does and items 0 and 2 keep their values. The row with $n passes
// validation because the argument has a default, and fails only when the null arrives, at the
// column where $n is used.
const ExecutionCase kExecutionErrors[] = {
    {"error in a non-null list item nulls the non-null list and so the data",
     "{ items(n: 3) { index boom } }",
     R"({"data":null,"errors":[{"message":"boom at 1","locations":[{"line":1,"column":23}],"path":["items",1,"boom"]}]})"},
    {"error in a non-null field of a nullable item nulls the item",
     "{ maybeItems(n: 3) { index boom } ok: __typename }",
     R"({"data":{"maybeItems":[{"index":0,"boom":"fine"},null,{"index":2,"boom":"fine"}],"ok":"Query"},
        "errors":[{"message":"boom at 1","locations":[{"line":1,"column":28}],"path":["maybeItems",1,"boom"]}]})"},
    {"errors in nullable fields null only them, each reported",
     R"({ x: fail(msg: "bad") y: fail(msg: "worse") t: __typename })",
     R"({"data":{"x":null,"y":null,"t":"Query"},"errors":[
        {"message":"bad","locations":[{"line":1,"column":3}],"path":["x"]},
        {"message":"worse","locations":[{"line":1,"column":23}],"path":["y"]}]})"},
    {"null for a non-null field propagates through a non-null parent",
     R"({ a(x: "n") { text same { mustNot } } })",
     R"({"data":{"a":null},"errors":[{"message":"Cannot return null for non-nullable field A.mustNot.","locations":[{"line":1,"column":27}],"path":["a","same","mustNot"]}]})"},
    {"a result of the wrong type", "{ maybeItems(n: 1) { wrongType } }",
     R"({"data":{"maybeItems":[{"wrongType":null}]},"errors":[{"message":"Int cannot represent \"seven\" for field Item.wrongType.","locations":[{"line":1,"column":22}],"path":["maybeItems",0,"wrongType"]}]})"},
    {"a null variable for a non-null argument with a default is a field error",
     "query ($n: String) { g: greet(name: $n) }",
     R"({"data":{"g":null},"errors":[{"message":"Variable \"$n\" of non-null type \"String!\" must not be null.","locations":[{"line":1,"column":37}],"path":["g"]}]})",
     R"({"n": null})"},
    {"paths use aliases", "{ list: items(n: 2) { i: index b: boom } }",
     R"({"data":null,"errors":[{"message":"boom at 1","locations":[{"line":1,"column":32}],"path":["list",1,"b"]}]})"},
};

// Compares whole responses, so the surviving data and the order of the errors are fixed along with
// messages and paths.
TEST(GraphqlErrors, ResolverErrorsCarryPathAndPropagateNulls) {
  for (const ExecutionCase& c : kExecutionErrors) {
    SCOPED_TRACE(c.name);
    auto response = RunQuery(c.query, nlohmann::json::parse(c.variables));
    EXPECT_EQ(response, nlohmann::ordered_json::parse(c.expected)) << response.dump();
  }
}

}  // namespace
}  // namespace korvane::graphql::toy

// Valid documents, in many spellings, and the responses they give.
#include <gtest/gtest.h>

#include "tests/engine/api/toy_schema.h"

namespace korvane::graphql::toy {
namespace {

// Runs a table of query documents against a toy schema and compares whole responses, so that
// parsing, variable coercion, defaults, fragments, directives and result order are checked
// together. Each row carries a document, its variables as JSON text, the expected response and,
// where needed, an operation name; one test walks the table and hands each row to RunQuery. A
// second test generates a deeply nested document instead of listing it, then follows the response
// down to its innermost field.
struct DocumentCase {
  const char* name;
  std::string query;
  const char* variables;  // JSON
  const char* expected;   // the whole response, keys in order
  // Only a document with several operations needs this: the last row holds One and Two and names
  // "Two", so the response has the field a and no t.
  const char* operation = "";
};

// Raw strings hold the readable documents; rows that depend on exact bytes, such as the byte order
// mark, CRLF or UTF-8 sequences, use ordinary literals with escapes. Several results come from
// defaults: an obj without limit reports 10, also when limit is given an unset variable, and items
// without n yields three entries. Block strings lose the smallest indentation of their non-blank
// lines: with lines indented by 4 and 6, 4 is removed and the second keeps 2 spaces. A single
// value given for a list, "one", comes back as ["one"].
const DocumentCase kDocuments[] = {
    {"compact client form", R"(query{a(x:"y"){b{id}}})", "{}",
     R"({"data":{"a":{"b":{"id":"b-of-y"}}}})"},
    {"pretty with comments, commas and a byte order mark",
     "\xEF\xBB\xBF# the same query\r\n"
     "query Named {   # named this time\n"
     "  a(x: \"y\",) {,,\n"
     "\tb, { id, }  # trailing\r"
     "  }\n"
     "}\n",
     "{}", R"({"data":{"a":{"b":{"id":"b-of-y"}}}})"},
    {"aliases keep selection order",
     R"({ second: a(x: "2") { text } first: a(x: "1") { t: text b { key: id } } })", "{}",
     R"({"data":{"second":{"text":"text of 2"},"first":{"t":"text of 1","b":{"key":"b-of-1"}}}})"},
    {"variables with defaults, a list from one value and nested objects",
     R"(query Q($x: String!, $n: Int = 2, $l: [String!], $o: Filter, $unset: String) {
          a(x: $x) { text }
          items(n: $n) { index }
          echo(list: $l, obj: $o, s: $unset) { s list obj { name tags limit inner { name limit } } }
        })",
     R"({"x": "v", "l": "single", "o": {"name": "n", "tags": ["t1", "t2"], "inner": {"name": "i", "limit": 4}}})",
     R"({"data":{"a":{"text":"text of v"},"items":[{"index":0},{"index":1}],
         "echo":{"s":null,"list":["single"],
                 "obj":{"name":"n","tags":["t1","t2"],"limit":10,"inner":{"name":"i","limit":4}}}}})"},
    {"a nullable variable with a default fills a non-null argument",
     R"(query ($v: String = "d") { a(x: $v) { text } })", "{}", R"({"data":{"a":{"text":"text of d"}}})"},
    {"an unset variable leaves a non-null argument to its default",
     R"(query ($n: String) { a: greet(name: $n) b: greet c: greet(name: "you") })", "{}",
     R"({"data":{"a":"hello, world","b":"hello, world","c":"hello, you"}})"},
    {"variables inside list and object literals",
     R"(query ($t: String!, $k: Int) { echo(list: ["a", $t], obj: {name: $t, limit: $k}) { list obj { name limit } } })",
     R"({"t": "T"})",
     R"({"data":{"echo":{"list":["a","T"],"obj":{"name":"T","limit":10}}}})"},
    {"UTF-8 of every length in strings and block strings",
     "{ s: echo(s: \"$ \xc3\xa9 \xe2\x82\xac \xf0\x9f\x90\xb3 \xf4\x8f\xbf\xbf\") { s } "
     "b: echo(s: \"\"\"\xc3\xa9\xf0\x9f\x90\xb3\"\"\") { s } }",
     "{}", "{\"data\":{\"s\":{\"s\":\"$ \xc3\xa9 \xe2\x82\xac \xf0\x9f\x90\xb3 \xf4\x8f\xbf\xbf\"},\"b\":{\"s\":\"\xc3\xa9\xf0\x9f\x90\xb3\"}}}"},
    {"a hash inside a string is text", R"({ echo(s: "a # b") { s } } # the end)", "{}",
     R"({"data":{"echo":{"s":"a # b"}}})"},
    {"every string escape",
     R"({ echo(s: "q\" b\\ s\/ \b\f\n\r\t \u00e9 \u20AC \uD83D\uDE00 \u{1F600} plain") { s } })", "{}",
     R"({"data":{"echo":{"s":"q\" b\\ s/ \b\f\n\r\t é € 😀 😀 plain"}}})"},
    {"block strings lose common indentation and blank edges",
     "{ echo(s: \"\"\"\n\n    first\n      indented \\\"\"\" quote\n    \\n is not an escape\n  \n  \"\"\") { s } }",
     "{}", R"({"data":{"echo":{"s":"first\n  indented \"\"\" quote\n\\n is not an escape"}}})"},
    {"block string with CRLF lines and a hash that is not a comment",
     "{ echo(s: \"\"\"\r\n  # kept\r\n    b\r\n\"\"\") { s } }", "{}",
     R"({"data":{"echo":{"s":"# kept\n  b"}}})"},
    {"block string on one line keeps its spaces", R"({ echo(s: """  x  """) { s } })", "{}",
     R"({"data":{"echo":{"s":"  x  "}}})"},
    {"nested list and object literals",
     R"({ echo(nested: [[1, 2], [], [3], null], list: "one",
               obj: {name: "n", tags: ["a", "b"], inner: {name: "deep", limit: 1}}) {
          nested list obj { name tags limit inner { name limit } } } })",
     "{}",
     R"({"data":{"echo":{"nested":[[1,2],[],[3],null],"list":["one"],
         "obj":{"name":"n","tags":["a","b"],"limit":10,"inner":{"name":"deep","limit":1}}}}})"},
    {"scalars, enums and null", R"({ echo(i: -5, f: 1.5e3, b: true, id: 42, e: RW, s: null) { i f b id e s } })",
     "{}", R"({"data":{"echo":{"i":-5,"f":1500.0,"b":true,"id":"42","e":"RW","s":null}}})"},
    {"Float from Int, ID from string", R"({ echo(f: 2, id: "x-1") { f id } })", "{}",
     R"({"data":{"echo":{"f":2.0,"id":"x-1"}}})"},
    {"variable values coerced from JSON",
     R"(query ($i: Int, $f: Float, $id: ID, $e: Mode, $b: Boolean) { echo(i: $i, f: $f, id: $id, e: $e, b: $b) { i f id e b } })",
     R"({"i": 7, "f": 3, "id": 12, "e": "RO", "b": false})",
     R"({"data":{"echo":{"i":7,"f":3.0,"id":"12","e":"RO","b":false}}})"},
    {"fragments and inline fragments",
     R"(query { ...Top a(x: "f") { ... on A { text } ... { b { ...BF } } ... @include(if: true) { same { text } } } }
        fragment Top on Query { items(n: 1) { index } }
        fragment BF on B { id })",
     "{}",
     R"({"data":{"items":[{"index":0}],"a":{"text":"text of f","b":{"id":"b-of-f"},"same":{"text":"text of f"}}}})"},
    {"fields of one key merge their selections",
     R"({ a(x: "m") { b { id } } a(x: "m") { text b { __typename } } })", "{}",
     R"({"data":{"a":{"b":{"id":"b-of-m","__typename":"B"},"text":"text of m"}}})"},
    {"several top-level fields and __typename",
     R"({ __typename t: __typename a(x: "z") { __typename b { __typename } } items { index } })", "{}",
     R"({"data":{"__typename":"Query","t":"Query","a":{"__typename":"A","b":{"__typename":"B"}},
         "items":[{"index":0},{"index":1},{"index":2}]}})"},
    {"skip and include", R"(query ($yes: Boolean!) {
          skipped: a(x: "s") @skip(if: $yes) { text }
          kept: a(x: "k") @skip(if: false) { text }
          included: items(n: 1) @include(if: $yes) { index }
          ...F @include(if: false)
        }
        fragment F on Query { gone: __typename })",
     R"({"yes": true})", R"({"data":{"kept":{"text":"text of k"},"included":[{"index":0}]}})"},
    {"a null nullable field", R"({ a(x: "n") { text } echo { s nested } })", "{}",
     R"({"data":{"a":{"text":"text of n"},"echo":{"s":null,"nested":null}}})"},
    {"a named operation among several", R"(query One { t: __typename } query Two { a(x: "2") { text } })",
     "{}", R"({"data":{"a":{"text":"text of 2"}}})", "Two"},
};

TEST(GraphqlDocuments, GiveTheExpectedResponse) {
  for (const DocumentCase& c : kDocuments) {
    // Names the row in any failure message, since all rows share the same EXPECT line.
    SCOPED_TRACE(c.name);
    // The variables are parsed anew for each row, and malformed JSON in the table throws here and
    // fails the test.
    auto response = RunQuery(c.query, nlohmann::json::parse(c.variables), c.operation);
    // Parsing the expected text makes its line breaks and indentation irrelevant, while
    // ordered_json keeps the keys in sequence, so a response with the right fields in the wrong
    // order still fails.
    EXPECT_EQ(response, nlohmann::ordered_json::parse(c.expected)) << response.dump();
  }
}

TEST(GraphqlDocuments, LongChainsResolveAllTheWayDown) {
  // A client's query nests one level per chained call; chains of hundreds must work.
  constexpr int kDepth = 500;
  // Opens two braces, one for the document and one for the selection of a; each "same{" in the
  // loop opens another.
  std::string query = R"({a(x:"d"){)";
  for (int i = 0; i < kDepth; i++) query += "same{";
  query += "text";
  // Closes everything that was opened: 500 levels of same plus the two at the start, 502 braces in
  // all.
  for (int i = 0; i < kDepth + 2; i++) query += "}";
  auto response = RunQuery(query);
  // Checked first because the walk below indexes through const references, which requires each key
  // to exist. The message is cut to 300 characters to keep a deeply nested response out of the
  // log.
  ASSERT_FALSE(response.contains("errors")) << response.dump().substr(0, 300);
  // A pointer is moved down the tree, so no level of the nested response is copied.
  const nlohmann::ordered_json* node = &response["data"]["a"];
  for (int i = 0; i < kDepth; i++) node = &(*node)["same"];
  // The text still carries the "d" passed to a at the top, so the value has come through all 500
  // levels.
  EXPECT_EQ((*node)["text"], "text of d");
}

}  // namespace
}  // namespace korvane::graphql::toy

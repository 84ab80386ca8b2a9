// Building schemas: faults are found by Finish(), and payloads come back typed.
#include <gtest/gtest.h>

#include <functional>

#include "engine/api/graphql.h"

namespace korvane::graphql {
namespace {

// Builds small schemas in code and checks the order their use requires: definitions are added
// first, Finish() then reports faults, and an unfinished schema is refused by Execute. A table
// pairs faulty definitions with text the error must contain. The other tests check that a Value
// gives back its payload only as the type it holds, and follow payloads through resolvers with
// custom scalars, enums and fields added later.
struct SchemaCase {
  const char* name;
  std::function<void(Schema&)> build;
  const char* error;  // a text the error contains
};

TEST(GraphqlSchema, FinishFindsFaults) {
  // Argument defaults are written as GraphQL text, so "three" carries its own quotes, and $v is
  // refused because a default cannot refer to a variable.
  const SchemaCase cases[] = {
      {"no query type", [](Schema&) {}, "query type \"Query\""},
      {"unknown field type", [](Schema& s) { s.AddObject("Query", {{"a", "Nope"}}); },
       "Query.a: unknown type \"Nope\""},
      {"unknown argument type",
       [](Schema& s) { s.AddObject("Query", {{"a", "String", {{"x", "[Nope!]"}}}}); },
       "Query.a(x): unknown type \"Nope\""},
      {"object as an argument type",
       [](Schema& s) { s.AddObject("Query", {{"a", "String", {{"x", "Query"}}}}); },
       "\"Query\" is not an input type"},
      {"input object as a field type",
       [](Schema& s) {
         s.AddInputObject("In", {{"v", "Int"}});
         s.AddObject("Query", {{"a", "In"}});
       },
       "\"In\" is an input type"},
      {"malformed type", [](Schema& s) { s.AddObject("Query", {{"a", "[String"}}); },
       "is not a type reference"},
      {"field defined twice", [](Schema& s) { s.AddObject("Query", {{"a", "Int"}, {"a", "Int"}}); },
       "Query.a: defined twice"},
      {"type defined twice",
       [](Schema& s) {
         s.AddScalar("ContainerID").AddScalar("ContainerID");
         // A valid Query is still added, because a missing one is a fault of its own and could
         // hide the duplicate.
         s.AddObject("Query", {{"a", "Int"}});
       },
       "type \"ContainerID\" is defined twice"},
      {"default of the wrong type",
       [](Schema& s) { s.AddObject("Query", {{"a", "Int", {{"x", "Int", "\"three\""}}}}); },
       "Query.a(x): default Expected value of type \"Int\", found \"three\"."},
      {"default that is not a value",
       [](Schema& s) { s.AddObject("Query", {{"a", "Int", {{"x", "Int", "$v"}}}}); },
       "is not a value"},
      {"enum value that is not a name",
       [](Schema& s) {
         // A hyphen cannot be part of a GraphQL name, so a query could not spell this value.
         s.AddEnum("Mode", {"RO", "read-write"});
         s.AddObject("Query", {{"a", "Mode"}});
       },
       "Mode: \"read-write\" is not a valid enum value"},
      {"enum value that is a literal",
       [](Schema& s) {
         // In a query true reads as a Boolean literal, so it cannot name an enum value.
         s.AddEnum("Flag", {"true"});
         s.AddObject("Query", {{"a", "Flag"}});
       },
       "Flag: \"true\" is not a valid enum value"},
      {"fields for a missing object",
       [](Schema& s) {
         s.AddObject("Query", {{"a", "Int"}});
         s.AddFields("Other", {{"b", "Int"}});
       },
       "\"Other\", which is not an object type"},
  };
  for (const SchemaCase& c : cases) {
    SCOPED_TRACE(c.name);
    Schema schema;
    c.build(schema);
    auto ok = schema.Finish();
    ASSERT_FALSE(ok);
    EXPECT_NE(ok.error().message.find(c.error), std::string::npos) << ok.error().message;
  }
}

TEST(GraphqlSchema, UnfinishedSchemaIsRefused) {
  Schema schema;
  schema.AddObject("Query", {{"a", "Int"}});
  // The definitions are sound and only the call to Finish() is left out, yet the answer must be an
  // error response.
  auto response = Execute(schema, Request{"{ a }"});
  EXPECT_TRUE(response["data"].is_null());
  EXPECT_EQ(response["errors"].size(), 1u);
}

// A payload of the tests' own, which a Value carries from the container resolver to the id
// resolver.
struct Handle {
  std::string path;
};

TEST(GraphqlSchema, PayloadsComeBackTyped) {
  Value v = Value::Object("Directory", Handle{"/src"});
  EXPECT_EQ(v.As<Handle>().path, "/src");
  // TryAs answers a wrong type with a null pointer, while As ends the process, so the last check
  // needs EXPECT_DEATH.
  EXPECT_EQ(v.TryAs<std::string>(), nullptr);
  EXPECT_EQ(Value(nlohmann::json(3)).TryAs<Handle>(), nullptr);
  EXPECT_TRUE(Value(nlohmann::json()).IsNull());
  EXPECT_DEATH((void)v.As<int>(), "does not hold");
}

TEST(GraphqlSchema, CustomScalarsEnumsAndAddedFields) {
  // Custom scalars travel as strings both ways; fields can be added after the type.
  Schema schema;
  schema.AddScalar("ContainerID").AddEnum("Mode", {"RO", "RW"});
  // p is the parent's payload, so the parent field must return a Handle, as container does.
  schema.AddObject("Container", {{"id", "ContainerID!", {}, [](const Value& p, const Args&) -> Result<Value> {
                                    return Value(p.As<Handle>().path);
                                  }}});
  // mode has a default in the schema and needs no fallback in the resolver, but id has none and
  // falls back to new there. In the query below, a gives c1:RW and b gives new:RO.
  schema.AddObject("Query", {{"container", "Container!", {{"id", "ContainerID"}, {"mode", "Mode", "RO"}},
                              [](const Value&, const Args& a) -> Result<Value> {
                                return Value::Object("Container", Handle{a.String("id", "new") + ":" + a.String("mode")});
                              }}});
  schema.AddFields("Query", {{"modes", "[Mode!]!", {}, [](const Value&, const Args&) -> Result<Value> {
                               return Value::List({Value("RW"), Value("RO")});
                             }},
                             {"badMode", "Mode", {}, [](const Value&, const Args&) -> Result<Value> {
                                // XX is neither RO nor RW, so the result is refused. The field is
                                // nullable, so it alone becomes null and its neighbours keep their
                                // values.
                                return Value("XX");
                              }}});
  ASSERT_TRUE(schema.Finish());
  auto response = Execute(schema, Request{R"({ a: container(id: "c1", mode: RW) { id } b: container { id } modes badMode })"});
  EXPECT_EQ(response["data"], nlohmann::ordered_json::parse(
                                  R"({"a":{"id":"c1:RW"},"b":{"id":"new:RO"},"modes":["RW","RO"],"badMode":null})"));
  ASSERT_EQ(response["errors"].size(), 1u);
  EXPECT_EQ(response["errors"][0]["path"], nlohmann::ordered_json::parse(R"(["badMode"])"));

  // An object value of another type than the field's is an error, not a silent mix-up.
  auto wrong = Execute(schema, Request{R"({ container(id: 5) { id } })"});
  // The number is refused, not converted to the string "5".
  EXPECT_EQ(wrong["errors"][0]["message"], "Expected value of type \"ContainerID\", found 5.");
}

}  // namespace
}  // namespace korvane::graphql

/*
 * Builds one fixed schema and runs GraphQL requests against it, so that tests can compare whole
 * responses. A root field of Query wraps a plain struct or a JSON record in a Value, and the
 * resolvers of the type it names unwrap that parent to compute their own fields. Some resolvers
 * break their declared type or fail on purpose, to give error handling something to work on.
 * RunQuery reaches the schema through ToySchema, which builds it on the first call and then shares
 * it.
 */
#include "tests/engine/api/toy_schema.h"

#include <cstdlib>
#include <iostream>

namespace korvane::graphql::toy {
namespace {

struct A {
  std::string x;
};
struct B {
  std::string id;
};
struct Item {
  int index;
};

// Types refer to each other by name, also before they are added (A names B, Filter names itself),
// and Finish comes after the last of them. The struct given to Value::Object must be the one that
// type's resolvers ask for with As.
Schema Build() {
  Schema s;
  s.AddEnum("Mode", {"RO", "RW"});
  // The third part of an input field is its default, written as a GraphQL literal. That is why
  // limit has a bare 10 while the default of greet's name further down carries its own quotes.
  s.AddInputObject("Filter", {{"name", "String!"},
                              {"tags", "[String!]"},
                              {"inner", "Filter"},
                              {"limit", "Int", "10"}});
  s.AddObject("FilterOut", {{"name", "String"},
                            {"tags", "[String]"},
                            {"limit", "Int"},
                            {"inner", "FilterOut"}});
  s.AddObject("Echo", {{"s", "String"},
                       {"i", "Int"},
                       {"f", "Float"},
                       {"b", "Boolean"},
                       {"id", "ID"},
                       {"e", "Mode"},
                       {"list", "[String!]"},
                       {"nested", "[[Int]]"},
                       {"obj", "FilterOut"}});
  s.AddObject("B", {{"id", "ID!", {}, [](const Value& p, const Args&) -> Result<Value> {
                       return Value(p.As<B>().id);
                     }}});
  // For a(x: "hi"), text is "text of hi" and b.id is "b-of-hi".
  s.AddObject("A", {
      {"text", "String", {}, [](const Value& p, const Args&) -> Result<Value> {
         return Value("text of " + p.As<A>().x);
       }},
      {"b", "B!", {}, [](const Value& p, const Args&) -> Result<Value> {
         return Value::Object("B", B{"b-of-" + p.As<A>().x});
       }},
      {"mustNot", "String!", {}, [](const Value&, const Args&) -> Result<Value> {
         // A null for a String! field, so that a query can reach the non-null violation.
         return Value();
       }},
      {"same", "A!", {}, [](const Value& p, const Args&) -> Result<Value> { return p; }},
  });
  // Shared by items and maybeItems, which differ only in whether the list and its elements may be
  // null. The same failing element can thus be tried under both declarations.
  auto items = [](const Value&, const Args& args) -> Result<Value> {
    std::vector<Value> out;
    // The default n of 3 gives indexes 0, 1 and 2, so it includes the failing index 1. Zero or a
    // negative n gives an empty list.
    for (int i = 0; i < args.Int("n"); i++) out.push_back(Value::Object("Item", Item{i}));
    return Value::List(std::move(out));
  };
  s.AddObject("Item", {
      {"index", "Int!", {}, [](const Value& p, const Args&) -> Result<Value> {
         return Value(p.As<Item>().index);
       }},
      {"boom", "String!", {}, [](const Value& p, const Args&) -> Result<Value> {
         if (p.As<Item>().index == 1) return Fail("boom at 1");
         return Value("fine");
       }},
      {"wrongType", "Int", {}, [](const Value&, const Args&) -> Result<Value> {
         return Value("seven");
       }},
  });
  s.AddObject("Query", {
      {"a", "A", {{"x", "String!"}}, [](const Value&, const Args& args) -> Result<Value> {
         return Value::Object("A", A{args.String("x")});
       }},
      {"echo", "Echo",
       {{"s", "String"}, {"i", "Int"}, {"f", "Float"}, {"b", "Boolean"}, {"id", "ID"},
        {"e", "Mode"}, {"list", "[String!]"}, {"nested", "[[Int]]"}, {"obj", "Filter"}},
       [](const Value&, const Args& args) -> Result<Value> {
         // Echo and FilterOut have no resolvers, so this record is where their fields get their
         // values, by name.
         nlohmann::json record = nlohmann::json::object();
         for (const auto& [name, value] : args.all()) record[name] = value;
         return Value(record);
       }},
      {"items", "[Item!]!", {{"n", "Int", "3"}}, items},
      {"maybeItems", "[Item]", {{"n", "Int", "3"}}, items},
      {"greet", "String", {{"name", "String!", "\"world\""}},
       [](const Value&, const Args& args) -> Result<Value> {
         return Value("hello, " + args.String("name"));
       }},
      {"fail", "String", {{"msg", "String!"}}, [](const Value&, const Args& args) -> Result<Value> {
         return Fail(args.String("msg"));
       }},
  });
  // A schema that does not finish is a mistake in this file, so the test program stops here with
  // the reason.
  if (auto ok = s.Finish(); !ok) {
    std::cerr << "toy schema: " << ok.error().message << "\n";
    std::abort();
  }
  return s;
}

}  // namespace

const Schema& ToySchema() {
  // Initialized once, on first use, even if several threads call at the same time.
  static const Schema schema = Build();
  return schema;
}

nlohmann::ordered_json RunQuery(const std::string& query, const nlohmann::json& variables,
                           const std::string& operation) {
  return Execute(ToySchema(), Request{query, operation, variables});
}

}  // namespace korvane::graphql::toy

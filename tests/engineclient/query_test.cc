/*
 * Builds handles through chained calls and compares the query text their chains print, character
 * by character. A client without a transport is enough, because the text comes from the chain
 * alone. The first test runs a table of finished chains, some closed with a hand-made leaf field
 * in place of a read call. The second branches two handles off one base and checks that the base
 * is left as it was.
 */
#include <gtest/gtest.h>

#include "engineclient/engineclient.h"

namespace korvane::engineclient {
namespace {

// The empty second member means no arguments, so the field prints as its bare name:
// With(Leaf("id")) on a cacheVolume chain ends in {id}, without parentheses.
Field Leaf(std::string name) { return Field{std::move(name), {}}; }

struct QueryCase {
  const char* name;
  Chain chain;
  std::string query;
};

TEST(QueryTextTest, ChainsBecomeExactQueryText) {
  Client client;  // no transport: building chains sends nothing
  Container golang = client.Container().From("localhost:5000/docker-proxy/library/golang");
  // Each call nests one level deeper in the order written, so swapping two of them changes the
  // expected text. Two cases build on this handle: one selects exitCode on the exec level, the
  // other opens file(path:"dist/x") inside it.
  Container compiled = golang.WithMountedDirectory("/src", "dir-1")
                           .WithWorkdir("/src")
                           .WithMountedCache("/cache", "cache-1")
                           .WithEnvVariable("GOMODCACHE", "/cache")
                           .Exec({.Args = {"go", "build", "-o", "dist/x", "main.go"}});
  const QueryCase cases[] = {
      {"cache volume", client.CacheVolume("gomods").chain().With(Leaf("id")), R"(query{cacheVolume(key:"gomods"){id}})"},
      {"host directory", client.Host().Workdir().Read().chain().With(Leaf("id")), "query{host{workdir{read{id}}}}"},
      {"compile",
       compiled.chain().With(Leaf("exitCode")),
       R"(query{container{from(address:"localhost:5000/docker-proxy/library/golang"){withMountedDirectory(path:"/src", source:"dir-1"){withWorkdir(path:"/src"){withMountedCache(path:"/cache", cache:"cache-1"){withEnvVariable(name:"GOMODCACHE", value:"/cache"){exec(args:["go","build","-o","dist/x","main.go"]){exitCode}}}}}}}})"},
      {"file of a container", compiled.File("dist/x").chain().With(Leaf("id")),
       R"(query{container{from(address:"localhost:5000/docker-proxy/library/golang"){withMountedDirectory(path:"/src", source:"dir-1"){withWorkdir(path:"/src"){withMountedCache(path:"/cache", cache:"cache-1"){withEnvVariable(name:"GOMODCACHE", value:"/cache"){exec(args:["go","build","-o","dist/x","main.go"]){file(path:"dist/x"){id}}}}}}}}})"},
      {"publish",
       client.Container().From("b").WithMountedFile("/tmp/k", "file-1").WithEntrypoint({"/bin/k"}).chain().With(
           Field{"publish", {{"address", std::string("r/brenmo/k:1")}}}),
       R"(query{container{from(address:"b"){withMountedFile(path:"/tmp/k", source:"file-1"){withEntrypoint(args:["/bin/k"]){publish(address:"r/brenmo/k:1")}}}}})"},
      {"cache with a source", client.Container().WithMountedCache("/c", "k", "dir-2").chain(),
       R"(query{container{withMountedCache(path:"/c", cache:"k", source:"dir-2")}})"},
      {"empty list", client.Container().WithEntrypoint({}).chain(), "query{container{withEntrypoint(args:[])}}"},
      {"quotes and backslashes", client.Container().From(R"(a"b\c)").chain(), R"(query{container{from(address:"a\"b\\c")}})"},
      {"control characters", client.Container().From("\n\t\r\b\f\x01\x1f\x7f").chain(),
       R"(query{container{from(address:"\n\t\r\b\f\u0001\u001f\u007f")}})"},
      {"UTF-8 kept", client.Container().From("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x90\xb3").chain(),
       "query{container{from(address:\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x90\xb3\")}}"},
      {"invalid UTF-8 replaced", client.Container().From("a\xff" "b\xc3").chain(),
       R"(query{container{from(address:"a\ufffdb\ufffd")}})"},
      {"braces and parentheses in texts", client.Container().Exec({.Args = {"{", "})", "a,b"}}).chain(),
       R"q(query{container{exec(args:["{","})","a,b"])}})q"},
      {"ID texts are sent as they are", client.Container().WithMountedDirectory("x", "eyJhIjoiYiJ9==").chain(),
       R"(query{container{withMountedDirectory(path:"x", source:"eyJhIjoiYiJ9==")}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.chain.Query(), c.query) << c.name;
}

TEST(QueryTextTest, HandlesAreImmutableAndShareTheirPrefix) {
  Client client;
  Container base = client.Container().From("a");
  Container left = base.WithWorkdir("/l");
  // A With call that changed its own handle would leave /l in the text of right.
  Container right = base.WithWorkdir("/r");
  EXPECT_EQ(base.chain().Query(), R"(query{container{from(address:"a")}})");
  EXPECT_EQ(left.chain().Query(), R"(query{container{from(address:"a"){withWorkdir(path:"/l")}}})");
  EXPECT_EQ(right.chain().Query(), R"(query{container{from(address:"a"){withWorkdir(path:"/r")}}})");
  EXPECT_EQ(base.chain().Fields()[0], left.chain().Fields()[0]);
}

}  // namespace
}  // namespace korvane::engineclient

// The API's types and fields. Handles are immutable descriptions; only id, exitCode, contents and
// publish make the solver work.
#include "engine/api/api.h"

namespace korvane::api {
namespace {

using graphql::Args;
using graphql::Field;
using graphql::Value;
using solver::ContainerDesc;

// A Directory is either a host directory not yet read, or a description.
struct DirectoryHandle {
  bool host = false;
  solver::DirectoryDesc desc;
};

// A File is either a path of a container not yet resolved, or a description.
struct FileHandle {
  bool pending = false;
  ContainerDesc container;
  std::string path;
  solver::FileDesc desc;
};

struct HostHandle {};
struct HostDirectoryHandle {};

Value ContainerValue(ContainerDesc desc) { return Value::Object("Container", std::move(desc)); }

// A field that appends one operation to the container's chain.
Field ChainField(std::string name, std::vector<graphql::InputValue> args,
                 std::function<Result<nlohmann::json>(const Args&)> make_op) {
  return Field{std::move(name), "Container!", std::move(args),
               [make_op = std::move(make_op)](const Value& parent, const Args& args) -> Result<Value> {
                 auto op = make_op(args);
                 if (!op) return std::unexpected(op.error());
                 return ContainerValue(parent.As<ContainerDesc>().With(std::move(*op)));
               }};
}

Result<nlohmann::json> DirectorySource(const std::string& id) {
  auto desc = solver::DecodeDirectoryID(id);
  if (!desc) return std::unexpected(desc.error());
  return desc->value;
}

}  // namespace

Result<graphql::Schema> BuildSchema(solver::Solver& solver) {
  graphql::Schema schema;
  for (const char* scalar : {"ContainerID", "DirectoryID", "FileID", "CacheID", "Platform"}) schema.AddScalar(scalar);

  schema.AddObject("Query", {
      Field{"host", "Host!", {}, [](const Value&, const Args&) -> Result<Value> { return Value::Object("Host", HostHandle{}); }},
      Field{"cacheVolume", "CacheVolume!", {{"key", "String!"}},
            [&solver](const Value&, const Args& args) -> Result<Value> {
              std::string key = args.String("key");
              if (key.empty()) return Fail("cacheVolume: the key must not be empty");
              auto cache = solver.CacheVolume(key);
              if (!cache) return std::unexpected(cache.error());
              return Value::Object("CacheVolume", *cache);
            }},
      Field{"container", "Container!", {{"id", "ContainerID"}, {"platform", "Platform"}},
            [](const Value&, const Args& args) -> Result<Value> {
              if (args.Has("platform") && !args.Get("platform").is_null() && args.String("platform") != "linux/amd64") {
                return Failf("platform \"{}\" is not supported by this engine (only linux/amd64)", args.String("platform"));
              }
              if (!args.Has("id") || args.Get("id").is_null()) return ContainerValue(ContainerDesc{});
              auto desc = solver::DecodeContainerID(args.String("id"));
              if (!desc) return std::unexpected(desc.error());
              return ContainerValue(*desc);
            }},
      Field{"directory", "Directory!", {{"id", "DirectoryID!"}},
            [](const Value&, const Args& args) -> Result<Value> {
              auto desc = solver::DecodeDirectoryID(args.String("id"));
              if (!desc) return std::unexpected(desc.error());
              return Value::Object("Directory", DirectoryHandle{.desc = *desc});
            }},
      Field{"file", "File!", {{"id", "FileID!"}},
            [](const Value&, const Args& args) -> Result<Value> {
              auto desc = solver::DecodeFileID(args.String("id"));
              if (!desc) return std::unexpected(desc.error());
              return Value::Object("File", FileHandle{.desc = *desc});
            }},
  });

  schema.AddObject("Host", {Field{"workdir", "HostDirectory!", {}, [](const Value&, const Args&) -> Result<Value> {
                                    return Value::Object("HostDirectory", HostDirectoryHandle{});
                                  }}});
  schema.AddObject("HostDirectory", {Field{"read", "Directory!", {}, [](const Value&, const Args&) -> Result<Value> {
                                            return Value::Object("Directory", DirectoryHandle{.host = true});
                                          }}});
  schema.AddObject("Directory", {Field{"id", "DirectoryID!", {}, [&solver](const Value& parent, const Args&) -> Result<Value> {
                                         const auto& dir = parent.As<DirectoryHandle>();
                                         if (!dir.host) return Value(solver::EncodeID(dir.desc));
                                         auto desc = solver.ReadHostDirectory();
                                         if (!desc) return std::unexpected(desc.error());
                                         return Value(solver::EncodeID(*desc));
                                       }}});
  schema.AddObject("CacheVolume", {Field{"id", "CacheID!", {}, [](const Value& parent, const Args&) -> Result<Value> {
                                           return Value(solver::EncodeID(parent.As<solver::CacheDesc>()));
                                         }}});

  auto resolve_file = [&solver](const FileHandle& file) -> Result<solver::FileDesc> {
    if (!file.pending) return file.desc;
    return solver.File(file.container, file.path);
  };
  schema.AddObject("File", {
      Field{"id", "FileID!", {}, [resolve_file](const Value& parent, const Args&) -> Result<Value> {
              auto desc = resolve_file(parent.As<FileHandle>());
              if (!desc) return std::unexpected(desc.error());
              return Value(solver::EncodeID(*desc));
            }},
      Field{"contents", "String!", {}, [resolve_file, &solver](const Value& parent, const Args&) -> Result<Value> {
              auto desc = resolve_file(parent.As<FileHandle>());
              if (!desc) return std::unexpected(desc.error());
              auto text = solver.FileContents(*desc);
              if (!text) return std::unexpected(text.error());
              return Value(*text);
            }},
  });

  schema.AddObject("Container", {
      ChainField("from", {{"address", "String!"}},
                 [](const Args& a) -> Result<nlohmann::json> { return nlohmann::json{{"op", "from"}, {"address", a.String("address")}}; }),
      ChainField("withMountedDirectory", {{"path", "String!"}, {"source", "DirectoryID!"}},
                 [](const Args& a) -> Result<nlohmann::json> {
                   auto source = DirectorySource(a.String("source"));
                   if (!source) return std::unexpected(source.error());
                   return nlohmann::json{{"op", "withMountedDirectory"}, {"path", a.String("path")}, {"source", *source}};
                 }),
      ChainField("withMountedFile", {{"path", "String!"}, {"source", "FileID!"}},
                 [](const Args& a) -> Result<nlohmann::json> {
                   auto source = solver::DecodeFileID(a.String("source"));
                   if (!source) return std::unexpected(source.error());
                   return nlohmann::json{{"op", "withMountedFile"}, {"path", a.String("path")}, {"source", source->value}};
                 }),
      ChainField("withMountedCache", {{"path", "String!"}, {"cache", "CacheID!"}, {"source", "DirectoryID"}},
                 [](const Args& a) -> Result<nlohmann::json> {
                   auto cache = solver::DecodeCacheID(a.String("cache"));
                   if (!cache) return std::unexpected(cache.error());
                   if (a.Has("source") && !a.Get("source").is_null()) {
                     return Fail("withMountedCache: a source directory for a cache volume is not supported by this engine");
                   }
                   return nlohmann::json{{"op", "withMountedCache"}, {"path", a.String("path")}, {"cache", cache->key}};
                 }),
      ChainField("withWorkdir", {{"path", "String!"}},
                 [](const Args& a) -> Result<nlohmann::json> { return nlohmann::json{{"op", "withWorkdir"}, {"path", a.String("path")}}; }),
      ChainField("withEnvVariable", {{"name", "String!"}, {"value", "String!"}},
                 [](const Args& a) -> Result<nlohmann::json> {
                   if (a.String("name").empty() || a.String("name").find('=') != std::string::npos) {
                     return Failf("withEnvVariable: invalid variable name \"{}\"", a.String("name"));
                   }
                   return nlohmann::json{{"op", "withEnvVariable"}, {"name", a.String("name")}, {"value", a.String("value")}};
                 }),
      ChainField("exec", {{"args", "[String!]"}},
                 [](const Args& a) -> Result<nlohmann::json> { return nlohmann::json{{"op", "exec"}, {"args", a.Strings("args")}}; }),
      ChainField("withEntrypoint", {{"args", "[String!]!"}},
                 [](const Args& a) -> Result<nlohmann::json> { return nlohmann::json{{"op", "withEntrypoint"}, {"args", a.Strings("args")}}; }),
      Field{"exitCode", "Int", {}, [&solver](const Value& parent, const Args&) -> Result<Value> {
              auto code = solver.ExitCode(parent.As<ContainerDesc>());
              if (!code) return std::unexpected(code.error());
              return Value(*code);
            }},
      Field{"file", "File!", {{"path", "String!"}}, [](const Value& parent, const Args& a) -> Result<Value> {
              return Value::Object("File", FileHandle{.pending = true, .container = parent.As<ContainerDesc>(), .path = a.String("path")});
            }},
      Field{"publish", "String!", {{"address", "String!"}}, [&solver](const Value& parent, const Args& a) -> Result<Value> {
              auto ref = solver.Publish(parent.As<ContainerDesc>(), a.String("address"));
              if (!ref) return std::unexpected(ref.error());
              return Value(*ref);
            }},
      Field{"id", "ContainerID!", {}, [](const Value& parent, const Args&) -> Result<Value> {
              return Value(solver::EncodeID(parent.As<ContainerDesc>()));
            }},
  });
  if (auto ok = schema.Finish(); !ok) return std::unexpected(ok.error());
  return schema;
}

}  // namespace korvane::api

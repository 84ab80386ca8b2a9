// The API's types and fields. Handles are immutable descriptions; only id, exitCode, contents and
// publish make the solver work.
#include "engine/api/api.h"

namespace korvane::api {
namespace {

using graphql::Args;
using graphql::Field;
using graphql::Value;
using solver::ContainerDesc;

// A Directory is either a host directory not yet read (its path), or a description.
struct DirectoryHandle {
  // When this is set, desc stays at its default and says nothing; the id field then has the solver
  // read the folder to get a real description.
  std::optional<solver::HostFolder> host_dir;
  solver::DirectoryDesc desc;
};

// A File is either a path of a container not yet resolved, or a description.
struct FileHandle {
  // Tells which members count: when true, container and path, which resolve_file hands to the
  // solver; when false, desc alone.
  bool pending = false;
  ContainerDesc container;
  std::string path;
  solver::FileDesc desc;
};

struct HostHandle {};
struct HostDirectoryHandle {};

Value ContainerValue(ContainerDesc desc) { return Value::Object("Container", std::move(desc)); }

// Calls f with the solver's request of the context, or with one made for the call.
template <class F>
auto ForRequest(const graphql::Context& context, F&& f) {
  // The pointer form of any_cast gives null for a context of another type instead of throwing.
  // Such a context, or one without a solver request, gets a request that lives only until f
  // returns, so f's result must not refer to it.
  const auto* request = std::any_cast<RequestContext>(&context);
  if (request != nullptr && request->request != nullptr) return f(*request->request);
  solver::Request own;
  return f(own);
}

// A field that appends one operation to the container's chain.
Field ChainField(std::string name, std::vector<graphql::InputValue> args,
                 std::function<Result<solver::Op>(const Args&, const graphql::Context&)> make_op) {
  // The plain resolver slot stays null because Schema::Finish refuses a field that has both kinds.
  // When resolved, the field first makes its operation from the arguments, then adds it to the
  // parent's description; an error from either step becomes the field's error. The parent is not
  // changed, so two aliased fields on one container each go on from the same chain.
  return Field{std::move(name), "Container!", std::move(args), nullptr,
               [make_op = std::move(make_op)](const Value& parent, const Args& args,
                                              const graphql::Context& context) -> Result<Value> {
                 auto op = make_op(args, context);
                 if (!op) return Forward(op);
                 auto next = parent.As<ContainerDesc>().With(std::move(*op));
                 if (!next) return Forward(next);
                 return ContainerValue(std::move(*next));
               }};
}
// For operations that need only their arguments. A lambda picks its overload by its parameters,
// since std::function accepts only a callable that fits its signature.
Field ChainField(std::string name, std::vector<graphql::InputValue> args,
                 std::function<Result<solver::Op>(const Args&)> make_op) {
  return ChainField(std::move(name), std::move(args),
                    [make_op = std::move(make_op)](const Args& args, const graphql::Context&) { return make_op(args); });
}

// An ID the engine answers: one that it would take back.
Result<Value> IDValue(std::string id) {
  // Checked when the ID is handed out, so the client hears of the limit here and not when it sends
  // the ID back. An ID of exactly kMaxIDLength characters still passes.
  if (id.size() > solver::kMaxIDLength) {
    return Failf("the description is too large for an ID ({} characters, at most {})", id.size(), solver::kMaxIDLength);
  }
  return Value(std::move(id));
}

}  // namespace

// The resolvers keep a reference to the solver, so it must outlive the returned schema. Types may
// be named before they are added, as Query does with "Host!", because Finish looks the references
// up once all types are in.
Result<graphql::Schema> BuildSchema(solver::Solver& solver) {
  graphql::Schema schema;
  for (const char* scalar : {"ContainerID", "DirectoryID", "FileID", "CacheID", "Platform"}) schema.AddScalar(scalar);

  schema.AddObject("Query", {
      Field{"host", "Host!", {}, [](const Value&, const Args&) -> Result<Value> { return Value::Object("Host", HostHandle{}); }},
      Field{"cacheVolume", "CacheVolume!", {{"key", "String!"}},
            [&solver](const Value&, const Args& args) -> Result<Value> {
              std::string key = args.String("key");
              // An empty key is refused before the solver is asked for a volume.
              if (key.empty()) return Fail("cacheVolume: the key must not be empty");
              auto cache = solver.CacheVolume(key);
              if (!cache) return Forward(cache);
              return Value::Object("CacheVolume", *cache);
            }},
      Field{"container", "Container!", {{"id", "ContainerID"}, {"platform", "Platform"}},
            [](const Value&, const Args& args) -> Result<Value> {
              // A platform that is left out, null or "linux/amd64" goes on; "linux/arm64", for
              // example, ends in this error. The null test comes before the value is read as a
              // string.
              if (args.Has("platform") && !args.Get("platform").is_null() && args.String("platform") != "linux/amd64") {
                return Failf("platform \"{}\" is not supported by this engine (only linux/amd64)", args.String("platform"));
              }
              // Without an ID the result is an empty description, the start of a new chain; a null
              // id counts the same as none.
              if (!args.Has("id") || args.Get("id").is_null()) return ContainerValue(ContainerDesc{});
              auto desc = solver::DecodeContainerID(args.String("id"));
              if (!desc) return Forward(desc);
              return ContainerValue(*desc);
            }},
      Field{"directory", "Directory!", {{"id", "DirectoryID!"}}, nullptr,
            [&solver](const Value&, const Args& args, const graphql::Context& context) -> Result<Value> {
              auto desc = solver::DecodeDirectoryID(args.String("id"));
              if (!desc) return Forward(desc);
              // The decoded description must also pass the solver's check before a Directory
              // handle is made from it, so a bad ID fails at this field and not at a later use.
              auto ok = ForRequest(context, [&](solver::Request& r) { return solver.CheckDirectory(r, *desc); });
              if (!ok) return Forward(ok);
              return Value::Object("Directory", DirectoryHandle{.desc = *desc});
            }},
      Field{"file", "File!", {{"id", "FileID!"}},
            [](const Value&, const Args& args) -> Result<Value> {
              auto desc = solver::DecodeFileID(args.String("id"));
              if (!desc) return Forward(desc);
              // pending stays false, so resolve_file returns this description as it is, without
              // asking the solver.
              return Value::Object("File", FileHandle{.desc = *desc});
            }},
  });

  schema.AddObject("Host", {Field{"workdir", "HostDirectory!", {}, [](const Value&, const Args&) -> Result<Value> {
                                    return Value::Object("HostDirectory", HostDirectoryHandle{});
                                  }}});
  schema.AddObject("HostDirectory", {Field{"read", "Directory!", {}, nullptr,
                                          [](const Value&, const Args&, const graphql::Context& context) -> Result<Value> {
                                            const auto* request = std::any_cast<RequestContext>(&context);
                                            // Unlike ForRequest, this has no fallback: without a
                                            // request context there is no host folder to use. The
                                            // next line passes on the error that the context may
                                            // hold in place of a folder, and must come before the
                                            // folder is taken out.
                                            if (request == nullptr) return Fail("host.workdir: this request has no host directory");
                                            if (!request->workdir) return Forward(request->workdir);
                                            // Only the folder is noted here; its contents are read
                                            // when the id field is resolved.
                                            return Value::Object("Directory", DirectoryHandle{.host_dir = *request->workdir});
                                          }}});
  schema.AddObject("Directory", {Field{"id", "DirectoryID!", {}, nullptr,
                                       [&solver](const Value& parent, const Args&, const graphql::Context& context) -> Result<Value> {
                                         const auto& dir = parent.As<DirectoryHandle>();
                                         // A directory that already has a description is encoded
                                         // without the solver. One from the host goes through
                                         // ReadHostDirectory each time its id is resolved, as the
                                         // handle does not keep the result.
                                         if (!dir.host_dir) return IDValue(solver::EncodeID(dir.desc));
                                         auto desc = ForRequest(context, [&](solver::Request& r) {
                                           return solver.ReadHostDirectory(r, *dir.host_dir);
                                         });
                                         if (!desc) return Forward(desc);
                                         return IDValue(solver::EncodeID(*desc));
                                       }}});
  schema.AddObject("CacheVolume", {Field{"id", "CacheID!", {}, [](const Value& parent, const Args&) -> Result<Value> {
                                           return IDValue(solver::EncodeID(parent.As<solver::CacheDesc>()));
                                         }}});

  // The resolvers below hold copies of this lambda, since the local is gone once BuildSchema
  // returns. What it captures is a reference to the caller's solver, which stays good as long as
  // the solver does.
  auto resolve_file = [&solver](solver::Request& request, const FileHandle& file) -> Result<solver::FileDesc> {
    if (!file.pending) return file.desc;
    return solver.File(request, file.container, file.path);
  };
  schema.AddObject("File", {
      Field{"id", "FileID!", {}, nullptr,
            [resolve_file](const Value& parent, const Args&, const graphql::Context& context) -> Result<Value> {
              auto desc = ForRequest(context, [&](solver::Request& r) { return resolve_file(r, parent.As<FileHandle>()); });
              if (!desc) return Forward(desc);
              return IDValue(solver::EncodeID(*desc));
            }},
      Field{"contents", "String!", {}, nullptr,
            [resolve_file, &solver](const Value& parent, const Args&, const graphql::Context& context) -> Result<Value> {
              // Resolving the file and reading its text run inside one ForRequest call, so both
              // steps use the same solver request even when it was made just for this field.
              auto text = ForRequest(context, [&](solver::Request& r) -> Result<std::string> {
                auto desc = resolve_file(r, parent.As<FileHandle>());
                if (!desc) return Forward(desc);
                return solver.FileContents(r, *desc);
              });
              if (!text) return Forward(text);
              return Value(*text);
            }},
  });

  schema.AddObject("Container", {
      ChainField("from", {{"address", "String!"}},
                 [](const Args& a) -> Result<solver::Op> { return solver::From{a.String("address")}; }),
      ChainField("withMountedDirectory", {{"path", "String!"}, {"source", "DirectoryID!"}},
                 [&solver](const Args& a, const graphql::Context& context) -> Result<solver::Op> {
                   const std::string& path = a.String("path");
                   // An absolute path is cleaned before the comparison, so a longer spelling of
                   // the root is refused as well. The empty test guards path[0] in the same
                   // condition.
                   if (!path.empty() && path[0] == '/' && solver::CleanPath(path) == "/") {
                     return Failf("withMountedDirectory: cannot mount a directory over the container's root (path \"{}\")",
                                  a.String("path"));
                   }
                   auto source = solver::DecodeDirectoryID(a.String("source"));
                   if (!source) return Forward(source);
                   // The source gets the same check as Query.directory, so an operation is added
                   // to the chain only for a directory the solver accepts.
                   auto ok = ForRequest(context, [&](solver::Request& r) { return solver.CheckDirectory(r, *source); });
                   if (!ok) return Forward(ok);
                   return solver::WithMountedDirectory{a.String("path"), *source};
                 }),
      ChainField("withMountedFile", {{"path", "String!"}, {"source", "FileID!"}},
                 [](const Args& a) -> Result<solver::Op> {
                   auto source = solver::DecodeFileID(a.String("source"));
                   if (!source) return Forward(source);
                   // The description is held by a shared pointer to const, so copies of the
                   // operation can share one FileDesc without one of them changing it for the
                   // others.
                   return solver::WithMountedFile{a.String("path"), std::make_shared<const solver::FileDesc>(std::move(*source))};
                 }),
      ChainField("withMountedCache", {{"path", "String!"}, {"cache", "CacheID!"}, {"source", "DirectoryID"}},
                 [](const Args& a) -> Result<solver::Op> {
                   auto cache = solver::DecodeCacheID(a.String("cache"));
                   if (!cache) return Forward(cache);
                   // The argument is part of the field's signature, but only a missing or null
                   // source gets past this point. The error tells the client so, where dropping
                   // the source silently would leave it expecting a filled cache.
                   if (a.Has("source") && !a.Get("source").is_null()) {
                     return Fail("withMountedCache: a source directory for a cache volume is not supported by this engine");
                   }
                   return solver::WithMountedCache{a.String("path"), *cache};
                 }),
      ChainField("withWorkdir", {{"path", "String!"}},
                 [](const Args& a) -> Result<solver::Op> { return solver::WithWorkdir{a.String("path")}; }),
      ChainField("withEnvVariable", {{"name", "String!"}, {"value", "String!"}},
                 [](const Args& a) -> Result<solver::Op> {
                   // Environment entries take the form NAME=value, so a name with '=' would be
                   // split in the wrong place: name "A=B" with value "c" would read as A holding
                   // "B=c".
                   if (a.String("name").empty() || a.String("name").find('=') != std::string::npos) {
                     return Failf("withEnvVariable: invalid variable name \"{}\"", a.String("name"));
                   }
                   return solver::WithEnvVariable{a.String("name"), a.String("value")};
                 }),
      ChainField("exec", {{"args", "[String!]"}},
                 [](const Args& a) -> Result<solver::Op> { return solver::Exec{a.Strings("args")}; }),
      ChainField("withEntrypoint", {{"args", "[String!]!"}},
                 [](const Args& a) -> Result<solver::Op> { return solver::WithEntrypoint{a.Strings("args")}; }),
      Field{"exitCode", "Int", {}, nullptr,
            [&solver](const Value& parent, const Args&, const graphql::Context& context) -> Result<Value> {
              // The parent's whole chain goes to the solver here; the chain fields before it only
              // recorded operations.
              auto code = ForRequest(context, [&](solver::Request& r) { return solver.ExitCode(r, parent.As<ContainerDesc>()); });
              if (!code) return Forward(code);
              return Value(*code);
            }},
      Field{"file", "File!", {{"path", "String!"}}, [](const Value& parent, const Args& a) -> Result<Value> {
              // The path is not looked up yet. What solver.File fails on, such as an error in the
              // chain, therefore shows up at the file's id or contents field and not at this one.
              return Value::Object("File", FileHandle{.pending = true, .container = parent.As<ContainerDesc>(), .path = a.String("path")});
            }},
      Field{"publish", "String!", {{"address", "String!"}}, nullptr,
            [&solver](const Value& parent, const Args& a, const graphql::Context& context) -> Result<Value> {
              // The field answers with the string that solver.Publish returns, not with the
              // address argument.
              auto ref = ForRequest(context, [&](solver::Request& r) {
                return solver.Publish(r, parent.As<ContainerDesc>(), a.String("address"));
              });
              if (!ref) return Forward(ref);
              return Value(*ref);
            }},
      Field{"id", "ContainerID!", {}, [](const Value& parent, const Args&) -> Result<Value> {
              // The ID is encoded from the description alone, with no solver request. Since it
              // stands for the whole chain, a large description can run into the limit in IDValue.
              return IDValue(solver::EncodeID(parent.As<ContainerDesc>()));
            }},
  });
  // Must come after the last AddObject: it resolves the type names used above, and reports any
  // mistake in these definitions as an error of BuildSchema.
  if (auto ok = schema.Finish(); !ok) return Forward(ok);
  return schema;
}

}  // namespace korvane::api

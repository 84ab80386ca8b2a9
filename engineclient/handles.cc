/*
 * Turns the handle methods into GraphQL requests. A method that returns another handle only
 * extends the chain and talks to nobody; ReadText and ReadInteger add the leaf field, hand the
 * whole chain to Read, and check the JSON type of the value that comes back. Client::Root begins a
 * chain and Extend passes the transport pointer along, so handles made from one client share one
 * transport. Each read sends its chain from the root again, so reading two leaves of one handle
 * makes two requests.
 */
#include <nlohmann/json.hpp>

#include "engineclient/engineclient.h"
#include "engineclient/reply.h"
#include "engineclient/transport.h"

namespace korvane::engineclient {

namespace {

Field Plain(std::string name) { return Field{std::move(name), {}}; }

Field With(std::string name, std::vector<Argument> args) { return Field{std::move(name), std::move(args)}; }

// Posts the chain as one query and uses the same field list to pick the leaf's value out of the
// reply. A default handle has a null transport, and the check here turns its reads into an error
// before the pointer is used.
Result<nlohmann::json> Read(const std::shared_ptr<Transport>& transport, const taskgroup::Context& ctx,
                            const Chain& chain) {
  if (transport == nullptr) {
    return std::unexpected(WithHint("read of an engine handle that has no client: " + chain.Query()));
  }
  // Held as a JSON string so that dump() adds the quotes and escapes the ones inside:
  // query{a(x:"1"){b}} is sent as "query{a(x:\"1\"){b}}".
  nlohmann::json query = chain.Query();
  std::string body = "{\"query\":" + query.dump() + ",\"operationName\":\"\"}";
  auto reply = transport->Post(ctx, body);
  if (!reply) return Forward(reply);
  return LeafOfReply(*reply, chain.Fields());
}

}  // namespace

std::string_view TroubleshootingHint() {
  return "Please visit the Troubleshooting section of korvane's README (README.md#troubleshooting) "
         "for help with the engine.";
}

Result<std::string> Handle::ReadText(const taskgroup::Context& ctx, Field leaf) const {
  // Copied first, because the leaf is moved into the chain on the next line and the error text
  // still needs its name.
  std::string name = leaf.name;
  auto value = Read(transport_, ctx, chain_.With(std::move(leaf)));
  if (!value) return Forward(value);
  // Checked before get, which throws on a value of another type; a null from the engine thus
  // becomes an ordinary error.
  if (!value->is_string()) {
    return std::unexpected(WithHint("the engine's reply has a " + std::string(value->type_name()) +
                                    " for " + name + ", not a text"));
  }
  return value->get<std::string>();
}

Result<long long> Handle::ReadInteger(const taskgroup::Context& ctx, Field leaf) const {
  std::string name = leaf.name;
  auto value = Read(transport_, ctx, chain_.With(std::move(leaf)));
  if (!value) return Forward(value);
  // True for signed and unsigned JSON integers but not for floats: 0 passes, 0.0 is an error.
  if (!value->is_number_integer()) {
    return std::unexpected(WithHint("the engine's reply has a " + std::string(value->type_name()) +
                                    " for " + name + ", not an integer"));
  }
  return value->get<long long>();
}

Result<DirectoryID> Directory::ID(const taskgroup::Context& ctx) const { return ReadText(ctx, Plain("id")); }
Result<FileID> File::ID(const taskgroup::Context& ctx) const { return ReadText(ctx, Plain("id")); }
Result<CacheID> CacheVolume::ID(const taskgroup::Context& ctx) const { return ReadText(ctx, Plain("id")); }

Directory HostDirectory::Read() const { return Extend<Directory>(Plain("read")); }

HostDirectory Host::Workdir() const { return Extend<HostDirectory>(Plain("workdir")); }

Container Container::From(std::string address) const {
  return Extend<Container>(With("from", {{"address", std::move(address)}}));
}

Container Container::WithMountedDirectory(std::string path, DirectoryID source) const {
  return Extend<Container>(With("withMountedDirectory", {{"path", std::move(path)}, {"source", std::move(source)}}));
}

Container Container::WithMountedFile(std::string path, FileID source) const {
  return Extend<Container>(With("withMountedFile", {{"path", std::move(path)}, {"source", std::move(source)}}));
}

Container Container::WithMountedCache(std::string path, CacheID cache, std::optional<DirectoryID> source) const {
  std::vector<Argument> args = {{"path", std::move(path)}, {"cache", std::move(cache)}};
  // Without a source the argument is left out altogether, not sent as an empty text.
  if (source) args.push_back({"source", std::move(*source)});
  return Extend<Container>(With("withMountedCache", std::move(args)));
}

Container Container::WithWorkdir(std::string path) const {
  return Extend<Container>(With("withWorkdir", {{"path", std::move(path)}}));
}

Container Container::WithEnvVariable(std::string name, std::string value) const {
  return Extend<Container>(With("withEnvVariable", {{"name", std::move(name)}, {"value", std::move(value)}}));
}

Container Container::Exec(ContainerExecOpts opts) const {
  // The vector selects the list form of Argument's value, so an empty Args still travels as an
  // argument.
  return Extend<Container>(With("exec", {{"args", std::move(opts.Args)}}));
}

Container Container::WithEntrypoint(std::vector<std::string> args) const {
  return Extend<Container>(With("withEntrypoint", {{"args", std::move(args)}}));
}

File Container::File(std::string path) const {
  // Qualified because inside Container the plain name File means this method, not the class.
  return Extend<engineclient::File>(With("file", {{"path", std::move(path)}}));
}

Result<int> Container::ExitCode(const taskgroup::Context& ctx) const {
  auto code = ReadInteger(ctx, Plain("exitCode"));
  if (!code) return Forward(code);
  return static_cast<int>(*code);
}

Result<std::string> Container::Publish(const taskgroup::Context& ctx, std::string address) const {
  return ReadText(ctx, With("publish", {{"address", std::move(address)}}));
}

// Starts a new chain of one field, as Extend does for an existing handle. It can set the handle's
// protected members because Handle names Client as a friend.
template <class H>
H Client::Root(Field field) const {
  H handle;
  handle.transport_ = transport_;
  handle.chain_ = Chain().With(std::move(field));
  return handle;
}

Container Client::Container() const { return Root<engineclient::Container>(Plain("container")); }
Host Client::Host() const { return Root<engineclient::Host>(Plain("host")); }
CacheVolume Client::CacheVolume(std::string key) const {
  return Root<engineclient::CacheVolume>(With("cacheVolume", {{"key", std::move(key)}}));
}

}  // namespace korvane::engineclient

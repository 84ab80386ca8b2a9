// IDs: base64url (no padding) of {"kind": …, "v": 1, "d": description}, dumped canonically. Decoding
// checks the text's size and bracket depth before parsing, then turns the JSON into typed
// descriptions, member by member, with every type checked.
#include <array>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "digest/digest.h"
#include "engine/ids/ids.h"

namespace korvane::solver {
namespace {

using Json = nlohmann::json;

// Written into each ID as "v" and compared for equality in Decode, so raising it makes IDs issued
// before the change fail as made by another version.
constexpr int kVersion = 1;

// The deepest nesting of arrays and objects in JSON text, counted without parsing it.
size_t BracketDepth(std::string_view text) {
  // Text such as [{"a":"]["}] gives 2, since brackets inside a string don't count. Opening and
  // closing kinds aren't matched against each other here; mismatched text is left for the parser
  // to refuse.
  size_t depth = 0, deepest = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Steps over the escaped character, so that \" doesn't end the string early and expose its
        // brackets to the count.
        i++;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      // The depth is unsigned, so a stray closing bracket at depth 0 must be ignored or the count
      // would wrap to a huge number.
      depth--;
    }
  }
  return deepest;
}

// ---- encoding ----

Json StringsJson(const std::vector<std::string>& list) {
  // Starts as an explicit array, so that an empty list is written as [] and not as null, which
  // Members::Strings would refuse on the way back.
  Json out = Json::array();
  for (const auto& s : list) out.push_back(s);
  return out;
}

// Declared ahead because containers and files encode each other: a mounted file holds the
// container it comes from.
Json ContainerJson(const ContainerDesc& desc);

Json FileJson(const FileDesc& desc) { return {{"container", ContainerJson(desc.container)}, {"path", desc.path}}; }

// Visitor over Op with one overload per alternative, so a new alternative doesn't compile until it
// is handled here. The operation names and member sets must match those OpFrom expects, or an ID
// encoded here will not decode. Changing either also changes the text of IDs for the same
// description.
struct OpJson {
  Json operator()(const From& op) const { return {{"op", "from"}, {"address", op.address}}; }
  Json operator()(const WithMountedDirectory& op) const {
    return {{"op", "withMountedDirectory"}, {"path", op.path}, {"source", {{"host", op.source.digest}}}};
  }
  Json operator()(const WithMountedFile& op) const {
    // Dereferences source without a check; this relies on ContainerDesc::With refusing a null
    // source and on OpFrom always setting one.
    return {{"op", "withMountedFile"}, {"path", op.path}, {"source", FileJson(*op.source)}};
  }
  Json operator()(const WithMountedCache& op) const {
    return {{"op", "withMountedCache"}, {"path", op.path}, {"cache", op.cache.key}};
  }
  Json operator()(const WithWorkdir& op) const { return {{"op", "withWorkdir"}, {"path", op.path}}; }
  Json operator()(const WithEnvVariable& op) const {
    return {{"op", "withEnvVariable"}, {"name", op.name}, {"value", op.value}};
  }
  Json operator()(const WithEntrypoint& op) const { return {{"op", "withEntrypoint"}, {"args", StringsJson(op.args)}}; }
  Json operator()(const Exec& op) const { return {{"op", "exec"}, {"args", StringsJson(op.args)}}; }
};

Json ContainerJson(const ContainerDesc& desc) {
  // A container without operations becomes [], which ContainerFrom reads back as an empty
  // description.
  Json ops = Json::array();
  for (const Op& op : desc.ops) ops.push_back(std::visit(OpJson{}, op));
  return ops;
}

// Wraps a description in its envelope. A cache volume with key k gives
// {"d":"k","kind":"CacheID","v":1} before base64url; Decode insists on exactly these three
// members.
std::string Encode(const char* kind, Json description) {
  Json doc = {{"kind", kind}, {"v", kVersion}, {"d", std::move(description)}};
  // Object members are sorted, so the text is canonical; invalid UTF-8 cannot make it throw.
  return Base64UrlEncode(doc.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// ---- decoding ----

// Member checks of one JSON object; each failure says where it is.
class Members {
 public:
  // Keeps a reference, so the object must outlive this. The prefix where is put directly before
  // each message, so it is either empty or ends in ": ". Callers check that the value is an object
  // first.
  Members(const Json& object, std::string where) : object_(object), where_(std::move(where)) {}

  // Fails unless the object has exactly these members.
  Result<void> Exactly(std::initializer_list<std::string_view> names) const {
    // Two passes: the first refuses names outside the list, the second refuses listed names that
    // are absent. Passing both means the two sets are equal.
    for (const auto& [name, value] : object_.items()) {
      bool known = false;
      for (std::string_view n : names) known = known || n == name;
      if (!known) return Failf("{}unknown member \"{}\"", where_, name);
    }
    for (std::string_view n : names) {
      if (!object_.contains(n)) return Failf("{}missing \"{}\"", where_, n);
    }
    return {};
  }
  Result<std::string> String(const char* name) const {
    auto it = object_.find(name);
    if (it == object_.end()) return Failf("{}missing \"{}\"", where_, name);
    if (!it->is_string()) return Failf("{}\"{}\" must be a string, not {}", where_, name, it->type_name());
    return it->get<std::string>();
  }
  Result<std::vector<std::string>> Strings(const char* name) const {
    auto it = object_.find(name);
    if (it == object_.end()) return Failf("{}missing \"{}\"", where_, name);
    if (!it->is_array()) return Failf("{}\"{}\" must be a list of strings, not {}", where_, name, it->type_name());
    std::vector<std::string> out;
    // An empty list passes; the first element that isn't a string fails the whole member.
    for (const Json& v : *it) {
      if (!v.is_string()) return Failf("{}\"{}\" must be a list of strings, not hold {}", where_, name, v.type_name());
      out.push_back(v.get<std::string>());
    }
    return out;
  }
  // A member Exactly has checked is there.
  const Json& At(const char* name) const { return *object_.find(name); }
  const std::string& where() const { return where_; }

 private:
  const Json& object_;
  std::string where_;
};

bool IsSnapshotDigest(const std::string& digest) {
  return digest::IsSha256Digest(digest);
}

Result<DirectoryDesc> DirectoryFrom(const Json& d, const std::string& where) {
  if (!d.is_object()) return Failf("{}a directory must be an object, not {}", where, d.type_name());
  Members m(d, where);
  if (auto ok = m.Exactly({"host"}); !ok) return Forward(ok);
  auto digest = m.String("host");
  if (!digest) return Forward(digest);
  if (!IsSnapshotDigest(*digest)) {
    // The text comes from the ID and may be very long, so it is cut at 80 bytes. A digest of the
    // right length has 7 + 64 = 71 and is still shown whole.
    return Failf("{}\"host\" must be \"sha256:\" and 64 lowercase hex digits, not \"{}\"", where,
                 digest->size() > 80 ? digest->substr(0, 80) + "…" : *digest);
  }
  return DirectoryDesc{*digest};
}

// Declared ahead because FileFrom and ContainerFrom call each other, as their encoding
// counterparts do.
Result<ContainerDesc> ContainerFrom(const Json& d, const std::string& where, size_t nesting);

// nesting: how many file sources enclose this one (bounded, so the recursion is too).
Result<FileDesc> FileFrom(const Json& d, const std::string& where, size_t nesting) {
  // Nesting values 0 to 7 pass and 8 is refused. The test comes before anything is read at this
  // level, which is what ends the mutual recursion with ContainerFrom.
  if (nesting >= kMaxSourceNesting) return Failf("{}file sources nested more than {} deep", where, kMaxSourceNesting);
  if (!d.is_object()) return Failf("{}a file must be an object, not {}", where, d.type_name());
  Members m(d, where);
  if (auto ok = m.Exactly({"container", "path"}); !ok) return Forward(ok);
  auto path = m.String("path");
  if (!path) return Forward(path);
  // The empty test must come first, as the next one reads the first character. Only the leading
  // slash is required: "." and ".." parts are kept as they are.
  if (path->empty() || (*path)[0] != '/') return Failf("{}\"path\" must be absolute, not \"{}\"", where, *path);
  // The one place where nesting grows: operations of the same container share a level, and
  // entering a file's container adds one.
  auto container = ContainerFrom(m.At("container"), where + "container: ", nesting + 1);
  if (!container) return Forward(container);
  return FileDesc{std::move(*container), std::move(*path)};
}

// Picks the branch by the "op" member. Each branch checks the exact member set first, then the
// type of each value, and only then builds the operation; this order is what lets it use At
// without a further check.
Result<Op> OpFrom(const Json& op, const std::string& where, size_t nesting) {
  if (!op.is_object()) return Failf("{}an operation must be an object, not {}", where, op.type_name());
  auto name_it = op.find("op");
  if (name_it == op.end() || !name_it->is_string()) return Failf("{}the operation has no name", where);
  const std::string name = name_it->get<std::string>();
  // Drops the trailing ": " of the prefix to put the name in, so "operation 3: " becomes
  // "operation 3 (exec): " for the messages that follow.
  Members m(op, fmt::format("{} ({}): ", where.substr(0, where.size() - 2), name));
  // Checks member names alone; the types are checked by the String and Strings calls after it.
  auto strings = [&](std::initializer_list<std::string_view> members) -> Result<void> { return m.Exactly(members); };
  if (name == "from") {
    if (auto ok = strings({"op", "address"}); !ok) return Forward(ok);
    auto address = m.String("address");
    if (!address) return Forward(address);
    return From{*address};
  }
  if (name == "withWorkdir") {
    if (auto ok = strings({"op", "path"}); !ok) return Forward(ok);
    auto path = m.String("path");
    if (!path) return Forward(path);
    return WithWorkdir{*path};
  }
  if (name == "withEnvVariable") {
    if (auto ok = strings({"op", "name", "value"}); !ok) return Forward(ok);
    auto var = m.String("name");
    if (!var) return Forward(var);
    auto value = m.String("value");
    if (!value) return Forward(value);
    return WithEnvVariable{*var, *value};
  }
  // Both have the same shape, an args list that may be empty, so the name decides only which type
  // is built.
  if (name == "withEntrypoint" || name == "exec") {
    if (auto ok = strings({"op", "args"}); !ok) return Forward(ok);
    auto args = m.Strings("args");
    if (!args) return Forward(args);
    if (name == "exec") return Exec{*args};
    return WithEntrypoint{*args};
  }
  if (name == "withMountedCache") {
    if (auto ok = strings({"op", "path", "cache"}); !ok) return Forward(ok);
    auto path = m.String("path");
    if (!path) return Forward(path);
    auto cache = m.String("cache");
    if (!cache) return Forward(cache);
    // DecodeCacheID refuses an empty key too, so the two ways of naming a cache volume keep the
    // same rule.
    if (cache->empty()) return Failf("{}\"cache\" must not be empty", m.where());
    return WithMountedCache{*path, CacheDesc{*cache}};
  }
  if (name == "withMountedDirectory") {
    if (auto ok = strings({"op", "path", "source"}); !ok) return Forward(ok);
    auto path = m.String("path");
    if (!path) return Forward(path);
    auto source = DirectoryFrom(m.At("source"), m.where() + "source: ");
    if (!source) return Forward(source);
    return WithMountedDirectory{*path, *source};
  }
  if (name == "withMountedFile") {
    if (auto ok = strings({"op", "path", "source"}); !ok) return Forward(ok);
    auto path = m.String("path");
    if (!path) return Forward(path);
    // Nesting is passed on unchanged, because FileFrom adds one itself when it enters the file's
    // container.
    auto source = FileFrom(m.At("source"), m.where() + "source: ", nesting);
    if (!source) return Forward(source);
    return WithMountedFile{*path, std::make_shared<const FileDesc>(std::move(*source))};
  }
  return Failf("{}unknown operation \"{}\"", where, name.size() > 40 ? name.substr(0, 40) + "…" : name);
}

Result<ContainerDesc> ContainerFrom(const Json& d, const std::string& where, size_t nesting) {
  if (!d.is_array()) return Failf("{}a container must be a list of operations, not {}", where, d.type_name());
  // Tested before the reserve and the loop, so an oversized list costs no work per operation.
  if (d.size() > kMaxOps) return Failf("{}more than {} operations", where, kMaxOps);
  ContainerDesc desc;
  desc.ops.reserve(d.size());
  for (size_t i = 0; i < d.size(); i++) {
    // Operations are counted from 1 in messages, and prefixes pile up going inward: "operation 2
    // (withMountedFile): source: container: operation 1: " points at the first operation of the
    // mounted file's container.
    auto op = OpFrom(d[i], fmt::format("{}operation {}: ", where, i + 1), nesting);
    if (!op) return Forward(op);
    desc.ops.push_back(std::move(*op));
  }
  return desc;
}

// The description in an ID of that kind, or what is wrong with the ID.
Result<Json> Decode(const char* kind, const std::string& id) {
  auto decoded = id.empty() ? std::nullopt : Base64UrlDecode(id);
  if (!decoded) return Fail("not an ID issued by this engine");
  const std::string& raw = *decoded;
  // Limits the brackets before a JSON tree is built. The deepest description the other bounds
  // allow needs far fewer: 2 for the envelope and operation list, 3 for each of 8 nested file
  // sources, and 2 for an operation with a list, 28 in all.
  if (BracketDepth(raw) > kMaxIDDepth) return Failf("nested more than {} levels deep", kMaxIDDepth);
  // With exceptions off, a syntax error gives a discarded value, which isn't an object and so
  // fails the next test.
  Json doc = Json::parse(raw, nullptr, false);
  if (!doc.is_object()) return Fail("not an ID issued by this engine");
  auto got = doc.find("kind");
  if (got == doc.end() || !got->is_string() || !doc.contains("d")) return Fail("not an ID issued by this engine");
  // Compared before the version, so an ID of another kind is reported as such even when its
  // version differs too.
  if (got->get<std::string>() != kind) {
    std::string other = got->get<std::string>();
    return Failf("it is the ID of a {}", other.size() > 40 ? other.substr(0, 40) + "…" : other);
  }
  auto version = doc.find("v");
  // The type test guards the get and also refuses 1.0, which parses as a floating-point number.
  if (version == doc.end() || !version->is_number_integer() || version->get<int64_t>() != kVersion) {
    return Fail("made by another version of the engine");
  }
  // "kind", "d" and "v" have all been found by now, so a size of 3 means there is nothing else.
  if (doc.size() != 3) return Fail("not an ID issued by this engine");
  return std::move(doc["d"]);
}

// "invalid KIND "abc…": what" for an error of decoding id.
Error Invalid(const char* kind, const std::string& id, const Error& what) {
  // An ID may have up to 2^20 characters, so the message quotes no more than its first 40.
  std::string shown = id.size() > 40 ? id.substr(0, 40) + "…" : id;
  return Error{fmt::format("invalid {} \"{}\": {}", kind, shown, what.message), ErrorKind::kInvalidArgument};
}

// The shared path of the four decoders: length, envelope, then from, which turns the "d" member
// into T. Failures of the last two go through Invalid, so they carry the ID's kind, its start and
// the kInvalidArgument kind.
template <class T, class F>
Result<T> DecodeAs(const char* kind, const std::string& id, F from) {
  // Comes before base64 decoding, so oversized text is never decoded; the message gives its length
  // rather than its text.
  if (id.size() > kMaxIDLength) {
    return Failf(ErrorKind::kInvalidArgument, "invalid {}: {} characters long, more than the {} an ID may have", kind,
                 id.size(), kMaxIDLength);
  }
  auto d = Decode(kind, id);
  if (!d) return std::unexpected(Invalid(kind, id, d.error()));
  auto desc = from(*d);
  if (!desc) return std::unexpected(Invalid(kind, id, desc.error()));
  return desc;
}

}  // namespace

// Comparing the shared pointers alone would make two separately decoded copies of one file
// unequal, so the files themselves are compared when the pointers differ. Two null pointers are
// equal, one null is not.
bool WithMountedFile::operator==(const WithMountedFile& other) const {
  return path == other.path && (source == other.source || (source && other.source && *source == *other.source));
}

size_t SourceNesting(const ContainerDesc& desc) {
  size_t deepest = 0;
  for (const Op& op : desc.ops) {
    if (const auto* file = std::get_if<WithMountedFile>(&op)) {
      // Takes the longest chain, not the sum: two mounted files from containers without file
      // mounts still give 1.
      deepest = std::max(deepest, 1 + SourceNesting(file->source->container));
    }
  }
  return deepest;
}

Result<ContainerDesc> ContainerDesc::With(Op op) const {
  // A container of 999 operations can take one more and one of 1000 can't, the same limit
  // ContainerFrom puts on a decoded list.
  if (ops.size() >= kMaxOps) return Failf("a container may have at most {} operations", kMaxOps);
  if (const auto* file = std::get_if<WithMountedFile>(&op)) {
    if (!file->source) return Fail("withMountedFile: no source file");
    // The new mount adds a level to what its source already has: a source container of nesting 7
    // gives 8 and passes, one of 8 gives 9 and fails.
    if (1 + SourceNesting(file->source->container) > kMaxSourceNesting) {
      return Failf("withMountedFile: file sources may nest at most {} deep", kMaxSourceNesting);
    }
  }
  // Works on a copy, so this description stays as it was and can be extended in several
  // directions. Mounted files are shared by pointer, not copied.
  ContainerDesc next = *this;
  next.ops.push_back(std::move(op));
  return next;
}

// The kind given here must be the same string the matching Decode function passes, or the ID is
// refused as one of another kind.
std::string EncodeID(const ContainerDesc& desc) { return Encode("ContainerID", ContainerJson(desc)); }
std::string EncodeID(const DirectoryDesc& desc) { return Encode("DirectoryID", {{"host", desc.digest}}); }
std::string EncodeID(const FileDesc& desc) { return Encode("FileID", FileJson(desc)); }
std::string EncodeID(const CacheDesc& desc) { return Encode("CacheID", desc.key); }

Result<ContainerDesc> DecodeContainerID(const std::string& id) {
  return DecodeAs<ContainerDesc>("ContainerID", id, [](const Json& d) { return ContainerFrom(d, "", 0); });
}

Result<DirectoryDesc> DecodeDirectoryID(const std::string& id) {
  return DecodeAs<DirectoryDesc>("DirectoryID", id, [](const Json& d) { return DirectoryFrom(d, ""); });
}

Result<FileDesc> DecodeFileID(const std::string& id) {
  return DecodeAs<FileDesc>("FileID", id, [](const Json& d) { return FileFrom(d, "", 0); });
}

Result<CacheDesc> DecodeCacheID(const std::string& id) {
  // The return type is spelled out because the branches return different types, an error and a
  // CacheDesc.
  return DecodeAs<CacheDesc>("CacheID", id, [](const Json& d) -> Result<CacheDesc> {
    if (!d.is_string()) return Failf("a cache volume must be a string, not {}", d.type_name());
    if (d.get<std::string>().empty()) return Fail("the cache volume's key is empty");
    return CacheDesc{d.get<std::string>()};
  });
}

// Splits at slashes and rebuilds from the parts kept. "/a/../../b/./c//" gives "/b/c": the first
// ".." removes a, the second finds nothing to remove. A relative path is taken from the root, so
// "a" gives "/a".
std::string CleanPath(const std::string& path) {
  std::vector<std::string> parts;
  size_t i = 0;
  // Reaching the end exactly is allowed: after a trailing slash it yields one empty part, which is
  // dropped, and then i moves past the end.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string part = path.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

// Base "/app" with "../x" gives "/x"; an empty path gives the cleaned base.
std::string JoinPath(const std::string& base, const std::string& path) {
  if (!path.empty() && path[0] == '/') return CleanPath(path);
  return CleanPath(base + "/" + path);
}

// For display only: arguments aren't quoted, so {"a b"} and {"a", "b"} give the same text and it
// can't be split back.
std::string CommandText(const std::vector<std::string>& argv) {
  std::string text;
  for (const auto& a : argv) {
    if (!text.empty()) text += ' ';
    text += a;
  }
  return text;
}

}  // namespace korvane::solver

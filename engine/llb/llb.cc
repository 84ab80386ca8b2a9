/*
 * Builds a BuildKit graph by turning images, local directories, commands and file copies into
 * protobuf ops. Each op is filled in completely and then handed to Add, which marshals it, names
 * it by the digest of its bytes and stores it once. The Output returned is what later ops take as
 * input, so an input must come from the same definition and be added first. Serialize writes the
 * ops in the order added, inputs before their users, and ends with an op that points at the
 * result.
 */
#include "engine/llb/llb.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include "digest/digest.h"
#include "engine/llb/llb.pb.h"

namespace korvane::llb {
namespace {

// Stands for no input or no output in mounts and file actions, where 0 would name the first one.
constexpr int64_t kNone = -1;

// Maps are written in key order, so the same message always gives the same bytes.
std::string Marshal(const google::protobuf::MessageLite& message) {
  std::string out;
  {
    // The inner scope matters: the streams hand back unused buffer space when destroyed, so the
    // string has its final length only after the closing brace.
    google::protobuf::io::StringOutputStream stream(&out);
    google::protobuf::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    message.SerializeToCodedStream(&coded);
  }
  return out;
}

void SetPlatform(pb::Op& op) {
  op.mutable_platform()->set_architecture("amd64");
  op.mutable_platform()->set_os("linux");
}

// The index of output among the op's inputs, added when new; -1 for scratch.
int64_t InputIndex(pb::Op& op, const Output& output) {
  if (output.scratch()) return kNone;
  for (int i = 0; i < op.inputs_size(); i++) {
    // Both parts must match, because two outputs of one exec share a digest: indexes 0 and 1 of
    // the same op become two inputs.
    if (op.inputs(i).digest() == output.digest && op.inputs(i).index() == output.index) return i;
  }
  pb::Input* input = op.add_inputs();
  input->set_digest(output.digest);
  input->set_index(output.index);
  return op.inputs_size() - 1;
}

}  // namespace

std::string Definition::Add(const pb::Op& op, const std::string& name) {
  std::string bytes = Marshal(op);
  std::string digest = digest::DigestOf(bytes);
  // An op already present leaves the order and keys untouched, and its digest is still returned.
  if (ops_.emplace(digest, std::move(bytes)).second) {
    order_.push_back(digest);
    pb::Op keyed = op;
    // Throws std::out_of_range when an input was never added to this definition.
    for (pb::Input& input : *keyed.mutable_inputs()) input.set_digest(keys_.at(input.digest()));
    // Two local sources that differ only in session keep different digests but get the same key,
    // and so do ops built on them.
    if (keyed.has_source()) keyed.mutable_source()->mutable_attrs()->erase("local.session");
    // The prefix keeps keys apart from op digests: without it, an op with no inputs and no session
    // would have its own digest as key.
    keys_.emplace(digest, digest::DigestOf("korvane-llb-key\n" + Marshal(keyed)));
  }
  // The first name given stays; adding the same op again under another name doesn't replace it.
  if (!name.empty()) names_.emplace(digest, name);
  return digest;
}

std::string Definition::Key(const std::string& digest) const {
  auto it = keys_.find(digest);
  return it == keys_.end() ? "" : it->second;
}

Output Definition::Image(const std::string& reference, const std::string& name) {
  pb::Op op;
  op.mutable_source()->set_identifier("docker-image://" + reference);
  SetPlatform(op);
  return Output{Add(op, name), 0};
}

Output Definition::Local(const std::string& name, const std::string& shared_key, const std::string& display,
                         const std::string& session) {
  pb::Op op;
  pb::SourceOp* source = op.mutable_source();
  source->set_identifier("local://" + name);
  (*source->mutable_attrs())["local.sharedkeyhint"] = shared_key;
  // Left out when empty rather than set to "", as even an empty entry would change the op's bytes
  // and digest.
  if (!session.empty()) (*source->mutable_attrs())["local.session"] = session;
  return Output{Add(op, display), 0};
}

std::vector<Output> Definition::Run(const Exec& exec) {
  pb::Op op;
  pb::ExecOp* run = op.mutable_exec();
  pb::Meta* meta = run->mutable_meta();
  for (const auto& a : exec.args) meta->add_args(a);
  for (const auto& e : exec.env) meta->add_env(e);
  meta->set_cwd(exec.cwd);
  meta->set_user(exec.user);
  if (exec.proxies != Exec::Proxies{}) {
    pb::ProxyEnv* proxies = meta->mutable_proxy_env();
    proxies->set_http_proxy(exec.proxies.http);
    proxies->set_https_proxy(exec.proxies.https);
    proxies->set_ftp_proxy(exec.proxies.ftp);
    proxies->set_no_proxy(exec.proxies.no);
    proxies->set_all_proxy(exec.proxies.all);
  }
  switch (exec.network) {
    case Exec::Network::kSandbox: run->set_network(pb::UNSET); break;
    case Exec::Network::kHost: run->set_network(pb::HOST); break;
    case Exec::Network::kNone: run->set_network(pb::NONE); break;
  }
  // Numbers only the bind mounts that have an output, without gaps: bind with output, cache, bind
  // without, bind with output get 0, -1, -1 and 1.
  int64_t outputs = 0;
  for (const Mount& m : exec.mounts) {
    pb::Mount* mount = run->add_mounts();
    mount->set_dest(m.dest);
    if (m.kind == Mount::Kind::kCache) {
      mount->set_mounttype(pb::CACHE);
      mount->set_input(kNone);
      mount->set_output(kNone);
      mount->mutable_cacheopt()->set_id(m.cache_id);
      mount->mutable_cacheopt()->set_sharing(pb::SHARED);
      continue;
    }
    if (m.kind == Mount::Kind::kSsh) {
      mount->set_mounttype(pb::SSH);
      mount->set_input(kNone);
      mount->set_output(kNone);
      mount->mutable_sshopt()->set_id(m.ssh_id);
      mount->mutable_sshopt()->set_mode(0600);
      continue;
    }
    // Mounts of the same output share one input of the op, and scratch gives -1.
    mount->set_input(InputIndex(op, m.input));
    mount->set_selector(m.selector);
    mount->set_readonly(m.readonly);
    mount->set_output(m.output ? outputs++ : kNone);
  }
  SetPlatform(op);
  // The digest covers the finished op, so the outputs can be named only after everything is set.
  std::string digest = Add(op, exec.name);
  std::vector<Output> out;
  for (int64_t i = 0; i < outputs; i++) out.push_back(Output{digest, i});
  return out;
}

Output Definition::Copy(const Output& from, const std::string& src, const Output& onto, const std::string& dest,
                        const std::string& name, bool contents) {
  pb::Op op;
  pb::FileAction* action = op.mutable_file()->add_actions();
  // The order of these two calls fixes the input numbers and so the digest: normally onto is 0 and
  // from is 1. With a scratch onto, it is -1 and from becomes 0.
  action->set_input(InputIndex(op, onto));
  action->set_secondaryinput(InputIndex(op, from));
  action->set_output(0);
  pb::FileActionCopy* copy = action->mutable_copy();
  copy->set_src(src);
  copy->set_dest(dest);
  copy->set_mode(-1);  // keep the source's
  copy->set_followsymlink(true);
  copy->set_dircopycontents(contents);
  copy->set_createdestpath(true);
  copy->set_timestamp(-1);  // keep the source's
  SetPlatform(op);
  return Output{Add(op, name), 0};
}

Output Definition::Gather(const std::vector<Output>& outputs, const std::string& name) {
  pb::Op op;
  std::vector<int64_t> inputs;
  for (const Output& o : outputs) {
    if (!o.scratch()) inputs.push_back(InputIndex(op, o));
  }
  // One copy from each input of a pattern that matches nothing, each onto the one before (an
  // action's input past the op's inputs is an earlier action's result).
  const int64_t count = op.inputs_size();
  // With three different outputs, count is 3: the actions start from -1, 3 and 4, copy from inputs
  // 0, 1 and 2, and only the last has an output. A repeated output adds an action but no input,
  // which is why count comes from the op and not from the list.
  for (size_t i = 0; i < inputs.size(); i++) {
    pb::FileAction* action = op.mutable_file()->add_actions();
    action->set_input(i == 0 ? kNone : count + static_cast<int64_t>(i) - 1);
    action->set_secondaryinput(inputs[i]);
    action->set_output(i + 1 == inputs.size() ? 0 : kNone);
    pb::FileActionCopy* copy = action->mutable_copy();
    copy->set_src("/.korvane-gather-none-*");
    copy->set_dest("/");
    copy->set_mode(-1);
    copy->set_allowwildcard(true);
    // Without this, a pattern that matches nothing would be an error, and here it is meant to
    // match nothing.
    copy->set_allowemptywildcard(true);
    copy->set_timestamp(-1);
  }
  if (inputs.empty()) return Output{};
  SetPlatform(op);
  return Output{Add(op, name), 0};
}

std::string Definition::Serialize(const Output& result) const {
  pb::Definition def;
  // Goes by order_, since the map is sorted by digest and would lose the order in which ops depend
  // on each other.
  for (const auto& digest : order_) {
    def.add_def(ops_.at(digest));
    if (auto it = names_.find(digest); it != names_.end()) {
      (*(*def.mutable_metadata())[digest].mutable_description())["llb.customname"] = it->second;
    }
  }
  // The last op has no operation of its own: its one input is the definition's result.
  pb::Op last;
  // A scratch result leaves the last op without inputs.
  if (!result.scratch()) InputIndex(last, result);
  def.add_def(Marshal(last));
  return Marshal(def);
}

}  // namespace korvane::llb

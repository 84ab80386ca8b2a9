// The parts of this machine: containers run by runc, images moved by the libcurl registry client.
#include "engine/solver/solver.h"
#include "engine/solver/store.h"

namespace korvane::solver {
namespace {

// Adapts this machine's container runner and registry client to the interfaces the solver works
// through, and assembles them into its parts. The adapters pass calls on and hold no state beyond
// what they own or share. LocalParts opens the store, readies the runner and then builds the rest;
// WorkerParts builds the store and registry side alone and takes the container work from a worker
// it is given. In both, one blob store and one registry client are shared by the parts that move
// images. The first step that fails ends the assembly with its error.
class RuncExecutor : public Executor {
 public:
  explicit RuncExecutor(std::unique_ptr<exec::Runner> runner) : runner_(std::move(runner)) {}
  Result<exec::RunResult> Run(const exec::RunSpec& spec, const CancelToken& cancel) override {
    return runner_->Run(spec, cancel);
  }

 private:
  std::unique_ptr<exec::Runner> runner_;
};

class ClientRegistry : public Registry {
 public:
  ClientRegistry(std::shared_ptr<oci::RegistryClient> client, std::shared_ptr<oci::ContentStore> blobs)
      : blobs_(std::move(blobs)), client_(std::move(client)) {}
  Result<oci::Image> Resolve(const oci::Reference& reference, const CancelToken& cancel) override {
    return client_->Resolve(reference, cancel);
  }
  Result<std::string> ManifestDigest(const oci::Reference& reference, const CancelToken& cancel) override {
    return client_->ManifestDigest(reference, cancel);
  }
  Result<void> FetchLayers(const oci::Image& image, const CancelToken& cancel) override {
    return client_->FetchLayers(image, cancel);
  }
  Result<oci::Image> ResolveWithConfigSource(const oci::Reference& reference, const CancelToken& cancel,
                                             const std::function<void(const oci::Descriptor& config)>& before_config) override {
    return client_->Resolve(reference, cancel, before_config);
  }
  Result<bool> StreamLayer(const oci::Image& image, const oci::Descriptor& layer,
                           const std::function<bool(std::string_view)>& on_data, const CancelToken& cancel) override {
    // The client's own success value is not passed on: a stream that went through answers true,
    // and a failure travels as the error.
    auto streamed = client_->StreamLayer(image, layer, on_data, cancel);
    if (!streamed) return Forward(streamed);
    return true;
  }
  Result<std::string> Push(const oci::Reference& target, const oci::PushRequest& request,
                           const CancelToken& cancel) override {
    return client_->Push(target, request, cancel);
  }

 private:
  // Declared before client_ and so released after it, since members are destroyed in reverse
  // order.
  std::shared_ptr<oci::ContentStore> blobs_;  // the client writes into it
  std::shared_ptr<oci::RegistryClient> client_;
};

}  // namespace

Result<Parts> LocalParts(const Settings& settings, oci::RegistrySettings registry) {
  auto store = Store::Open(settings.state_dir);
  if (!store) return Forward(store);
  // The clean-up comes before a runner is created over the same runs root, so it cannot meet a run
  // started by this one.
  exec::Runner::CleanUpStale(store->RunsRoot(), settings.path);
  auto runner = exec::Runner::Create(
      exec::Settings{.runtime = settings.runtime, .runs_root = store->RunsRoot(), .path = settings.path});
  if (!runner) return Forward(runner);
  // Checked before any part is built, so a machine that cannot run containers fails here and not
  // at the first command.
  if (auto ok = (*runner)->CheckPrerequisites(); !ok) return Forward(ok);
  Parts parts;
  parts.store = std::make_shared<const Store>(*store);
  parts.blobs = std::make_shared<oci::ContentStore>(settings.state_dir);
  parts.executor = std::make_unique<RuncExecutor>(std::move(*runner));
  // The client is given the store itself, not the shared pointer, so parts.blobs has to be set
  // before this line.
  parts.registry_client = std::make_shared<oci::RegistryClient>(std::move(registry), *parts.blobs);
  parts.registry = std::make_unique<ClientRegistry>(parts.registry_client, parts.blobs);
  // Either a source to read from or a destination to write to is enough for a cache. With neither,
  // the pointer stays null, which the solver takes as no shared cache.
  if (!settings.remote_cache.from.empty() || settings.remote_cache.to) {
    parts.remote_cache = std::make_unique<remotecache::Cache>(settings.remote_cache, parts.registry_client, parts.blobs);
  }
  return parts;
}

Result<Parts> WorkerParts(const Settings& settings, oci::RegistrySettings registry, std::unique_ptr<Worker> worker) {
  auto store = Store::Open(settings.state_dir);
  if (!store) return Forward(store);
  Parts parts;
  parts.store = std::make_shared<const Store>(std::move(*store));
  parts.blobs = std::make_shared<oci::ContentStore>(settings.state_dir);
  parts.registry_client = std::make_shared<oci::RegistryClient>(std::move(registry), *parts.blobs);
  parts.registry = std::make_unique<ClientRegistry>(parts.registry_client, parts.blobs);
  // No runner, executor or shared cache is made here, and the runs root is not cleaned. The
  // executor stays null, and the worker, now owned by the parts, does the container work.
  parts.worker = std::move(worker);
  return parts;
}

}  // namespace korvane::solver

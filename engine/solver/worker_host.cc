// The solver as a worker sees it: its images, snapshots, registry, store and progress display.
#include "engine/solver/impl.h"

namespace korvane::solver {
// Ties one request to the solver. Settings, store, registry and progress come from the Impl, while
// image resolution, holds, cancellation and the passed environment go by the request, so two
// requests cannot share a Host. It keeps only references: the Impl and the Request must both
// outlive it.
class Solver::Impl::Host : public WorkerHost {
 public:
  Host(Solver::Impl& s, Request& request) : s_(s), request_(request) {}
  const std::string& state_dir() const override { return s_.settings.state_dir; }
  const std::string& ssh_auth_sock() const override { return s_.settings.ssh_auth_sock; }
  std::optional<int64_t> source_date_epoch() const override { return s_.settings.source_date_epoch; }
  const std::string& docker_config_dir() const override { return s_.settings.docker_config_dir; }
  progress::Writer& progress() override { return *s_.progress; }
  oci::ContentStore& blobs() override { return *s_.content; }
  Registry& registry() override { return *s_.registry; }
  Result<std::shared_ptr<const oci::Image>> ResolveImage(const std::string& address) override {
    return s_.ResolveImage(request_, address);
  }
  Result<std::string> DirectoryPath(const DirectoryDesc& directory) override {
    auto layers = s_.DirectoryLayers(request_, directory);
    if (!layers) return Forward(layers);
    // A single layer is a complete folder already, so its own path is answered and nothing is
    // copied.
    if (layers->size() == 1) return layers->front().dir;
    // The worker reads one folder: a stack of changes is flattened into an entry of its own.
    const std::string entry = s_.store->SnapshotsRoot() + "/" + directory.digest.substr(directory.digest.find(':') + 1);
    // entry is named by the part of the digest after the colon: "sha256:ab12" gives "ab12" under
    // SnapshotsRoot(). A digest without a colon is used whole, as npos + 1 wraps to 0.
    const std::string whole = snapshot::WholeCopyPath(entry);
    // Held before the copy is made, so that there is no moment when the finished copy lies in the
    // store without this request's hold.
    solver::Hold(&request_.holds(), *s_.store, whole);
    auto stamp = [&](const std::string& dir) { return s_.store->StampNewEntry(dir); };
    if (auto made = snapshot::MakeWholeCopy(entry, whole, stamp); !made) return Forward(made);
    return whole;
  }
  Result<std::string> MakeTempDir() override { return s_.store->MakeTempDir(); }
  Result<std::string> PushImage(const ImageToPush& image, const std::string& address) override {
    return s_.PushImage(request_, image, address, s_.progress->Start("exporting layers"));
  }
  // The solver:: is needed: inside this class a plain Hold names this member, which hides the free
  // function.
  bool Hold(const std::string& path) override { return solver::Hold(&request_.holds(), *s_.store, path); }
  const PassedEnv& passed_env() const override { return s_.Passed(request_); }
  const CancelToken& cancel() const override { return request_.cancel(); }
  Request& request() { return request_; }

 private:
  Solver::Impl& s_;
  Request& request_;
};

// Each call makes a new Host that refers to request, so the caller must drop it before the request
// goes.
std::unique_ptr<WorkerHost> Solver::Impl::MakeHost(Request& request) { return std::make_unique<Host>(*this, request); }

// The local worker is only ever given hosts that MakeHost made.
Request& Solver::Impl::RequestOf(WorkerHost& host) { return static_cast<Host&>(host).request(); }

}  // namespace korvane::solver

// The solver as a worker sees it: its images, snapshots, registry, store and progress display.
#include "engine/solver/impl.h"

namespace korvane::solver {
class Solver::Impl::Host : public WorkerHost {
 public:
  explicit Host(Solver::Impl& s) : s_(s) {}
  const std::string& state_dir() const override { return s_.settings.state_dir; }
  const std::string& ssh_auth_sock() const override { return s_.settings.ssh_auth_sock; }
  std::optional<int64_t> source_date_epoch() const override { return s_.settings.source_date_epoch; }
  progress::Writer& progress() override { return *s_.progress; }
  oci::ContentStore& blobs() override { return *s_.content; }
  Registry& registry() override { return *s_.registry; }
  Result<std::shared_ptr<const oci::Image>> ResolveImage(const std::string& address) override {
    return s_.ResolveImage(address);
  }
  Result<std::string> DirectoryPath(const DirectoryDesc& directory) override {
    auto layers = s_.DirectoryLayers(directory);
    if (!layers) return Forward(layers);
    return layers->front().dir;
  }
  Result<std::string> MakeTempDir() override { return s_.store->MakeTempDir(); }
  Result<std::string> PushImage(const ImageToPush& image, const std::string& address) override {
    return s_.PushImage(image, address, s_.progress->Start("exporting layers"));
  }
  bool Hold(const std::string& path) override { return solver::Hold(*s_.store, path); }
  const PassedEnv& passed_env() const override { return s_.Passed(); }

 private:
  Solver::Impl& s_;
};

std::unique_ptr<WorkerHost> Solver::Impl::MakeHost() { return std::make_unique<Host>(*this); }

}  // namespace korvane::solver

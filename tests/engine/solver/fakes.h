// A fake executor and a fake registry behind the solver's seams, so its logic is tested without root,
// runc or a registry.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "digest/digest.h"
#include "engine/solver/solver.h"

namespace korvane::solver::testing {

// Records every run and answers what behaviour says (exit 0 when unset).
class FakeExecutor : public Executor {
 public:
  std::function<Result<exec::RunResult>(const exec::RunSpec&)> behaviour;

  Result<exec::RunResult> Run(const exec::RunSpec& spec, const CancelToken&) override {
    {
      std::lock_guard lock(mu_);
      runs_.push_back(spec);
    }
    return behaviour ? behaviour(spec) : exec::RunResult{};
  }
  std::vector<exec::RunSpec> runs() const {
    std::lock_guard lock(mu_);
    return runs_;
  }
  size_t count() const {
    std::lock_guard lock(mu_);
    return runs_.size();
  }

 private:
  mutable std::mutex mu_;
  std::vector<exec::RunSpec> runs_;
};

// Images by reference text, with layers that are never fetched; pushes are refused. Counts what it
// was asked.
class FakeRegistry : public Registry {
 public:
  // An image of that many (never fetched) layers and that configuration, under its address; adding
  // another under the same address moves the tag.
  void Add(const std::string& address, nlohmann::json config, size_t layers = 0) {
    auto ref = oci::ParseReference(address);
    oci::Image image;
    image.reference = *ref;
    image.config = std::move(config);
    for (size_t i = 0; i < layers; i++) {
      std::string digest = fmt::format("sha256:{:064x}", i + 1);
      image.layers.push_back({.media_type = "application/vnd.oci.image.layer.v1.tar+gzip", .digest = digest, .size = 1});
      image.diff_ids.push_back(digest);
    }
    image.manifest_digest = digest::DigestOf(image.config.dump() + std::to_string(layers));
    image.reference.digest = image.manifest_digest;
    std::lock_guard lock(mu_);
    images_[ref->String()] = std::move(image);
  }
  void Remove(const std::string& address) {
    std::lock_guard lock(mu_);
    images_.erase(oci::ParseReference(address)->String());
  }
  Result<oci::Image> Resolve(const oci::Reference& reference, const CancelToken&) override {
    std::lock_guard lock(mu_);
    resolves_++;
    return Find(reference);
  }
  Result<std::string> ManifestDigest(const oci::Reference& reference, const CancelToken&) override {
    std::lock_guard lock(mu_);
    heads_++;
    auto image = Find(reference);
    if (!image) return Forward(image);
    return image->reference.digest;
  }
  Result<void> FetchLayers(const oci::Image& image, const CancelToken&) override {
    return Failf("the fake registry has no layer blobs for {}", image.reference.String());
  }
  Result<std::string> Push(const oci::Reference&, const oci::PushRequest&, const CancelToken&) override {
    return Fail("the fake registry takes no pushes");
  }
  int resolves() {
    std::lock_guard lock(mu_);
    return resolves_;
  }
  int heads() {
    std::lock_guard lock(mu_);
    return heads_;
  }

 private:
  // By tag, or by digest among the images of the repository.
  Result<oci::Image> Find(const oci::Reference& reference) {
    for (const auto& [address, image] : images_) {
      const oci::Reference& r = image.reference;
      bool same_repository = r.registry == reference.registry && r.repository == reference.repository;
      if (same_repository && (reference.digest.empty() ? r.tag == reference.tag : r.digest == reference.digest)) {
        return image;
      }
    }
    return Failf("no image {} in the fake registry", reference.String());
  }

  std::mutex mu_;
  std::map<std::string, oci::Image> images_;
  int resolves_ = 0;
  int heads_ = 0;
};

// Pass calls on to a fake that the test keeps (the solver owns what it is given).
class ForwardExecutor : public Executor {
 public:
  explicit ForwardExecutor(Executor& to) : to_(to) {}
  Result<exec::RunResult> Run(const exec::RunSpec& spec, const CancelToken& cancel) override {
    return to_.Run(spec, cancel);
  }

 private:
  Executor& to_;
};

class ForwardRegistry : public Registry {
 public:
  explicit ForwardRegistry(Registry& to) : to_(to) {}
  Result<oci::Image> Resolve(const oci::Reference& r, const CancelToken& c) override { return to_.Resolve(r, c); }
  Result<std::string> ManifestDigest(const oci::Reference& r, const CancelToken& c) override {
    return to_.ManifestDigest(r, c);
  }
  Result<void> FetchLayers(const oci::Image& i, const CancelToken& c) override { return to_.FetchLayers(i, c); }
  Result<bool> StreamLayer(const oci::Image& i, const oci::Descriptor& l,
                           const std::function<bool(std::string_view)>& on_data, const CancelToken& c) override {
    return to_.StreamLayer(i, l, on_data, c);
  }
  Result<std::string> Push(const oci::Reference& t, const oci::PushRequest& r, const CancelToken& c) override {
    return to_.Push(t, r, c);
  }

 private:
  Registry& to_;
};

}  // namespace korvane::solver::testing

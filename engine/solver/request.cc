// The request object: what one request of the API holds, resolves and shows.
#include "engine/solver/impl.h"

namespace korvane::solver {

std::shared_ptr<const oci::Image> RunImages::Find(const std::string& name) const {
  MutexLock lock(mu_);
  auto it = images_.find(name);
  return it != images_.end() ? it->second : nullptr;
}

void RunImages::Put(const std::string& name, std::shared_ptr<const oci::Image> image) {
  MutexLock lock(mu_);
  images_.emplace(name, std::move(image));  // the first resolution of a run stays its answer
}

Request::Request() : Request(Options{}) {}

Request::Request(Options options)
    : client_(std::move(options.client)), passed_env_(std::move(options.passed_env)),
      images_(options.run ? std::move(options.run) : std::make_shared<RunImages>()),
      cancel_(std::move(options.cancel)), holds_(std::make_unique<Holds>()) {}

Request::~Request() = default;

bool Request::FirstShowing(const std::string& key) {
  MutexLock lock(mu_);
  return shown_steps_.insert(key).second;
}

}  // namespace korvane::solver

// A Go module proxy on loopback for the engine tests: module versions made of given files, and
// the requests it was asked.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tests/engine/oci/fault_proxy.h"

namespace korvane::testing {

using ModuleFiles = std::vector<std::pair<std::string, std::string>>;

// A zip of stored (uncompressed) files, as Go's module zips may be.
std::string StoredZip(const ModuleFiles& files);
// Go's "h1:" hash of a set of files (what go.sum holds): sha256 over "<hex sha256>  <name>\n" of
// each file in name order.
std::string GoSumHash(ModuleFiles files);

class ModuleProxy {
 public:
  ModuleProxy();
  // Serving one module version.
  ModuleProxy(const std::string& module, const std::string& version, const std::string& go_mod, const ModuleFiles& files);
  ~ModuleProxy();
  // Serves one more module version (go.mod and files; one version per module); answers its go.sum lines.
  std::string Add(const std::string& module, const std::string& version, const std::string& go_mod,
                  const ModuleFiles& files);
  std::string url() const { return "http://" + server_->address(); }
  const std::string& go_sum() const { return go_sum_; }  // of every module served
  std::vector<std::string> requests() { return server_->requests(); }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> files_;
  std::string go_sum_;
  std::unique_ptr<oci::testing::FaultProxy> server_;
};

}  // namespace korvane::testing

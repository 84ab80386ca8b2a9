// Fuzzes the engine's GraphQL request path: the bytes as a POST /query body, then as a document.
// Every document is parsed and validated against the engine's own schema; it is executed too
// unless it names a field that makes the solver work (pull, run, push, snapshot, cache volume).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/api/api.h"
#include "engine/api/parser.h"
#include "engine/api/validate.h"
#include "engine/progress/progress.h"
#include "engine/solver/solver.h"
#include "tests/support/support.h"

namespace {

using namespace korvane;

// The exit status when the engine cannot be set up here; the corpus test counts it as skipped.
constexpr int kCannotRunHere = 77;

// The engine's schema over a solver in a fresh state directory that is never asked to work.
struct Engine {
  testsupport::TempDir state{"korvane-fuzz-state"};
  progress::Writer progress{-1};
  std::unique_ptr<solver::Solver> solver;
  std::unique_ptr<graphql::Schema> schema;

  Engine() {
    solver::Settings settings{.state_dir = state.path()};
    auto parts = solver::LocalParts(settings, oci::RegistrySettings{});
    if (!parts) {
      // Not a fault of the code under test: this machine cannot host the engine (root, runc).
      std::fprintf(stderr, "graphql fuzz target: cannot set up the engine's parts: %s\n", parts.error().message.c_str());
      return;
    }
    auto made = solver::Solver::Create(settings, std::move(*parts), progress);
    if (!made) {
      // Not a fault of the code under test: this machine cannot host the engine (root, runc).
      std::fprintf(stderr, "graphql fuzz target: cannot create the solver: %s\n", made.error().message.c_str());
      return;
    }
    solver = std::move(*made);
    auto built = api::BuildSchema(*solver);
    if (!built) {
      std::fprintf(stderr, "graphql fuzz target: cannot build the schema: %s\n", built.error().message.c_str());
      std::abort();
    }
    schema = std::make_unique<graphql::Schema>(std::move(*built));
  }
};

const graphql::Schema& TheSchema() {
  static const Engine engine;
  if (engine.schema == nullptr) std::exit(kCannotRunHere);
  return *engine.schema;
}

// A GraphQL name cannot be escaped, so a document whose text lacks these words selects none of
// the fields that reach the solver's work. Query.file shares its name with Container.file, whose
// File.id resolves a path in the container, so both are left out.
bool SafeToExecute(std::string_view query) {
  for (std::string_view word : {"exitCode", "publish", "contents", "file", "read", "cacheVolume"}) {
    if (query.find(word) != std::string_view::npos) return false;
  }
  return true;
}

// A resolver that throws is caught and answered as an "internal error: " field error, and one
// thrown past the executor as a 500: both are faults.
void CheckErrors(const nlohmann::ordered_json& response) {
  if (!response.is_object() || !response.contains("errors")) return;
  for (const auto& error : response["errors"]) {
    const auto& message = error.value("message", std::string());
    if (message.rfind("internal error: ", 0) != 0) continue;
    std::fprintf(stderr, "graphql fuzz target: %s\n", message.c_str());
    std::abort();
  }
}

void ParseAndValidate(const graphql::Schema& schema, std::string_view query) {
  auto doc = graphql::ParseDocument(query);
  if (doc) graphql::Validate(schema.impl(), *doc);
}

void Document(const graphql::Schema& schema, const std::string& query) {
  if (SafeToExecute(query)) {
    CheckErrors(graphql::Execute(schema, graphql::Request{.query = query}));
  } else {
    ParseAndValidate(schema, query);
  }
}

void Body(const graphql::Schema& schema, const std::string& body) {
  nlohmann::json parsed = nlohmann::json::parse(body, nullptr, false);
  const nlohmann::json* query = nullptr;
  if (parsed.is_object()) {
    auto it = parsed.find("query");
    if (it != parsed.end() && it->is_string()) query = &*it;
  }
  if (query == nullptr || SafeToExecute(query->get_ref<const std::string&>())) {
    graphql::HttpReply reply = graphql::HandleRequest(schema, body);
    CheckErrors(nlohmann::ordered_json::parse(reply.body, nullptr, false));
  } else {
    ParseAndValidate(schema, query->get_ref<const std::string&>());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const graphql::Schema& schema = TheSchema();
  std::string input(reinterpret_cast<const char*>(data), size);
  Body(schema, input);
  Document(schema, input);
  return 0;
}

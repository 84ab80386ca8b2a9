// Runs one GraphQL query against a real engine core: engine_query STATE_DIR WORKDIR QUERY.
// Prints the response; used by tests that need an engine in a process of its own.
#include <cstdio>

#include "engine/api/api.h"
#include "engine/progress/progress.h"
#include "engine/solver/solver.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: engine_query STATE_DIR WORKDIR QUERY\n");
    return 2;
  }
  korvane::progress::Writer writer(1);
  korvane::solver::Settings settings{.state_dir = argv[1]};
  auto parts = korvane::solver::LocalParts(settings, korvane::oci::SettingsFrom(korvane::ProcessEnvironment()));
  if (!parts) {
    std::fprintf(stderr, "%s\n", parts.error().message.c_str());
    return 1;
  }
  auto solver = korvane::solver::Solver::Create(settings, std::move(*parts), writer);
  if (!solver) {
    std::fprintf(stderr, "%s\n", solver.error().message.c_str());
    return 1;
  }
  auto schema = korvane::api::BuildSchema(**solver);
  if (!schema) return 1;
  auto response = korvane::graphql::Execute(*schema, {.query = argv[3], .context = korvane::api::RequestContext{korvane::solver::HostFolder{.name = argv[2]}}});
  writer.Flush();
  std::printf("%s\n", response.dump().c_str());
  return response.contains("errors") ? 1 : 0;
}

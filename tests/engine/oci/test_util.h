// Shared helpers of the image and registry tests: temporary folders, the test registries from
// the environment, reading files and running commands.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/support.h"

namespace korvane::oci::testing {

using TempDir = ::korvane::testsupport::TempDir;

inline std::string Env(const char* name) {
  const char* value = getenv(name);
  return value != nullptr ? value : "";
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
}

// Runs a shell command built from test-controlled text; returns its standard output.
inline std::string RunCommand(const std::string& command, int* status = nullptr) {
  return testsupport::ShellOutput(command, status);
}

// A name that differs between runs, for repositories that must start empty.
inline std::string Nonce() {
  return std::to_string(getpid()) + "-" + std::to_string(time(nullptr)) + "-" + std::to_string(rand() % 100000);
}

}  // namespace korvane::oci::testing

#define REQUIRE_REGISTRY(var)                                                              \
  std::string var = ::korvane::oci::testing::Env("KORVANE_TEST_REGISTRY");                   \
  if (var.empty()) GTEST_SKIP() << "KORVANE_TEST_REGISTRY is not set (scripts/test.sh sets it)"

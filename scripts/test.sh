#!/usr/bin/env bash
# Installs what is needed, builds, starts the local test registries, and runs every test twice:
# once in a plain build and once built with AddressSanitizer and UndefinedBehaviorSanitizer; then
# runs each fuzz target for a short while. The shell scripts are checked with shellcheck first.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

status=0
echo "== shell scripts (shellcheck)"
mapfile -t scripts < <(find .ci scripts bench tests -type f \( -name '*.sh' -o -path .ci/run \) | sort)
shellcheck -x "${scripts[@]}" || status=1

jobs=$(nproc)
scripts/build.sh build
scripts/build.sh build-asan -DKORVANE_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
echo "== thread-safety analysis (clang, compile only)"
scripts/thread-safety.sh build-tsa

# The registries, base images and Docker Engine the engine tests use.
work=$(mktemp -d /tmp/korvane-test.XXXXXX)
# shellcheck disable=SC2317  # run by the trap
cleanup() {
  scripts/test-services.sh stop "$work" || true
  rm -rf "$work"
}
trap cleanup EXIT
scripts/test-services.sh start "$work"
# shellcheck source=/dev/null
source "$work/env"

echo "== tests (plain build)"
ctest --test-dir build --output-on-failure -j "$jobs" || status=1
echo "== tests (AddressSanitizer + UndefinedBehaviorSanitizer)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" || status=1
echo "== fuzz targets (libFuzzer + AddressSanitizer + UndefinedBehaviorSanitizer)"
scripts/fuzz.sh build-fuzz "${KORVANE_FUZZ_SECONDS:-30}" || status=1
exit $status

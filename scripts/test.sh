#!/usr/bin/env bash
# Installs what is needed, builds, starts the local test registries, and runs every test twice:
# once in a plain build and once built with AddressSanitizer and UndefinedBehaviorSanitizer; then
# runs each fuzz target for a short while.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

jobs=$(nproc)
scripts/build.sh build
scripts/build.sh build-asan -DKORVANE_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug

# The registries and base images the engine tests pull from and push to.
work=$(mktemp -d /tmp/korvane-test.XXXXXX)
cleanup() {
  scripts/registry.sh stop "$work/registry" || true
  scripts/registry.sh stop "$work/registry-auth" || true
  scripts/dockerd.sh stop "$work/dockerd" || true
  rm -rf "$work"
}
trap cleanup EXIT
# Ports the kernel hands out free right now, so another program on fixed ports never gets in the way.
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
export KORVANE_TEST_REGISTRY=127.0.0.1:$(free_port)
export KORVANE_TEST_AUTH_REGISTRY=127.0.0.1:$(free_port)
# The plain registry's folder (its storage under storage/), for tests that damage what it serves.
export KORVANE_TEST_REGISTRY_DIR="$work/registry"
export KORVANE_TEST_AUTH_USER=tester
export KORVANE_TEST_AUTH_PASSWORD_FILE="$work/auth-password"
head -c 18 /dev/urandom | base64 | tr -d '/+=' > "$KORVANE_TEST_AUTH_PASSWORD_FILE"
scripts/registry.sh start "$work/registry" "$KORVANE_TEST_REGISTRY"
scripts/registry.sh start "$work/registry-auth" "$KORVANE_TEST_AUTH_REGISTRY" \
  --user "$KORVANE_TEST_AUTH_USER" --password-file "$KORVANE_TEST_AUTH_PASSWORD_FILE"
scripts/fixtures.sh "$KORVANE_TEST_REGISTRY"
# A private Docker Engine, whose BuildKit the BuildKit client's tests solve on.
scripts/dockerd.sh start "$work/dockerd"
export KORVANE_TEST_DOCKER_HOST=unix://$work/dockerd/docker.sock

status=0
echo "== tests (plain build)"
ctest --test-dir build --output-on-failure -j "$jobs" || status=1
echo "== tests (AddressSanitizer + UndefinedBehaviorSanitizer)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" || status=1
echo "== fuzz targets (libFuzzer + AddressSanitizer + UndefinedBehaviorSanitizer)"
scripts/fuzz.sh build-fuzz "${KORVANE_FUZZ_SECONDS:-30}" || status=1
exit $status

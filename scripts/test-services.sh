#!/usr/bin/env bash
# Starts the services the engine tests use under DIR and writes the variables that point the tests
# at them to DIR/env (source it), or stops them again.
#   a plain registry and one with Basic auth on free loopback ports, with the fixture images pushed
#   a private Docker Engine, whose BuildKit the BuildKit tests solve on (skipped with --no-dockerd)
# Usage: scripts/test-services.sh start DIR [--no-dockerd]
#        scripts/test-services.sh stop DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

die() { echo "test-services.sh: $*" >&2; exit 1; }

# A port the kernel hands out free right now, so another program on fixed ports never gets in the way.
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

start() {
  local work=$1 dockerd=1
  [[ ${2:-} == --no-dockerd ]] && dockerd=0
  mkdir -p "$work"
  local registry auth_registry
  registry=127.0.0.1:$(free_port)
  auth_registry=127.0.0.1:$(free_port)
  head -c 18 /dev/urandom | base64 | tr -d '/+=' > "$work/auth-password"
  chmod 600 "$work/auth-password"
  "$here/registry.sh" start "$work/registry" "$registry"
  "$here/registry.sh" start "$work/registry-auth" "$auth_registry" \
    --user tester --password-file "$work/auth-password"
  "$here/fixtures.sh" "$registry"
  {
    echo "export KORVANE_TEST_REGISTRY=$registry"
    echo "export KORVANE_TEST_AUTH_REGISTRY=$auth_registry"
    # The plain registry's folder (its storage under storage/), for tests that damage what it serves.
    echo "export KORVANE_TEST_REGISTRY_DIR=$work/registry"
    echo "export KORVANE_TEST_AUTH_USER=tester"
    echo "export KORVANE_TEST_AUTH_PASSWORD_FILE=$work/auth-password"
  } > "$work/env"
  if ((dockerd)); then
    "$here/dockerd.sh" start "$work/dockerd"
    echo "export KORVANE_TEST_DOCKER_HOST=unix://$work/dockerd/docker.sock" >> "$work/env"
  fi
}

stop() {
  local work=$1
  "$here/registry.sh" stop "$work/registry" || true
  "$here/registry.sh" stop "$work/registry-auth" || true
  [[ -d "$work/dockerd" ]] && { "$here/dockerd.sh" stop "$work/dockerd" || true; }
}

case ${1:-} in
  start) (($# >= 2)) || die "usage: test-services.sh start DIR [--no-dockerd]"; start "$2" "${3:-}" ;;
  stop) (($# == 2)) || die "usage: test-services.sh stop DIR"; stop "$2" ;;
  *) die "usage: test-services.sh start|stop DIR" ;;
esac

#!/usr/bin/env bash
# Installs the Debian packages that building, testing and running korvane need. Idempotent; run as root.
set -euo pipefail

packages=(
  # build
  cmake ninja-build g++ pkg-config git
  libcurl4-openssl-dev nlohmann-json3-dev libarchive-dev libmicrohttpd-dev libzstd-dev
  liblz4-dev liblzma-dev libbz2-dev nettle-dev
  libssl-dev zlib1g-dev libisal-dev libfmt-dev libgtest-dev libgmock-dev libbenchmark-dev
  # the BuildKit client: gRPC and Protocol Buffers with their code generators
  libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
  # the manual pages, made from markdown
  go-md2man
  # the fuzz build: clang with libFuzzer and the sanitizers' run time
  clang-16 libclang-rt-16-dev llvm-16
  # run time of the engine
  runc ca-certificates
  # tests and fixtures: a local registry, image tools, the Go toolchain and base-image contents
  docker-registry skopeo golang-go busybox-static apache2-utils tzdata curl python3 procps
  # a TLS registry's certificate (openssl), script checks (shellcheck)
  openssl shellcheck
  # the golang image's C toolchain and the musl C library of the docker:dind image
  gcc libc6-dev binutils musl
  # the BuildKit tests: a private Docker Engine (scripts/dockerd.sh)
  docker.io
  # bench/volumes.sh: real Go modules (with their dependencies) for a module cache
  golang-github-spf13-viper-dev golang-github-spf13-cobra-dev golang-github-stretchr-testify-dev
  golang-github-pkg-sftp-dev golang-github-sirupsen-logrus-dev golang-github-google-uuid-dev
  golang-github-burntsushi-toml-dev golang-golang-x-net-dev golang-golang-x-term-dev golang-gopkg-yaml.v3-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: these packages are missing and installing them needs root: ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
# Installing docker.io must not start a system dockerd: services stay down while packages go in.
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d
  chmod 755 /usr/sbin/policy-rc.d
  trap 'rm -f /usr/sbin/policy-rc.d' EXIT
fi
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"

#!/usr/bin/env bash
# Makes the Debian package of korvane, or checks one the way a user meets it.
# Usage: scripts/package.sh build [OUT_DIR]   Release build into build-package/, then
#                                            OUT_DIR/korvane_VERSION_ARCH.deb (default: dist/)
#        scripts/package.sh check DEB         as root, on a machine without korvane installed:
#                                            lintian, dpkg -i, the demo's build from a Go module
#                                            in another folder (embedded engine, then the daemon
#                                            started by a connection to its socket), man korvane,
#                                            dpkg -r and dpkg -P without leftovers
# Settings: KORVANE_VERSION (default 0.1.0), KORVANE_MAINTAINER (the package's Maintainer field),
# CHECK_REGISTRY (default 127.0.0.1:5000; a local registry with the fixture images is started there).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

die() {
  echo "package.sh: $*" >&2
  exit 1
}

version=${KORVANE_VERSION:-0.1.0}
maintainer=${KORVANE_MAINTAINER:-korvane developers <korvane@example.org>}

# The package's control file, maintainer scripts and documents, written into the staged tree.
write_metadata() {
  local stage=$1 depends=$2 arch=$3
  local size
  size=$(du -sk --exclude=DEBIAN "$stage" | cut -f1)
  mkdir -p "$stage/DEBIAN" "$stage/usr/share/doc/korvane"
  cat >"$stage/DEBIAN/control" <<EOF
Package: korvane
Version: $version
Architecture: $arch
Maintainer: $maintainer
Installed-Size: $size
Depends: $depends, runc
Recommends: ca-certificates
Suggests: docker.io
Section: devel
Priority: optional
Homepage: https://localhost/korvane
Description: continuous integration for Go projects, with its own container engine
 korvane builds the Go program of the current folder inside a golang container,
 copies the executable into a production image and publishes it to a registry.
 The container engine (image pulls, runc containers, a step cache, image
 pushes) runs inside the program, or as the korvane-engine daemon, which the
 package's korvane-engine.socket unit starts at the first connection
 (installed, not enabled).
EOF
  # Never enabled here; stopped before removal; forgotten by systemd on purge.
  cat >"$stage/DEBIAN/postinst" <<'EOF'
#!/bin/sh
set -e
if [ "$1" = configure ] && [ -d /run/systemd/system ]; then
  systemctl --system daemon-reload >/dev/null || true
fi
EOF
  cat >"$stage/DEBIAN/prerm" <<'EOF'
#!/bin/sh
set -e
if [ "$1" = remove ] && [ -d /run/systemd/system ]; then
  deb-systemd-invoke stop korvane-engine.socket korvane-engine.service >/dev/null || true
fi
EOF
  cat >"$stage/DEBIAN/postrm" <<'EOF'
#!/bin/sh
set -e
if [ -d /run/systemd/system ]; then
  systemctl --system daemon-reload >/dev/null || true
fi
if [ "$1" = purge ]; then
  if command -v deb-systemd-helper >/dev/null; then
    deb-systemd-helper purge korvane-engine.socket korvane-engine.service >/dev/null || true
  fi
  # The engine's state: image layers, the step cache and cache volumes.
  rm -rf /var/lib/korvane
fi
EOF
  chmod 0755 "$stage/DEBIAN/postinst" "$stage/DEBIAN/prerm" "$stage/DEBIAN/postrm"
  cat >"$stage/usr/share/doc/korvane/copyright" <<EOF
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: korvane

Files: *
Copyright: 2026 the korvane developers
License: none
 No license has been granted for korvane yet.
EOF
  cat <<EOF | gzip -9n >"$stage/usr/share/doc/korvane/changelog.gz"
korvane ($version) unstable; urgency=medium

  * Package of the korvane build, made by scripts/package.sh.

 -- $maintainer  $(date -R -d "@${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || date +%s)}")
EOF
  chmod 0644 "$stage/usr/share/doc/korvane/"*
  (cd "$stage" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | LC_ALL=C sort -z | xargs -0 md5sum) \
    >"$stage/DEBIAN/md5sums"
  chmod 0644 "$stage/DEBIAN/md5sums"
}

build() {
  local out=${1:-dist}
  command -v dpkg-shlibdeps >/dev/null || die "dpkg-shlibdeps is missing (apt-get install dpkg-dev)"
  local build_dir=build-package
  # Debian's hardening flags (stack protector, fortified functions, read-only relocations bound at start).
  local cflags ldflags
  cflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
  ldflags=$(dpkg-buildflags --get LDFLAGS)
  ldflags+=" -Wl,-z,now"
  scripts/build.sh "$build_dir" -DCMAKE_BUILD_TYPE=Release -DKORVANE_BUILD_TESTS=OFF -DCMAKE_INSTALL_PREFIX=/usr \
    "-DCMAKE_CXX_FLAGS=$cflags" "-DCMAKE_C_FLAGS=$cflags" "-DCMAKE_EXE_LINKER_FLAGS=$ldflags" \
    "-DCMAKE_MODULE_LINKER_FLAGS=$ldflags" "-DCMAKE_SHARED_LINKER_FLAGS=$ldflags" \
    -DKORVANE_STATIC_BZIP2=OFF \
    -DKORVANE_ZSH_COMPLETION_DIR=share/zsh/vendor-completions -DKORVANE_SYSTEMD_UNIT_DIR=/lib/systemd/system
  local work
  work=$(mktemp -d)
  # shellcheck disable=SC2064  # the folder is known now
  trap "rm -rf '$work'" EXIT
  local stage=$work/stage
  umask 022
  DESTDIR=$stage cmake --install "$build_dir" --strip >/dev/null

  # The packages the programs and modules need, as dpkg-shlibdeps finds them from their libraries.
  mkdir -p "$work/debian"
  printf 'Source: korvane\n\nPackage: korvane\nArchitecture: any\n' >"$work/debian/control"
  local shlibs
  shlibs=$(cd "$work" && dpkg-shlibdeps -O -e stage/usr/bin/korvane -e stage/usr/bin/korvane-engine \
    -e stage/usr/lib/korvane/libkorvane-embedded.so -e stage/usr/lib/korvane/libkorvane-buildkit.so 2>"$work/shlibdeps.log") ||
    { cat "$work/shlibdeps.log" >&2; die "dpkg-shlibdeps failed"; }
  shlibs=${shlibs#shlibs:Depends=}
  local arch
  arch=$(dpkg --print-architecture)
  write_metadata "$stage" "$shlibs" "$arch"

  mkdir -p "$out"
  local deb=$out/korvane_${version}_${arch}.deb
  dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >/dev/null
  echo "$deb: $(du -k "$deb" | cut -f1) KiB, installed $(grep '^Installed-Size:' "$stage/DEBIAN/control" | cut -d' ' -f2) KiB"
  echo "Depends: $shlibs, runc"
}

check() {
  local deb=${1:?usage: scripts/package.sh check DEB}
  deb=$(realpath "$deb")
  [ "$(id -u)" -eq 0 ] || die "check installs the package: run it as root"
  ! dpkg-query -W korvane >/dev/null 2>&1 || die "korvane is installed already; remove it first (dpkg -r korvane)"
  command -v lintian >/dev/null || die "lintian is missing (apt-get install lintian)"
  local registry=${CHECK_REGISTRY:-127.0.0.1:5000}
  # Global: the clean-up at exit reads them.
  work=$(mktemp -d /tmp/korvane-package-check.XXXXXX)
  engine=
  trap 'if [ -n "$engine" ]; then kill "$engine" 2>/dev/null || true; fi; scripts/registry.sh stop "$work/registry" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT

  echo "== lintian"
  lintian --tag-display-limit 0 "$deb" | tee "$work/lintian.log" || true
  if grep -q '^E:' "$work/lintian.log"; then die "lintian reports errors"; fi

  echo "== dpkg -i"
  dpkg -i "$deb"
  # The package's files (not the folders it shares with others).
  dpkg -L korvane | while read -r path; do if [ -f "$path" ]; then echo "$path"; fi; done >"$work/files"
  command -v korvane | grep -qx /usr/bin/korvane || die "korvane is not /usr/bin/korvane on PATH"
  { man -w korvane && man -w korvane-engine; } >/dev/null || die "man finds no korvane page"
  MANWIDTH=80 man korvane 2>/dev/null | grep -q "ENVIRONMENT" || die "man korvane does not render"

  echo "== the demo's build from a Go module in another folder (registry $registry)"
  scripts/registry.sh start "$work/registry" "$registry"
  scripts/fixtures.sh "$registry" >/dev/null
  cp -r "$root/examples/hello" "$work/hello"
  (cd "$work/hello" && KORVANE_REGISTRY=$registry KORVANE_STATE_DIR=$work/state korvane build golangbin) \
    >"$work/embedded.out" 2>&1 || { tail -20 "$work/embedded.out"; die "the build with the embedded engine failed"; }
  grep -o "pushing manifest $registry/brenmo/korvane:[0-9]*" "$work/embedded.out" | tail -1 ||
    die "the embedded engine published nothing"

  echo "== the daemon with a listening socket handed over (LISTEN_FDS), as korvane-engine.socket starts it"
  if command -v systemd-socket-activate >/dev/null; then
    mkdir -p "$work/run"
    systemd-socket-activate -l "$work/run/engine.sock" /usr/bin/korvane-engine --state "$work/daemon-state" \
      >"$work/daemon.out" 2>&1 &
    engine=$!
    for _ in $(seq 50); do [ -S "$work/run/engine.sock" ] && break; sleep 0.1; done
    (cd "$work/hello" && DAGGER_HOST=unix://$work/run/engine.sock KORVANE_REGISTRY=$registry korvane build golangbin) \
      >"$work/daemon-client.out" 2>&1 || { tail -20 "$work/daemon-client.out" "$work/daemon.out"; die "the build through the daemon failed"; }
    grep "serving on" "$work/daemon.out" || die "the daemon did not serve the handed-over socket"
    # The daemon writes the progress.
    grep -o "pushing manifest $registry/brenmo/korvane:[0-9]*" "$work/daemon.out" | tail -1 ||
      die "the daemon published nothing"
    kill -TERM "$engine"
    local status=0
    wait "$engine" || status=$?
    engine=
    [ "$status" -eq 0 ] || die "the daemon ended with status $status after SIGTERM"
  else
    echo "systemd-socket-activate is missing (package systemd): the daemon is not checked"
  fi

  echo "== dpkg -r, dpkg -P"
  dpkg -r korvane
  local left=()
  while read -r path; do
    if [ -e "$path" ] || [ -L "$path" ]; then left+=("$path"); fi
  done <"$work/files"
  [ ${#left[@]} -eq 0 ] || die "dpkg -r left: ${left[*]}"
  [ ! -e /usr/lib/korvane ] || die "dpkg -r left /usr/lib/korvane"
  dpkg -P korvane >/dev/null
  ! dpkg-query -W korvane >/dev/null 2>&1 || die "korvane is still known to dpkg"
  echo "the package installs, builds, and removes cleanly"
}

case ${1:-} in
  build) build "${2:-}" ;;
  check) check "${2:-}" ;;
  *) die "usage: scripts/package.sh build [OUT_DIR] | check DEB" ;;
esac

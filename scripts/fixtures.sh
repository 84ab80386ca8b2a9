#!/usr/bin/env bash
# Builds the base images the tests and the pipeline use from Debian packages and pushes them
# to the registry at HOST:PORT (plain HTTP):
#   docker-proxy/library/busybox:latest  busybox-static with its applets, passwd/group, /root, /tmp
#   docker-proxy/library/busybox:multi   an index: linux/amd64, linux/arm64 and an attestation entry
#   docker-proxy/library/docker:dind     busybox plus musl's loader and C library (no glibc), and an
#                                        entrypoint script that runs its arguments
#   docker-proxy/library/golang:latest   busybox, Debian's C toolchain (gcc, binutils, libc6-dev and
#                                        what they need, copied from the installed packages) and Go
#                                        from golang-go at /usr/local/go; cgo is on, as Go's default
# Layers are deterministic (sorted names, mtime 0, root owner, gzip -n); the built OCI layout is
# cached under KORVANE_FIXTURES_CACHE (default /var/cache/korvane-fixtures) keyed by the package
# versions, so a repeated run only pushes.
# Usage: scripts/fixtures.sh HOST:PORT
set -euo pipefail

die() { echo "fixtures.sh: $*" >&2; exit 1; }
(($# == 1)) || die "usage: fixtures.sh HOST:PORT"
registry=$1
here=$(cd "$(dirname "$0")" && pwd)
for tool in skopeo python3 tar gzip sha256sum readelf; do
  command -v "$tool" >/dev/null || die "$tool is missing (scripts/install-deps.sh installs it)"
done
[[ -x /bin/busybox ]] || die "/bin/busybox is missing (apt-get install busybox-static)"
musl=$(readlink -f /lib/ld-musl-x86_64.so.1) || true
[[ -f $musl ]] || die "/lib/ld-musl-x86_64.so.1 is missing (apt-get install musl)"
# The C toolchain of the golang image: these packages and all that they depend on.
toolchain=$(python3 "$here/fixtures/closure.py" gcc libc6-dev binutils) \
  || die "the C toolchain is not installed (apt-get install gcc libc6-dev binutils)"

version_of() { dpkg-query -W -f='${Version}' "$1" 2>/dev/null || echo none; }
goroot=$(go env GOROOT 2>/dev/null) || die "go is missing (apt-get install golang-go)"
goroot=$(readlink -f "$goroot")
go_version=$(head -n 1 "$goroot/VERSION")
go_version=${go_version#go}
key=$( { version_of busybox-static; version_of golang-go; version_of musl; echo "$goroot $go_version";
         # shellcheck disable=SC2086 # one package name a word
         dpkg-query -W -f='${Package} ${Version}\n' $toolchain;
         cat "$0" "$here/fixtures/layout.py" "$here/fixtures/closure.py"; } | sha256sum | cut -c1-16)
cache=${KORVANE_FIXTURES_CACHE:-/var/cache/korvane-fixtures}
layout=$cache/$key

# Writes a deterministic gzip-compressed tar of directory $1 to $2.
pack() {
  local dir=$1 out=$2
  (cd "$dir" && find . -mindepth 1 -maxdepth 1 -printf '%P\n' | LC_ALL=C sort) > "$out.list"
  tar -C "$dir" --sort=name --mtime=@0 --owner=0 --group=0 --numeric-owner --format=gnu \
    -cf - -T "$out.list" | gzip -n -"${3:-6}" > "$out"
  rm -f "$out.list"
}

build_busybox_root() {
  local root=$1
  mkdir -p "$root"/{bin,sbin,usr/bin,usr/sbin,usr/local/bin,etc,root,tmp,var,proc,dev,sys,home}
  cp /bin/busybox "$root/bin/busybox"
  local applet
  while read -r applet; do
    [[ -z "$applet" || "$applet" == bin/busybox ]] && continue
    mkdir -p "$root/$(dirname "$applet")"
    [[ -e "$root/$applet" ]] || ln -s /bin/busybox "$root/$applet"
  done < <(/bin/busybox --list-full)
  printf 'root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534:nobody:/nonexistent:/bin/false\n' > "$root/etc/passwd"
  printf 'root:x:0:\nnogroup:x:65534:\n' > "$root/etc/group"
  chmod 700 "$root/root"
  chmod 1777 "$root/tmp"
}

build_dind_root() {
  local root=$1
  # musl's C library is its own loader; programs linked against glibc find no loader here.
  mkdir -p "$root/lib" "$root/usr/local/bin"
  cp "$musl" "$root/lib/ld-musl-x86_64.so.1"
  ln -s ld-musl-x86_64.so.1 "$root/lib/libc.musl-x86_64.so.1"
  cat > "$root/usr/local/bin/dockerd-entrypoint.sh" <<'SCRIPT'
#!/bin/sh
# Runs its arguments as a command; without arguments it would start the daemon, which this
# stand-in image does not have.
set -e
if [ "$#" -gt 0 ]; then
  exec "$@"
fi
echo "dockerd-entrypoint.sh: no docker daemon in this image; nothing to start"
SCRIPT
  chmod 755 "$root/usr/local/bin/dockerd-entrypoint.sh"
}

# Copies the files of the toolchain's packages from this machine, as dpkg lists them: real folders,
# links and hard links kept. Left out, to keep the image small: documentation, manual pages,
# translations, and GCC's link-time optimiser and its dump tool (64 MB that only -flto uses).
build_toolchain_root() {
  local root=$1 package path
  mkdir -p "$root"
  for package in $toolchain; do
    dpkg-query -L "$package"
  done | LC_ALL=C sort -u | while read -r path; do
    case $path in
      /usr/share/doc/* | /usr/share/man/* | /usr/share/info/* | /usr/share/locale/* | /usr/share/lintian/* \
        | /usr/share/bug/* | /usr/lib/gcc/*/lto1 | /usr/bin/*lto-dump*) continue ;;
    esac
    [[ -d $path ]] || printf '%s\n' "${path#/}"
  done > "$root.list"
  tar -C / --no-recursion -cf - -T "$root.list" | tar -C "$root" -xpf -
  rm "$root.list"
}

build_golang_root() {
  local root=$1 go=$1/usr/local/go
  mkdir -p "$go" "$root/go/bin" "$root/go/src"
  chmod 1777 "$root/go"
  # Debian splits GOROOT between /usr/lib/go-X and /usr/share/go-X with symlinks; copy it whole,
  # leaving out the prebuilt packages of the toolchain's own commands and the test suite.
  cp -a "$goroot/." "$go/"
  local link target
  while IFS= read -r -d '' link; do
    target=$(readlink -f "$goroot/${link#"$go"/}") || die "cannot resolve $link"
    case $target in
      "$goroot"/*) ;;
      *) rm "$link"; cp -a "$target" "$link" ;;
    esac
  done < <(find "$go" -type l -print0)
  rm -rf "$go/pkg/linux_amd64/cmd" "$go/test" "$go/pkg/linux_"*_race
  # The shared libraries of any dynamically linked tool.
  local f lib
  for f in "$go"/bin/* "$go"/pkg/tool/*/*; do
    ldd "$f" 2>/dev/null | grep -o '/[^ ]*' || true
  done | sort -u | while read -r lib; do
    mkdir -p "$root$(dirname "$lib")"
    cp -L "$lib" "$root$lib"
  done
  if [[ -f /etc/ssl/certs/ca-certificates.crt ]]; then
    mkdir -p "$root/etc/ssl/certs"
    cp -L /etc/ssl/certs/ca-certificates.crt "$root/etc/ssl/certs/"
  fi
}

work=""
trap '[[ -z "$work" ]] || rm -rf "$work"' EXIT

check_golang_root() {
  local work=$1 check=$1/check
  mkdir -p "$check"
  local layer
  for layer in busybox toolchain golang; do
    tar -C "$work/$layer" -cf - . | tar -C "$check" -xpf -
  done
  mkdir -p "$check/tmp/cgo"
  touch "$check/dev/null"
  printf 'package main\n\nimport (\n\t"fmt"\n\t"net"\n)\n\nfunc main() { fmt.Println(net.ParseIP("127.0.0.1")) }\n' \
    > "$check/tmp/cgo/main.go"
  printf 'module cgo\n\ngo 1.19\n' > "$check/tmp/cgo/go.mod"
  local seen
  # Go finds its root through /proc/self/exe, so the check mounts /proc in a private namespace; a
  # program that imports net links against glibc through gcc, as cgo is on by default.
  # shellcheck disable=SC2016 # the inner shell expands its own arguments
  seen=$(unshare --mount --propagation private sh -c '
           mount -t proc proc "$1/proc" && mount --bind /dev/null "$1/dev/null" &&
           exec chroot "$1" /usr/bin/env -i PATH=/usr/local/go/bin:/usr/bin:/bin HOME=/tmp \
             GOFLAGS=-buildvcs=false sh -c "go env GOROOT && cd /tmp/cgo && go build -o cgo . && ./cgo"' \
           check "$check" 2>&1) \
    || die "go does not build a program that imports net inside the golang image: $seen"
  [[ $seen == $'/usr/local/go\n127.0.0.1' ]] || die "go inside the golang image said: $seen"
  readelf -l "$check/tmp/cgo/cgo" | grep -q 'interpreter: /lib64/ld-linux-x86-64.so.2' \
    || die "a program that imports net did not link against glibc inside the golang image"
  rm -rf "$check"
}

build_layout() {
  mkdir -p "$cache"
  work=$(mktemp -d "$cache/.build.XXXXXX")
  build_busybox_root "$work/busybox"
  build_dind_root "$work/dind"
  build_toolchain_root "$work/toolchain"
  build_golang_root "$work/golang"

  # Go must find its root from its own location inside the image and link a program that imports
  # net against glibc (checked in a chroot, as root).
  if [[ $(id -u) == 0 ]]; then
    check_golang_root "$work"
  else
    echo "fixtures.sh: not root, so go inside the golang image is not checked" >&2
  fi

  pack "$work/busybox" "$work/busybox.tar.gz"
  pack "$work/dind" "$work/dind.tar.gz"
  pack "$work/toolchain" "$work/toolchain.tar.gz"
  pack "$work/golang" "$work/golang.tar.gz" 1
  local path=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
  cat > "$work/plan.json" <<PLAN
{"images": [
  {"tag": "busybox", "layers": ["$work/busybox.tar.gz"],
   "config": {"architecture": "amd64", "os": "linux",
              "config": {"Env": ["PATH=$path"], "Cmd": ["sh"]}}},
  {"tag": "dind", "layers": ["$work/busybox.tar.gz", "$work/dind.tar.gz"],
   "config": {"architecture": "amd64", "os": "linux",
              "config": {"Env": ["PATH=$path"], "Entrypoint": ["dockerd-entrypoint.sh"], "Cmd": []}}},
  {"tag": "golang", "layers": ["$work/busybox.tar.gz", "$work/toolchain.tar.gz", "$work/golang.tar.gz"],
   "config": {"architecture": "amd64", "os": "linux",
              "config": {"Env": ["PATH=/usr/local/go/bin:/go/bin:$path", "GOPATH=/go",
                                 "GOLANG_VERSION=$go_version",
                                 "GOFLAGS=-buildvcs=false"],
                         "WorkingDir": "/go", "Cmd": ["sh"]}}},
  {"tag": "busybox-multi", "index": [
    {"image": {"layers": [], "config": {"architecture": "unknown", "os": "unknown", "config": {}},
               "blobs": [{"mediaType": "application/vnd.in-toto+json",
                          "text": "{\"_type\":\"https://in-toto.io/Statement/v0.1\"}"}]},
     "platform": {"architecture": "unknown", "os": "unknown"},
     "annotations": {"vnd.docker.reference.type": "attestation-manifest",
                     "vnd.docker.reference.digest": "@2"}},
    {"image": {"layers": ["$work/busybox.tar.gz"],
               "config": {"architecture": "arm64", "variant": "v8", "os": "linux",
                          "config": {"Env": ["PATH=$path"], "Cmd": ["sh"]}}},
     "platform": {"architecture": "arm64", "variant": "v8", "os": "linux"}},
    {"image": {"layers": ["$work/busybox.tar.gz"],
               "config": {"architecture": "amd64", "os": "linux",
                          "config": {"Env": ["PATH=$path"], "Cmd": ["sh"]}}}}
  ]}
]}
PLAN
  python3 "$here/fixtures/layout.py" "$work/layout" "$work/plan.json"
  # The complete layout appears in one rename; a run that raced this one may have won.
  mv -T "$work/layout" "$layout" 2>/dev/null || [[ -f "$layout/index.json" ]] \
    || die "cannot move the built layout to $layout"
  # Layouts built for other package versions are of no further use.
  find "$cache" -mindepth 1 -maxdepth 1 -type d -not -name "$key" -not -name '.build.*' -exec rm -rf {} +
}

if [[ ! -f "$layout/index.json" ]]; then
  build_layout
fi

push() {
  local tag=$1 dest=$2
  shift 2
  skopeo copy --quiet --preserve-digests "$@" --dest-tls-verify=false \
    "oci:$layout:$tag" "docker://$registry/$dest" \
    || die "pushing $dest to $registry failed"
  echo "pushed $registry/$dest"
}
push busybox docker-proxy/library/busybox:latest
push busybox-multi docker-proxy/library/busybox:multi --all
push dind docker-proxy/library/docker:dind
push golang docker-proxy/library/golang:latest

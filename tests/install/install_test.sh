#!/usr/bin/env bash
# Installs the build into a fresh prefix and uses it as a user would: the programs through symlinks
# on PATH from another folder, their modules from PREFIX/lib/korvane (and refused when others may
# change them), the manual pages, the bash completion and the systemd units.
# Usage: install_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
source_dir=$(cd "$2" && pwd)
work=$(mktemp -d /tmp/korvane-install.XXXXXX)
engine_pid=
cleanup() {
  if [ -n "$engine_pid" ]; then kill "$engine_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" --strip >"$work/install.log" || { cat "$work/install.log"; exit 1; }
mkdir -p "$work/path" "$work/project" "$work/state"
ln -s "$prefix/bin/korvane" "$work/path/korvane"
ln -s "$prefix/bin/korvane-engine" "$work/path/korvane-engine"
export PATH="$work/path:$PATH"
unset DAGGER_HOST DAGGER_WORKDIR DAGGER_CONFIG BUILDKIT_HOST
printf 'module hello\n\ngo 1.19\n' >"$work/project/go.mod"
printf 'package main\n\nfunc main() {}\n' >"$work/project/main.go"

for file in bin/korvane bin/korvane-engine lib/korvane/libkorvane-embedded.so lib/korvane/libkorvane-buildkit.so \
  share/man/man1/korvane.1.gz share/man/man1/korvane-engine.1.gz share/bash-completion/completions/korvane \
  share/zsh/site-functions/_korvane share/fish/vendor_completions.d/korvane.fish \
  lib/systemd/system/korvane-engine.service lib/systemd/system/korvane-engine.socket; do
  [ -f "$prefix/$file" ] || fail "$file is not installed"
done
for file in "$prefix"/lib/*.so; do
  [ -e "$file" ] && fail "a module is in the shared library folder: $file"
done
for file in bin/korvane bin/korvane-engine lib/korvane/libkorvane-embedded.so; do
  sections=$(readelf -S "$prefix/$file") || fail "readelf $file"
  [[ $sections == *".symtab"* ]] && fail "$file is not stripped"
done

# The programs through their symlinks, from another folder.
cd "$work/project"
help=$(korvane --help 2>/dev/null) || fail "korvane --help failed"
[[ $help == *"Usage:"* ]] || fail "korvane --help: $help"
korvane-engine --help >/dev/null || fail "korvane-engine --help failed"

# The embedded engine is loaded from PREFIX/lib/korvane: with a closed registry port the run gets as
# far as the pull.
registry=127.0.0.1:9
run_embedded() {
  KORVANE_REGISTRY=$registry KORVANE_STATE_DIR=$work/state korvane 2>&1 && return 1
  return 0
}
out=$(run_embedded) || fail "the embedded run succeeded against a closed port"
[[ $out == *"registry $registry"* ]] || fail "the embedded engine did not run from the installed module: $out"

# The daemon loads the BuildKit worker module from there too, whose answer names the address.
out=$(BUILDKIT_HOST=ftp://example korvane-engine --socket "$work/engine.sock" --state "$work/state" 2>&1) &&
  fail "korvane-engine started with an unusable BUILDKIT_HOST"
[[ $out == *'BUILDKIT_HOST "ftp://example" is not an address'* ]] || fail "the BuildKit module did not load: $out"

# A module folder others may write to is refused with its path and why.
chmod 0775 "$prefix/lib/korvane"
out=$(run_embedded) || fail "the embedded run succeeded"
want="$prefix/lib/korvane/libkorvane-embedded.so is refused: $prefix/lib/korvane is writable by its group (mode 0775)"
[[ $out == *"$want"* ]] || fail "a group-writable module folder: $out"
chmod 0755 "$prefix/lib/korvane"

# The manual pages render, and name every setting the programs read.
for page in korvane korvane-engine; do
  text=$(MANWIDTH=100 man -l "$prefix/share/man/man1/$page.1.gz" 2>&1) || fail "man -l $page.1.gz: $text"
  for section in NAME SYNOPSIS DESCRIPTION OPTIONS ENVIRONMENT FILES "EXIT STATUS" EXAMPLES; do
    grep -q "^$section" <<<"$text" || fail "$page(1) has no $section section"
  done
  names=$(grep -rhoE '"KORVANE_[A-Z0-9_]+"' --include='*.cc' --include='*.h' \
    "$source_dir"/{base,digest,engine,engineclient,goformat,pkg,ci,stavik,taskgroup,tools} | tr -d '"' | sort -u)
  [ -n "$names" ] || fail "no KORVANE_ settings found in $source_dir"
  names+=" DAGGER_WORKDIR DAGGER_CONFIG BUILDKIT_HOST DOCKER_HOST DOCKER_CONFIG SOURCE_DATE_EPOCH"
  if [ "$page" = korvane ]; then names+=" DAGGER_HOST"; else names+=" LISTEN_FDS LISTEN_PID"; fi
  for name in $names; do
    # The client's own settings are not the daemon's.
    [ "$page" = korvane-engine ] && { [ "$name" = KORVANE_REGISTRY ] || [ "$name" = KORVANE_GO_BUILD_CACHE ]; } && continue
    grep -qw -- "$name" <<<"$text" || fail "$page(1) does not describe $name"
  done
done
# Every flag of the help is in the page.
for flag in $(korvane-engine --help | grep -oE -- '--[a-z-]+' | sort -u); do
  man -l "$prefix/share/man/man1/korvane-engine.1.gz" 2>/dev/null | grep -q -- "$flag" || fail "korvane-engine(1) lacks $flag"
done

# The bash completion asks the program.
reply=$(bash -c 'source "$1"; COMP_WORDS=(korvane --h); COMP_CWORD=1; _korvane; echo "${COMPREPLY[*]}"' sh \
  "$prefix/share/bash-completion/completions/korvane")
[ "$reply" = "--help" ] || fail "bash completion of 'korvane --h' gave '$reply'"

# The service runs the installed daemon.
grep -qx "ExecStart=$prefix/bin/korvane-engine --state /var/lib/korvane" "$prefix/lib/systemd/system/korvane-engine.service" ||
  fail "the service does not run $prefix/bin/korvane-engine"
if command -v systemd-analyze >/dev/null; then
  (cd "$prefix/lib/systemd/system" && systemd-analyze verify --man=no ./korvane-engine.socket ./korvane-engine.service) ||
    fail "systemd-analyze verify found faults in the units"
fi

[ "$failures" -eq 0 ] || exit 1
echo "the installed korvane works"

#!/usr/bin/env bash
# Starts or stops a local registry (Debian's docker-registry) on a loopback address.
# Usage: scripts/registry.sh start DIR HOST:PORT [--user USER --password-file FILE] [--tls CERT KEY]
#        scripts/registry.sh stop DIR
# Storage, config, pid and log all live under DIR. With --user the registry asks for htpasswd
# Basic auth; the password is read from FILE and handed to htpasswd on its standard input. With
# --tls it serves HTTPS with that certificate and key (PEM files).
set -euo pipefail

die() { echo "registry.sh: $*" >&2; exit 1; }

# shellcheck source-path=SCRIPTDIR source=daemon.sh
source "$(dirname "$0")/daemon.sh"
stop() { stop_daemon "$1" 5; }

start() {
  local dir=$1 addr=$2
  shift 2
  local user="" password_file="" cert="" key=""
  while (($#)); do
    case $1 in
      --user) user=${2:?--user needs a value}; shift 2 ;;
      --password-file) password_file=${2:?--password-file needs a value}; shift 2 ;;
      --tls) cert=${2:?--tls needs a certificate}; key=${3:?--tls needs a key}; shift 3 ;;
      *) die "unknown option $1" ;;
    esac
  done
  case $addr in
    127.*:*|localhost:*|\[::1\]:*) ;;
    *) die "address $addr is not a loopback HOST:PORT" ;;
  esac
  [[ -x /usr/bin/docker-registry ]] || die "/usr/bin/docker-registry is missing (apt-get install docker-registry)"
  mkdir -p "$dir/storage"
  stop "$dir"

  local auth=""
  if [[ -n "$user" ]]; then
    [[ -r "$password_file" ]] || die "password file $password_file is not readable"
    command -v htpasswd >/dev/null || die "htpasswd is missing (apt-get install apache2-utils)"
    htpasswd -B -i -c "$dir/htpasswd" "$user" < "$password_file" 2>/dev/null \
      || die "htpasswd failed for user $user"
    chmod 600 "$dir/htpasswd"
    auth="auth:
  htpasswd:
    realm: korvane-test
    path: $dir/htpasswd"
  fi
  local tls="" scheme=http
  if [[ -n "$cert" ]]; then
    [[ -r "$cert" && -r "$key" ]] || die "certificate $cert or key $key is not readable"
    tls="  tls:
    certificate: $cert
    key: $key"
    scheme=https
  fi

  cat > "$dir/config.yml" <<CONFIG
version: 0.1
log:
  level: info
  accesslog:
    disabled: false
storage:
  filesystem:
    rootdirectory: $dir/storage
  delete:
    enabled: true
  maintenance:
    uploadpurging:
      enabled: false
http:
  addr: $addr
  secret: korvane-local-test-registry
$tls
$auth
CONFIG

  local url="$scheme://$addr/v2/" code
  code=$(curl -sk -o /dev/null -m 2 -w '%{http_code}' "$url" || true)
  [[ $code == 000 ]] || die "something already answers on $addr (HTTP $code); not starting a second registry there"

  : > "$dir/log"
  setsid /usr/bin/docker-registry serve "$dir/config.yml" >>"$dir/log" 2>&1 < /dev/null &
  echo $! > "$dir/pid"

  for _ in $(seq 100); do
    if ! kill -0 "$(cat "$dir/pid")" 2>/dev/null; then
      tail -n 20 "$dir/log" >&2
      die "registry on $addr exited at start (log: $dir/log)"
    fi
    code=$(curl -sk -o /dev/null -w '%{http_code}' "$url" || true)
    if [[ $code == 200 || ( -n "$user" && $code == 401 ) ]] && kill -0 "$(cat "$dir/pid")" 2>/dev/null; then
      echo "registry on $addr ready (data: $dir)"
      return 0
    fi
    sleep 0.1
  done
  stop "$dir"
  tail -n 20 "$dir/log" >&2
  die "registry on $addr did not answer GET /v2/ within 10 s (log: $dir/log)"
}

case ${1:-} in
  start) (($# >= 3)) || die "usage: registry.sh start DIR HOST:PORT [--user U --password-file F] [--tls CERT KEY]"; shift; start "$@" ;;
  stop) (($# == 2)) || die "usage: registry.sh stop DIR"; stop "$2" ;;
  *) die "usage: registry.sh start DIR HOST:PORT [--user U --password-file F] [--tls CERT KEY] | stop DIR" ;;
esac

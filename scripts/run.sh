#!/usr/bin/env bash
# Builds the server (Release) and runs it with the given arguments, from the
# repository's root. Without arguments it runs a local control server: `run`
# on the built-in defaults, the base domain localhost, the dashboard on
# http://dashboard.localhost:8080/ and its data in ./data. Ctrl+C stops it.
#
# Every command gets the same local defaults (base domain localhost, HTTP on
# 127.0.0.1:8080, TCP tunnels on 127.0.0.1 so that nothing tunnelled to this
# machine is reachable from the network), so `scripts/run.sh migrate`, `create-admin`, `set-plan`
# and `rotate-ticket-key` work on the same ./data as the server. They apply
# only when no configuration is given (neither --config nor ./server.yml)
# and a variable is not already set: a configuration file keeps its own
# values. The build is quiet: its output is shown only when it fails.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build/release}
JOBS=${JOBS:-$(nproc)}
# Each target's files compiled as one unit with the common headers
# precompiled, as the test build does: half the compiler time of a build
# file by file, which on a two-core machine is several minutes.
if ! out=$(cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF \
             -DQV_UNITY_BUILD="${QV_UNITY_BUILD:-ON}" \
             -DQV_PRECOMPILED_HEADERS="${QV_PRECOMPILED_HEADERS:-ON}" 2>&1 &&
           cmake --build "$BUILD_DIR" -j "$JOBS" --target quorvane-server 2>&1); then
  printf '%s\n' "$out" >&2
  echo "run.sh: building quorvane-server failed" >&2
  exit 1
fi
if [ "$#" -eq 0 ]; then
  set -- run
fi
configured=false
[ -f server.yml ] && configured=true
for arg in "$@"; do
  case "$arg" in
    --config|--config=*) configured=true ;;
  esac
done
if ! $configured; then
  export QUORVANE_BASE_DOMAIN=${QUORVANE_BASE_DOMAIN:-localhost}
  export QUORVANE_LISTEN_HTTP=${QUORVANE_LISTEN_HTTP:-127.0.0.1:8080}
  export QUORVANE_TCP_BIND_ADDR=${QUORVANE_TCP_BIND_ADDR:-127.0.0.1}
fi
exec "$BUILD_DIR/cmd/quorvane-server/quorvane-server" "$@"

#!/usr/bin/env bash
# Builds the server (Release) and runs it with the given arguments. Without
# arguments it runs a local control server: `run` on the built-in defaults,
# the base domain localhost, the dashboard on http://dashboard.localhost:8080/
# and its data in ./data. Ctrl+C stops it.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build/release}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD_DIR" -j "$(nproc)" --target quorvane-server
if [ "$#" -eq 0 ]; then
  export QUORVANE_BASE_DOMAIN=${QUORVANE_BASE_DOMAIN:-localhost}
  export QUORVANE_LISTEN_HTTP=${QUORVANE_LISTEN_HTTP:-127.0.0.1:8080}
  set -- run
fi
exec "$BUILD_DIR/cmd/quorvane-server/quorvane-server" "$@"

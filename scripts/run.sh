#!/usr/bin/env bash
# Builds the server (Release) and runs it with the given arguments; without
# arguments it runs `run`, which starts the server on its embedded defaults
# (and server.yml in the working directory when there is one).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build/release}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD_DIR" -j "$(nproc)" --target quorvane-server
if [ "$#" -eq 0 ]; then set -- run; fi
exec "$BUILD_DIR/cmd/quorvane-server/quorvane-server" "$@"

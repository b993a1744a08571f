#!/usr/bin/env bash
# Builds the server (Release) and runs it with the given arguments. Without
# arguments it prints the version line: the `run` command that serves on the
# embedded defaults is not part of the program yet.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build/release}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD_DIR" -j "$(nproc)" --target quorvane-server
if [ "$#" -eq 0 ]; then set -- version; fi
exec "$BUILD_DIR/cmd/quorvane-server/quorvane-server" "$@"

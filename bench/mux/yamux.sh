#!/usr/bin/env bash
# The multiplexer beside the reference library (a Go client and server built
# from Debian's golang-github-hashicorp-yamux-dev over gorilla WebSocket, see
# yamux_peer/main.go), in one run: our server role and our client role each
# against the reference pair, alternating, medians (bench/mux/yamux.py says
# what it prints and the settings it takes: ROUNDS, SERVER_CPUS,
# CLIENT_CPUS, LAYOUTS, LOOPS, ONLY), with the reference client against a
# reflector beside them (the least work a server can do per frame) on the
# 1,000-stream row, and the trace
# of its stream opening against each server; pinned and shared cores.
#   bash bench/mux/yamux.sh                     # builds what is missing in build/bench
#   BUILD_DIR=build/rel bash bench/mux/yamux.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD_DIR=${BUILD_DIR:-build/bench}
export BUILD_DIR
if [ ! -x "$BUILD_DIR/bench/mux/mux_bench" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF \
    -DQV_BUILD_BENCH=ON >/dev/null
  cmake --build "$BUILD_DIR" -j2 --target mux_bench
fi
command -v go >/dev/null || { echo "go missing: run scripts/install-deps.sh" >&2; exit 1; }
mkdir -p "$BUILD_DIR/bench/mux"
# Debian's Go sources live in /usr/share/gocode; no module download.
case "$BUILD_DIR" in /*) cache="$BUILD_DIR/go-cache" ;; *) cache="$PWD/$BUILD_DIR/go-cache" ;; esac
GOPATH=/usr/share/gocode GO111MODULE=off GOFLAGS='' GOCACHE="$cache" \
  go build -o "$BUILD_DIR/bench/mux/yamux_peer" ./bench/mux/yamux_peer
ulimit -n "$(ulimit -Hn)"
exec /usr/bin/python3 bench/mux/yamux.py

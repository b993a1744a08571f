#!/usr/bin/env bash
# Builds the benchmarks (Release, build/bench) and runs the ones named, or all.
#   bash scripts/bench.sh            # every benchmark binary and load script
#   bash scripts/bench.sh json mux   # only those groups
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build/bench}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF -DQV_BUILD_BENCH=ON >/dev/null
groups=("$@")
if [ ${#groups[@]} -eq 0 ]; then
  for d in bench/*/; do groups+=("$(basename "$d")"); done
fi
# Build only what the chosen groups need (Ninja has one "all" per folder).
targets=()
for g in "${groups[@]}"; do targets+=("bench/$g/all"); done
cmake --build "$BUILD_DIR" -j "$(nproc)" --target "${targets[@]}"
for g in "${groups[@]}"; do
  echo "== bench: $g"
  if [ -x "bench/$g/run.sh" ]; then
    BUILD_DIR="$BUILD_DIR" bash "bench/$g/run.sh"
  else
    for b in "$BUILD_DIR/bench/$g"/*_bench; do [ -x "$b" ] && "$b"; done
  fi
done

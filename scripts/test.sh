#!/usr/bin/env bash
# Configures the test build (Debug, AddressSanitizer and UndefinedBehaviorSanitizer,
# each target's files compiled as one unit, the common headers precompiled once),
# builds it with every core and runs every test through CTest.
# Extra arguments go to ctest (for example -R store to run one package).
set -euo pipefail
cd "$(dirname "$0")/.."

# Includes that run up the package order, or reach a package that the
# including one does not link, fail before anything is built.
python3 scripts/check_layers.py
python3 scripts/check_deps.py

BUILD_DIR=${BUILD_DIR:-build/test}
JOBS=${JOBS:-$(nproc)}
# Many tests wait on timers, peers and child processes, so on a small machine
# ctest keeps more of them in flight than there are cores.
TEST_JOBS=${TEST_JOBS:-$((JOBS < 4 ? 4 : JOBS))}

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

cmake -S . -B "$BUILD_DIR" -G Ninja \
  -DCMAKE_BUILD_TYPE=Debug \
  -DQV_SANITIZE=ON \
  -DQV_BUILD_TESTS=ON \
  -DQV_TIME_COMPILE=ON \
  -DQV_UNITY_BUILD="${QV_UNITY_BUILD:-ON}" \
  -DQV_PRECOMPILED_HEADERS="${QV_PRECOMPILED_HEADERS:-ON}" \
  -DQV_GIT_DIR="$(pwd)"
rm -f "$BUILD_DIR/compile-times.txt"
cmake --build "$BUILD_DIR" -j "$JOBS"
if [ -f "$BUILD_DIR/compile-times.txt" ]; then
  echo "slowest translation units (seconds):"
  # awk reads all of sort's output: with head, sort can die of SIGPIPE and
  # pipefail would end the run before the tests.
  sort -rn "$BUILD_DIR/compile-times.txt" | awk 'NR <= 5'
fi
ctest --test-dir "$BUILD_DIR" -j "$TEST_JOBS" --output-on-failure --no-tests=error "$@"

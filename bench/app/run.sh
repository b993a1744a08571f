#!/usr/bin/env bash
# The assembled control server on the data path: bench/edge/run.sh with the
# real `quorvane-server run` (route table, hub, meter, dispatcher and all) in
# place of the e2e harness, beside the same iperf3 and nginx direct, in one
# run and with the same ratios and goals. Its figures next to those of
# bench/edge show what the assembly adds to the data path.
#   BUILD_DIR=build/bench bash bench/app/run.sh
# Builds nothing: BUILD_DIR must hold a Release build of quorvane-server and
# quorvane-testagent (scripts/bench.sh app, or
#   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF -DQV_BUILD_BENCH=ON
#   cmake --build build/bench --target quorvane-server quorvane-testagent).
# The settings of bench/edge/run.sh apply (QV_BENCH_THREADS, QV_BENCH_SECS,
# QV_BENCH_CONNS); QV_BENCH_QUICK=1 runs 1-second rounds for a quick check.
set -euo pipefail
cd "$(dirname "$0")/../.."
if [ -n "${QV_BENCH_QUICK:-}" ]; then export QV_BENCH_SECS=${QV_BENCH_SECS:-1}; fi
QV_BENCH_EDGE=binary exec bash bench/edge/run.sh

#!/usr/bin/env bash
# The multiplexer bench, unattended, against a Release build that it does not
# make itself (scripts/bench.sh mux builds and runs it; or build the target
# mux_bench in a Release dir with -DQV_BUILD_BENCH=ON):
#   BUILD_DIR=build/rel bash bench/mux/run.sh
#   QV_BENCH_QUICK=1 BUILD_DIR=build/rel bash bench/mux/run.sh   # one small round
# Both roles at 1, 2, 4 and 8 loops against our other role in another process,
# raw loopback TCP beside each, alternating, medians of 3, the load average
# of each block and the goals checked at the end of each role; then the
# memory of 10,000 idle sessions. The settings of mux_bench.cpp's header
# (QV_BENCH_LOOPS, QV_BENCH_RUNS, QV_BENCH_SCALE, QV_BENCH_ROLES,
# QV_BENCH_ONLY, QV_BENCH_PEER_LOOPS, QV_BENCH_CPUS, QV_BENCH_PEER_CPUS) pass
# through. On 8 cores or more the loops run on disjoint cores by default:
# the measured process on cores 0-3 and the other process (its peer, at 4
# loops) on cores 4-7, at 1, 2 and 4 loops, so that the figures do not share
# cores with their own client.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD_DIR=${BUILD_DIR:-build/bench}
BIN="$BUILD_DIR/bench/mux/mux_bench"
[ -x "$BIN" ] || { echo "missing $BIN (build the target mux_bench in a Release dir)" >&2; exit 1; }
ulimit -n "$(ulimit -Hn)"
if [ "$(nproc)" -ge 8 ] && [ -z "${QV_BENCH_CPUS+x}" ]; then
  export QV_BENCH_CPUS=0-3 QV_BENCH_PEER_CPUS=4-7
  export QV_BENCH_LOOPS=${QV_BENCH_LOOPS:-1,2,4} QV_BENCH_PEER_LOOPS=${QV_BENCH_PEER_LOOPS:-4}
fi
echo "mux bench on $(nproc) usable cores; $(uptime)"
exec "$BIN"

#!/usr/bin/env bash
# The multiplexer bench, unattended, against a Release build that it does not
# make itself (scripts/bench.sh mux builds and runs it; or build the target
# mux_bench in a Release dir with -DQV_BUILD_BENCH=ON):
#   BUILD_DIR=build/rel bash bench/mux/run.sh
#   QV_BENCH_QUICK=1 BUILD_DIR=build/rel bash bench/mux/run.sh   # one small round
# Both roles at 1, 2, 4 and 8 loops against our other role in another process,
# raw loopback TCP beside each, alternating (loop counts too), medians of 5,
# the load average over each loop count's runs, each side's busiest thread
# and system calls, what the rest of the measured process (its other loops)
# and the hypervisor took from it meanwhile, and the goals checked at the end
# of each role; then the memory of 10,000 idle sessions.
# The settings of mux_bench.cpp's header (QV_BENCH_LOOPS, QV_BENCH_RUNS,
# QV_BENCH_SCALE, QV_BENCH_ROLES, QV_BENCH_ONLY, QV_BENCH_PEER_LOOPS,
# QV_BENCH_CPUS, QV_BENCH_PEER_CPUS, QV_BENCH_FRAMES_PER_WRITE,
# QV_BENCH_PIN_LOOPS) pass through; each loop runs pinned to a core of its
# process's own unless QV_BENCH_PIN_LOOPS=0. On 8 cores or more the loops
# run on disjoint cores by default: the measured process on cores 0-3 and
# the other process (its peer, at 4 loops) on cores 4-7, at 1, 2 and 4
# loops, so that the figures do not share cores with their own client; on
# 12 cores or more the peer has 8 loops on cores 4-11. Each scaling goal
# prints the peer's busiest thread beside it.
# The client gathers its 4 KiB frames into writes (the same frames on the
# wire) so that it does not bound the server; then, unless
# QV_BENCH_AGENT_PATTERN=0, the server role once more against a client that
# writes each frame on its own, as agents do, beside raw TCP whose client
# writes 4 KiB at a time too (one loop, the 1 GiB stream,
# 64 streams of one session and the 1,000 short streams).
# Beside the reference library instead of our own other role:
# bench/mux/yamux.sh.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD_DIR=${BUILD_DIR:-build/bench}
BIN="$BUILD_DIR/bench/mux/mux_bench"
[ -x "$BIN" ] || { echo "missing $BIN (build the target mux_bench in a Release dir)" >&2; exit 1; }
ulimit -n "$(ulimit -Hn)"
if [ "$(nproc)" -ge 8 ] && [ -z "${QV_BENCH_CPUS+x}" ]; then
  export QV_BENCH_CPUS=0-3 QV_BENCH_PEER_CPUS=4-7
  export QV_BENCH_LOOPS=${QV_BENCH_LOOPS:-1,2,4} QV_BENCH_PEER_LOOPS=${QV_BENCH_PEER_LOOPS:-4}
  # A peer of 4 loops against a server of 4 is the bound itself (its
  # busiest thread at 99-100 % in the 8-session row while the server's sat
  # at 80 %): where the cores allow, the peer gets 8 loops on 8 cores of its
  # own, so that the server's scaling is what the row measures.
  if [ "$(nproc)" -ge 12 ]; then
    export QV_BENCH_PEER_CPUS=4-11 QV_BENCH_PEER_LOOPS=8
  fi
fi
echo "mux bench on $(nproc) usable cores; $(uptime)"
"$BIN"
if [ "${QV_BENCH_AGENT_PATTERN:-1}" != 0 ]; then
  echo
  echo "== against the agent's write pattern (a write per 4 KiB frame); $(uptime)"
  QV_BENCH_FRAMES_PER_WRITE=1 QV_BENCH_ROLES=server QV_BENCH_LOOPS=1 \
    QV_BENCH_ONLY=tcp,1x1g,64x16m,1000x64k "$BIN"
fi

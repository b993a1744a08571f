#!/usr/bin/env bash
# What the assembly adds to the data path: the real `quorvane-server run`
# (route table, hub, meter on the hub's backend, dispatcher and all) and the
# e2e harness (edge, registry and meter alone) run side by side in one run,
# each with its own test agent (4 KiB WebSocket frames) in front of the same
# iperf3 server and nginx, beside iperf3 and nginx direct. iperf3 through a
# TCP tunnel (1 and 4 streams, both directions) and wrk through an HTTP
# tunnel; each figure is the median of 3 rounds, and within a round the
# binary, the harness and direct run in turn (the order rotates every round).
# Beside each tunnel figure: the edge process's CPU time per GB moved (iperf3)
# or per request (wrk), which on a loaded machine tells the cost of the code
# apart from what the scheduler left over.
#   BUILD_DIR=build/bench bash bench/app/run.sh
# Builds nothing: BUILD_DIR must hold a Release build of quorvane-server,
# quorvane-e2e-harness and quorvane-testagent (scripts/bench.sh app, or
#   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF -DQV_BUILD_BENCH=ON
#   cmake --build build/bench --target quorvane-server quorvane-e2e-harness quorvane-testagent).
# Both edges run on the same settings: QV_BENCH_THREADS event loops (default
# 2; also the agents' loops and nginx's workers) and log level warn, the
# harness's own. QV_BENCH_SECS (seconds per run, default 3), QV_BENCH_CONNS
# (wrk connections, default 64), QV_BENCH_QUICK=1 (one round of 1 s runs).
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD_DIR=${BUILD_DIR:-build/bench}
THREADS=${QV_BENCH_THREADS:-2}
SECS=${QV_BENCH_SECS:-3}
CONNS=${QV_BENCH_CONNS:-64}
ROUNDS=3
if [ -n "${QV_BENCH_QUICK:-}" ]; then SECS=1; ROUNDS=1; fi
HARNESS="$BUILD_DIR/tests/e2e/quorvane-e2e-harness"
SERVER="$BUILD_DIR/cmd/quorvane-server/quorvane-server"
AGENT="$BUILD_DIR/tools/testagent/quorvane-testagent"
NGINX=${NGINX:-/usr/sbin/nginx}
for b in "$SERVER" "$HARNESS" "$AGENT"; do
  [ -x "$b" ] || { echo "missing $b (build with scripts/bench.sh app)" >&2; exit 1; }
done
source bench/lib/nginx.sh
source bench/lib/edges.sh
bench_begin iperf3 wrk curl python3 openssl
TICKS=$(getconf CLK_TCK)

# The local services behind both agents.
start_local_services "$THREADS"

# Both edges, each with a user on the unthrottled plan.
start_harness "$HARNESS" "$THREADS"
start_server "$SERVER" "$THREADS"
H_EDGE=$HARNESS_EDGE
B_EDGE=$SERVER_EDGE

start_agent() {  # name url token -> the agent's output in $TMP/agent-NAME.out
  "$AGENT" --url "$2" --token "$3" --threads "$THREADS" --frame-size 4096 \
    --http "127.0.0.1:$NGINX_PORT" --tcp "127.0.0.1:$IPERF_PORT" >"$TMP/agent-$1.out" \
    2>"$TMP/agent-$1.err" &
  PIDS+=($!)
}
start_agent harness "$HARNESS_AGENT_URL" "$HARNESS_TOKEN"
start_agent binary "ws://$B_EDGE/_quorvane/tunnel" "$SERVER_TOKEN"
for k in harness binary; do
  wait_line "$TMP/agent-$k.out" '"proto":"http"'
  wait_line "$TMP/agent-$k.out" '"proto":"tcp"'
done
H_HOST=$(json_field "$TMP/agent-harness.out" '"proto":"http"' hostname)
H_PORT=$(json_field "$TMP/agent-harness.out" '"proto":"tcp"' remote_port)
B_HOST=$(json_field "$TMP/agent-binary.out" '"proto":"http"' hostname)
B_PORT=$(json_field "$TMP/agent-binary.out" '"proto":"tcp"' remote_port)
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$NGINX_PORT/" >/dev/null && break; sleep 0.05; done
for pair in "$H_EDGE $H_HOST harness" "$B_EDGE $B_HOST server"; do
  set -- $pair
  curl -sf -H "Host: $2" "http://$1/" | grep -q "Hello, World!" || {
    echo "the HTTP tunnel of the $3 does not answer" >&2; cat "$TMP/$3.err" >&2; exit 1; }
done

# Each run prints "<figure> <amount> <edge CPU ticks>": bits/s and bytes for
# iperf3, requests/s and requests for wrk.
iperf_run() {  # pid port streams reverse(0/1)
  local rev="" t0 out
  [ "$4" = 1 ] && rev="-R"
  t0=$(cpu_ticks "$1")
  out=$(iperf3 -c 127.0.0.1 -p "$2" -P "$3" $rev -t "$SECS" -J 2>/dev/null |
    python3 -c 'import json,sys; s=json.load(sys.stdin)["end"]["sum_received"]; print(s["bits_per_second"], s["bytes"])')
  echo "$out $(($(cpu_ticks "$1") - t0))"
}
wrk_run() {  # pid url [host]
  local hdr=() t0 out
  [ -n "${3:-}" ] && hdr=(-H "Host: $3")
  t0=$(cpu_ticks "$1")
  out=$(wrk -t2 -c"$CONNS" -d"${SECS}s" "${hdr[@]}" "$2" |
    awk '/ requests in / {n = $1} /^Requests\/sec:/ {r = $2} END {print r, n}')
  echo "$out $(($(cpu_ticks "$1") - t0))"
}

# Runs one measure ROUNDS times for binary, harness and direct in turn and
# sets B H D (median figures) and BC HC (median CPU seconds per unit).
# Arguments: the unit scale (bytes per unit of CPU cost), then the command
# name and its arguments for each side as "binary|harness|direct" strings.
measure() {
  local scale=$1 fn=$2 b_args=$3 h_args=$4 d_args=$5
  local bs=() hs=() ds=() bc=() hc=() r side out
  for r in $(seq "$ROUNDS"); do
    local order=(b h d)
    case $((r % 3)) in
      2) order=(h d b) ;;
      0) order=(d b h) ;;
    esac
    for side in "${order[@]}"; do
      case $side in
        b) out=$($fn $b_args); bs+=("${out%% *}")
           bc+=("$(echo "$out" | awk -v k="$TICKS" -v s="$scale" '{print ($3 / k) / ($2 / s)}')") ;;
        h) out=$($fn $h_args); hs+=("${out%% *}")
           hc+=("$(echo "$out" | awk -v k="$TICKS" -v s="$scale" '{print ($3 / k) / ($2 / s)}')") ;;
        d) out=$($fn $d_args); ds+=("${out%% *}") ;;
      esac
    done
  done
  B=$(median "${bs[@]}"); H=$(median "${hs[@]}"); D=$(median "${ds[@]}")
  BC=$(median "${bc[@]}"); HC=$(median "${hc[@]}")
}
verdicts() {  # goal -> the ratio lines of B, H and D
  awk -v b="$B" -v h="$H" -v d="$D" -v g="$1" 'BEGIN {
    rb = b / d; rh = h / d; a = b / h
    printf "      binary/direct %.2f (goal >= %.2f) %s   harness/direct %.2f   binary/harness %.2f (the assembly adds nothing: >= 0.90) %s\n",
      rb, g, (rb >= g ? "ok" : "BELOW GOAL"), rh, a, (a >= 0.9 ? "ok" : "BELOW") }'
}

wrk -t2 -c"$CONNS" -d1s -H "Host: $B_HOST" "http://$B_EDGE/" >/dev/null 2>&1 || true  # warm-up
wrk -t2 -c"$CONNS" -d1s -H "Host: $H_HOST" "http://$H_EDGE/" >/dev/null 2>&1 || true
wrk -t2 -c"$CONNS" -d1s "http://127.0.0.1:$NGINX_PORT/" >/dev/null 2>&1 || true

printf 'assembly on the data path: quorvane-server run (binary) and the e2e harness, %d loops each, log level warn, each with its own agent (%d loops, 4 KiB frames); %ss per run, medians of %d, binary, harness and direct in turn\n' \
  "$THREADS" "$THREADS" "$SECS" "$ROUNDS"
for streams in 1 4; do
  for rev in 0 1; do
    dir="upload (visitor to agent)"
    [ "$rev" = 1 ] && dir="download (agent to visitor)"
    measure 1e9 iperf_run "$SERVER_PID $B_PORT $streams $rev" "$HARNESS_PID $H_PORT $streams $rev" \
      "- $IPERF_PORT $streams $rev"
    awk -v s="$streams" -v dir="$dir" -v b="$B" -v h="$H" -v d="$D" -v bc="$BC" -v hc="$HC" 'BEGIN {
      printf "  iperf3 %d stream%-2s %-27s binary %7.2f Gbit/s   harness %7.2f Gbit/s   direct %7.2f Gbit/s   edge CPU per GB: binary %.3f s, harness %.3f s\n",
        s, (s == 1 ? "," : "s,"), dir, b / 1e9, h / 1e9, d / 1e9, bc, hc }'
    verdicts 0.5
  done
done
measure 1e6 wrk_run "$SERVER_PID http://$B_EDGE/ $B_HOST" "$HARNESS_PID http://$H_EDGE/ $H_HOST" \
  "- http://127.0.0.1:$NGINX_PORT/"
awk -v c="$CONNS" -v b="$B" -v h="$H" -v d="$D" -v bc="$BC" -v hc="$HC" 'BEGIN {
  printf "  wrk -t2 -c%d nginx hello,                 binary %7.0f req/s    harness %7.0f req/s    direct %7.0f req/s    edge CPU per request: binary %.1f us, harness %.1f us\n",
    c, b, h, d, bc, hc }'
verdicts 0.35
printf '  load average at the end: %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"

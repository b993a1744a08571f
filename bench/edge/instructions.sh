#!/usr/bin/env bash
# User-space instructions per proxied request, counted by callgrind, which a
# loaded or stolen machine does not move the way it moves CPU time (on a
# virtual machine without hardware counters, where the CPU time per request
# of two identical builds in one run of run.sh differed by up to 15 %): the
# e2e harness with the test agent in front of an nginx, beside nginx as one
# reverse proxy (keep-alive upstream) in front of the same nginx, each under
# valgrind --tool=callgrind and driven by h2load --h1 with a fixed number of
# requests. Each figure is the difference of two runs, of N1 and N2 requests,
# divided by N2 - N1, so that start-up and shutdown drop out; the processes
# under test alternate within each round, medians of the rounds.
#   BUILD_DIR=build/bench bash bench/edge/instructions.sh
# Settings: QV_BENCH_THREADS (loops of the harness, default 2; nginx runs one
# process, as callgrind runs one thread at a time anyway), QV_BENCH_ROUNDS
# (default 3), QV_BENCH_N1 and QV_BENCH_N2 (requests of the two runs,
# default 4000 and 24000), QV_BENCH_CONNS (h2load connections, default 8),
# QV_BENCH_BASE_HARNESS (another build's harness, measured in every round
# beside this one).
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD_DIR=${BUILD_DIR:-build/bench}
THREADS=${QV_BENCH_THREADS:-2}
ROUNDS=${QV_BENCH_ROUNDS:-3}
N1=${QV_BENCH_N1:-4000}
N2=${QV_BENCH_N2:-24000}
CONNS=${QV_BENCH_CONNS:-8}
HARNESS=${QV_BENCH_HARNESS:-$BUILD_DIR/tests/e2e/quorvane-e2e-harness}
BASE_HARNESS=${QV_BENCH_BASE_HARNESS:-}
AGENT="$BUILD_DIR/tools/testagent/quorvane-testagent"
NGINX=${NGINX:-/usr/sbin/nginx}
for b in "$HARNESS" "$AGENT" $BASE_HARNESS; do
  [ -x "$b" ] || { echo "missing $b (build with scripts/bench.sh edge)" >&2; exit 1; }
done
source bench/lib/nginx.sh
source bench/lib/edges.sh
bench_begin h2load valgrind curl
make_cert "$TMP"
start_nginx 1

# The instructions of a callgrind run (its summary line).
ir_of() { awk '/^(summary|totals):/ {print $2; exit}' "$1"; }
# h2load --h1 with n requests to url through addr; fails unless all succeeded.
drive() {  # n addr url
  h2load --h1 -n "$1" -c "$CONNS" -t 1 --connect-to="$2" "$3" >"$TMP/h2.out" 2>&1
  grep -qE "^requests: $1 total, $1 started, $1 done, $1 succeeded" "$TMP/h2.out" || {
    echo "h2load: $(grep -E '^requests:' "$TMP/h2.out")" >&2; return 1; }
}
# One harness run under callgrind with n requests through its tunnel: Ir.
harness_ir() {  # harness n
  local d="$TMP/h-$2"
  rm -rf "$d"
  mkdir -p "$d"
  valgrind --tool=callgrind --callgrind-out-file="$d/cg.out" --dump-instr=no \
    "$1" --data-dir "$d/data" --threads "$THREADS" --add-user bench@example.com --plan business \
    >"$d/out" 2>"$d/err" &
  local vp=$!
  for _ in $(seq 600); do grep -q '"event":"ready"' "$d/out" 2>/dev/null && break; sleep 0.1; done
  "$AGENT" --url "$(json_field "$d/out" ready agent_url)" --token "$(json_field "$d/out" ready token)" \
    --threads 1 --http "127.0.0.1:$NGINX_PORT" >"$d/agent.out" 2>"$d/agent.err" &
  local ap=$!
  for _ in $(seq 600); do grep -q '"proto":"http"' "$d/agent.out" 2>/dev/null && break; sleep 0.1; done
  local host ok=0
  host=$(json_field "$d/agent.out" '"proto":"http"' hostname)
  drive "$2" "$(json_field "$d/out" ready edge_addr)" "http://$host/" || ok=1
  kill -TERM "$vp" 2>/dev/null || true
  wait "$vp" 2>/dev/null || true
  kill -TERM "$ap" 2>/dev/null || true
  wait "$ap" 2>/dev/null || true
  [ "$ok" = 0 ] && ir_of "$d/cg.out"
}
# nginx as one reverse proxy, one process, under callgrind: Ir.
nginx_ir() {  # n
  local d="$TMP/p-$1" port
  rm -rf "$d"
  mkdir -p "$d/logs"
  port=$(free_port)
  write_proxy_conf "$d" "$port" "$NGINX_PORT" "daemon off;
master_process off;"
  valgrind --tool=callgrind --callgrind-out-file="$d/cg.out" --dump-instr=no \
    "$NGINX" -p "$d" -c "$d/nginx.conf" -e "$d/logs/error.log" >"$d/out" 2>"$d/err" &
  local vp=$! ok=0
  for _ in $(seq 600); do curl -sf "http://127.0.0.1:$port/" >/dev/null 2>&1 && break; sleep 0.1; done
  drive "$1" "127.0.0.1:$port" "http://127.0.0.1:$port/" || ok=1
  kill -QUIT "$vp" 2>/dev/null || true
  wait "$vp" 2>/dev/null || true
  [ "$ok" = 0 ] && ir_of "$d/cg.out"
}
per_request() {  # ir1 ir2 -> instructions per request
  [ -n "$1" ] && [ -n "$2" ] || { echo "a run under callgrind failed (see above)" >&2; exit 1; }
  awk -v a="$1" -v b="$2" -v n1="$N1" -v n2="$N2" 'BEGIN {printf "%.0f", (b - a) / (n2 - n1)}'
}

printf 'instructions per proxied request (callgrind, user space): harness with %d loops, nginx one process, h2load --h1 -c%d, %d and %d requests per pair of runs, medians of %d\n' \
  "$THREADS" "$CONNS" "$N1" "$N2" "$ROUNDS"
printf '  load average at the start: %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
t=(); b=(); n=()
for round in $(seq "$ROUNDS"); do
  # This build, the base and nginx, the order turned by one each round.
  order=(this base nginx)
  for _ in $(seq $(((round - 1) % 3))); do order=("${order[@]:1}" "${order[0]}"); done
  for who in "${order[@]}"; do
    case $who in
      this) t+=("$(per_request "$(harness_ir "$HARNESS" "$N1")" "$(harness_ir "$HARNESS" "$N2")")") ;;
      base)
        [ -n "$BASE_HARNESS" ] &&
          b+=("$(per_request "$(harness_ir "$BASE_HARNESS" "$N1")" "$(harness_ir "$BASE_HARNESS" "$N2")")")
        ;;
      nginx) n+=("$(per_request "$(nginx_ir "$N1")" "$(nginx_ir "$N2")")") ;;
    esac
  done
  printf '  round %d: harness %s%s, nginx as one proxy %s; load %s\n' "$round" "${t[-1]}" \
    "$([ -n "$BASE_HARNESS" ] && echo ", base harness ${b[-1]}")" "${n[-1]}" "$(cut -d' ' -f1 /proc/loadavg)"
done
mt=$(median "${t[@]}")
mn=$(median "${n[@]}")
printf '  instructions per proxied request: edge (harness) %s, nginx as one reverse proxy %s (edge / nginx %s)\n' \
  "$mt" "$mn" "$(awk -v a="$mt" -v b="$mn" 'BEGIN {printf "%.2f", a / b}')"
if [ "${#b[@]}" -gt 0 ]; then
  mb=$(median "${b[@]}")
  printf '  base harness (%s): %s (this build / base %s)\n' "$BASE_HARNESS" "$mb" \
    "$(awk -v a="$mt" -v b="$mb" 'BEGIN {printf "%.3f", a / b}')"
fi
printf '  load average at the end: %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"

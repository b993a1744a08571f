#!/usr/bin/env bash
# The CLI broker of the real `quorvane-server run` (tls.mode manual, 2 event
# loops) over TLS: wrk POSTs the connect request with an authtoken made
# through the Integration API (bench/broker/connect.lua) to
# "/api/v1/agent/connect", each answer a freshly signed ticket; beside it
# Debian's nginx (2 workers, the same certificate) answers the same POST with
# `return 200` and a JSON body of the broker answer's size. The two
# alternate, 3 rounds (QV_BENCH_ROUNDS); the medians of requests/s and p99 latency are printed
# with the ratio (goal: at least 0.3 of nginx) and the load average, and for
# each side the CPU time its loops (the server's busiest THREADS threads) or
# workers spent per request and how busy the busiest of them was, and the
# server's CPU per request over all its threads (its pool's included).
#   BUILD_DIR=build/bench bash bench/broker/run.sh
# Builds nothing: BUILD_DIR must hold a Release quorvane-server (scripts/bench.sh broker).
# Settings: QV_BENCH_THREADS (server loops and nginx workers, default 2),
# QV_BENCH_CONNS (wrk connections, default 64), QV_BENCH_SECS (seconds per
# run, default 5), QV_BENCH_ROUNDS (alternating rounds, default 3).
# QV_BENCH_PERF=FILE: after the rounds, one more broker run under
# `perf record -g` of the server (QV_BENCH_PERF_ARGS: other options, such
# as "--call-graph dwarf"), written to FILE (perf report -i FILE).
# QV_BENCH_COUNTS=1: after the rounds, one more run of this build (and of
# the base) under `perf stat`, printed per request: futex calls, context
# switches, sendmsg, recvfrom, epoll_wait and fcntl calls of all the
# server's threads (the pool's hops and wake-ups among them).
# QV_BENCH_BASE_SERVER: another build of quorvane-server (a before-and-after
# pair on one machine), run as the broker "base" on the same data directory,
# in turn with this one and nginx in every round; its medians are printed
# beside, with this build's rate over the base's.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD_DIR=${BUILD_DIR:-build/bench}
THREADS=${QV_BENCH_THREADS:-2}
CONNS=${QV_BENCH_CONNS:-64}
SECS=${QV_BENCH_SECS:-5}
ROUNDS=${QV_BENCH_ROUNDS:-3}
SERVER="$BUILD_DIR/cmd/quorvane-server/quorvane-server"
LUA="bench/broker/connect.lua"
NGINX=${NGINX:-/usr/sbin/nginx}
[ -x "$SERVER" ] || { echo "missing $SERVER (build with scripts/bench.sh broker)" >&2; exit 1; }
BASE_SERVER=${QV_BENCH_BASE_SERVER:-}
[ -z "$BASE_SERVER" ] || [ -x "$BASE_SERVER" ] || { echo "missing $BASE_SERVER" >&2; exit 1; }
source bench/lib/nginx.sh
source bench/lib/edges.sh
bench_begin wrk curl python3 openssl

# The server on TLS with the certificate nginx uses; the account "bench"
# and its authtoken through the Integration API.
make_cert "$TMP"
KEY=$(python3 -c 'import secrets; print("bench-" + secrets.token_hex(20))')
server_config "$KEY"
HTTPS_PORT=$(free_port)
python3 - "$TMP/server.yml" "$HTTPS_PORT" "$TMP" <<'PY'
import sys
path, port, tmp = sys.argv[1], sys.argv[2], sys.argv[3]
text = open(path).read().replace("listen:\n  http: 127.0.0.1:0\n",
    "listen:\n  http: 127.0.0.1:0\n  https: 127.0.0.1:%s\n" % port)
text += "tls:\n  mode: manual\n  on_demand: false\n  cert_file: %s/cert.pem\n  key_file: %s/key.pem\n" % (tmp, tmp)
open(path, "w").write(text)
PY
run_server "$SERVER" "$THREADS"
api=(curl -skf --max-time 20 -H "Host: dashboard.localhost" -H "Content-Type: application/json"
  -H "Authorization: Bearer $KEY")
# (with TLS on, the plain listener redirects the dashboard host to HTTPS)
base="https://127.0.0.1:$HTTPS_PORT/api/integration/v1/accounts/bench"
"${api[@]}" -X PUT --data-binary '{"email":"bench@example.com"}' "$base" >/dev/null
"${api[@]}" -X PUT --data-binary '{"plan":"business"}' "$base/plan" >/dev/null
"${api[@]}" -X POST --data-binary '{"name":"bench"}' "$base/authtokens" |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])' >"$TMP/token"
BROKER="https://127.0.0.1:$HTTPS_PORT"
BODY='{"protocol_version":1,"client_version":"0.2.1","os":"linux","arch":"amd64","tunnels":[{"name":"web","proto":"http"}]}'
ANSWER=$(curl -sk --max-time 20 -X POST -H "Authorization: Bearer $(cat "$TMP/token")" \
  --data-binary "$BODY" "$BROKER/api/v1/agent/connect")
grep -q '"ticket":"qvt_' <<<"$ANSWER" || { echo "the broker gave no ticket: $ANSWER" >&2; cat "$TMP/server.err" >&2; exit 1; }
SIZE=${#ANSWER}

# nginx: the same POST answered with a JSON body of that size.
PAD=$(python3 -c "import sys; n=int(sys.argv[1]); print('{\"pad\":\"' + 'x' * max(0, n - 10) + '\"}')" "$SIZE")
NGINX_EXTRA="location = /api/v1/agent/connect { default_type application/json; return 200 '$PAD'; }"
start_nginx "$THREADS"
REF="https://127.0.0.1:$NGINX_TLS_PORT"
[ "$(curl -sk -X POST --data-binary "$BODY" "$REF/api/v1/agent/connect")" = "$PAD" ] || {
  echo "nginx does not answer the connect request" >&2; exit 1; }

# The ticket table keeps every ticket for 120 s and holds at most 200,000:
# above about 1,700 tickets/s a second run within two minutes would meet that
# bound. Each broker run therefore starts on a fresh server process (same
# data directory, so the account and its authtoken stay), of the build given.
restart_server() {  # binary
  kill "$SERVER_PID" 2>/dev/null || true
  wait "$SERVER_PID" 2>/dev/null || true
  run_server "$1" "$THREADS"
  curl -skf --max-time 20 -X POST -H "Authorization: Bearer $(cat "$TMP/token")" \
    --data-binary "$BODY" "$BROKER/api/v1/agent/connect" >/dev/null
}

HZ=$(getconf CLK_TCK)
# "tid ticks" for every thread of the processes given (user and system time).
thread_ticks() {  # file pids...
  local f=$1 p t; shift
  for p in "$@"; do
    for t in /proc/"$p"/task/*; do
      awk -v t="${t##*/}" '{print t, $14 + $15}' "$t/stat" 2>/dev/null || true
    done
  done >"$f"
}
# The CPU of the n busiest threads between two thread_ticks files:
# "<microseconds per request> <busiest thread's share of one core, %>
# <microseconds per request of all the threads>".
busiest_cpu() {  # before after n requests seconds
  awk -v n="$3" -v req="$4" -v s="$5" -v hz="$HZ" 'NR == FNR {b[$1] = $2; next}
    {print $2 - ($1 in b ? b[$1] : 0)}' "$1" "$2" | sort -rn |
    awk -v n="$3" -v req="$4" -v s="$5" -v hz="$HZ" 'NR == 1 {m = $1} NR <= n {t += $1} {all += $1}
      END {printf "%.1f %.0f %.1f\n", req ? t / hz * 1e6 / req : 0, m / hz / s * 100,
        req ? all / hz * 1e6 / req : 0}'
}
nginx_workers() { pgrep -P "$(cat "$TMP/nginx.pid")" | tr '\n' ' '; }

# base URL, pids -> "req/s p99_ms us_per_request busiest_% all_us_per_request"; fails on any
# non-2xx answer. The pids are the server's or nginx's workers.
run_wrk() {
  local url=$1 out t0 t1 n; shift
  thread_ticks "$TMP/ticks0" "$@"; t0=$(date +%s.%N)
  out=$(wrk -t2 -c"$CONNS" -d"${SECS}s" --latency -s "$LUA" "$url/api/v1/agent/connect" -- "$TMP/token")
  thread_ticks "$TMP/ticks1" "$@"; t1=$(date +%s.%N)
  if grep -q "Non-2xx" <<<"$out"; then echo "$url: $(grep Non-2xx <<<"$out")" >&2; exit 1; fi
  n=$(awk '/ requests in / {print $1}' <<<"$out")
  echo "$(awk '/^Requests\/sec:/ {r = $2}
       /^ +99%/ {v = $2; if (v ~ /us$/) ms = v / 1000; else if (v ~ /ms$/) ms = v + 0; else ms = v * 1000}
       END {print r, ms}' <<<"$out") $(busiest_cpu "$TMP/ticks0" "$TMP/ticks1" "$THREADS" "$n" \
       "$(awk -v a="$t0" -v b="$t1" 'BEGIN {print b - a}')")"
}

LOAD_START=$(cut -d' ' -f1-3 /proc/loadavg)
SECS_SAVED=$SECS; SECS=1
run_wrk "$BROKER" "$SERVER_PID" >/dev/null; run_wrk "$REF" $(nginx_workers) >/dev/null  # warm-up
SECS=$SECS_SAVED
b_rps=(); b_p99=(); n_rps=(); n_p99=(); b_cpu=(); b_busy=(); n_cpu=(); n_busy=()
a_rps=(); a_p99=(); a_cpu=(); a_busy=(); b_all=(); a_all=()
sides=(b n); [ -n "$BASE_SERVER" ] && sides=(b a n)
for round in $(seq 1 "$ROUNDS"); do
  order=("${sides[@]}")
  [ $((round % 2)) = 0 ] && order=($(printf '%s\n' "${sides[@]}" | tac))
  for side in "${order[@]}"; do
    case $side in
      b)
        restart_server "$SERVER"
        read -r r p c u t <<<"$(run_wrk "$BROKER" "$SERVER_PID")"
        b_rps+=("$r"); b_p99+=("$p"); b_cpu+=("$c"); b_busy+=("$u"); b_all+=("$t") ;;
      a)
        restart_server "$BASE_SERVER"
        read -r r p c u t <<<"$(run_wrk "$BROKER" "$SERVER_PID")"
        a_rps+=("$r"); a_p99+=("$p"); a_cpu+=("$c"); a_busy+=("$u"); a_all+=("$t") ;;
      n)
        read -r r p c u t <<<"$(run_wrk "$REF" $(nginx_workers))"
        n_rps+=("$r"); n_p99+=("$p"); n_cpu+=("$c"); n_busy+=("$u") ;;
    esac
  done
done
LOAD_END=$(cut -d' ' -f1-3 /proc/loadavg)
if [ -n "${QV_BENCH_PERF:-}" ]; then
  restart_server "$SERVER"
  perf record -q ${QV_BENCH_PERF_ARGS:--g} -F 499 -p "$SERVER_PID" -o "$QV_BENCH_PERF" -- sleep "$SECS" >/dev/null 2>&1 &
  PERF_PID=$!
  run_wrk "$BROKER" "$SERVER_PID" >/dev/null
  wait "$PERF_PID" || true
fi
COUNT_EVENTS=syscalls:sys_enter_futex,context-switches,syscalls:sys_enter_sendmsg,syscalls:sys_enter_recvfrom,syscalls:sys_enter_epoll_wait,syscalls:sys_enter_fcntl
counts=()
count_run() {  # binary label -> "label: <event> <per request> ..."
  restart_server "$1"
  perf stat -x, -e "$COUNT_EVENTS" -o "$TMP/counts" -p "$SERVER_PID" >/dev/null 2>&1 &
  local stat_pid=$! r
  sleep 0.5
  read -r r _ <<<"$(run_wrk "$BROKER" "$SERVER_PID")"
  kill -INT "$stat_pid"; wait "$stat_pid" || true
  counts+=("$(awk -F, -v n="$r" -v s="$SECS" -v label="$2" 'BEGIN {printf "%s:", label}
    $3 != "" && $1 ~ /^[0-9]+$/ {e = $3; sub(/^syscalls:sys_enter_/, "", e); printf " %s %.2f", e, $1 / (n * s)}
    END {print ""}' "$TMP/counts")")
}
if [ -n "${QV_BENCH_COUNTS:-}" ]; then
  count_run "$SERVER" "this build"
  [ -z "$BASE_SERVER" ] || count_run "$BASE_SERVER" "base"
fi
B=$(median "${b_rps[@]}"); BP=$(median "${b_p99[@]}")
N=$(median "${n_rps[@]}"); NP=$(median "${n_p99[@]}")
printf 'broker over TLS: %d server loops / nginx workers, wrk -t2 -c%d -d%ss, answer %d bytes, %d alternating rounds, medians\n' \
  "$THREADS" "$CONNS" "$SECS" "$SIZE" "$ROUNDS"
printf '  broker (ticket signed per request): %10.0f req/s   p99 %8.2f ms   (runs: %s)\n' "$B" "$BP" "${b_rps[*]}"
printf '  nginx return 200:                   %10.0f req/s   p99 %8.2f ms   (runs: %s)\n' "$N" "$NP" "${n_rps[*]}"
printf '  CPU per request: broker loops %6.1f us, busiest loop %s %% busy   (runs: %s)\n' \
  "$(median "${b_cpu[@]}")" "$(median "${b_busy[@]}")" "${b_cpu[*]}"
printf '                   broker, all threads %6.1f us   (runs: %s)\n' "$(median "${b_all[@]}")" "${b_all[*]}"
printf '                   nginx workers %6.1f us, busiest worker %s %% busy (runs: %s)\n' \
  "$(median "${n_cpu[@]}")" "$(median "${n_busy[@]}")" "${n_cpu[*]}"
if [ -n "$BASE_SERVER" ]; then
  A=$(median "${a_rps[@]}")
  printf '  base broker (%s): %10.0f req/s   p99 %8.2f ms   (runs: %s)\n' "$BASE_SERVER" "$A" \
    "$(median "${a_p99[@]}")" "${a_rps[*]}"
  printf '  CPU per request: base loops %6.1f us, busiest loop %s %% busy, all threads %.1f us   (runs: %s)\n' \
    "$(median "${a_cpu[@]}")" "$(median "${a_busy[@]}")" "$(median "${a_all[@]}")" "${a_cpu[*]}"
  awk -v b="$B" -v a="$A" -v n="$N" 'BEGIN {
    printf "  ratio base/nginx: %.2f; this build over the base: %.3f\n", a / n, b / a }'
fi
# Each round's own ratio: on a shared or virtual machine both sides slow
# down alike as a run goes on, so a drift in the rates above that keeps these
# flat is the machine's, not the server's.
ratios=()
for i in "${!b_rps[@]}"; do
  ratios+=("$(awk -v b="${b_rps[$i]}" -v n="${n_rps[$i]}" 'BEGIN {printf "%.2f", b / n}')")
done
printf '  ratio broker/nginx by round: %s\n' "${ratios[*]}"
for c in "${counts[@]}"; do printf '  per request (perf stat, its own run, counts over 0.5 s more than the load): %s\n' "$c"; done
awk -v b="$B" -v n="$N" 'BEGIN { r = b / n;
  printf "  ratio broker/nginx: %.2f (goal >= 0.30) %s\n", r, (r >= 0.3 ? "ok" : "BELOW GOAL") }'
printf '  load average: %s at the start, %s at the end (%d cores)\n' "$LOAD_START" "$LOAD_END" "$(nproc)"

#!/usr/bin/env bash
# TLS beside nginx with the same P-256 certificate and worker count, in one
# run, the two servers alternating, medians of 3:
#  - full TLS 1.3 handshakes per second: `openssl s_time -new` (no
#    resumption) from several processes at once (goal >= 0.9 of nginx);
#  - kept-alive TLS requests per second with wrk (goal >= 0.8 of nginx);
#  - resident memory per idle TLS connection (handshake done, nothing sent,
#    as a client that connects ahead of its first request leaves it) at
#    QV_BENCH_IDLE connections (default 10000; goal <= 3 KiB), both servers
#    started afresh for it, alternating, medians of QV_BENCH_IDLE_REPS (3).
# Beside each rate: the server's CPU time (user + system, all its threads or
# worker processes) and its context switches (voluntary + involuntary) per
# handshake or request, taken over the same run.
#   BUILD_DIR=build/bench bash bench/tls/run.sh
# Settings: QV_BENCH_THREADS (workers, default 2), QV_BENCH_CLIENTS (s_time
# processes, default 4), QV_BENCH_SECS (default 5), QV_BENCH_REPS (3).
# QV_BENCH_SERVER_CORES and QV_BENCH_CLIENT_CORES (taskset lists, e.g. 2,3
# and 4-7; default unset): every thread of both servers on the first, the
# clients on the second, so that the two servers get the same cores and the
# clients take none of them.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD_DIR=${BUILD_DIR:-build/bench}
W=${QV_BENCH_THREADS:-2}
CLIENTS=${QV_BENCH_CLIENTS:-4}
SECS=${QV_BENCH_SECS:-5}
REPS=${QV_BENCH_REPS:-3}
SERVER_CORES=${QV_BENCH_SERVER_CORES:-}
CLIENT=()
[ -n "${QV_BENCH_CLIENT_CORES:-}" ] && CLIENT=(taskset -c "$QV_BENCH_CLIENT_CORES")
BIN="$BUILD_DIR/bench/http/http_hello_server"
NGINX=${NGINX:-/usr/sbin/nginx}
[ -x "$BIN" ] || { echo "missing $BIN (build with scripts/bench.sh http)" >&2; exit 1; }
TMP=$(mktemp -d)
QV_PID=""
NGINX_PID=""
source bench/http/servers.sh
trap 'stop_qv; stop_nginx; rm -rf "$TMP"' EXIT
make_cert "$TMP"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
HZ=$(getconf CLK_TCK)

# "cpu_ticks switches" summed over every thread of the given processes.
usage() {
  local p t
  for p in "$@"; do
    for t in /proc/"$p"/task/*; do
      awk '{print $14 + $15}' "$t/stat" 2>/dev/null || true
      awk '/^(non)?voluntary_ctxt_switches/ {s += $2} END {print "s", s}' "$t/status" 2>/dev/null || true
    done
  done | awk '$1 == "s" {s += $2; next} {c += $1} END {print c + 0, s + 0}'
}

# s_time runs until the wall clock's second has passed its end (between
# SECS and SECS + 1 seconds, after when in its second it started) and always
# reports SECS + 1 "real seconds": its own rate is off by up to 1 / (SECS + 1),
# at random in each run. The rate below uses the clients' measured wall time.
handshakes() {  # port -> new TLS 1.3 connections per second and in all
  local pids=() i t0 t1
  t0=$(date +%s.%N)
  for i in $(seq "$CLIENTS"); do
    "${CLIENT[@]}" openssl s_time -connect "127.0.0.1:$1" -new -tls1_3 -time "$SECS" > "$TMP/st.$i" 2>&1 &
    pids+=($!)
  done
  wait "${pids[@]}" || true
  t1=$(date +%s.%N)
  # "N connections in T real seconds, ..."
  cat "$TMP"/st.* | awk -v t="$t0" -v u="$t1" '/connections in [0-9.]+ real seconds/ {n += $1}
    END { if (u > t && n > 0) printf "%.0f %d\n", n / (u - t), n; else print 0, 0 }'
  rm -f "$TMP"/st.*
}

requests() {  # url -> kept-alive requests per second and in all (after a warm-up)
  "${CLIENT[@]}" wrk -t4 -c64 -d"${SECS}s" "$1" | awk '/requests in/ {n = $1} /^Requests\/sec:/ {r = $2} END {print r + 0, n + 0}'
}

# measure kind port pids... -> "rate cpu_us_per_op switches_per_op"
measure() {
  local kind=$1 port=$2 b a rate n
  shift 2
  [ "$kind" = req ] && { "${CLIENT[@]}" wrk -t4 -c64 -d1s "https://127.0.0.1:$port/" >/dev/null 2>&1 || true; }
  b=$(usage "$@")
  if [ "$kind" = hs ]; then read -r rate n < <(handshakes "$port"); else read -r rate n < <(requests "https://127.0.0.1:$port/"); fi
  a=$(usage "$@")
  awk -v r="$rate" -v n="$n" -v b="$b" -v a="$a" -v hz="$HZ" 'BEGIN {
    split(b, x, " "); split(a, y, " ");
    if (n > 0) printf "%s %.1f %.2f\n", r, (y[1] - x[1]) * 1e6 / hz / n, (y[2] - x[2]) / n; else print r, 0, 0 }'
}

median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

start_qv "$W" --tls "$TMP/cert.pem" "$TMP/key.pem"
start_nginx "$W"
workers=$(pgrep -P "$NGINX_PID" | tr '\n' ' ')
if [ -n "$SERVER_CORES" ]; then
  # shellcheck disable=SC2086
  for p in "$QV_PID" $workers; do taskset -a -cp "$SERVER_CORES" "$p" >/dev/null; done
fi
: > "$TMP/qh"; : > "$TMP/nh"; : > "$TMP/qr"; : > "$TMP/nr"
for _ in $(seq "$REPS"); do
  # shellcheck disable=SC2086
  measure hs "$QV_PORT" "$QV_PID" >> "$TMP/qh"
  measure hs "$NGINX_TLS_PORT" $workers >> "$TMP/nh"
  measure req "$QV_PORT" "$QV_PID" >> "$TMP/qr"
  measure req "$NGINX_TLS_PORT" $workers >> "$TMP/nr"
done
col() { cut -d' ' -f"$1" < "$2" | median; }
printf 'tls: %d workers, P-256 certificate, %d s_time processes, wrk -t4 -c64%s\n' "$W" "$CLIENTS" \
  "${SERVER_CORES:+, servers on cores $SERVER_CORES}${QV_BENCH_CLIENT_CORES:+, clients on $QV_BENCH_CLIENT_CORES}"
line() {  # label unit goal qfile nfile
  awk -v l="$1" -v u="$2" -v g="$3" -v q="$(col 1 "$4")" -v n="$(col 1 "$5")" \
    -v qc="$(col 2 "$4")" -v nc="$(col 2 "$5")" -v qs="$(col 3 "$4")" -v ns="$(col 3 "$5")" 'BEGIN {
    printf "  %s/s: quorvane %.0f  nginx %.0f  ratio %.2f (goal >= %s)\n", l, q, n, q / n, g
    printf "    CPU per %s: quorvane %.1f us  nginx %.1f us (%.2fx); context switches per %s: %.2f and %.2f\n", u, qc, nc, (nc > 0 ? qc / nc : 0), u, qs, ns }'
}
line "full TLS 1.3 handshakes" handshake 0.90 "$TMP/qh" "$TMP/nh"
line "kept-alive TLS requests" request 0.80 "$TMP/qr" "$TMP/nr"
stop_qv
stop_nginx

IDLE=${QV_BENCH_IDLE:-10000}
IDLE_REPS=${QV_BENCH_IDLE_REPS:-3}
rss_of() {  # comma-separated pids -> summed VmRSS in KiB
  local p t=0 v
  for p in ${1//,/ }; do
    v=$(awk '/^VmRSS:/ {print $2}' "/proc/$p/status" 2>/dev/null || echo 0)
    t=$((t + ${v:-0}))
  done
  echo "$t"
}
idle_round() {  # port pids -> "per_conn_kib open"
  local before after open
  before=$(rss_of "$2")
  : > "$TMP/idle.out"
  "${CLIENT[@]}" python3 bench/lib/idle_tls.py 127.0.0.1 "$1" "$IDLE" > "$TMP/idle.out" 2>&1 &
  local idle=$!
  for _ in $(seq 3000); do grep -q '"event": "ready"' "$TMP/idle.out" && break; sleep 0.1; done
  sleep 2
  after=$(rss_of "$2")
  open=$(python3 -c 'import json,sys; print(json.loads(open(sys.argv[1]).readline())["open"])' "$TMP/idle.out" 2>/dev/null || echo 0)
  kill "$idle" 2>/dev/null || true
  wait "$idle" 2>/dev/null || true
  awk -v a="$after" -v b="$before" -v n="$open" 'BEGIN {printf "%.2f %d\n", (n > 0 ? (a - b) / n : 0), n}'
}
: > "$TMP/qi"; : > "$TMP/ni"
for round in $(seq "$IDLE_REPS"); do
  # Each server afresh: a process keeps what an earlier round made it grow.
  for who in qv nginx; do
    [ $((round % 2)) = 0 ] && who=$([ "$who" = qv ] && echo nginx || echo qv)
    if [ "$who" = qv ]; then
      start_qv "$W" --tls "$TMP/cert.pem" "$TMP/key.pem"
      [ -n "$SERVER_CORES" ] && taskset -a -cp "$SERVER_CORES" "$QV_PID" >/dev/null
      sleep 0.5
      idle_round "$QV_PORT" "$QV_PID" >> "$TMP/qi"
      stop_qv
    else
      start_nginx "$W"
      if [ -n "$SERVER_CORES" ]; then
        for p in $(pgrep -P "$NGINX_PID"); do taskset -a -cp "$SERVER_CORES" "$p" >/dev/null; done
      fi
      sleep 0.5
      idle_round "$NGINX_TLS_PORT" "$(nginx_pids)" >> "$TMP/ni"
      stop_nginx
    fi
  done
done
awk -v q="$(col 1 "$TMP/qi")" -v n="$(col 1 "$TMP/ni")" -v qo="$(col 2 "$TMP/qi")" -v no="$(col 2 "$TMP/ni")" \
  -v want="$IDLE" -v r="$IDLE_REPS" 'BEGIN {
  printf "  RSS per idle TLS connection (%d asked, median of %d): quorvane %.2f KiB (%d open)  nginx %.2f KiB (%d open)  (goal <= 3 KiB) %s\n",
    want, r, q, qo, n, no, (qo >= want && q <= 3 ? "ok" : "BELOW GOAL") }'
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"

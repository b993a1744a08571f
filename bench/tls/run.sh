#!/usr/bin/env bash
# TLS beside nginx with the same P-256 certificate and worker count, in one
# run, the two servers alternating, medians of 3:
#  - full TLS 1.3 handshakes per second: `openssl s_time -new` (no
#    resumption) from several processes at once (goal >= 0.9 of nginx);
#  - kept-alive TLS requests per second with wrk (goal >= 0.8 of nginx).
#   BUILD_DIR=build/bench bash bench/tls/run.sh
# Settings: QV_BENCH_THREADS (workers, default 2), QV_BENCH_CLIENTS (s_time
# processes, default 4), QV_BENCH_SECS (default 5), QV_BENCH_REPS (3).
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD_DIR=${BUILD_DIR:-build/bench}
W=${QV_BENCH_THREADS:-2}
CLIENTS=${QV_BENCH_CLIENTS:-4}
SECS=${QV_BENCH_SECS:-5}
REPS=${QV_BENCH_REPS:-3}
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

handshakes() {  # port -> new TLS 1.3 connections per second, all clients together
  local pids=() i
  for i in $(seq "$CLIENTS"); do
    openssl s_time -connect "127.0.0.1:$1" -new -tls1_3 -time "$SECS" > "$TMP/st.$i" 2>&1 &
    pids+=($!)
  done
  wait "${pids[@]}" || true
  # "N connections in T real seconds, ..."
  cat "$TMP"/st.* | awk '/connections in [0-9.]+ real seconds/ {n += $1; t = $4} END { if (t > 0) printf "%.0f\n", n / t; else print 0 }'
  rm -f "$TMP"/st.*
}

median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

start_qv "$W" --tls "$TMP/cert.pem" "$TMP/key.pem"
start_nginx "$W"
: > "$TMP/qh"; : > "$TMP/nh"; : > "$TMP/qr"; : > "$TMP/nr"
for _ in $(seq "$REPS"); do
  handshakes "$QV_PORT" >> "$TMP/qh"
  handshakes "$NGINX_TLS_PORT" >> "$TMP/nh"
  read -r r p < <(run_wrk "https://127.0.0.1:$QV_PORT/" 64 "$SECS"); echo "$r" >> "$TMP/qr"
  read -r r p < <(run_wrk "https://127.0.0.1:$NGINX_TLS_PORT/" 64 "$SECS"); echo "$r" >> "$TMP/nr"
done
qh=$(median < "$TMP/qh"); nh=$(median < "$TMP/nh"); qr=$(median < "$TMP/qr"); nr=$(median < "$TMP/nr")
printf 'tls: %d workers, P-256 certificate, %d s_time processes, wrk -t4 -c64\n' "$W" "$CLIENTS"
awk -v q="$qh" -v n="$nh" 'BEGIN { printf "  full TLS 1.3 handshakes/s: quorvane %.0f  nginx %.0f  ratio %.2f (goal >= 0.90)\n", q, n, q / n }'
awk -v q="$qr" -v n="$nr" 'BEGIN { printf "  kept-alive TLS requests/s: quorvane %.0f  nginx %.0f  ratio %.2f (goal >= 0.80)\n", q, n, q / n }'
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"

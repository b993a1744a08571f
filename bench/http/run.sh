#!/usr/bin/env bash
# Loads our hello server and nginx (same answer, same number of workers) with
# wrk over loopback in one run and prints requests/s of both, their ratio
# (goal: ours >= 0.7 of nginx) and the p99 latency of both.
#   BUILD_DIR=build/bench bash bench/http/run.sh
# Settings: QV_BENCH_THREADS (workers of each server, default 2),
# QV_BENCH_CONNS (wrk connections, default 64), QV_BENCH_SECS (default 5).
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD_DIR=${BUILD_DIR:-build/bench}
THREADS=${QV_BENCH_THREADS:-2}
CONNS=${QV_BENCH_CONNS:-64}
SECS=${QV_BENCH_SECS:-5}
BIN="$BUILD_DIR/bench/http/http_hello_server"
NGINX=${NGINX:-/usr/sbin/nginx}
[ -x "$BIN" ] || { echo "missing $BIN (build with scripts/bench.sh)" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }
[ -x "$NGINX" ] || { echo "nginx is not installed" >&2; exit 1; }

TMP=$(mktemp -d)
QV_PID=""
NGINX_STARTED=""
cleanup() {
  [ -n "$QV_PID" ] && kill "$QV_PID" 2>/dev/null && wait "$QV_PID" 2>/dev/null || true
  if [ -n "$NGINX_STARTED" ] && [ -f "$TMP/nginx.pid" ]; then
    kill "$(cat "$TMP/nginx.pid")" 2>/dev/null || true
    for _ in $(seq 50); do [ -f "$TMP/nginx.pid" ] || break; sleep 0.1; done
  fi
  rm -rf "$TMP"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

# Our server.
"$BIN" "$THREADS" "$TMP/qv.port" &
QV_PID=$!
for _ in $(seq 100); do [ -s "$TMP/qv.port" ] && break; sleep 0.05; done
QV_PORT=$(cat "$TMP/qv.port")

# nginx with its own prefix, configuration and a free loopback port.
NGINX_PORT=$(free_port)
mkdir -p "$TMP/logs"
cat > "$TMP/nginx.conf" <<CONF
daemon on;
worker_processes $THREADS;
pid $TMP/nginx.pid;
error_log $TMP/logs/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $TMP/body;
  proxy_temp_path $TMP/proxy;
  fastcgi_temp_path $TMP/fastcgi;
  uwsgi_temp_path $TMP/uwsgi;
  scgi_temp_path $TMP/scgi;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    location / {
      default_type text/plain;
      return 200 "Hello, World!";
    }
  }
}
CONF
"$NGINX" -p "$TMP" -c "$TMP/nginx.conf" -e "$TMP/logs/error.log"
NGINX_STARTED=1
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$NGINX_PORT/" >/dev/null && break; sleep 0.05; done

check() { curl -sf "http://127.0.0.1:$1/" | grep -q "Hello, World!" || { echo "server on $1 does not answer" >&2; exit 1; }; }
check "$QV_PORT"
check "$NGINX_PORT"

run_wrk() {  # port -> prints "rps p99_ms"
  local out
  wrk -t2 -c"$CONNS" -d1s "http://127.0.0.1:$1/" >/dev/null 2>&1 || true  # warm-up
  out=$(wrk -t2 -c"$CONNS" -d"${SECS}s" --latency "http://127.0.0.1:$1/")
  local rps p99
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {v=$2; if (v ~ /us$/) {sub(/us$/, "", v); v=v/1000} else if (v ~ /ms$/) {sub(/ms$/, "", v)} else if (v ~ /s$/) {sub(/s$/, "", v); v=v*1000}; print v}' <<<"$out")
  echo "$rps $p99"
}

read -r QV_RPS QV_P99 < <(run_wrk "$QV_PORT")
read -r NG_RPS NG_P99 < <(run_wrk "$NGINX_PORT")

printf 'http hello: %d server threads, wrk -t2 -c%d -d%ss over loopback\n' "$THREADS" "$CONNS" "$SECS"
printf '  quorvane: %10.0f req/s   p99 %8.3f ms\n' "$QV_RPS" "$QV_P99"
printf '  nginx:    %10.0f req/s   p99 %8.3f ms\n' "$NG_RPS" "$NG_P99"
awk -v a="$QV_RPS" -v b="$NG_RPS" 'BEGIN { r = a / b; printf "  ratio quorvane/nginx: %.2f (goal >= 0.70) %s\n", r, (r >= 0.7 ? "ok" : "BELOW GOAL") }'

# Helpers of bench/http/run.sh and bench/tls/run.sh (sourced): start and stop
# our hello server on a free loopback port and one wrk run; nginx, free
# ports and the certificate come from bench/lib/nginx.sh. Expects BIN, NGINX,
# TMP, QV_PID and NGINX_PID set.

HERE_SERVERS="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$HERE_SERVERS/../lib/nginx.sh"

start_qv() {  # workers [hello_server options...]
  local w=$1
  shift
  rm -f "$TMP/qv.port"
  "$BIN" "$w" "$TMP/qv.port" "$@" 2>>"$TMP/qv.log" &
  QV_PID=$!
  for _ in $(seq 200); do [ -s "$TMP/qv.port" ] && break; sleep 0.05; done
  QV_PORT=$(cat "$TMP/qv.port")
}

stop_qv() {
  if [ -n "$QV_PID" ]; then
    kill "$QV_PID" 2>/dev/null || true
    wait "$QV_PID" 2>/dev/null || true
    QV_PID=""
  fi
}

run_wrk() {  # url conns secs -> prints "rps p99_ms"
  local out rps p99
  wrk -t4 -c"$2" -d1s "$1" >/dev/null 2>&1 || true  # warm-up
  out=$(wrk -t4 -c"$2" -d"${3}s" --latency "$1")
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {v=$2; if (v ~ /us$/) {sub(/us$/, "", v); v=v/1000} else if (v ~ /ms$/) {sub(/ms$/, "", v)} else if (v ~ /s$/) {sub(/s$/, "", v); v=v*1000}; print v}' <<<"$out")
  echo "$rps $p99"
}

run_h2load() {  # url secs -> prints "rps p99_ms" (64 connections, 10 streams each)
  local out rps
  h2load -c 64 -m 10 -t 4 -D 1 "$1" >/dev/null 2>&1 || true  # warm-up
  rm -f "$TMP/h2load.log"
  out=$(h2load -c 64 -m 10 -t 4 -D "$2" --log-file="$TMP/h2load.log" "$1")
  rps=$(awk '/^finished in/ {print $4}' <<<"$out")
  # The log's third column: microseconds from each request to its answer.
  echo "$rps $(awk '{print $3}' "$TMP/h2load.log" | sort -n | awk '{a[NR]=$1} END {print a[int(NR*0.99)]/1000}')"
}

#!/usr/bin/env bash
# Loads the hello route bare, behind RequireBearer (real SQLite file, 10,000
# authtokens, each request with the next token) and behind the session
# middleware (a session cookie) with wrk over loopback in one run. The three
# alternate, three rounds; the medians are printed with the ratios to the
# bare route (goal: at least 0.5 each) and the load average.
#   BUILD_DIR=build/bench bash bench/auth/run.sh
# Settings: QV_BENCH_THREADS (server loops, default 2), QV_BENCH_CONNS (wrk
# connections, default 64), QV_BENCH_SECS (seconds per run, default 5).
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD_DIR=${BUILD_DIR:-build/bench}
THREADS=${QV_BENCH_THREADS:-2}
CONNS=${QV_BENCH_CONNS:-64}
SECS=${QV_BENCH_SECS:-5}
BIN="$BUILD_DIR/bench/auth/auth_hello_server"
LUA="bench/auth/bearer.lua"
[ -x "$BIN" ] || { echo "missing $BIN (build with scripts/bench.sh)" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }

TMP=$(mktemp -d)
PID=""
cleanup() {
  if [ -n "$PID" ]; then kill "$PID" 2>/dev/null || true; wait "$PID" 2>/dev/null || true; fi
  rm -rf "$TMP"
}
trap cleanup EXIT

"$BIN" "$THREADS" "$TMP" &
PID=$!
for _ in $(seq 600); do [ -s "$TMP/port" ] && break; sleep 0.1; done
[ -s "$TMP/port" ] || { echo "the server did not start" >&2; exit 1; }
PORT=$(cat "$TMP/port")
BASE="http://127.0.0.1:$PORT"
COOKIE=$(cat "$TMP/cookie")
TOKEN=$(head -n1 "$TMP/tokens")

expect_hello() {  # what, curl args...
  local what=$1; shift
  curl -sf "$@" | grep -q "Hello, World!" || { echo "$what does not answer hello" >&2; exit 1; }
}
expect_hello bare "$BASE/bare"
expect_hello bearer -H "Authorization: Bearer $TOKEN" "$BASE/bearer"
expect_hello cookie -H "Cookie: $COOKIE" "$BASE/cookie"
# Without credentials the guarded routes refuse or stay anonymous as they should.
[ "$(curl -s -o /dev/null -w '%{http_code}' "$BASE/bearer")" = 401 ] || { echo "bearer route let an anonymous request in" >&2; exit 1; }

run_wrk() {  # route -> prints req/s; fails on any non-2xx answer
  local out
  case "$1" in
    bare) out=$(wrk -t2 -c"$CONNS" -d"${SECS}s" "$BASE/bare") ;;
    bearer) out=$(wrk -t2 -c"$CONNS" -d"${SECS}s" -s "$LUA" "$BASE/bearer" -- "$TMP/tokens") ;;
    cookie) out=$(wrk -t2 -c"$CONNS" -d"${SECS}s" -H "Cookie: $COOKIE" "$BASE/cookie") ;;
  esac
  if grep -q "Non-2xx" <<<"$out"; then echo "$1: $(grep Non-2xx <<<"$out")" >&2; exit 1; fi
  awk '/^Requests\/sec:/ {print $2}' <<<"$out"
}

median() { printf '%s\n' "$@" | sort -g | sed -n 2p; }

LOAD_START=$(cut -d' ' -f1-3 /proc/loadavg)
# Warm-up: every route once, the bearer run touching the tokens' rows.
for r in bare bearer cookie; do QV_W=$(SECS=1 run_wrk "$r") || exit 1; done
declare -A got
orders=("bare bearer cookie" "bearer cookie bare" "cookie bare bearer")
for round in 0 1 2; do
  for r in ${orders[$round]}; do
    got[$r]="${got[$r]:-} $(run_wrk "$r")"
  done
done
LOAD_END=$(cut -d' ' -f1-3 /proc/loadavg)

BARE=$(median ${got[bare]})
BEARER=$(median ${got[bearer]})
COOKIE_RPS=$(median ${got[cookie]})
printf 'auth hello: %d server loops, wrk -t2 -c%d -d%ss over loopback, 3 alternating rounds, medians\n' "$THREADS" "$CONNS" "$SECS"
printf '  bare route:          %10.0f req/s   (runs:%s)\n' "$BARE" "${got[bare]}"
printf '  RequireBearer:       %10.0f req/s   (runs:%s; 10000 tokens in SQLite)\n' "$BEARER" "${got[bearer]}"
printf '  session middleware:  %10.0f req/s   (runs:%s)\n' "$COOKIE_RPS" "${got[cookie]}"
awk -v a="$BEARER" -v c="$COOKIE_RPS" -v b="$BARE" 'BEGIN {
  r1 = a / b; r2 = c / b;
  printf "  ratio bearer/bare:   %.2f (goal >= 0.50) %s\n", r1, (r1 >= 0.5 ? "ok" : "BELOW GOAL");
  printf "  ratio cookie/bare:   %.2f (goal >= 0.50) %s\n", r2, (r2 >= 0.5 ? "ok" : "BELOW GOAL");
}'
printf '  load average: %s at the start, %s at the end (%d cores)\n' "$LOAD_START" "$LOAD_END" "$(nproc)"

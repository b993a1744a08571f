#!/usr/bin/env bash
# Agent bursts: a thousand agents connecting at once (the test agent's swarm
# with no ramp, one HTTP tunnel each, a user and an authtoken each on the
# free plan), as every restart of a server brings, against the real
# `quorvane-server run` (authenticator, hub, meter and registry as
# assembled) and against the e2e harness (registry and store alone), one
# after the other on the same settings. Per edge, the median of the rounds:
# the seconds to the last "auth_resp", the p99 and the largest handshake
# (connect to "auth_resp"), the sessions that got a tunnel, and the edge
# process's resident memory once every session holds its tunnel.
# Then the sessions-per-second benchmark of this folder.
#   BUILD_DIR=build/bench bash bench/agents/run.sh
# Builds nothing: BUILD_DIR must hold a Release build of quorvane-server,
# quorvane-e2e-harness, quorvane-testagent and agent_sessions_bench
# (scripts/bench.sh agents). QV_BENCH_THREADS event loops per edge and per
# swarm (default 2), QV_BENCH_SWARM agents (default 1000), QV_BENCH_ROUNDS
# (default 3), QV_BENCH_QUICK=1 (one round).
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD_DIR=${BUILD_DIR:-build/bench}
THREADS=${QV_BENCH_THREADS:-2}
SWARM=${QV_BENCH_SWARM:-1000}
ROUNDS=${QV_BENCH_ROUNDS:-3}
if [ -n "${QV_BENCH_QUICK:-}" ]; then ROUNDS=1; fi
HARNESS="$BUILD_DIR/tests/e2e/quorvane-e2e-harness"
SERVER="$BUILD_DIR/cmd/quorvane-server/quorvane-server"
AGENT="$BUILD_DIR/tools/testagent/quorvane-testagent"
SESSIONS_BENCH="$BUILD_DIR/bench/agents/agent_sessions_bench"
NGINX=${NGINX:-/usr/sbin/nginx}
for b in "$SERVER" "$HARNESS" "$AGENT"; do
  [ -x "$b" ] || { echo "missing $b (build with scripts/bench.sh agents)" >&2; exit 1; }
done
source bench/lib/nginx.sh
source bench/lib/edges.sh
bench_begin curl python3 openssl
ulimit -n "$(ulimit -Hn)"

start_local_services "$THREADS"

# One burst against an edge: prints "<last auth_resp s> <p99 ms> <max ms>
# <tunnels> <RSS KiB>".
burst() {  # name agent_url token_file edge_pid
  local out="$TMP/swarm-$1.out"
  "$AGENT" --url "$2" --token-file "$3" --threads "$THREADS" --http "127.0.0.1:$NGINX_PORT" \
    --swarm "$SWARM" --swarm-ramp 0 >"$out" 2>"$TMP/swarm-$1.err" &
  local swarm_pid=$!
  for _ in $(seq 1200); do grep -q '"event":"swarm_ready"' "$out" 2>/dev/null && break; sleep 0.1; done
  local rss
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$4/status")
  kill -INT "$swarm_pid" 2>/dev/null || true
  wait "$swarm_pid" 2>/dev/null || true
  grep '"event":"swarm_ready"' "$out" | head -1 | python3 -c '
import json, sys
line = sys.stdin.readline()
if not line:
    print("0 0 0 0", end=" ")
else:
    r = json.loads(line)
    print(r["last_auth_resp_seconds"], r["handshake_ms_p99"], r["handshake_ms_max"], r["tunnels"], end=" ")
'
  echo "$rss"
}

# The server's configuration and database, made once: its accounts, each
# with an authtoken, written into the database before the first start as an
# import would (the Integration API makes one account per request).
server_setup() {
  server_config ""
  "$SERVER" migrate --config "$TMP/server.yml" >/dev/null 2>"$TMP/migrate.err"
  python3 - "$TMP/server/quorvane.db" "$SWARM" "$TMP/tokens-binary" <<'PY'
import hashlib, secrets, sqlite3, sys, time
db, n, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
c = sqlite3.connect(db)
plan = c.execute("SELECT id FROM plans WHERE slug = 'free'").fetchone()[0]
now = int(time.time())
with open(path, "w") as f, c:
    for i in range(n):
        uid = c.execute("INSERT INTO users (email, password_hash, plan_id, created_at) "
                        "VALUES (?, 'x', ?, ?)", ("swarm%d@example.com" % i, plan, now)).lastrowid
        tok = "qvn_" + secrets.token_urlsafe(32)
        c.execute("INSERT INTO auth_tokens (user_id, name, token_hash, prefix, created_at) "
                  "VALUES (?, 'swarm', ?, ?, ?)",
                  (uid, hashlib.sha256(tok.encode()).hexdigest(), tok[:12], now))
        f.write(tok + "\n")
PY
}

server_setup
declare -A LAST P99 MAX TUN RSS
for edge in binary harness; do LAST[$edge]=""; P99[$edge]=""; MAX[$edge]=""; TUN[$edge]=""; RSS[$edge]=""; done
for round in $(seq "$ROUNDS"); do
  for edge in binary harness; do
    # A fresh edge for each burst, so every burst meets an edge at rest.
    if [ "$edge" = binary ]; then
      run_server "$SERVER" "$THREADS"
      read -r l p m t r < <(burst binary "ws://$SERVER_EDGE/_quorvane/tunnel" "$TMP/tokens-binary" "$SERVER_PID")
      kill -TERM "$SERVER_PID"; wait "$SERVER_PID" 2>/dev/null || true
      rm -f "$TMP/server.out"
    else
      "$HARNESS" --data-dir "$TMP/harness-$round" --threads "$THREADS" --add-users "$SWARM" \
        --token-file "$TMP/tokens-harness" >"$TMP/harness.out" 2>"$TMP/harness.err" &
      HARNESS_PID=$!
      PIDS+=($HARNESS_PID)
      wait_line "$TMP/harness.out" '"event":"ready"'
      read -r l p m t r < <(burst harness "$(json_field "$TMP/harness.out" ready agent_url)" \
        "$TMP/tokens-harness" "$HARNESS_PID")
      kill -TERM "$HARNESS_PID"; wait "$HARNESS_PID" 2>/dev/null || true
      rm -rf "$TMP/harness.out" "$TMP/harness-$round"
    fi
    LAST[$edge]+="$l "; P99[$edge]+="$p "; MAX[$edge]+="$m "; TUN[$edge]+="$t "; RSS[$edge]+="$r "
  done
done

echo "agent burst: $SWARM agents at once (no ramp), one HTTP tunnel each, $THREADS loops, median of $ROUNDS"
printf '%-8s %20s %18s %18s %9s %12s\n' edge "last auth_resp (s)" "handshake p99 (ms)" \
  "handshake max (ms)" tunnels "RSS (MiB)"
for edge in binary harness; do
  # shellcheck disable=SC2086
  printf '%-8s %20s %18s %18s %9s %12.1f\n' "$edge" "$(median ${LAST[$edge]})" \
    "$(median ${P99[$edge]})" "$(median ${MAX[$edge]})" "$(median ${TUN[$edge]})" \
    "$(awk -v k="$(median ${RSS[$edge]})" 'BEGIN {print k / 1024}')"
done

if [ -x "$SESSIONS_BENCH" ]; then "$SESSIONS_BENCH"; fi

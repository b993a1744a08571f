#!/usr/bin/env bash
# User-space instructions per admitted agent, counted by callgrind, which a
# loaded or stolen machine does not move the way it moves CPU time: the real
# `quorvane-server run` (TLS on, accounts made through its Integration API,
# as bench/agents/run.sh keeps them) under valgrind --tool=callgrind,
# instrumented only while a swarm of the test agent is admitted (TLS
# handshake, WebSocket upgrade, auth, one HTTP tunnel each), with a ramp so
# that valgrind's slowness stays far from the 10 s header and auth time-outs.
# Each figure is the swarm's instructions divided by its agents, split into
# OpenSSL's (libcrypto and libssl: the handshake, which nginx spends too),
# the server binary's own and the rest (libc, the allocator, SQLite, ...);
# with QV_BENCH_BASE_SERVER a base build is measured in every round too, the
# two in turn, medians of the rounds.
#   QV_BENCH_ACCOUNTS=<dir> BUILD_DIR=build/bench bash bench/agents/instructions.sh
# Settings: QV_BENCH_ACCOUNTS (required: the folder in which run.sh keeps its
# accounts, server-<N>, server-<N>.yml and tokens-<N>; the smallest N that
# holds enough agents is used, and nothing is written into it),
# QV_BENCH_AGENTS (default 300), QV_BENCH_RAMP (sessions of the swarm setting
# up at once, default 4), QV_BENCH_THREADS (the server's loops, default 2),
# QV_BENCH_ROUNDS (default 3), QV_BENCH_BASE_SERVER (another build of
# quorvane-server, measured beside this one), QV_BENCH_KEEP (a folder that
# keeps each round's dump as <who>-<round>.cg, for callgrind_annotate).
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD_DIR=${BUILD_DIR:-build/bench}
SERVER="$BUILD_DIR/cmd/quorvane-server/quorvane-server"
AGENT="$BUILD_DIR/tools/testagent/quorvane-testagent"
BASE_SERVER=${QV_BENCH_BASE_SERVER:-}
AGENTS=${QV_BENCH_AGENTS:-300}
RAMP=${QV_BENCH_RAMP:-4}
THREADS=${QV_BENCH_THREADS:-2}
ROUNDS=${QV_BENCH_ROUNDS:-3}
ACCOUNTS=${QV_BENCH_ACCOUNTS:-}
NGINX=${NGINX:-/usr/sbin/nginx}  # bench_begin checks it; not run here
for b in "$SERVER" "$AGENT" $BASE_SERVER; do
  [ -x "$b" ] || { echo "missing $b (build with scripts/bench.sh agents)" >&2; exit 1; }
done
[ -n "$ACCOUNTS" ] || { echo "QV_BENCH_ACCOUNTS must name run.sh's accounts folder" >&2; exit 1; }
SET=""
for f in "$ACCOUNTS"/tokens-*; do
  [ -f "$f" ] || continue
  n=${f##*/tokens-}
  if [ "$n" -ge "$AGENTS" ] && { [ -z "$SET" ] || [ "$n" -lt "$SET" ]; }; then SET=$n; fi
done
[ -n "$SET" ] || { echo "no accounts for $AGENTS agents in $ACCOUNTS (run bench/agents/run.sh with QV_BENCH_ACCOUNTS)" >&2; exit 1; }
source bench/lib/nginx.sh
source bench/lib/edges.sh
bench_begin valgrind callgrind_control openssl python3
make_cert "$TMP"

# Instructions per agent of one callgrind dump: "<total> <OpenSSL> <server
# binary> <rest>" (each function's own cost, by the object it is in).
per_agent() {  # dump agents
  python3 - "$1" "$2" <<'PY'
import re, sys
path, n = sys.argv[1], int(sys.argv[2])
names, by_obj, ob, skip = {}, {}, None, False
for line in open(path, errors="replace"):
    c = line[0]
    if c.isdigit() or c in "+-*":
        if skip:
            skip = False  # the inclusive cost of a call, not the caller's own
            continue
        parts = line.split()
        if len(parts) >= 2:
            by_obj[ob] = by_obj.get(ob, 0) + int(parts[1])
        continue
    if line.startswith("calls="):
        skip = True
        continue
    # An object's compressed name is given once, on a line of the object or
    # of a call into it (cob=).
    m = re.match(r"^(c?)ob=(?:\((\d+)\))?\s*(.*)$", line.rstrip("\n"))
    if m:
        called, idx, name = m.groups()
        if idx and name:
            names[idx] = name
        if not called:
            ob = name if name else names.get(idx, idx)
total = sum(by_obj.values())
ssl = sum(v for k, v in by_obj.items() if k and ("libcrypto" in k or "libssl" in k))
own = sum(v for k, v in by_obj.items() if k and k.endswith("/quorvane-server"))
print(round(total / n), round(ssl / n), round(own / n), round((total - ssl - own) / n))
PY
}

# One server under callgrind, counted while the swarm is admitted: the
# figures of per_agent.
server_ir() {  # binary tag
  local d="$TMP/$2"
  rm -rf "$d"
  mkdir -p "$d"
  cp -r "$ACCOUNTS/server-$SET" "$d/server"
  head -n "$AGENTS" "$ACCOUNTS/tokens-$SET" >"$d/tokens"
  sed "s|@DATA@|$d/server|" "$ACCOUNTS/server-$SET.yml" >"$d/server.yml"
  python3 - "$d/server.yml" "$TMP/cert.pem" "$TMP/key.pem" <<'PY'
import sys
path, cert, key = sys.argv[1:]
text = open(path).read().replace("  http: 127.0.0.1:0\n", "  http: 127.0.0.1:0\n  https: 127.0.0.1:0\n")
text += "tls:\n  mode: manual\n  cert_file: %s\n  key_file: %s\n" % (cert, key)
open(path, "w").write(text)
PY
  QV_RUNTIME_LOOPS="$THREADS" valgrind --tool=callgrind --instr-atstart=no --dump-instr=no \
    --callgrind-out-file="$d/cg.out" "$1" run --config "$d/server.yml" >"$d/out" 2>"$d/err" &
  local vp=$!
  PIDS+=("$vp")
  for _ in $(seq 1200); do grep -q 'Press Ctrl+C to stop.' "$d/out" 2>/dev/null && break; sleep 0.1; done
  local https
  https=$(sed -nE 's/^  Listening .*https (127\.0\.0\.1:[0-9]+).*/\1/p' "$d/out" | head -1)
  [ -n "$https" ] || { echo "$2: the server did not start (see $d/err)" >&2; return 1; }
  callgrind_control -z "$vp" >/dev/null 2>&1
  callgrind_control -i on "$vp" >/dev/null 2>&1
  "$AGENT" --url "wss://$https/_quorvane/tunnel" --threads 2 --swarm "$AGENTS" --swarm-ramp "$RAMP" \
    --timeout 300 --token-file "$d/tokens" --ca-file "$TMP/cert.pem" --server-name bench \
    --http "127.0.0.1:9" >"$d/swarm.out" 2>"$d/swarm.err" &
  local sp=$!
  for _ in $(seq 6000); do grep -q '"event":"swarm_ready"' "$d/swarm.out" 2>/dev/null && break; sleep 0.1; done
  callgrind_control -d "$vp" >/dev/null 2>&1
  callgrind_control -i off "$vp" >/dev/null 2>&1
  local tunnels
  tunnels=$(grep '"event":"swarm_ready"' "$d/swarm.out" | head -1 | python3 -c \
    'import json, sys; l = sys.stdin.readline(); print(json.loads(l)["tunnels"] if l else 0)')
  kill -INT "$sp" 2>/dev/null || true
  wait "$sp" 2>/dev/null || true
  kill -TERM "$vp" 2>/dev/null || true
  wait "$vp" 2>/dev/null || true
  [ "$tunnels" = "$AGENTS" ] || { echo "$2: $tunnels of $AGENTS agents got a tunnel" >&2; return 1; }
  # The dump made while the swarm was admitted (the exit's own comes after).
  if [ -n "${QV_BENCH_KEEP:-}" ]; then mkdir -p "$QV_BENCH_KEEP" && cp "$d/cg.out.1" "$QV_BENCH_KEEP/$2.cg"; fi
  per_agent "$d/cg.out.1" "$AGENTS"
}

printf 'instructions per admitted agent (callgrind, user space): quorvane-server run over TLS with %d loops, %d agents (a ramp of %d), one HTTP tunnel each, medians of %d\n' \
  "$THREADS" "$AGENTS" "$RAMP" "$ROUNDS"
printf '  load average at the start: %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
declare -A T S O R
for who in this base; do T[$who]=""; S[$who]=""; O[$who]=""; R[$who]=""; done
for round in $(seq "$ROUNDS"); do
  order=(this)
  if [ -n "$BASE_SERVER" ]; then
    if [ $((round % 2)) = 1 ]; then order=(this base); else order=(base this); fi
  fi
  for who in "${order[@]}"; do
    bin=$SERVER
    [ "$who" = base ] && bin=$BASE_SERVER
    read -r t s o r < <(server_ir "$bin" "$who-$round")
    T[$who]+="$t "; S[$who]+="$s "; O[$who]+="$o "; R[$who]+="$r "
    printf '  round %d %s: %s per agent (OpenSSL %s, server binary %s, rest %s); load %s\n' \
      "$round" "$who" "$t" "$s" "$o" "$r" "$(cut -d' ' -f1 /proc/loadavg)"
  done
done
for who in this base; do
  [ -n "${T[$who]}" ] || continue
  # shellcheck disable=SC2086
  printf '  %s: %s per agent: OpenSSL %s, server binary %s, rest %s\n' "$who" "$(median ${T[$who]})" \
    "$(median ${S[$who]})" "$(median ${O[$who]})" "$(median ${R[$who]})"
done
if [ -n "$BASE_SERVER" ]; then
  # shellcheck disable=SC2086
  printf '  this build / base: total %s, outside OpenSSL %s, server binary %s\n' \
    "$(awk -v a="$(median ${T[this]})" -v b="$(median ${T[base]})" 'BEGIN {printf "%.3f", a / b}')" \
    "$(awk -v a="$(median ${T[this]})" -v b="$(median ${T[base]})" -v c="$(median ${S[this]})" \
      -v d="$(median ${S[base]})" 'BEGIN {printf "%.3f", (a - c) / (b - d)}')" \
    "$(awk -v a="$(median ${O[this]})" -v b="$(median ${O[base]})" 'BEGIN {printf "%.3f", a / b}')"
fi
printf '  load average at the end: %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"

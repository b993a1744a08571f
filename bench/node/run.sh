#!/usr/bin/env bash
# An edge node's data path against the control server's own edge, in one
# run: the real `quorvane-server run` as the control server (its own edge
# "srv_main", a tunnel domain assigned to a node by rows seeded in its SQLite
# file before it starts) and the real binary in mode: node connected to it
# over ws:// on loopback. One user on the "business" plan (made through the
# Integration API) holds an HTTP tunnel on each: on "srv_main" with its
# authtoken, on the node with a ticket the control server's broker gave for
# the node. Both agents (the test agent, 4 KiB WebSocket frames) forward to
# the same nginx; wrk runs through the node's tunnel, through the one on
# "srv_main" and against that nginx direct, in turn (the order rotates every
# round), and each figure is the median of 3 rounds. Printed: requests per
# second of each, the node against "srv_main" (goal >= 0.9, the node adds
# nothing to the data path), each against nginx direct, and beside each
# tunnel the edge process's CPU time per request, which a loaded machine
# disturbs much less than the rates.
#   BUILD_DIR=build/bench bash bench/node/run.sh
# Builds nothing: BUILD_DIR must hold a Release build of quorvane-server and
# quorvane-testagent (scripts/bench.sh node, or
#   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF -DQV_BUILD_BENCH=ON
#   cmake --build build/bench --target quorvane-server quorvane-testagent).
# Both edges run on the same settings: QV_BENCH_THREADS event loops (default
# 2; also the agents' loops and nginx's workers) and log level warn.
# QV_BENCH_SECS (seconds per run, default 3), QV_BENCH_CONNS (wrk
# connections, default 64), QV_BENCH_QUICK=1 (one round of 1 s runs).
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD_DIR=${BUILD_DIR:-build/bench}
THREADS=${QV_BENCH_THREADS:-2}
SECS=${QV_BENCH_SECS:-3}
CONNS=${QV_BENCH_CONNS:-64}
ROUNDS=3
if [ -n "${QV_BENCH_QUICK:-}" ]; then SECS=1; ROUNDS=1; fi
SERVER="$BUILD_DIR/cmd/quorvane-server/quorvane-server"
AGENT="$BUILD_DIR/tools/testagent/quorvane-testagent"
NGINX=${NGINX:-/usr/sbin/nginx}
for b in "$SERVER" "$AGENT"; do
  [ -x "$b" ] || { echo "missing $b (build with scripts/bench.sh node)" >&2; exit 1; }
done
SERVER=$(realpath "$SERVER")
source bench/lib/nginx.sh
source bench/lib/edges.sh
bench_begin wrk curl python3 openssl sqlite3
TICKS=$(getconf CLK_TCK)

# The local service behind both agents.
make_cert "$TMP"
start_nginx "$THREADS"

NODE_ID=srv_benchnodebenchnodeab
DOMAIN=edge.test
KEY=$(python3 -c 'import secrets; print("bench-" + secrets.token_hex(20))')
sql() { sqlite3 -cmd '.timeout 10000' "$TMP/server/quorvane.db" "$1"; }

# The control server: a first start makes its database and keys; the node's
# row (with the key `node keygen` made) and its tunnel domain are seeded
# while it is down, as an operator's tooling would, and it starts again.
# No secrets key: the control key file stays plain PEM, which is where the
# node's pinned key is read from.
server_config "$KEY"
sed -i '/^cluster:$/d; /^  secrets_key:/d' "$TMP/server.yml"
run_server "$SERVER" "$THREADS"
kill "$SERVER_PID"
wait "$SERVER_PID" 2>/dev/null || true
mkdir -p "$TMP/node/data" "$TMP/keygen"
PUB=$(cd "$TMP/keygen" && "$SERVER" node keygen --out "$TMP/node/data/node.key" |
  sed -n 's/^::pubkey:://p')
[ -n "$PUB" ] || { echo "node keygen printed no key" >&2; exit 1; }
sql "INSERT INTO servers (id, name, region, role, host, public_key, created_at, updated_at)
  VALUES ('$NODE_ID', 'bench-node', 'eu', 'edge', 'bench-node.example.net', '$PUB', 1700000000, 1700000000)"
sql "INSERT INTO tunnel_domains (id, domain, server_id, origin, dns_provider, enabled, dns_ok,
  created_at, updated_at) VALUES ('tdom_benchnodebenchnodeab', '$DOMAIN', '$NODE_ID', 'api',
  'manual', 1, 1, 1700000000, 1700000000)"
run_server "$SERVER" "$THREADS"
CP_PID=$SERVER_PID
CP_EDGE=$SERVER_EDGE

# The user, on the unthrottled plan, with an authtoken, as the cloud service
# would make them.
api=(curl -sf --max-time 20 -H "Host: dashboard.localhost" -H "Content-Type: application/json"
  -H "Authorization: Bearer $KEY")
base="http://$CP_EDGE/api/integration/v1/accounts/bench"
"${api[@]}" -X PUT --data-binary '{"email":"bench@example.com"}' "$base" >/dev/null
"${api[@]}" -X PUT --data-binary '{"plan":"business"}' "$base/plan" >/dev/null
TOKEN=$("${api[@]}" -X POST --data-binary '{"name":"bench"}' "$base/authtokens" |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])')

# The node, pinned to the control server's key, over ws:// on loopback.
CONTROL_KEY=ed25519:$(grep -v ': ' "$TMP/server/cluster/control_ed25519.key" | grep -v '^$' |
  openssl pkey -pubout -outform DER | tail -c 32 | base64 | tr '+/' '-_' | tr -d '=')
NODE_PORT=$(free_port)
while [ "$NODE_PORT" = "${CP_EDGE##*:}" ]; do NODE_PORT=$(free_port); done
cat >"$TMP/node.yml" <<CONF
mode: node
log_level: warn
listen:
  http: 127.0.0.1:$NODE_PORT
tls:
  mode: off
tcp:
  bind_addr: 127.0.0.1
data_dir: $TMP/node/data
node:
  id: $NODE_ID
  control_url: ws://$CP_EDGE/_quorvane/node
  control_key: $CONTROL_KEY
  insecure_control: true
CONF
QV_RUNTIME_LOOPS="$THREADS" "$SERVER" run --config "$TMP/node.yml" >"$TMP/node.out" \
  2>"$TMP/node.err" &
NODE_PID=$!
PIDS+=("$NODE_PID")
wait_line "$TMP/node.out" 'Quorvane edge node'
NODE_EDGE=127.0.0.1:$NODE_PORT

start_agent() {  # name url token -> the agent's output in $TMP/agent-NAME.out
  "$AGENT" --url "$2" --token "$3" --threads "$THREADS" --frame-size 4096 \
    --http "127.0.0.1:$NGINX_PORT" >"$TMP/agent-$1.out" 2>"$TMP/agent-$1.err" &
  PIDS+=("$!")
}
start_agent main "ws://$CP_EDGE/_quorvane/tunnel" "$TOKEN"

# The broker places the user on the node once the control server counts the
# node synced; its ticket opens the node's tunnel. The answer's URL names the
# node by its tunnel domain, so the agent dials the node's listener itself.
ANSWER=""
for _ in $(seq 600); do
  ANSWER=$(curl -s --max-time 20 -H "Authorization: Bearer $TOKEN" -H 'Content-Type: application/json' \
    --data-binary '{"protocol_version":1,"client_version":"1.0.0","os":"linux","arch":"amd64",
      "tunnels":[{"name":"web","proto":"http"}],"last_server_id":"'"$NODE_ID"'"}' \
    "http://$CP_EDGE/api/v1/agent/connect" || true)
  grep -q "\"server_id\":\"$NODE_ID\"" <<<"$ANSWER" && break
  sleep 0.2
done
grep -q "\"server_id\":\"$NODE_ID\"" <<<"$ANSWER" || {
  echo "the broker did not place the user on the node within 120 s: $ANSWER" >&2
  cat "$TMP/node.err" >&2; exit 1; }
TICKET=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["ticket"])' "$ANSWER")
start_agent node "ws://$NODE_EDGE/_quorvane/tunnel" "$TICKET"
for k in main node; do wait_line "$TMP/agent-$k.out" '"proto":"http"'; done
M_HOST=$(json_field "$TMP/agent-main.out" '"proto":"http"' hostname)
N_HOST=$(json_field "$TMP/agent-node.out" '"proto":"http"' hostname)
case $N_HOST in *".$DOMAIN") ;; *) echo "the node's tunnel is not on $DOMAIN: $N_HOST" >&2; exit 1 ;; esac
for pair in "$CP_EDGE $M_HOST server" "$NODE_EDGE $N_HOST node"; do
  set -- $pair
  curl -sf -H "Host: $2" "http://$1/" | grep -q "Hello, World!" || {
    echo "the HTTP tunnel on the $3 does not answer" >&2; cat "$TMP/$3.err" >&2; exit 1; }
done

# One wrk run: "<requests/s> <requests> <edge CPU ticks>".
wrk_run() {  # pid url [host]
  local hdr=() t0 out
  [ -n "${3:-}" ] && hdr=(-H "Host: $3")
  t0=$(cpu_ticks "$1")
  out=$(wrk -t2 -c"$CONNS" -d"${SECS}s" "${hdr[@]}" "$2" |
    awk '/ requests in / {n = $1} /^Requests\/sec:/ {r = $2} END {print r, n}')
  echo "$out $(($(cpu_ticks "$1") - t0))"
}
# CPU microseconds per request of a run's line.
per_req() { echo "$1" | awk -v k="$TICKS" '{print ($2 > 0 ? $3 / k / $2 * 1e6 : 0)}'; }

wrk -t2 -c"$CONNS" -d1s -H "Host: $N_HOST" "http://$NODE_EDGE/" >/dev/null 2>&1 || true  # warm-up
wrk -t2 -c"$CONNS" -d1s -H "Host: $M_HOST" "http://$CP_EDGE/" >/dev/null 2>&1 || true
wrk -t2 -c"$CONNS" -d1s "http://127.0.0.1:$NGINX_PORT/" >/dev/null 2>&1 || true

printf 'node data path: quorvane-server run in mode: node beside the control server'"'"'s own edge ("srv_main"), %d loops each, log level warn, each with its own agent (%d loops, 4 KiB frames); %ss per run, medians of %d, node, srv_main and nginx direct in turn\n' \
  "$THREADS" "$THREADS" "$SECS" "$ROUNDS"
printf '  load average at the start: %s (%d cores)\n' "$(cut -d' ' -f1-3 /proc/loadavg)" "$(nproc)"
ns=(); ms=(); ds=(); nc=(); mc=()
for r in $(seq "$ROUNDS"); do
  order=(n m d)
  case $((r % 3)) in
    2) order=(m d n) ;;
    0) order=(d n m) ;;
  esac
  for side in "${order[@]}"; do
    case $side in
      n) out=$(wrk_run "$NODE_PID" "http://$NODE_EDGE/" "$N_HOST"); ns+=("${out%% *}")
         nc+=("$(per_req "$out")") ;;
      m) out=$(wrk_run "$CP_PID" "http://$CP_EDGE/" "$M_HOST"); ms+=("${out%% *}")
         mc+=("$(per_req "$out")") ;;
      d) out=$(wrk_run - "http://127.0.0.1:$NGINX_PORT/"); ds+=("${out%% *}") ;;
    esac
  done
done
awk -v c="$CONNS" -v n="$(median "${ns[@]}")" -v m="$(median "${ms[@]}")" -v d="$(median "${ds[@]}")" \
  -v nc="$(median "${nc[@]}")" -v mc="$(median "${mc[@]}")" 'BEGIN {
  printf "  wrk -t2 -c%d nginx hello:   node %7.0f req/s   srv_main %7.0f req/s   nginx direct %7.0f req/s   edge CPU per request: node %.1f us, srv_main %.1f us\n",
    c, n, m, d, nc, mc
  r = n / m
  printf "      node/srv_main %.2f (goal >= 0.90) %s   node/direct %.2f   srv_main/direct %.2f\n",
    r, (r >= 0.9 ? "ok" : "BELOW GOAL"), n / d, m / d }'
printf '  load average at the end: %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"

#!/usr/bin/env bash
# The edge's data path against direct loopback, in one run: the e2e harness
# (edge, registry, meter) with the test agent writing 4 KiB WebSocket frames
# (gathered 16 to a system call, QV_BENCH_FRAMES_PER_WRITE; the frames on the
# wire stay those of real agents, but the agent, the peer's stand-in, no
# longer spends a write per frame, which bound the download rows at a fifth
# of the edge's speed, nor one per message: a data frame's header and body,
# two messages, and the frames of a round's other streams share a write,
# where two writes per answer bound the wrk rows) in front of an iperf3
# server and an nginx:
#   - iperf3 through a TCP tunnel vs iperf3 direct (1 and 4 streams, both
#     directions; upload goal >= 0.6 of direct; beside each upload row the
#     ceiling of the agent's window rule, window_ceiling: 256 KiB per stream
#     granted back at half allows at most W / (2 T) per stream, T the grant
#     round trip (measured: a small message between two threads over
#     loopback), with a plain blocking relay chain under the rule, that
#     chain with no window and that chain under the rule splicing its bytes
#     through pipes instead of copying them beside it for reference), and
#     beside the download rows the ceiling of the agent's write pattern
#     (frame_ceiling: 4 KiB frames, one write each, into a loopback socket
#     drained by a reader doing nothing else; run in every download round;
#     goal >= 0.8 of it);
#     with each row the edge's and the agent's CPU per GB beside iperf3's
#     own (both ends) direct, the busiest thread of each (from /proc per
#     thread; a row whose test-agent thread is near a full core is marked
#     as bound by the agent), and the share of each stream's time its
#     writer waited for the peer's window grants (the harness and the test
#     agent print their waits on SIGUSR1), and the time the threads of each
#     were ready to run but waited for a CPU (per-thread schedstat) with the
#     steal on the script's CPUs (on a virtual machine whose idle CPUs wake
#     slowly, every wait for a grant or for the next bytes pays that delay;
#     the head line names the host's cpuidle driver, and each row gives the
#     length of one wait for a grant beside window_ceiling's bare round trip);
#   - wrk through an HTTP tunnel vs the same nginx direct (goal >= 0.35),
#     and beside it the proxy-chain reference: nginx as a reverse proxy
#     (keep-alive upstream) in front of that nginx, and two such proxies in
#     a row (a tunnel is two proxies in a row, edge and agent: goal >= 1.0
#     of the chain and >= 0.8 of one proxy), with nginx's CPU (and its
#     user-space part), system calls (perf) and allocations
#     (bench/edge/alloc_count.cpp preloaded) per request as one proxy beside
#     the edge's (goal: the edge's CPU at most 0.9 of nginx's); the proxies
#     keep up to 256 idle upstream connections each (keepalive 256, the
#     goal's reference), and a second pair keeping 64 (the idle limit of the
#     edge's pool, so that many visitors make it open streams as often as
#     the tunnel's pool does) runs in the same rounds, printed on a line of
#     its own with its ratios (a reference, not the goal); beside the
#     references the backend's own direct rate (a reference near it is
#     capped by the backend), and for every run what bounds it: the share of
#     its CPUs that each process used (the edge, the agent and the busiest
#     thread of each, the backend nginx, the proxies, wrk), the one at 85 %
#     or more named as the bound; every ratio with its rounds, at each
#     connection count of QV_BENCH_CONNS (with several, the edge's user CPU
#     per request at each against the first's, goal within 1.5 times) and in
#     each layout of QV_BENCH_LAYOUTS;
#   - wrk through the HTTP tunnel while tunnels come and go (a swarm of
#     test agents reconnecting at a set rate of rounds, each round a new
#     session that registers an HTTP tunnel and ends the last one, the
#     sessions taking their users in turn so that no user's allowance of
#     tunnel requests refuses the churn) beside the same run without them,
#     alternating, with the churn's rate and refusals (harness only);
#   - h2load (HTTP/1.1) at half the tunnel's wrk rate, through the tunnel and
#     direct, p99 from its per-request log (goal: at most 1 ms added), and
#     at the same rate through the two-nginx-proxy chain for reference;
#   - h2load over TLS (HTTP/2, 10 streams per connection) through the tunnel
#     beside h2load --h1 over TLS through the same tunnel with as many
#     requests in flight (goal: at least 0.9 of it; harness only);
#   - the harness's RSS growth per idle agent session over TLS (one HTTP
#     tunnel each, a swarm of test agents, one user each) beside nginx's
#     growth per idle TLS connection, as many as descriptors allow up to
#     QV_BENCH_SESSIONS (the descriptor limit is raised to the hard limit;
#     goal <= 8 KiB).
# Tunnel and direct runs alternate; each figure, the memory figures too, is
# the median of 3 rounds (QV_BENCH_ROUNDS). Beside each tunnel figure:
# the CPU time the edge and the agent spent per GB moved (iperf3) or per
# request (wrk), which a loaded machine disturbs much less than the rates;
# and for the iperf3 rows and the two-proxy chain, each round's pair of
# figures with the ratio by round.
#   BUILD_DIR=build/rel bash bench/edge/run.sh
# Settings: QV_BENCH_THREADS (event loops of the harness and the agent, and
# nginx workers; default 2), QV_BENCH_SECS (seconds per run, default 3),
# QV_BENCH_ROUNDS (rounds whose median each figure is, default 3; more
# narrow the median where the machine's speed drifts between rounds),
# QV_BENCH_CONNS (wrk connections, default 64; a list such as "64 512" runs
# the wrk rows at each, the churn and h2load rows at the first),
# QV_BENCH_LAYOUTS ("pinned shared" by default with the CPU lists below:
# pinned runs each process on its own list, shared runs every process, wrk
# too, on the union of the four lists; "shared" alone without them),
# QV_BENCH_H2_CLIENTS (h2load
# clients, default 16), QV_BENCH_FRAMES_PER_WRITE (the agent's 4 KiB frames
# per socket write, 1-16, default 16; 1 is the real agents' pattern, the one
# frame_ceiling measures), QV_BENCH_SESSIONS (default 10000), QV_BENCH_QUICK=1
# (one round of 1 s runs, 1000 sessions), QV_BENCH_CHURN (sessions of the
# churn swarm, default 32), QV_BENCH_CHURN_RATE (its rounds per second,
# default 300; 0: as fast as the server answers), QV_BENCH_CHURN_USERS (the
# users its sessions take in turn, default three per session; as many as
# sessions without a rate, with QV_BENCH_CHURN_REFUSED_WAIT=0, is the storm
# of reconnections that the users' allowance of tunnel requests refuses),
# QV_BENCH_CHURN_REFUSED_WAIT (the pauses in milliseconds after a refused
# tunnel request of the churn swarm, one row each, default 0),
# QV_BENCH_CHURN_CPUS (the swarm's CPUs; default: the script's, which the
# row then reports as shared with the edge), QV_BENCH_EDGE (harness, the
# default, or binary: the real `quorvane-server run` in the harness's place,
# with the account and authtoken made through its Integration API; see
# bench/app; the memory step needs the harness and is left out then),
# QV_BENCH_ONLY=memory (only the memory step: the harness and the swarm
# beside nginx's idle TLS connections) or QV_BENCH_ONLY=iperf3 (only the
# iperf3 rows and the download ceiling beside them) or QV_BENCH_ONLY=wrk
# (only the wrk rows with the proxy chain, and h2load) or
# QV_BENCH_ONLY=wrk-rows (the wrk rows alone) or QV_BENCH_ONLY=churn
# (only the row while tunnels come and go), QV_BENCH_AGENT_TLS=1
# (the agents of the timed figures reach the harness over TLS),
# QV_BENCH_PERF_RECORD=<file> (perf record of the edge during the first wrk
# run through the tunnel, with QV_BENCH_PERF_ARGS, default -g -F 2999; "%c"
# and "%l" in the name stand for the connections and the layout, one record
# each),
# QV_BENCH_PERF_AGENT=<file> (perf record of the test agent during the first
# 1-stream upload), QV_BENCH_EDGE_CPUS, QV_BENCH_AGENT_CPUS,
# QV_BENCH_UPSTREAM_CPUS and QV_BENCH_CLIENT_CPUS (taskset CPU lists, all four
# or none: the edge (harness or server, the base harness too), the test
# agents, the services behind them (nginx, iperf3), and wrk and h2load each
# on CPUs of their own; the single nginx proxy runs on the edge's CPUs, and
# the chain's two proxies on the edge's and the agent's, the visitor's proxy
# on the edge's, so that the chain has the tunnel's CPUs; without them every
# process shares the script's CPUs).
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD_DIR=${BUILD_DIR:-build/bench}
THREADS=${QV_BENCH_THREADS:-2}
SECS=${QV_BENCH_SECS:-3}
# QV_BENCH_CONNS may list several counts ("64 512"): the wrk rows run at
# each; the churn and h2load rows use the first.
CONNS_LIST=${QV_BENCH_CONNS:-64}
CONNS=${CONNS_LIST%% *}
H2_CLIENTS=${QV_BENCH_H2_CLIENTS:-16}
SESSIONS=${QV_BENCH_SESSIONS:-10000}
CHURN=${QV_BENCH_CHURN:-32}
CHURN_USERS=${QV_BENCH_CHURN_USERS:-$((3 * CHURN))}
CHURN_RATE=${QV_BENCH_CHURN_RATE:-300}
EDGE_KIND=${QV_BENCH_EDGE:-harness}
ONLY=${QV_BENCH_ONLY:-}
FRAMES_PER_WRITE=${QV_BENCH_FRAMES_PER_WRITE:-16}
ROUNDS=${QV_BENCH_ROUNDS:-3}
if [ -n "${QV_BENCH_QUICK:-}" ]; then SECS=1; ROUNDS=1; SESSIONS=${QV_BENCH_SESSIONS:-1000}; fi
# QV_BENCH_HARNESS: another build of the harness (a before-and-after pair run
# in turn on the same machine). QV_BENCH_BASE_HARNESS: a base build's
# harness for the memory step: each round then measures it too, the two in
# turn (the first of each round alternating), and its median is printed
# beside this build's. QV_BENCH_BASE_AGENT: another build of the test agent,
# connected beside this one with tunnels of its own to the same services:
# every iperf3 and wrk round also runs through its tunnels, in turn with
# this agent's, and its rate, CPU and busiest thread are printed under each
# row (a before-and-after pair of the agent, the peer's stand-in). With the
# wrk rows the base harness (QV_BENCH_BASE_HARNESS) also runs beside this one
# (harness only), with a test agent of this build of its own, and every wrk
# round goes through both tunnels in turn (the first alternating by round),
# printing the base edge's rate and its CPU, system calls and allocations
# per request beside this one's (a before-and-after pair of the edge); so
# does every iperf3 round, through a TCP tunnel of that agent's, printing
# the base edge's rate, CPU per GB, busiest thread and waits for grants.
HARNESS=${QV_BENCH_HARNESS:-$BUILD_DIR/tests/e2e/quorvane-e2e-harness}
BASE_HARNESS=${QV_BENCH_BASE_HARNESS:-}
BASE_AGENT=${QV_BENCH_BASE_AGENT:-}
SERVER="$BUILD_DIR/cmd/quorvane-server/quorvane-server"
AGENT="$BUILD_DIR/tools/testagent/quorvane-testagent"
CEILING="$BUILD_DIR/bench/edge/frame_ceiling"
WINDOW_CEILING="$BUILD_DIR/bench/edge/window_ceiling"
NGINX=${NGINX:-/usr/sbin/nginx}
EDGE_BIN=$HARNESS
[ "$EDGE_KIND" = binary ] && EDGE_BIN=$SERVER
for b in "$EDGE_BIN" "$AGENT" $BASE_AGENT; do
  [ -x "$b" ] || { echo "missing $b (build with scripts/bench.sh edge)" >&2; exit 1; }
done
source bench/lib/nginx.sh
source bench/lib/edges.sh
bench_begin iperf3 wrk h2load curl python3 openssl
EDGE_CPUS=${QV_BENCH_EDGE_CPUS:-}
AGENT_CPUS=${QV_BENCH_AGENT_CPUS:-}
UPSTREAM_CPUS=${QV_BENCH_UPSTREAM_CPUS:-}
CLIENT_CPUS=${QV_BENCH_CLIENT_CPUS:-}
if [ -n "$EDGE_CPUS$AGENT_CPUS$UPSTREAM_CPUS$CLIENT_CPUS" ] &&
  { [ -z "$EDGE_CPUS" ] || [ -z "$AGENT_CPUS" ] || [ -z "$UPSTREAM_CPUS" ] ||
    [ -z "$CLIENT_CPUS" ]; }; then
  echo "QV_BENCH_EDGE_CPUS, QV_BENCH_AGENT_CPUS, QV_BENCH_UPSTREAM_CPUS and" \
    "QV_BENCH_CLIENT_CPUS: all or none" >&2
  exit 1
fi
# Moves a process, every thread of it and its children (nginx's workers), to
# a CPU list; nothing without one.
# In the shared layout (LAYOUT=shared) every list given is replaced by
# ALL_CPUS, the union of the four: every process on the same cores.
pin() {  # cpus pid...
  local cpus=$1 p c
  shift
  [ "${LAYOUT:-pinned}" = shared ] && cpus=$ALL_CPUS
  [ -n "$cpus" ] || return 0
  for p in "$@"; do
    [ -n "$p" ] || continue
    taskset -a -cp "$cpus" "$p" >/dev/null
    for c in $(pgrep -P "$p"); do taskset -a -cp "$cpus" "$c" >/dev/null; done
  done
}
# The clients (wrk, h2load) on their CPUs.
CLIENT=()
[ -n "$CLIENT_CPUS" ] && CLIENT=(taskset -c "$CLIENT_CPUS")
# The wrk rows run in each layout of QV_BENCH_LAYOUTS: "pinned" (each
# process on its own CPU list, as above) and "shared" (every process, the
# clients too, on the union of the four lists, ALL_CPUS), so that a figure
# that one layout's bound makes is seen as such. Default: both with the
# CPU lists, "shared" (the script's CPUs) without.
ALL_CPUS=""
if [ -n "$EDGE_CPUS" ]; then
  ALL_CPUS=$(for part in ${EDGE_CPUS//,/ } ${AGENT_CPUS//,/ } ${UPSTREAM_CPUS//,/ } \
    ${CLIENT_CPUS//,/ }; do
    if [[ $part == *-* ]]; then seq "${part%-*}" "${part#*-}"; else echo "$part"; fi
  done | sort -n -u | paste -sd,)
  LAYOUTS=${QV_BENCH_LAYOUTS:-pinned shared}
else
  LAYOUTS=shared
fi
LAYOUT=pinned
[ -z "$EDGE_CPUS" ] && LAYOUT=shared
# How many CPUs a process may run on (its first child's for nginx, whose
# workers do the work).
ncpus_of() {  # pid
  local p=$1 c
  c=$(pgrep -P "$p" | head -1 || true)
  [ -n "$c" ] && p=$c
  taskset -pc "$p" 2>/dev/null | sed 's/.*: //' | tr , ' ' |
    awk '{for (i = 1; i <= NF; i++) {k = split($i, r, "-"); n += (k == 2 ? r[2] - r[1] + 1 : 1)}}
      END {print n + 0}'
}

# The local services behind the agent.
start_local_services "$THREADS"
pin "$UPSTREAM_CPUS" "$NGINX_PID" "${PIDS[0]}"

# nginx as a reverse proxy on its own port (PROXY_PORT_<name>), with its own
# workers, forwarding everything to 127.0.0.1:<upstream port> over kept-alive
# connections (at most <keepalive> idle per worker, default 256); sets
# PROXY_PID_<name>.
start_proxy() {  # name upstream-port workers [env assignments] [keepalive]
  local dir="$TMP/proxy-$1" port
  port=$(free_port)
  mkdir -p "$dir/logs"
  PROXY_KEEPALIVE=${5:-256} write_proxy_conf "$dir" "$port" "$2" "daemon on;
worker_processes $3;"
  env ${4:-} "$NGINX" -p "$dir" -c "$dir/nginx.conf" -e "$dir/logs/error.log"
  for _ in $(seq 100); do [ -s "$dir/nginx.pid" ] && break; sleep 0.05; done
  printf -v "PROXY_PORT_$1" '%s' "$port"
  printf -v "PROXY_PID_$1" '%s' "$(cat "$dir/nginx.pid")"
  for _ in $(seq 100); do curl -sf "http://127.0.0.1:$port/" >/dev/null && break; sleep 0.05; done
}
# The master's and the workers' CPU ticks (user only with a second argument).
proxy_ticks() {  # master pid [user]
  local s=0 p
  for p in "$1" $(pgrep -P "$1"); do s=$((s + $(cpu_ticks "$p" ${2:-}))); done
  echo "$s"
}
stop_proxies() {
  local p
  for p in ${PROXY_PID_one:-} ${PROXY_PID_two:-} ${PROXY_PID_one64:-} ${PROXY_PID_two64:-}; do
    kill "$p" 2>/dev/null || true
  done
}
trap 'stop_proxies; bench_end' EXIT
# Allocations per request: the counting library preloaded into the edge and
# the single nginx proxy (bench/edge/alloc_count.cpp); system calls per
# request: perf counting the processes' system-call entries during wrk.
ALLOC_SO="$BUILD_DIR/bench/edge/libqv_alloc_count.so"
alloc_env() {  # name -> env assignments for the process, or nothing
  [ -f "$ALLOC_SO" ] && echo "LD_PRELOAD=$(realpath "$ALLOC_SO") QV_ALLOC_COUNT_FILE=$TMP/alloc-$1"
}
allocs() {  # name -> the count so far (0 without the library)
  [ -f "$TMP/alloc-$1" ] && od -An -t u8 -N8 "$TMP/alloc-$1" | tr -d ' ' || echo 0
}
PERF_OK=""
perf stat -e raw_syscalls:sys_enter -x, -o /dev/null -- true 2>/dev/null && PERF_OK=1
if [ "$ONLY" != memory ] && [ "$ONLY" != iperf3 ]; then
  # one: in front of the backend; two: in front of one (the chain).
  start_proxy one "$NGINX_PORT" "$THREADS" "$(alloc_env proxy)"
  start_proxy two "$PROXY_PORT_one" "$THREADS"
  # The same proxy and chain keeping at most 64 idle upstream connections,
  # the idle limit of the edge's pool: a second reference beside the goal's.
  start_proxy one64 "$NGINX_PORT" "$THREADS" "$(alloc_env proxy64)" 64
  start_proxy two64 "$PROXY_PORT_one64" "$THREADS" "" 64
fi

# The timed figures, left out with QV_BENCH_ONLY=memory.
if [ "$ONLY" != memory ]; then
# The edge, with a user on the unthrottled plan, and the agent.
if [ "$EDGE_KIND" = binary ]; then
  start_server "$SERVER" "$THREADS"
  EDGE=$SERVER_EDGE
  TLS_EDGE=""
  AGENT_URL="ws://$EDGE/_quorvane/tunnel"
  TOKEN=$SERVER_TOKEN
else
  # The base build's harness first, so that HARNESS_* end as this build's.
  if [ -n "$BASE_HARNESS" ]; then
    HARNESS_ARGS="--add-users $CHURN_USERS --token-file $TMP/churn-tokens-base" \
      HARNESS_ENV=$(alloc_env base) start_harness "$BASE_HARNESS" "$THREADS" base
    BH_PID=$HARNESS_PID BH_AGENT_URL=$HARNESS_AGENT_URL BH_TOKEN=$HARNESS_TOKEN
    BH_EDGE=$HARNESS_EDGE
  fi
  # The churn swarm's users (taken in turn, so that no user's tunnel-request
  # rate bounds the churn).
  HARNESS_ARGS="--add-users $CHURN_USERS --token-file $TMP/churn-tokens" \
    HARNESS_ENV=$(alloc_env edge) start_harness "$HARNESS" "$THREADS"
  AGENT_URL=$HARNESS_AGENT_URL
  TOKEN=$HARNESS_TOKEN
  EDGE=$HARNESS_EDGE
  # Its TLS listener, for the HTTP/2 visitors (h2load over TLS).
  TLS_EDGE=$(sed -E 's|^wss://([^/]+)/.*|\1|' <<<"$(json_field "$TMP/harness.out" ready agent_url_tls)")
fi
# QV_BENCH_AGENT_TLS=1: the agents reach the harness over TLS, as real ones do.
AGENT_TLS=()
if [ -n "${QV_BENCH_AGENT_TLS:-}" ] && [ "$EDGE_KIND" != binary ]; then
  AGENT_URL=$(json_field "$TMP/harness.out" ready agent_url_tls)
  AGENT_TLS=(--ca-file "$(json_field "$TMP/harness.out" ready ca_file)" --server-name localhost)
fi
"$AGENT" --url "$AGENT_URL" "${AGENT_TLS[@]}" --token "$TOKEN" --threads "$THREADS" --frame-size 4096 \
  --frames-per-write "$FRAMES_PER_WRITE" \
  --http "127.0.0.1:$NGINX_PORT" --tcp "127.0.0.1:$IPERF_PORT" >"$TMP/agent.out" 2>"$TMP/agent.err" &
AGENT_PID=$!
PIDS+=($AGENT_PID)
EDGE_PID=${SERVER_PID:-$HARNESS_PID}
wait_line "$TMP/agent.out" '"proto":"http"'
wait_line "$TMP/agent.out" '"proto":"tcp"'
if [ -n "${BH_PID:-}" ]; then
  # The same test agent in front of the same nginx, for the base edge.
  BH_TLS=()
  if [ -n "${QV_BENCH_AGENT_TLS:-}" ]; then
    BH_AGENT_URL=$(json_field "$TMP/base.out" ready agent_url_tls)
    BH_TLS=(--ca-file "$(json_field "$TMP/base.out" ready ca_file)" --server-name localhost)
  fi
  # With the iperf3 rows, a TCP tunnel to the same iperf3 server as well.
  BH_TCP=()
  [ "$ONLY" != wrk ] && BH_TCP=(--tcp "127.0.0.1:$IPERF_PORT")
  "$AGENT" --url "$BH_AGENT_URL" "${BH_TLS[@]}" --token "$BH_TOKEN" --threads "$THREADS" \
    --frame-size 4096 --frames-per-write "$FRAMES_PER_WRITE" --http "127.0.0.1:$NGINX_PORT" \
    "${BH_TCP[@]}" >"$TMP/agent-bh.out" 2>"$TMP/agent-bh.err" &
  BH_AGENT_PID=$!
  PIDS+=($BH_AGENT_PID)
  wait_line "$TMP/agent-bh.out" '"proto":"http"'
  BH_HOST=$(json_field "$TMP/agent-bh.out" '"proto":"http"' hostname)
  if [ "${#BH_TCP[@]}" -gt 0 ]; then
    wait_line "$TMP/agent-bh.out" '"proto":"tcp"'
    BH_TUNNEL_PORT=$(json_field "$TMP/agent-bh.out" '"proto":"tcp"' remote_port)
  fi
fi
HOST=$(json_field "$TMP/agent.out" '"proto":"http"' hostname)
TUNNEL_PORT=$(json_field "$TMP/agent.out" '"proto":"tcp"' remote_port)
if [ -n "$BASE_AGENT" ]; then
  "$BASE_AGENT" --url "$AGENT_URL" "${AGENT_TLS[@]}" --token "$TOKEN" --threads "$THREADS" --frame-size 4096 \
    --frames-per-write "$FRAMES_PER_WRITE" \
    --http "127.0.0.1:$NGINX_PORT" --tcp "127.0.0.1:$IPERF_PORT" >"$TMP/base-agent.out" 2>"$TMP/base-agent.err" &
  BASE_AGENT_PID=$!
  PIDS+=($BASE_AGENT_PID)
  wait_line "$TMP/base-agent.out" '"proto":"http"'
  wait_line "$TMP/base-agent.out" '"proto":"tcp"'
  BASE_HOST=$(json_field "$TMP/base-agent.out" '"proto":"http"' hostname)
  BASE_TUNNEL_PORT=$(json_field "$TMP/base-agent.out" '"proto":"tcp"' remote_port)
fi
pin "$EDGE_CPUS" "$EDGE_PID" "${BH_PID:-}"
pin "$AGENT_CPUS" "$AGENT_PID" "${BH_AGENT_PID:-}" "${BASE_AGENT_PID:-}"
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$NGINX_PORT/" >/dev/null && break; sleep 0.05; done
curl -sf -H "Host: $HOST" "http://$EDGE/" | grep -q "Hello, World!" || {
  echo "the HTTP tunnel does not answer" >&2; cat "$TMP"/harness.err "$TMP"/server.err >&2 2>/dev/null; exit 1; }

# Each run prints "<figure> <amount> <edge CPU ticks> <agent CPU ticks>":
# bits/s and bytes for iperf3, requests/s and requests for wrk. The CPU cost
# per unit says more than the rate on a loaded machine.
# The busiest thread's share of one core over a run, from /proc per thread:
# a figure whose edge or agent thread sits near 100 % is bound by it.
thread_ticks() {  # pid file -> "tid ticks" lines
  local t
  for t in /proc/"$1"/task/*; do
    awk -v t="${t##*/}" '{print t, $14 + $15}' "$t/stat" 2>/dev/null || true
  done >"$2"
}
busiest_share() {  # before after seconds -> percent of one core
  awk -v hz="$TICKS" -v s="$3" 'NR == FNR {b[$1] = $2; next}
    {d = $2 - ($1 in b ? b[$1] : 0); if (d > m) m = d} END {printf "%.0f", m / hz / s * 100}' "$1" "$2"
}
# The time a process's threads were ready to run but waited for a CPU (the
# second field of /proc per-thread schedstat, in ns), summed over its
# threads: on a loaded machine, or a virtual one whose idle CPUs take long to
# wake, each wake-up of a thread that waits for a peer (a grant, the next
# bytes) costs this delay, whatever the code does once it runs.
rq_wait_ns() {  # pid -> ns
  cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{s += $2} END {printf "%.0f", s}'
}
# Steal and idle ticks, summed over the CPUs this script may run on:
# "<steal> <all>" (steal: time the hypervisor ran something else while a
# CPU of ours had work).
ALLOWED_CPUS=$(awk '/^Cpus_allowed_list/ {print $2}' /proc/self/status)
cpu_steal() {
  awk -v list="$ALLOWED_CPUS" 'BEGIN {
      n = split(list, parts, ",")
      for (i = 1; i <= n; i++) {
        if (split(parts[i], r, "-") == 2) { for (c = r[1]; c <= r[2]; c++) want["cpu" c] = 1 }
        else want["cpu" parts[i]] = 1
      } }
    ($1 in want) { steal += $9; for (i = 2; i <= 9; i++) all += $i }
    END { print steal + 0, all + 0 }' /proc/stat
}
# The time the writes of a process's streams have waited for the peer's
# window grants so far (the harness and the test agent print it on SIGUSR1):
# "<stalls> <ns>"; "0 0" for the real binary, which prints no such line.
window_waits() {  # pid out-file
  if [ "$1" = "${SERVER_PID:-}" ]; then echo "0 0"; return; fi
  local n
  n=$(grep -c '"event":"window_waits"' "$2" 2>/dev/null || true)
  kill -USR1 "$1"
  for _ in $(seq 250); do
    [ "$(grep -c '"event":"window_waits"' "$2" 2>/dev/null || true)" -gt "$n" ] && break
    sleep 0.02
  done
  # sed, not python: it runs four times a round, and a loaded machine starts
  # an interpreter slowly.
  grep '"event":"window_waits"' "$2" | tail -1 |
    sed -E 's/.*"stalls":([0-9]+),"waited_ns":([0-9]+).*/\1 \2/'
}
# Each round's pair beside the medians: the machine's speed drifts between
# rounds, and a pair measured back to back shares the drift, so the rounds'
# own ratios say how far apart the medians' ratio could fall. Arguments: the
# reference's name, the unit's divisor, the figures' format and unit, then
# the tunnel's and the reference's figures, and what the first figures are
# (default "tunnel").
rounds_line() {
  awk -v name="$1" -v div="$2" -v fmt="$3" -v unit="$4" -v t="$5" -v d="$6" \
    -v what="${7:-tunnel}" 'BEGIN {
    n = split(t, tv, " "); split(d, dv, " ")
    line = ""
    for (i = 1; i <= n; i++) {
      r[i] = dv[i] > 0 ? tv[i] / dv[i] : 0
      line = line (i > 1 ? " " : "") sprintf(fmt "/" fmt, tv[i] / div, dv[i] / div)
    }
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (r[j] < r[i]) { x = r[i]; r[i] = r[j]; r[j] = x }
    printf "      rounds, %s/%s %s: %s; ratio by round %.2f (lowest %.2f, highest %.2f)\n", what, name, unit, line, r[int((n + 1) / 2)], r[1], r[n] }'
}

EDGE_OUT="$TMP/harness.out"
[ "$EDGE_KIND" = binary ] && EDGE_OUT="$TMP/server.out"
# One iperf3 run: "<bits/s> <bytes> <edge ticks> <agent ticks> <edge busiest
# %> <agent busiest %> <edge stalls> <edge wait ns> <agent stalls> <agent wait
# ns> <seconds> <iperf3 CPU s per GB, both ends> <edge run-queue wait ns>
# <agent run-queue wait ns> <steal ticks> <all ticks of our CPUs>".
iperf_run() {  # port streams reverse(0/1); AGENT_OUT: the agent's output
  local rev="" e0 a0 ew0 aw0 ew1 aw1 t0 t1 out q0 g0 s0 s1
  [ "$3" = 1 ] && rev="-R"
  e0=$(cpu_ticks "$EDGE_PID"); a0=$(cpu_ticks "$AGENT_PID")
  q0=$(rq_wait_ns "$EDGE_PID"); g0=$(rq_wait_ns "$AGENT_PID"); s0=$(cpu_steal)
  ew0=$(window_waits "$EDGE_PID" "$EDGE_OUT"); aw0=$(window_waits "$AGENT_PID" "${AGENT_OUT:-$TMP/agent.out}")
  thread_ticks "$EDGE_PID" "$TMP/te0"; thread_ticks "$AGENT_PID" "$TMP/ta0"
  t0=$(date +%s.%N)
  local rec=""
  if [ -n "${QV_BENCH_PERF_AGENT:-}" ] && [ "$2" = 1 ] && [ "$3" = 0 ] && [ ! -e "$QV_BENCH_PERF_AGENT" ]; then
    perf record -F 2999 -p "$AGENT_PID" -o "$QV_BENCH_PERF_AGENT" -- sleep "$SECS" >/dev/null 2>&1 &
    rec=$!
  fi
  out=$(iperf3 -c 127.0.0.1 -p "$1" -P "$2" $rev -t "$SECS" -J 2>/dev/null |
    python3 -c 'import json,sys
e = json.load(sys.stdin)["end"]; s = e["sum_received"]; c = e["cpu_utilization_percent"]
gb = s["bytes"] / 1e9
print(s["bits_per_second"], s["bytes"], "%.3f" % ((c["host_total"] + c["remote_total"]) / 100 * s["seconds"] / gb if gb else 0))')
  t1=$(date +%s.%N)
  [ -n "$rec" ] && wait "$rec"
  thread_ticks "$EDGE_PID" "$TMP/te1"; thread_ticks "$AGENT_PID" "$TMP/ta1"
  local q1 g1
  q1=$(rq_wait_ns "$EDGE_PID"); g1=$(rq_wait_ns "$AGENT_PID"); s1=$(cpu_steal)
  ew1=$(window_waits "$EDGE_PID" "$EDGE_OUT"); aw1=$(window_waits "$AGENT_PID" "${AGENT_OUT:-$TMP/agent.out}")
  local secs
  secs=$(awk -v a="$t0" -v b="$t1" 'BEGIN {print b - a}')
  read -r bps bytes icpu <<<"$out"
  echo "$bps $bytes $(($(cpu_ticks "$EDGE_PID") - e0)) $(($(cpu_ticks "$AGENT_PID") - a0))" \
    "$(busiest_share "$TMP/te0" "$TMP/te1" "$secs") $(busiest_share "$TMP/ta0" "$TMP/ta1" "$secs")" \
    "$(awk -v a="$ew0" -v b="$ew1" 'BEGIN {split(a, x, " "); split(b, y, " "); print y[1] - x[1], y[2] - x[2]}')" \
    "$(awk -v a="$aw0" -v b="$aw1" 'BEGIN {split(a, x, " "); split(b, y, " "); print y[1] - x[1], y[2] - x[2]}')" \
    "$secs $icpu $((q1 - q0)) $((g1 - g0))" \
    "$(awk -v a="$s0" -v b="$s1" 'BEGIN {split(a, x, " "); split(b, y, " "); print y[1] - x[1], y[2] - x[2]}')"
}
# wrk, with perf counting the system calls of the processes given meanwhile,
# and the connect calls of CONNECT_PIDS (the test agent dials its local
# service once per stream the edge opens; a proxy dials its upstream once
# per connection it adds to its pool); prints "<requests/s> <requests>
# <system calls> <connect calls> <wrk's CPU seconds>" (0 without perf, the
# last 0 without /usr/bin/time).
wrk_count() {  # pids url [host]
  local hdr=() conn=() timed=()
  [ -n "${3:-}" ] && hdr=(-H "Host: $3")
  : >"$TMP/connects.txt"
  : >"$TMP/wrk-time.txt"
  [ -x /usr/bin/time ] && timed=(/usr/bin/time -f "%U %S" -o "$TMP/wrk-time.txt")
  if [ -n "$PERF_OK" ]; then
    [ -n "${CONNECT_PIDS:-}" ] &&
      conn=(perf stat -e syscalls:sys_enter_connect -x, -o "$TMP/connects.txt"
        -p "$CONNECT_PIDS" --)
    perf stat -e raw_syscalls:sys_enter -x, -o "$TMP/perf.txt" -p "$1" -- "${conn[@]}" \
      "${CLIENT[@]}" "${timed[@]}" wrk -t2 -c"$CONNS" -d"${SECS}s" "${hdr[@]}" "$2" >"$TMP/wrk.out"
  else
    "${CLIENT[@]}" "${timed[@]}" wrk -t2 -c"$CONNS" -d"${SECS}s" "${hdr[@]}" "$2" >"$TMP/wrk.out"
    : >"$TMP/perf.txt"
  fi
  awk '/ requests in / {n = $1} /^Requests\/sec:/ {r = $2} END {printf "%s %s ", r, n}' "$TMP/wrk.out"
  awk -F, '/raw_syscalls/ {c = $1} END {printf "%d ", c + 0}' "$TMP/perf.txt"
  awk -F, '/sys_enter_connect/ {c = $1} END {printf "%d ", c + 0}' "$TMP/connects.txt"
  awk '{c = $1 + $2} END {print c + 0}' "$TMP/wrk-time.txt"
}
# "<requests/s> <requests> <edge ticks> <agent ticks> <edge system calls>
# <edge allocations> <edge busiest %> <agent busiest %> <edge user ticks>
# <the agent's connect calls> <the backend's ticks> <wrk's CPU seconds>
# <seconds>"
wrk_run() {  # url [host]
  local e0 a0 m0 u0 out t0 t1 b0
  e0=$(cpu_ticks "$EDGE_PID"); a0=$(cpu_ticks "$AGENT_PID"); m0=$(allocs "${ALLOC_NAME:-edge}")
  b0=$(proxy_ticks "$NGINX_PID")
  u0=$(cpu_ticks "$EDGE_PID" user)
  thread_ticks "$EDGE_PID" "$TMP/te0"; thread_ticks "$AGENT_PID" "$TMP/ta0"
  t0=$(date +%s.%N)
  local rec="" prec=${QV_BENCH_PERF_RECORD:-}
  # "%c" and "%l" in the file's name: the connections and the layout, so
  # that each count and layout gets a record of its own.
  prec=${prec//%c/$CONNS}
  prec=${prec//%l/$LAYOUT}
  if [ -n "$prec" ] && [ -z "${ALLOC_NAME:-}" ] && [ "${2:-}" = "$HOST" ] && [ ! -e "$prec" ]; then
    perf record ${QV_BENCH_PERF_ARGS:--g -F 2999} -p "$EDGE_PID" -o "$prec" -- sleep "$SECS" >/dev/null 2>&1 &
    rec=$!
  fi
  out=$(CONNECT_PIDS=$AGENT_PID wrk_count "$EDGE_PID" "$1" "${2:-}")
  [ -n "$rec" ] && wait "$rec"
  t1=$(date +%s.%N)
  thread_ticks "$EDGE_PID" "$TMP/te1"; thread_ticks "$AGENT_PID" "$TMP/ta1"
  local secs
  secs=$(awk -v a="$t0" -v b="$t1" 'BEGIN {print b - a}')
  read -r rps n sc nc cl <<<"$out"
  echo "$rps $n $(($(cpu_ticks "$EDGE_PID") - e0)) $(($(cpu_ticks "$AGENT_PID") - a0)) $sc" \
    "$(($(allocs "${ALLOC_NAME:-edge}") - m0)) $(busiest_share "$TMP/te0" "$TMP/te1" "$secs")" \
    "$(busiest_share "$TMP/ta0" "$TMP/ta1" "$secs") $(($(cpu_ticks "$EDGE_PID" user) - u0)) $nc" \
    "$(($(proxy_ticks "$NGINX_PID") - b0)) $cl $secs"
}
# "<requests/s> <requests> <ticks of proxy one> <ticks of proxy two>
# <proxy one system calls> <proxy one allocations> <proxy one user ticks>
# <proxy one's connect calls> <the backend's ticks> <wrk's CPU seconds>
# <seconds>"
# PROXY_SET: the pair of proxies measured, "" (keepalive 256) or 64.
wrk_proxy_run() {  # url
  local o0 t0 m0 u0 out pids k=${PROXY_SET:-} one two b0 w0 w1
  one=PROXY_PID_one$k two=PROXY_PID_two$k
  o0=$(proxy_ticks "${!one}"); t0=$(proxy_ticks "${!two}"); m0=$(allocs "proxy$k")
  u0=$(proxy_ticks "${!one}" user); b0=$(proxy_ticks "$NGINX_PID")
  pids=$(echo "${!one}" $(pgrep -P "${!one}") | tr ' ' ,)
  w0=$(date +%s.%N)
  out=$(CONNECT_PIDS=$pids wrk_count "$pids" "$1")
  w1=$(date +%s.%N)
  read -r rps n sc nc cl <<<"$out"
  echo "$rps $n $(($(proxy_ticks "${!one}") - o0)) $(($(proxy_ticks "${!two}") - t0))" \
    "$sc $(($(allocs "proxy$k") - m0)) $(($(proxy_ticks "${!one}" user) - u0)) $nc" \
    "$(($(proxy_ticks "$NGINX_PID") - b0)) $cl $(awk -v a="$w0" -v b="$w1" 'BEGIN {print b - a}')"
}
# The chain on the tunnel's CPUs: the visitor's proxy on the edge's, the
# one in front of nginx on the agent's (both pairs).
pin_chain() {
  pin "$EDGE_CPUS" "${PROXY_PID_two:-}"
  pin "$AGENT_CPUS" "${PROXY_PID_one:-}"
  pin "$EDGE_CPUS" "${PROXY_PID_two64:-}"
  pin "$AGENT_CPUS" "${PROXY_PID_one64:-}"
}
# Puts every process in the layout's places: each on its own list (pinned)
# or all on ALL_CPUS (shared); the proxies are placed before each of their
# runs (pin, pin_chain).
set_layout() {  # pinned|shared
  LAYOUT=$1
  CLIENT=()
  if [ "$LAYOUT" = shared ]; then
    [ -n "$ALL_CPUS" ] && CLIENT=(taskset -c "$ALL_CPUS")
  elif [ -n "$CLIENT_CPUS" ]; then
    CLIENT=(taskset -c "$CLIENT_CPUS")
  fi
  pin "$UPSTREAM_CPUS" "$NGINX_PID" "${PIDS[0]}"
  pin "$EDGE_CPUS" "$EDGE_PID" "${BH_PID:-}"
  pin "$AGENT_CPUS" "$AGENT_PID" "${BH_AGENT_PID:-}" "${BASE_AGENT_PID:-}"
}
# CPU seconds per unit of a run's line: ticks (field) / amount * scale.
per_unit() { echo "$1" | awk -v f="$2" -v s="$3" -v hz="$TICKS" '{ print ($2 > 0 ? $f / hz / $2 * s : 0) }'; }
TICKS=$(getconf CLK_TCK)

# warm-up
"${CLIENT[@]}" wrk -t2 -c"$CONNS" -d1s -H "Host: $HOST" "http://$EDGE/" >/dev/null 2>&1 || true
if [ -n "${BH_HOST:-}" ]; then
  "${CLIENT[@]}" wrk -t2 -c"$CONNS" -d1s -H "Host: $BH_HOST" "http://$BH_EDGE/" >/dev/null 2>&1 ||
    true
fi
"${CLIENT[@]}" wrk -t2 -c"$CONNS" -d1s "http://127.0.0.1:$NGINX_PORT/" >/dev/null 2>&1 || true

printf 'edge data path (%s): edge and agent with %d loops each, agent frames 4 KiB (%d per write), %ss per run, medians of %d, alternating\n' \
  "$([ "$EDGE_KIND" = binary ] && echo "quorvane-server run" || echo "e2e harness")" "$THREADS" "$FRAMES_PER_WRITE" "$SECS" "$ROUNDS"
printf '  load average at the start: %s (%d cores)\n' "$(cut -d' ' -f1-3 /proc/loadavg)" "$(nproc)"
# How this host's idle CPUs wake: a guest whose cpuidle driver halts without
# polling first (no driver, or haltpoll with guest_halt_poll_ns 0) pays a
# wake-up through the hypervisor for every thread that waits for a peer (a
# window grant, the next bytes); window_ceiling's grant round trip below is
# two such wake-ups.
idle_driver=$(cat /sys/devices/system/cpu/cpuidle/current_driver 2>/dev/null || echo none)
halt_poll=""
[ -r /sys/module/haltpoll/parameters/guest_halt_poll_ns ] &&
  halt_poll=", guest_halt_poll_ns $(cat /sys/module/haltpoll/parameters/guest_halt_poll_ns)"
printf '  idle CPUs: cpuidle driver %s%s\n' "$idle_driver" "$halt_poll"
if [ -n "$EDGE_CPUS" ]; then
  printf '  CPUs: edge %s, agent %s, nginx and iperf3 behind them %s, wrk and h2load %s; one nginx proxy on the edge'"'"'s, the chain on the edge'"'"'s and the agent'"'"'s\n' \
    "$EDGE_CPUS" "$AGENT_CPUS" "$UPSTREAM_CPUS" "$CLIENT_CPUS"
else
  printf '  CPUs: every process on the script'"'"'s (%s)\n' "$ALLOWED_CPUS"
fi
{ [ "$ONLY" = wrk ] || [ "$ONLY" = wrk-rows ] || [ "$ONLY" = churn ]; } && STREAM_SET="" ||
  STREAM_SET="1 4"
# The ceiling of the agent's write pattern: the agent writes each 4 KiB frame
# with a system call of its own, so no edge can take bytes faster than a
# writer doing only that into a loopback socket whose reader does nothing
# else. It runs in every download round, alternating with the tunnel and
# direct runs, and the download rows are set against it.
ceiling_run() {  # -> bits/s
  "$CEILING" 4096 "$SECS" | sed -nE 's/.*one write each: ([0-9.]+) Gbit\/s.*/\1/p' |
    awk '{print $1 * 1e9}'
}
[ -x "$CEILING" ] || echo "  download ceiling: $CEILING not built (target frame_ceiling)"
[ -x "$WINDOW_CEILING" ] || echo "  upload ceiling: $WINDOW_CEILING not built (target window_ceiling)"
# The ceiling of an upload under the agent's window rule (256 KiB per stream,
# granted back once half is consumed): W / (2 T) per stream, T the grant
# round trip (the median round trip of a small message between two threads
# over loopback, measured by the program), which no implementation of the
# rule can beat; beside it a plain blocking relay chain under the rule and
# that chain with no window, and the chain under the rule with its bytes
# spliced through pipes instead of copied (what the relays' copies cost), for
# reference (not ceilings): "<bits/s> <bits/s> <bits/s> <T in us> <bits/s>".
window_ceiling_run() {  # streams
  "$WINDOW_CEILING" "$SECS" 262144 "$1" |
    sed -nE 's/.*rule bound W\/\(2T\): ([0-9.]+) Gbit\/s \(grant round trip T ([0-9.]+) us\); plain relays under the rule: ([0-9.]+) Gbit\/s.*no window: ([0-9.]+) Gbit\/s.*spliced relays under the rule: ([0-9.]+) Gbit\/s.*/\1 \3 \4 \2 \5/p' |
    awk '{print $1 * 1e9, $2 * 1e9, $3 * 1e9, $4, $5 * 1e9}'
}
for streams in $STREAM_SET; do
  for rev in 0 1; do
    dir="upload (visitor to agent)"
    [ "$rev" = 1 ] && dir="download (agent to visitor)"
    t=(); d=(); ec=(); ac=(); eb=(); ab=(); ew=(); aw=(); es=(); as=(); ic=(); c=(); wc=(); wr=(); wn=(); wt=(); wz=()
    eq=(); aq=(); st=(); eu=(); au=()
    bt=(); bac=(); bab=()
    ht=(); hec=(); hac=(); heb=(); hew=()
    # The base harness's tunnel (QV_BENCH_BASE_HARNESS, with an agent of this
    # build): first in odd rounds, right after this build's in even ones.
    bh_iperf_run() {
      local line f
      line=$(EDGE_PID=$BH_PID AGENT_PID=$BH_AGENT_PID EDGE_OUT=$TMP/base.out \
        AGENT_OUT=$TMP/agent-bh.out iperf_run "$BH_TUNNEL_PORT" "$streams" "$rev")
      ht+=("${line%% *}"); hec+=("$(per_unit "$line" 3 1e9)"); hac+=("$(per_unit "$line" 4 1e9)")
      read -r -a f <<<"$line"; heb+=("${f[4]}")
      hew+=("$(awk -v n="${f[7]}" -v s="${f[10]}" -v k="$streams" 'BEGIN {print n / 1e9 / s / k * 100}')")
    }
    round=0
    for _ in $(seq "$ROUNDS"); do
      round=$((round + 1))
      [ -n "${BH_TUNNEL_PORT:-}" ] && [ $((round % 2)) = 1 ] && bh_iperf_run
      line=$(iperf_run "$TUNNEL_PORT" "$streams" "$rev")
      t+=("${line%% *}")
      ec+=("$(per_unit "$line" 3 1e9)"); ac+=("$(per_unit "$line" 4 1e9)")
      read -r -a f <<<"$line"
      eb+=("${f[4]}"); ab+=("${f[5]}")
      [ -n "${BH_TUNNEL_PORT:-}" ] && [ $((round % 2)) = 0 ] && bh_iperf_run
      # Share of each stream's time its writer waited for a grant, and stalls.
      es+=("${f[6]}"); as+=("${f[8]}")
      # How long one stall lasted on average (us): a stall ends with the
      # peer's grant, so beside window_ceiling's bare round trip T it says how
      # near the grant loop runs to the host's own wake-ups.
      eu+=("$(awk -v n="${f[7]}" -v k="${f[6]}" 'BEGIN {print (k > 0 ? n / k / 1e3 : 0)}')")
      au+=("$(awk -v n="${f[9]}" -v k="${f[8]}" 'BEGIN {print (k > 0 ? n / k / 1e3 : 0)}')")
      ew+=("$(awk -v n="${f[7]}" -v s="${f[10]}" -v k="$streams" 'BEGIN {print n / 1e9 / s / k * 100}')")
      aw+=("$(awk -v n="${f[9]}" -v s="${f[10]}" -v k="$streams" 'BEGIN {print n / 1e9 / s / k * 100}')")
      # Run-queue waits as a share of the run (threads summed), and steal.
      eq+=("$(awk -v n="${f[12]}" -v s="${f[10]}" 'BEGIN {print n / 1e9 / s * 100}')")
      aq+=("$(awk -v n="${f[13]}" -v s="${f[10]}" 'BEGIN {print n / 1e9 / s * 100}')")
      st+=("$(awk -v a="${f[14]}" -v b="${f[15]}" 'BEGIN {print (b > 0 ? a / b * 100 : 0)}')")
      if [ -n "$BASE_AGENT" ]; then
        line=$(AGENT_PID=$BASE_AGENT_PID AGENT_OUT=$TMP/base-agent.out iperf_run "$BASE_TUNNEL_PORT" "$streams" "$rev")
        bt+=("${line%% *}"); bac+=("$(per_unit "$line" 4 1e9)")
        read -r -a f <<<"$line"; bab+=("${f[5]}")
      fi
      line=$(iperf_run "$IPERF_PORT" "$streams" "$rev")
      d+=("${line%% *}")
      read -r -a f <<<"$line"
      ic+=("${f[11]}")
      if [ "$rev" = 1 ] && [ -x "$CEILING" ]; then c+=("$(ceiling_run)"); fi
      if [ "$rev" = 0 ] && [ -x "$WINDOW_CEILING" ]; then
        read -r w1 w2 w3 w4 w5 <<<"$(window_ceiling_run "$streams")"
        wc+=("$w1"); wr+=("$w2"); wn+=("$w3"); wt+=("$w4"); wz+=("$w5")
      fi
    done
    mt=$(median "${t[@]}"); md=$(median "${d[@]}")
    mc=0; [ "${#c[@]}" -gt 0 ] && mc=$(median "${c[@]}")
    mw=0; mr=0; mn=0; mrt=0; mz=0
    if [ "${#wc[@]}" -gt 0 ]; then
      mw=$(median "${wc[@]}"); mr=$(median "${wr[@]}"); mn=$(median "${wn[@]}"); mrt=$(median "${wt[@]}")
      mz=$(median "${wz[@]}")
    fi
    awk -v s="$streams" -v dir="$dir" -v a="$mt" -v b="$md" -v cl="$mc" -v rev="$rev" -v mw="$mw" -v mn="$mn" \
      -v mr="$mr" -v mrt="$mrt" -v mz="$mz" \
      -v e="$(median "${ec[@]}")" -v g="$(median "${ac[@]}")" -v ic="$(median "${ic[@]}")" \
      -v eb="$(median "${eb[@]}")" -v ab="$(median "${ab[@]}")" \
      -v ew="$(median "${ew[@]}")" -v aw="$(median "${aw[@]}")" \
      -v es="$(median "${es[@]}")" -v as="$(median "${as[@]}")" \
      -v eu="$(median "${eu[@]}")" -v au="$(median "${au[@]}")" \
      -v eq="$(median "${eq[@]}")" -v aq="$(median "${aq[@]}")" -v st="$(median "${st[@]}")" 'BEGIN {
      r = a / b
      printf "  iperf3 %d stream%s, %-27s tunnel %8.2f Gbit/s   direct %8.2f Gbit/s   ratio %.2f", s, (s == 1 ? " " : "s"), dir, a / 1e9, b / 1e9, r
      if (rev == 0) printf " (goal >= 0.60) %s\n", (r >= 0.6 ? "ok" : "BELOW GOAL")
      else if (cl > 0) printf "   frame_ceiling %.2f Gbit/s, tunnel / ceiling %.2f (goal >= 0.80) %s\n", cl / 1e9, a / cl, (a / cl >= 0.8 ? "ok" : "BELOW GOAL")
      else printf "\n"
      if (rev == 0 && mw > 0) printf "      window_ceiling: the rule'"'"'s bound %.2f Gbit/s (%.2f of direct, grant round trip %.1f us), tunnel / bound %.2f%s; plain blocking relays under the rule %.2f Gbit/s, with no window %.2f (%.2f of direct), spliced instead of copied under the rule %.2f (references, not ceilings)\n", mw / 1e9, mw / b, mrt, a / mw, (mw / b >= 0.6 ? " (the rule allows the goal here)" : " (the agent'"'"'s window rule bounds this row below the goal)"), mr / 1e9, mn / 1e9, mn / b, mz / 1e9
      printf "      CPU per GB: edge %.3f s, agent %.3f s, iperf3 direct (both ends) %.3f s;  busiest thread: edge %d %%, agent %d %% of a core%s\n", e, g, ic, eb, ab, (ab >= 90 ? " (bound by the test agent)" : (eb >= 90 ? " (bound by an edge thread)" : ""))
      printf "      writes waiting for window grants: edge %.0f %% of each stream'"'"'s time (%d stalls, %.0f us each), agent %.0f %% (%d stalls, %.0f us each)%s\n", ew, es, eu, aw, as, au, (rev == 0 && mrt > 0 ? sprintf("; grant round trip T %.0f us", mrt) : "")
      printf "      threads ready but waiting for a CPU (run queue): edge %.0f %% of the run, agent %.0f %% (summed over threads);  steal on these CPUs %.1f %%\n", eq, aq, st }'
    if [ "$rev" = 1 ] && [ "${#c[@]}" -gt 0 ]; then
      rounds_line frame_ceiling 1e9 %.2f Gbit/s "${t[*]}" "${c[*]}"
    else
      rounds_line direct 1e9 %.2f Gbit/s "${t[*]}" "${d[*]}"
    fi
    if [ "${#ht[@]}" -gt 0 ]; then
      awk -v a="$(median "${ht[@]}")" -v b="$md" -v t="$mt" -v e="$(median "${hec[@]}")" \
        -v g="$(median "${hac[@]}")" -v eb="$(median "${heb[@]}")" -v ew="$(median "${hew[@]}")" \
        -v base="$BASE_HARNESS" 'BEGIN {
        printf "      base harness (%s), same rounds: tunnel %.2f Gbit/s (%.2f of direct; this build / base %.2f), CPU per GB: base edge %.3f s, agent %.3f s;  busiest base edge thread %d %%;  base edge waits for grants %.0f %%\n", base, a / 1e9, a / b, (a > 0 ? t / a : 0), e, g, eb, ew }'
    fi
    if [ "${#bt[@]}" -gt 0 ]; then
      awk -v a="$(median "${bt[@]}")" -v b="$md" -v g="$(median "${bac[@]}")" -v ab="$(median "${bab[@]}")" \
        -v t="$mt" 'BEGIN {
        printf "      base agent (QV_BENCH_BASE_AGENT), same rounds: tunnel %.2f Gbit/s (%.2f of direct; this agent %.2f), agent CPU per GB %.3f s, busiest agent thread %d %% of a core%s\n", a / 1e9, a / b, t / b, g, ab, (ab >= 90 ? " (bound by the test agent)" : "") }'
    fi
  done
done
if [ "$ONLY" != wrk ] && [ "$ONLY" != wrk-rows ] && [ "$ONLY" != churn ] && [ -x "$CEILING" ]; then
  "$CEILING" 4096 "$SECS" | sed 's/^/  download ceiling, last run (bench\/edge\/frame_ceiling): /'
fi

# wrk and h2load, left out with QV_BENCH_ONLY=iperf3.
if [ "$ONLY" != iperf3 ]; then
mt=0
if [ "$ONLY" != churn ]; then
# The base harness's tunnel run (QV_BENCH_BASE_HARNESS).
bh_run() {
  local line f
  line=$(EDGE_PID=$BH_PID AGENT_PID=$BH_AGENT_PID ALLOC_NAME=base wrk_run "http://$BH_EDGE/" "$BH_HOST")
  ht+=("${line%% *}"); hec+=("$(per_unit "$line" 3 1e6)"); heu+=("$(per_unit "$line" 9 1e6)")
  hesc+=("$(per_req "$line" 5)"); heal+=("$(per_req "$line" 6)")
  read -r -a f <<<"$line"; heb+=("${f[6]}")
}
# Per request: field / requests.
per_req() { echo "$1" | awk -v f="$2" '{ printf "%.2f", ($2 > 0 ? $f / $2 : 0) }'; }
# Each process's share of the CPUs it may use during one run, appended to
# SHARES as "<run> <process> <percent> <CPUs>": with the busiest threads of
# the edge and the agent (whose loops are one thread each) as processes of
# one CPU, and wrk (the client) on its own list. The process nearest 100 %
# of its CPUs bounds the run's figure (bound_lines).
note_share() {  # run process ticks seconds cpus
  awk -v k="$1" -v p="$2" -v t="$3" -v s="$4" -v n="$5" -v hz="$TICKS" 'BEGIN {
    printf "%s %s %.0f %d\n", k, p, (s > 0 && n > 0 ? t / hz / s / n * 100 : 0), n }' >>"$SHARES"
}
client_cpus() {  # -> how many CPUs wrk may run on
  if [ "$LAYOUT" = shared ] && [ -n "$ALL_CPUS" ]; then
    echo "$ALL_CPUS" | tr , ' ' | wc -w
  elif [ -n "$CLIENT_CPUS" ]; then
    echo "$CLIENT_CPUS" | tr , ' ' |
      awk '{for (i = 1; i <= NF; i++) {k = split($i, r, "-"); n += (k == 2 ? r[2] - r[1] + 1 : 1)}}
        END {print n + 0}'
  else
    nproc
  fi
}
# The shares of one run's line: the backend (ticks field b), wrk (CPU
# seconds field w) over the run's seconds (field s), and the processes given
# as "name ticks-field pid" triples.
note_run() {  # run line b w s [name field pid]...
  local kind=$1 line=$2 b=$3 w=$4 s=$5 f secs
  shift 5
  read -r -a f <<<"$line"
  secs=${f[$((s - 1))]}
  note_share "$kind" backend "${f[$((b - 1))]}" "$secs" "$(ncpus_of "$NGINX_PID")"
  note_share "$kind" wrk "$(awk -v c="${f[$((w - 1))]}" -v hz="$TICKS" 'BEGIN {printf "%.0f", c * hz}')" \
    "$secs" "$(client_cpus)"
  while [ $# -ge 3 ]; do
    note_share "$kind" "$1" "${f[$(($2 - 1))]}" "$secs" "$(ncpus_of "$3")"
    shift 3
  done
}
# One line per run: the median share of each process, and which bounds it
# (one at 85 % of its CPUs or more; in the shared layout, where all
# processes share the same CPUs, the CPUs themselves when the shares add up
# to 85 % or more).
bound_lines() {  # shares file
  awk -v layout="$LAYOUT" '
    { key = $1 SUBSEP $2
      if (!($1 in seen)) { seen[$1] = 1; order[++nk] = $1 }
      if (!(key in np)) { procs[$1, ++pn[$1]] = $2; np[key] = 0 }
      vals[key, ++np[key]] = $3; cpus[key] = $4 }
    END {
      for (i = 1; i <= nk; i++) {
        k = order[i]; line = ""; best = ""; bv = -1; sum = 0
        for (j = 1; j <= pn[k]; j++) {
          p = procs[k, j]; key = k SUBSEP p; n = np[key]
          for (a = 1; a <= n; a++) v[a] = vals[key, a]
          for (a = 1; a <= n; a++) for (b = a + 1; b <= n; b++) if (v[b] < v[a]) { x = v[a]; v[a] = v[b]; v[b] = x }
          m = v[int((n + 1) / 2)]
          line = line sprintf("%s%s %d %% of %d", (j > 1 ? ", " : ""), p, m, cpus[key])
          if (p !~ /thread/) sum += m * cpus[key]
          if (m > bv) { bv = m; best = p }
        }
        verdict = bv >= 85 ? "bound by " best : "no process at its CPUs'"'"' limit"
        if (layout == "shared" && bv < 85 && sum / cpus[k SUBSEP "backend"] >= 85)
          verdict = sprintf("bound by the shared CPUs (together %.0f %% of them)", sum / cpus[k SUBSEP "backend"])
        printf "      %-9s %s: %s\n", k ":", verdict, line
      }
    }' "$1"
}
for LAYOUT in $LAYOUTS; do
set_layout "$LAYOUT"
eu_first=(); eu_first_conns=""
for CONNS in $CONNS_LIST; do
t=(); d=(); ec=(); ac=(); p1=(); p2=(); pc1=(); pc2=(); esc=(); eal=(); eb=(); ab=(); psc=(); pal=()
eu=(); pu1=(); bt=(); bac=(); bab=(); enc=(); pnc=(); q1=(); q2=(); qc1=(); qnc=()
ht=(); hec=(); heu=(); hesc=(); heal=(); heb=()
SHARES="$TMP/shares-$LAYOUT-$CONNS"
: >"$SHARES"
# warm-up at this many connections
"${CLIENT[@]}" wrk -t2 -c"$CONNS" -d1s -H "Host: $HOST" "http://$EDGE/" >/dev/null 2>&1 || true
round=0
for _ in $(seq "$ROUNDS"); do
  round=$((round + 1))
  # The base harness first in odd rounds, right after this one in even ones.
  [ -n "${BH_HOST:-}" ] && [ $((round % 2)) = 1 ] && bh_run
  line=$(wrk_run "http://$EDGE/" "$HOST")
  t+=("${line%% *}")
  ec+=("$(per_unit "$line" 3 1e6)"); ac+=("$(per_unit "$line" 4 1e6)")
  esc+=("$(per_req "$line" 5)"); eal+=("$(per_req "$line" 6)")
  read -r -a f <<<"$line"; eb+=("${f[6]}"); ab+=("${f[7]}"); eu+=("$(per_unit "$line" 9 1e6)")
  enc+=("$(echo "$line" | awk '{ printf "%.4f", ($2 > 0 ? $10 / $2 : 0) }')")
  note_run tunnel "$line" 11 12 13 edge 3 "$EDGE_PID" agent 4 "$AGENT_PID"
  note_share tunnel "edge-thread" "$(awk -v p="${f[6]}" -v s="${f[12]}" -v hz="$TICKS" \
    'BEGIN {printf "%.0f", p / 100 * s * hz}')" "${f[12]}" 1
  note_share tunnel "agent-thread" "$(awk -v p="${f[7]}" -v s="${f[12]}" -v hz="$TICKS" \
    'BEGIN {printf "%.0f", p / 100 * s * hz}')" "${f[12]}" 1
  [ -n "${BH_HOST:-}" ] && [ $((round % 2)) = 0 ] && bh_run
  if [ -n "$BASE_AGENT" ]; then
    line=$(AGENT_PID=$BASE_AGENT_PID wrk_run "http://$EDGE/" "$BASE_HOST")
    bt+=("${line%% *}"); bac+=("$(per_unit "$line" 4 1e6)")
    read -r -a f <<<"$line"; bab+=("${f[7]}")
  fi
  line=$(wrk_run "http://127.0.0.1:$NGINX_PORT/")
  d+=("${line%% *}")
  note_run direct "$line" 11 12 13
  pin "$EDGE_CPUS" "${PROXY_PID_one:-}"
  line=$(wrk_proxy_run "http://127.0.0.1:$PROXY_PORT_one/")
  p1+=("${line%% *}"); pc1+=("$(per_unit "$line" 3 1e6)")
  psc+=("$(per_req "$line" 5)"); pal+=("$(per_req "$line" 6)"); pu1+=("$(per_unit "$line" 7 1e6)")
  pnc+=("$(echo "$line" | awk '{ printf "%.4f", ($2 > 0 ? $8 / $2 : 0) }')")
  note_run proxy "$line" 9 10 11 proxy 3 "$PROXY_PID_one"
  pin_chain
  line=$(wrk_proxy_run "http://127.0.0.1:$PROXY_PORT_two/")
  p2+=("${line%% *}"); pc2+=("$(per_unit "$line" 3 1e6) $(per_unit "$line" 4 1e6)")
  note_run chain "$line" 9 10 11 "proxy-1" 3 "$PROXY_PID_one" "proxy-2" 4 "$PROXY_PID_two"
  # The second reference: the same proxy and chain with keepalive 64.
  pin "$EDGE_CPUS" "${PROXY_PID_one64:-}"
  line=$(PROXY_SET=64 wrk_proxy_run "http://127.0.0.1:$PROXY_PORT_one64/")
  q1+=("${line%% *}"); qc1+=("$(per_unit "$line" 3 1e6)")
  qnc+=("$(echo "$line" | awk '{ printf "%.4f", ($2 > 0 ? $8 / $2 : 0) }')")
  note_run proxy-64 "$line" 9 10 11 proxy 3 "$PROXY_PID_one64"
  pin_chain
  line=$(PROXY_SET=64 wrk_proxy_run "http://127.0.0.1:$PROXY_PORT_two64/")
  q2+=("${line%% *}")
  note_run chain-64 "$line" 9 10 11 "proxy-1" 3 "$PROXY_PID_one64" "proxy-2" 4 "$PROXY_PID_two64"
done
mt=$(median "${t[@]}"); md=$(median "${d[@]}"); m1=$(median "${p1[@]}"); m2=$(median "${p2[@]}")
# The chain's CPU per request: both proxies' shares of the same runs.
c2=$(printf '%s\n' "${pc2[@]}" | awk '{print $1 + $2}' | sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}')
if [ "$LAYOUT" = pinned ]; then
  where="pinned: edge $EDGE_CPUS, agent $AGENT_CPUS, backend nginx $UPSTREAM_CPUS, wrk $CLIENT_CPUS; one proxy on the edge's, the chain on the edge's and the agent's"
else
  where="shared: every process on ${ALL_CPUS:-$ALLOWED_CPUS}"
fi
printf '  wrk -t2 -c%d, layout %s; medians of %d rounds\n' "$CONNS" "$where" "$ROUNDS"
awk -v c="$CONNS" -v a="$mt" -v b="$md" -v e="$(median "${ec[@]}")" -v g="$(median "${ac[@]}")" \
  -v p1="$m1" -v p2="$m2" -v pc1="$(median "${pc1[@]}")" -v pc2="$c2" \
  -v esc="$(median "${esc[@]}")" -v eal="$(median "${eal[@]}")" -v psc="$(median "${psc[@]}")" \
  -v pal="$(median "${pal[@]}")" -v eb="$(median "${eb[@]}")" -v ab="$(median "${ab[@]}")" \
  -v eu="$(median "${eu[@]}")" -v pu1="$(median "${pu1[@]}")" \
  -v enc="$(median "${enc[@]}")" -v pnc="$(median "${pnc[@]}")" \
  -v l="$(cut -d' ' -f1-3 /proc/loadavg)" 'BEGIN {
  r = a / b
  printf "  wrk -t2 -c%d nginx hello,                 tunnel %8.0f req/s    direct %8.0f req/s    ratio %.2f (goal >= 0.35) %s   CPU per request: edge %.1f us, agent %.1f us\n",
    c, a, b, r, (r >= 0.35 ? "ok" : "BELOW GOAL"), e, g
  printf "  wrk -t2 -c%d via one nginx reverse proxy  (keep-alive upstream) %8.0f req/s (%.2f of the backend'"'"'s direct rate)   CPU per request: proxy %.1f us\n", c, p1, p1 / b, pc1
  r2 = a / p2
  printf "  wrk -t2 -c%d via two nginx proxies in a row (the chain)       %8.0f req/s (%.2f of the backend'"'"'s direct rate)   CPU per request: both proxies %.1f us\n", c, p2, p2 / b, pc2
  r1 = a / p1
  printf "  tunnel / two-proxy chain: ratio %.2f (goal >= 1.0) %s;  tunnel / one nginx proxy: ratio %.2f (goal >= 0.8) %s\n",
    r2, (r2 >= 1.0 ? "ok" : "BELOW GOAL"), r1, (r1 >= 0.8 ? "ok" : "BELOW GOAL")
  printf "  edge CPU per request %.1f us vs one nginx proxy %.1f us: ratio %.2f (goal <= 0.9) %s\n",
    e, pc1, e / pc1, (e <= 0.9 * pc1 ? "ok" : "BELOW GOAL")
  printf "      per proxied request: edge %.1f us CPU (%.1f us in user space), %.2f system calls, %.1f allocations;  one nginx proxy %.1f us (%.1f us in user space), %.2f system calls, %.1f allocations\n", e, eu, esc, eal, pc1, pu1, psc, pal
  printf "      new upstream connections per request: tunnel %.3f new streams (each served by the agent with a new connection to its service, counted as its connect calls; the pool keeps at most 64 idle), one nginx proxy %.3f new connections (keepalive 256)\n", enc, pnc
  printf "      busiest thread during the tunnel runs: edge %d %%, agent %d %% of a core%s;  load at the end of the wrk rounds %s\n", eb, ab, (ab >= 90 ? " (bound by the test agent)" : (eb >= 90 ? " (bound by an edge thread)" : "")), l }'
rounds_line "two-proxy chain" 1 %.0f req/s "${t[*]}" "${p2[*]}"
rounds_line "one nginx proxy" 1 %.0f req/s "${t[*]}" "${p1[*]}"
rounds_line "one nginx proxy, CPU per request" 1 %.1f us "${ec[*]}" "${pc1[*]}" "edge CPU"
awk -v a="$mt" -v e="$(median "${ec[@]}")" -v q1="$(median "${q1[@]}")" \
  -v q2="$(median "${q2[@]}")" -v qc1="$(median "${qc1[@]}")" -v b="$md" \
  -v qnc="$(median "${qnc[@]}")" 'BEGIN {
  printf "  reference with the pool'"'"'s idle limit (nginx keepalive 64, not the goal): one proxy %.0f req/s (%.2f of the backend'"'"'s direct rate; %.1f us CPU per request, %.3f new upstream connections per request), chain %.0f req/s;  tunnel / chain-64 %.2f, tunnel / proxy-64 %.2f, edge CPU / proxy-64 CPU %.2f\n",
    q1, q1 / b, qc1, qnc, q2, a / q2, a / q1, e / qc1 }'
rounds_line "chain with keepalive 64" 1 %.0f req/s "${t[*]}" "${q2[*]}"
rounds_line "proxy with keepalive 64, CPU per request" 1 %.1f us "${ec[*]}" "${qc1[*]}" "edge CPU"
echo "      what bounds each run (the median share of its CPUs each process used; a reference whose backend is at its CPUs' limit is capped by the backend, not by the proxy):"
bound_lines "$SHARES"
# The edge's user CPU per request at this many connections against the
# first count of the list, round by round (goal: within 1.5 times).
if [ -z "$eu_first_conns" ]; then
  eu_first=("${eu[@]}"); eu_first_conns=$CONNS
else
  rounds_line "-c$eu_first_conns" 1 %.1f us "${eu[*]}" "${eu_first[*]}" "edge user CPU at -c$CONNS"
  awk -v a="$(median "${eu[@]}")" -v b="$(median "${eu_first[@]}")" -v c="$CONNS" -v f="$eu_first_conns" 'BEGIN {
    printf "  edge user CPU per request at -c%d %.1f us against -c%d %.1f us: ratio %.2f (goal <= 1.5) %s\n",
      c, a, f, b, a / b, (a <= 1.5 * b ? "ok" : "BELOW GOAL") }'
fi
if [ "${#bt[@]}" -gt 0 ]; then
  awk -v a="$(median "${bt[@]}")" -v p2="$m2" -v g="$(median "${bac[@]}")" -v ab="$(median "${bab[@]}")" \
    -v t="$mt" -v tg="$(median "${ac[@]}")" 'BEGIN {
    printf "      base agent (QV_BENCH_BASE_AGENT), same rounds: tunnel %.0f req/s (%.2f of the chain; this agent %.0f, %.2f), agent CPU per request %.1f us (this agent %.1f), busiest agent thread %d %% of a core%s\n", a, a / p2, t, t / p2, g, tg, ab, (ab >= 90 ? " (bound by the test agent)" : "") }'
fi
if [ "${#ht[@]}" -gt 0 ]; then
  awk -v c="$CONNS" -v a="$(median "${ht[@]}")" -v t="$mt" -v p2="$m2" -v e="$(median "${hec[@]}")" \
    -v eu="$(median "${heu[@]}")" -v esc="$(median "${hesc[@]}")" -v eal="$(median "${heal[@]}")" \
    -v eb="$(median "${heb[@]}")" -v base="$BASE_HARNESS" 'BEGIN {
    printf "  wrk -t2 -c%d base harness (%s), same rounds: tunnel %8.0f req/s (%.2f of the chain; this build / base %.2f)\n", c, base, a, (p2 > 0 ? a / p2 : 0), (a > 0 ? t / a : 0)
    printf "      per proxied request: base edge %.1f us CPU (%.1f us in user space), %.2f system calls, %.1f allocations;  busiest base edge thread %d %%\n", e, eu, esc, eal, eb }'
  rounds_line "base harness" 1 %.0f req/s "${t[*]}" "${ht[*]}"
  rounds_line "base harness, user CPU per request" 1 %.1f us "${eu[*]}" "${heu[*]}" "edge user CPU"
fi
[ "$CONNS" = "${CONNS_LIST%% *}" ] && FIRST_RPS=$mt
done  # connection counts
done  # layouts
CONNS=${CONNS_LIST%% *}
set_layout "${LAYOUTS%% *}"
mt=$FIRST_RPS
fi  # the wrk rows, left out with QV_BENCH_ONLY=churn
TUNNEL_RPS=$mt

# Proxied requests while tunnels come and go: the churn swarm reconnects at
# QV_BENCH_CHURN_RATE rounds per second (each round a new session, auth and
# HTTP tunnel, with the next user in turn; the end of the last session
# unregisters its tunnel), alternating with runs without it. Each round also
# prints what the registrations cost the harness (its SIGUSR1 line
# "registry_costs"): per registration the time its registry mutex was held
# exclusively and waited for (shared or exclusive, by loops and pool alike),
# the host-index publications and their cost, the calls of the
# store behind the authority (reservation look-ups, admissions, start and
# end records, on the blocking pool) and of the meter (the plan look-up and
# the usage handle, on the loop) with their wall time, and how long the
# loops waited to take a new publication; with the edge's CPU, its busiest
# thread, the swarm's CPU and the CPUs each ran on (a swarm on the edge's
# CPUs takes their time from the edge). QV_BENCH_CHURN_CPUS: the swarm's
# CPUs (taskset), kept off the edge's; QV_BENCH_EDGE_CPUS: the harness's.
registry_costs() {  # -> the numbers of the harness's next "registry_costs" line
  local n
  local out=${REGISTRY_OUT:-$TMP/harness.out}
  n=$(grep -c '"event":"registry_costs"' "$out" 2>/dev/null || true)
  kill -USR1 "$EDGE_PID"
  for _ in $(seq 250); do
    [ "$(grep -c '"event":"registry_costs"' "$out" 2>/dev/null || true)" -gt "$n" ] && break
    sleep 0.02
  done
  grep '"event":"registry_costs"' "$out" | tail -1 | sed -E 's/[^0-9]+/ /g'
}
cpus_of() { taskset -pc "$1" 2>/dev/null | sed 's/.*: //'; }  # pid -> its CPU list
cpus_expand() {  # CPU list (1,3-5) -> one CPU a line
  local part
  for part in ${1//,/ }; do
    if [[ $part == *-* ]]; then seq "${part%-*}" "${part#*-}"; else echo "$part"; fi
  done | sort
}
cpus_shared() { comm -12 <(cpus_expand "$1") <(cpus_expand "$2") | paste -sd,; }  # two lists
# One churn round against one edge: wrk without the swarm, then with it;
# prints the round's lines and appends "<without> <with> <registrations/s>
# <sessions/s> <refused>" to the result file. CHURN_EDGE_PID, CHURN_AGENT_PID,
# CHURN_OUT (the edge's output, for its "registry_costs"), CHURN_URL (the
# agents' endpoint), CHURN_EDGE, CHURN_HOST, CHURN_TOKENS name the edge; with
# CHURN_CONNECT_ONLY=1 the swarm makes bare TCP connections to the edge at
# the same rate instead of sessions (the accepts and closes alone).
churn_round() {  # pause result-file
  local pause=$1 res=$2 e0 e1 e2 e3 t0 t1 t2 t3 line q c k0 k1 s0 s1 sw refused cr cs cf
  local EDGE_PID=$CHURN_EDGE_PID AGENT_PID=$CHURN_AGENT_PID
  local swarm_mode=(--connect-only)
  if [ "${CHURN_CONNECT_ONLY:-}" != 1 ]; then
    swarm_mode=(--token-file "$CHURN_TOKENS" --rotate-users --refused-wait "$pause"
      --http "127.0.0.1:$NGINX_PORT")
  fi
  e0=$(cpu_ticks "$EDGE_PID"); thread_ticks "$EDGE_PID" "$TMP/tq0"; t0=$(date +%s.%N)
  line=$(wrk_run "http://$CHURN_EDGE/" "$CHURN_HOST")
  e1=$(cpu_ticks "$EDGE_PID"); thread_ticks "$EDGE_PID" "$TMP/tq1"; t1=$(date +%s.%N)
  q=${line%% *}
  ${QV_BENCH_CHURN_CPUS:+taskset -c "$QV_BENCH_CHURN_CPUS"} \
    "$AGENT" --url "$CHURN_URL" "${AGENT_TLS[@]}" "${swarm_mode[@]}" \
    --swarm "$CHURN" --swarm-ramp 0 --reconnect 1000000000 --round-rate "$CHURN_RATE" \
    --threads 1 --timeout 30 >"$TMP/churn.out" 2>"$TMP/churn.err" &
  CHURN_PID=$!
  sleep 1
  k0=$(registry_costs); s0=$(cpu_ticks "$CHURN_PID")
  e2=$(cpu_ticks "$EDGE_PID"); thread_ticks "$EDGE_PID" "$TMP/tc0"; t2=$(date +%s.%N)
  line=$(wrk_run "http://$CHURN_EDGE/" "$CHURN_HOST")
  e3=$(cpu_ticks "$EDGE_PID"); thread_ticks "$EDGE_PID" "$TMP/tc1"; t3=$(date +%s.%N)
  k1=$(registry_costs); s1=$(cpu_ticks "$CHURN_PID")
  c=${line%% *}
  swarm_cpus=$(cpus_of "$CHURN_PID"); edge_cpus=$(cpus_of "$EDGE_PID")
  kill -TERM "$CHURN_PID" 2>/dev/null || true
  wait "$CHURN_PID" 2>/dev/null || true
  sw=$(grep '"event":"swarm"' "$TMP/churn.out" | tail -1)
  cr=$(sed -E 's/.*"tunnels":([0-9]+).*"seconds":([0-9.]+).*/\1 \2/' <<<"$sw" |
    awk '{printf "%.0f", ($2 > 0 ? $1 / $2 : 0)}')
  cs=$(sed -E 's/.*"connected":([0-9]+).*"seconds":([0-9.]+).*/\1 \2/' <<<"$sw" |
    awk '{printf "%.0f", ($2 > 0 ? $1 / $2 : 0)}')
  refused=$(sed -E 's/.*"tunnels_refused":\{([^}]*)\}.*/\1/' <<<"$sw")
  cf=$(awk -F'[:,]' '{s = 0; for (i = 2; i <= NF; i += 2) s += $i; print s}' <<<"$refused")
  echo "$q $c ${cr:-0} ${cs:-0} ${cf:-0}" >>"$res"
  wq=$(awk -v a="$t0" -v b="$t1" 'BEGIN {print b - a}')
  wc=$(awk -v a="$t2" -v b="$t3" 'BEGIN {print b - a}')
  bq=$(busiest_share "$TMP/tq0" "$TMP/tq1" "$wq"); bc=$(busiest_share "$TMP/tc0" "$TMP/tc1" "$wc")
  shared=$(cpus_shared "$swarm_cpus" "$edge_cpus")
  if [ "${CHURN_CONNECT_ONLY:-}" = 1 ]; then
    awk -v hz="$TICKS" -v eq=$((e1 - e0)) -v ec=$((e3 - e2)) -v sc=$((s1 - s0)) -v wq="$wq" \
      -v wc="$wc" -v bq="$bq" -v bc="$bc" -v rq="$q" -v rc="$c" -v cs="$cs" -v scpu="$swarm_cpus" \
      -v ecpu="$edge_cpus" -v shared="$shared" -v load="$(cut -d' ' -f1-3 /proc/loadavg)" 'BEGIN {
      printf "    bound round (bare connections): %.0f req/s without, %.0f with; %s connections/s;" \
        " edge CPU %.0f %% -> %.0f %% of a core (busiest thread %d %% -> %d %%) on CPUs %s;" \
        " swarm %.0f %% on CPUs %s%s; load %s\n", rq, rc, cs, eq / hz / wq * 100,
        ec / hz / wc * 100, bq, bc, ecpu, sc / hz / wc * 100, scpu,
        (shared != "" ? " (CPUs " shared " shared with the edge)" : ""), load }'
    return
  fi
  awk -v k0="$k0" -v k1="$k1" -v hz="$TICKS" -v eq=$((e1 - e0)) -v ec=$((e3 - e2)) \
    -v sc=$((s1 - s0)) -v wq="$wq" -v wc="$wc" -v bq="$bq" -v bc="$bc" -v rq="$q" \
    -v rc="$c" -v refused="${refused:-none}" -v scpu="$swarm_cpus" -v ecpu="$edge_cpus" \
    -v shared="$shared" -v name="$CHURN_NAME" -v load="$(cut -d' ' -f1-3 /proc/loadavg)" 'BEGIN {
    n = split(k0, a, " "); split(k1, b, " ")
    for (i = 1; i <= n; i++) d[i] = b[i] - a[i]
    reg = d[8] > 0 ? d[8] : 1
    printf "    churn round (%s): %.0f req/s without, %.0f with; %d registrations in %.1f s" \
      " (tunnel requests refused: %s)\n", name, rq, rc, d[8], wc, (refused == "" ? "none" : refused)
    printf "      per registration: registry mutex held %.1f us over %.1f exclusive holds" \
      " (longest so far %.1f us), taken %.1f times waiting %.1f us in all (longest wait so" \
      " far %.1f us); %.2f host publications of %.1f us each, loops took %.2f of them" \
      " waiting %.2f us each\n",
      d[2] / reg / 1000, d[1] / reg, b[3] / 1000, d[20] / reg, d[21] / reg / 1000, b[22] / 1000,
      d[4] / reg, (d[4] > 0 ? d[5] / d[4] / 1000 : 0), d[6] / reg,
      (d[6] > 0 ? d[7] / d[6] / 1000 : 0)
    printf "      store calls (blocking pool, wall): %.2f reservation look-ups of %.1f us," \
      " %.2f admissions of %.1f us, %.2f start records of %.1f us, %.2f end records of" \
      " %.1f us; meter (loop): plan %.1f us, %.2f usage handles of %.2f us\n",
      d[12] / reg, (d[12] > 0 ? d[13] / d[12] / 1000 : 0),
      d[14] / reg, (d[14] > 0 ? d[10] / d[14] / 1000 : 0),
      d[15] / reg, (d[15] > 0 ? d[11] / d[15] / 1000 : 0),
      d[16] / reg, (d[16] > 0 ? d[17] / d[16] / 1000 : 0),
      d[9] / reg / 1000, d[18] / reg, (d[18] > 0 ? d[19] / d[18] / 1000 : 0)
    if (n >= 24) printf "      store transactions: %.2f commits per registration (%.2f writes" \
      " each)\n", d[23] / reg, (d[23] > 0 ? d[24] / d[23] : 0)
    printf "      edge CPU %.0f %% -> %.0f %% of a core (%.0f us per registration; busiest" \
      " thread %d %% -> %d %%) on CPUs %s; swarm %.0f %% on CPUs %s%s; load %s\n",
      eq / hz / wq * 100, ec / hz / wc * 100, (ec / hz / wc - eq / hz / wq) * wc / reg * 1e6,
      bq, bc, ecpu, sc / hz / wc * 100, scpu,
      (shared != "" ? " (CPUs " shared " shared with the edge: the swarm takes their time)" : ""),
      load }'
}
# The churn's medians of one edge's result file as its row.
churn_row() {  # label result-file pause
  local q=() c=() cr=() cs=() cf=() a b d e f
  while read -r a b d e f; do q+=("$a"); c+=("$b"); cr+=("$d"); cs+=("$e"); cf+=("$f"); done <"$2"
  awk -v lbl="$1" -v cn="$CONNS" -v a="$(median "${c[@]}")" -v b="$(median "${q[@]}")" \
    -v r="$(median "${cr[@]}")" -v n="$CHURN" -v load="$(cut -d' ' -f1-3 /proc/loadavg)" \
    -v ss="$(median "${cs[@]}")" -v w="$3" -v f="$(median "${cf[@]}")" -v u="$CHURN_USERS" \
    -v rate="$CHURN_RATE" -v rounds="${#q[@]}" -v byround="$(paste -d/ <(printf '%s\n' "${c[@]}") <(printf '%s\n' "${q[@]}") | paste -sd' ')" 'BEGIN {
    printf "  wrk -t2 -c%d through the tunnel while tunnels come and go (%s): %8.0f req/s   without" \
      " %8.0f req/s   ratio %.2f   (goal >= 0.9; %d churning sessions of %d users at %s" \
      " rounds/s: %s tunnels registered/s, %s sessions set up/s, %s requests refused a round;" \
      " %s ms pause after a refused tunnel; load %s)\n",
      cn, lbl, a, b, (b > 0 ? a / b : 0), n, u, rate, r, ss, f, w, load
    printf "      rounds (with/without, %d): %s\n", rounds, byround }'
}
# The rounds' ratios of a result file, one a line.
churn_ratios() { awk '{ if ($1 > 0) printf "%.4f\n", $2 / $1 }' "$1"; }
if [ "$EDGE_KIND" != binary ] && [ -s "$TMP/churn-tokens" ] && [ "$ONLY" != wrk-rows ]; then
  [ -n "${QV_BENCH_EDGE_CPUS:-}" ] && taskset -apc "$QV_BENCH_EDGE_CPUS" "$EDGE_PID" >/dev/null
  [ -n "${QV_BENCH_EDGE_CPUS:-}" ] && [ -n "${BH_PID:-}" ] &&
    taskset -apc "$QV_BENCH_EDGE_CPUS" "$BH_PID" >/dev/null
  # With a base harness (QV_BENCH_BASE_HARNESS) that has churn users of its
  # own, each round churns both edges in turn (the first alternating by
  # round); and each round then measures the bound: the same rate of bare
  # TCP connections to this edge, no session (QV_BENCH_CHURN_BOUND=0: not).
  CHURN_BASE=""
  [ -n "${BH_PID:-}" ] && [ -s "$TMP/churn-tokens-base" ] && CHURN_BASE=1
  for pause in ${QV_BENCH_CHURN_REFUSED_WAIT:-0}; do
  : >"$TMP/churn-this.res"; : >"$TMP/churn-base.res"; : >"$TMP/churn-bound.res"
  this_edge() {
    CHURN_NAME=this CHURN_EDGE_PID=$EDGE_PID CHURN_AGENT_PID=$AGENT_PID CHURN_URL=$AGENT_URL \
      CHURN_EDGE=$EDGE CHURN_HOST=$HOST CHURN_TOKENS=$TMP/churn-tokens \
      REGISTRY_OUT=$TMP/harness.out churn_round "$pause" "$TMP/churn-this.res"
  }
  base_edge() {
    CHURN_NAME=base CHURN_EDGE_PID=$BH_PID CHURN_AGENT_PID=$BH_AGENT_PID CHURN_URL=$BH_AGENT_URL \
      CHURN_EDGE=$BH_EDGE CHURN_HOST=$BH_HOST CHURN_TOKENS=$TMP/churn-tokens-base \
      REGISTRY_OUT=$TMP/base.out churn_round "$pause" "$TMP/churn-base.res"
  }
  for r in $(seq "$ROUNDS"); do
    if [ -n "$CHURN_BASE" ] && [ $((r % 2)) -eq 0 ]; then base_edge; this_edge
    elif [ -n "$CHURN_BASE" ]; then this_edge; base_edge
    else this_edge; fi
    if [ "${QV_BENCH_CHURN_BOUND:-1}" != 0 ]; then
      CHURN_CONNECT_ONLY=1 CHURN_EDGE_PID=$EDGE_PID CHURN_AGENT_PID=$AGENT_PID \
        CHURN_URL=$AGENT_URL CHURN_EDGE=$EDGE CHURN_HOST=$HOST REGISTRY_OUT=$TMP/harness.out \
        churn_round "$pause" "$TMP/churn-bound.res"
    fi
  done
  churn_row "this build" "$TMP/churn-this.res" "$pause"
  if [ -n "$CHURN_BASE" ]; then
    churn_row "base build" "$TMP/churn-base.res" "$pause"
    awk -v a="$(median $(churn_ratios "$TMP/churn-this.res"))" \
      -v b="$(median $(churn_ratios "$TMP/churn-base.res"))" 'BEGIN {
      printf "      median of the rounds\x27 ratios: this build %.2f, base build %.2f\n", a, b }'
  fi
  if [ -s "$TMP/churn-bound.res" ]; then
    q=(); c=(); cs=()
    while read -r a b _ d _; do q+=("$a"); c+=("$b"); cs+=("$d"); done <"$TMP/churn-bound.res"
    awk -v cn="$CONNS" -v a="$(median "${c[@]}")" -v b="$(median "${q[@]}")" \
      -v ss="$(median "${cs[@]}")" -v rate="$CHURN_RATE" \
      -v rr="$(median $(churn_ratios "$TMP/churn-bound.res"))" 'BEGIN {
      printf "  bound: wrk -t2 -c%d through the tunnel beside %s bare TCP connections/s to the" \
        " edge (%s asked; accepted, held and closed, no session): %8.0f req/s   without %8.0f" \
        " req/s   ratio %.2f (median of the rounds\x27 ratios %.2f)\n", cn, ss, rate, a, b,
        (b > 0 ? a / b : 0), rr }'
  fi
  done
fi

if [ "$ONLY" != churn ] && [ "$ONLY" != wrk-rows ]; then
# h2load at half the tunnel's rate just measured, the same rate direct.
h2_p99() {  # log -> p99 of the request times in ms (third column, us)
  python3 -c '
import sys
t = sorted(int(l.split("\t")[2]) for l in open(sys.argv[1]) if l.count("\t") >= 2)
print("%.3f" % (t[min(len(t) - 1, int(len(t) * 0.99))] / 1000.0) if t else "nan")' "$1"
}
h2_run() {  # log uri [connect-to] -> runs h2load at RATE, leaves its log
  local via=()
  [ -n "${3:-}" ] && via=(--connect-to="$3")
  rm -f "$1"
  timeout $((SECS + 30)) "${CLIENT[@]}" h2load --h1 -t 2 -c "$H2_CLIENTS" --rps "$PER_CLIENT" \
    -D "$SECS" \
    --log-file="$1" "${via[@]}" "$2" >"$1.out" 2>&1 || {
    echo "h2load did not finish: $(tail -3 "$1.out")" >&2; return 1; }
}
RATE=$(awk -v r="$TUNNEL_RPS" 'BEGIN { printf "%d", r / 2 }')
PER_CLIENT=$(awk -v r="$RATE" -v c="$H2_CLIENTS" 'BEGIN { v = r / c; printf "%d", (v < 1 ? 1 : v) }')
# The tail swings with the machine's load more than any other figure: more
# rounds (QV_BENCH_H2_ROUNDS), tunnel and direct alternating with the order
# flipped every round, each round's pair printed with the load beside it,
# and the median of the rounds' own differences as well as the difference
# of the medians.
# Beside them, the same rate through the chain of two nginx proxies: what
# two proxies in a row add to the tail on this host at this load, with no
# code of ours on the path (a reference, not the goal).
H2_ROUNDS=${QV_BENCH_H2_ROUNDS:-$((ROUNDS > 1 ? 7 : 1))}
pin_chain
t=(); d=(); x=(); cx=()
for r in $(seq "$H2_ROUNDS"); do
  load=$(cut -d' ' -f1 /proc/loadavg)
  a=""; b=""; cp=""
  if [ $((r % 2)) -eq 1 ]; then
    h2_run "$TMP/h2t.log" "http://$HOST/" "$EDGE" && a=$(h2_p99 "$TMP/h2t.log")
    h2_run "$TMP/h2d.log" "http://127.0.0.1:$NGINX_PORT/" && b=$(h2_p99 "$TMP/h2d.log")
    h2_run "$TMP/h2c.log" "http://127.0.0.1:$PROXY_PORT_two/" && cp=$(h2_p99 "$TMP/h2c.log")
  else
    h2_run "$TMP/h2c.log" "http://127.0.0.1:$PROXY_PORT_two/" && cp=$(h2_p99 "$TMP/h2c.log")
    h2_run "$TMP/h2d.log" "http://127.0.0.1:$NGINX_PORT/" && b=$(h2_p99 "$TMP/h2d.log")
    h2_run "$TMP/h2t.log" "http://$HOST/" "$EDGE" && a=$(h2_p99 "$TMP/h2t.log")
  fi
  [ -n "$a" ] && t+=("$a")
  [ -n "$b" ] && d+=("$b")
  if [ -n "$a" ] && [ -n "$b" ]; then
    x+=("$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.3f", a - b }')")
    chain=""
    if [ -n "$cp" ]; then
      cx+=("$(awk -v a="$cp" -v b="$b" 'BEGIN { printf "%.3f", a - b }')")
      chain=", two-proxy chain $cp ms (adds ${cx[-1]} ms)"
    fi
    printf "    h2load round %d (load %s): p99 tunnel %s ms, direct %s ms, added %s ms%s\n" "$r" "$load" "$a" "$b" "${x[-1]}" "$chain"
  fi
done
if [ "${#x[@]}" -gt 0 ]; then
  mt=$(median "${t[@]}"); md=$(median "${d[@]}"); mx=$(median "${x[@]}")
  mcx=""; [ "${#cx[@]}" -gt 0 ] && mcx=$(median "${cx[@]}")
  awk -v c="$H2_CLIENTS" -v rate=$((PER_CLIENT * H2_CLIENTS)) -v a="$mt" -v b="$md" -v x="$mx" \
    -v cx="$mcx" -v n="${#x[@]}" -v l="$(cut -d' ' -f1-3 /proc/loadavg)" 'BEGIN {
    printf "  h2load --h1 -c%d at %d req/s, p99:      tunnel %8.3f ms       direct %8.3f ms       added %.3f ms (median of %d rounds\x27 differences; difference of medians %.3f; goal <= 1 ms) %s   load %s\n",
      c, rate, a, b, x, n, a - b, (x <= 1 ? "ok" : "BELOW GOAL"), l
    if (cx != "") printf "      the chain of two nginx proxies at the same rate adds %.3f ms at p99 (median of the rounds\x27 differences; a reference of what the host adds to two proxies in a row)\n", cx }'
else
  echo "  h2load: no figures (see above)"
fi

# HTTP/2 visitors: h2load over TLS to the edge's TLS listener (which offers
# "h2"), through the tunnel to the same nginx, beside h2load --h1 through
# the same listener and tunnel with as many requests in flight (one per
# connection), alternating, medians (goal: h2 at least 0.9 of --h1).
if [ -n "$TLS_EDGE" ]; then
  H2_STREAMS=10
  h2_rate() {  # out [--h1] -> requests/s of one h2load run through the tunnel
    local out=$1 mode=() conns=$H2_CLIENTS streams=$H2_STREAMS
    shift
    if [ "${1:-}" = --h1 ]; then mode=(--h1); conns=$((H2_CLIENTS * H2_STREAMS)); streams=1; fi
    timeout $((SECS + 30)) "${CLIENT[@]}" h2load "${mode[@]}" -t 2 -c "$conns" -m "$streams" \
      -D "$SECS" \
      --connect-to="$TLS_EDGE" "https://$HOST/" >"$out" 2>&1 || {
      echo "h2load did not finish: $(grep -iE '^requests:|^status codes:|error|refused' "$out" | head -4)" >&2
      return 1; }
    grep -qi "^application protocol: ${2:-h2}" "$out" || {
      echo "h2load spoke $(sed -n "s/^[Aa]pplication protocol: //p" "$out"), not ${2:-h2}" >&2; return 1; }
    awk '/^finished in/ {print $4}' "$out"
  }
  t=(); d=()
  for _ in $(seq "$ROUNDS"); do
    r=$(h2_rate "$TMP/h2tls.out") && t+=("$r")
    r=$(h2_rate "$TMP/h1tls.out" --h1 http/1.1) && d+=("$r")
  done
  if [ "${#t[@]}" -gt 0 ] && [ "${#d[@]}" -gt 0 ]; then
    awk -v c="$H2_CLIENTS" -v m="$H2_STREAMS" -v a="$(median "${t[@]}")" -v b="$(median "${d[@]}")" 'BEGIN {
      r = a / b
      printf "  h2load over TLS through the tunnel: h2 -c%d -m%d %8.0f req/s    --h1 -c%d %8.0f req/s    ratio %.2f (goal >= 0.9) %s\n",
        c, m, a, c * m, b, r, (r >= 0.9 ? "ok" : "BELOW GOAL") }'
  else
    echo "  h2load over TLS: no figures (see above)"
  fi
else
  echo "  h2load over TLS through the tunnel: the harness only (QV_BENCH_EDGE=harness)"
fi
fi  # h2load, left out with QV_BENCH_ONLY=churn
fi  # wrk and h2load

fi  # the timed figures

# Memory per idle session: a fresh harness with one user per session, the
# swarm over TLS, one HTTP tunnel each; then nginx with as many idle TLS
# connections. Rounds alternate the two; medians of the rounds.
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
rss_sum() { local s=0 p; for p in ${1//,/ }; do s=$((s + $(rss_kib "$p"))); done; echo "$s"; }
if [ "$ONLY" = iperf3 ] || [ "$ONLY" = wrk ] || [ "$ONLY" = wrk-rows ] || [ "$ONLY" = churn ]; then
  :
elif [ "$EDGE_KIND" = binary ]; then
  echo "  memory per idle session: the harness only (QV_BENCH_EDGE=harness)"
else
  # Descriptors: the harness and nginx each hold one per session, the swarm
  # and the TLS client one per connection; keep some for everything else.
  ulimit -n "$(ulimit -Hn)"
  FD_LIMIT=$(ulimit -n)
  N=$SESSIONS
  [ "$N" -gt $((FD_LIMIT - 256)) ] && N=$((FD_LIMIT - 256))
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done  # the first harness and agent
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  PIDS=()
  # One harness's RSS growth with the swarm settled on it: sets g, got and
  # secs (g empty when the swarm did not settle).
  harness_round() {  # harness
    g=""; got=0; secs=0
    rm -rf "$TMP/rss"
    "$1" --data-dir "$TMP/rss" --threads "$THREADS" --add-users "$N" \
      --token-file "$TMP/tokens" --plan business >"$TMP/rss.out" 2>"$TMP/rss.err" &
    RSS_HARNESS=$!
    wait_line "$TMP/rss.out" '"event":"ready"'
    sleep 1
    before=$(rss_kib "$RSS_HARNESS")
    : >"$TMP/swarm.out"
    "$AGENT" --url "$(json_field "$TMP/rss.out" ready agent_url_tls)" \
      --ca-file "$(json_field "$TMP/rss.out" ready ca_file)" --server-name localhost \
      --token-file "$TMP/tokens" --swarm "$N" --threads "$THREADS" \
      --http "127.0.0.1:$NGINX_PORT" >"$TMP/swarm.out" 2>"$TMP/swarm.err" &
    SWARM_PID=$!
    for _ in $(seq 6000); do grep -q '"event":"swarm_ready"' "$TMP/swarm.out" && break; sleep 0.1; done
    if ! grep -q '"event":"swarm_ready"' "$TMP/swarm.out"; then
      echo "  memory per idle session: the swarm did not settle within 600 s ($1)" >&2
      kill "$SWARM_PID" "$RSS_HARNESS" 2>/dev/null || true
      wait "$SWARM_PID" "$RSS_HARNESS" 2>/dev/null || true
      return 0
    fi
    sleep 2
    after=$(rss_kib "$RSS_HARNESS")
    got=$(json_field "$TMP/swarm.out" swarm_ready tunnels)
    secs=$(json_field "$TMP/swarm.out" swarm_ready seconds)
    kill "$SWARM_PID" 2>/dev/null || true
    wait "$SWARM_PID" 2>/dev/null || true
    kill "$RSS_HARNESS" 2>/dev/null || true
    wait "$RSS_HARNESS" 2>/dev/null || true
    g=$(awk -v a="$after" -v b="$before" -v n="$got" 'BEGIN {printf "%.2f", (n > 0 ? (a - b) / n : 0)}')
  }
  G=(); NG=(); GOT=(); NOPEN=(); SECS_=(); BG=()
  for round in $(seq "$ROUNDS"); do
    bg=""
    # The base build first in odd rounds, second in even ones.
    if [ -n "$BASE_HARNESS" ] && [ $((round % 2)) = 1 ]; then
      harness_round "$BASE_HARNESS"
      bg=$g
      printf '  round %d: base harness %s KiB each (%d sessions with a tunnel in %.1f s); load %s\n' \
        "$round" "${bg:--}" "$got" "$secs" "$(cut -d' ' -f1 /proc/loadavg)"
    fi
    harness_round "$HARNESS"
    [ -n "$g" ] || continue
    this_g=$g; this_got=$got; this_secs=$secs
    if [ -n "$BASE_HARNESS" ] && [ $((round % 2)) = 0 ]; then
      harness_round "$BASE_HARNESS"
      bg=$g
      printf '  round %d: base harness %s KiB each (%d sessions with a tunnel in %.1f s); load %s\n' \
        "$round" "${bg:--}" "$got" "$secs" "$(cut -d' ' -f1 /proc/loadavg)"
    fi
    g=$this_g; got=$this_got; secs=$this_secs
    [ -n "$bg" ] && BG+=("$bg")
    # nginx: the same number of idle TLS connections, to workers started
    # afresh (a worker keeps what an earlier round made it grow, and would
    # then grow no more).
    stop_nginx
    start_nginx "$THREADS"
    nbefore=$(rss_sum "$(nginx_pids)")
    : >"$TMP/idle.out"
    python3 bench/lib/idle_tls.py 127.0.0.1 "$NGINX_TLS_PORT" "$got" >"$TMP/idle.out" 2>&1 &
    IDLE=$!
    for _ in $(seq 6000); do grep -q '"event": "ready"' "$TMP/idle.out" && break; sleep 0.1; done
    sleep 2
    nafter=$(rss_sum "$(nginx_pids)")
    nopen=$(python3 -c 'import json,sys; print(json.loads(open(sys.argv[1]).readline())["open"])' "$TMP/idle.out" 2>/dev/null || echo 0)
    kill "$IDLE" 2>/dev/null || true
    wait "$IDLE" 2>/dev/null || true
    ng=$(awk -v a="$nafter" -v b="$nbefore" -v n="$nopen" 'BEGIN {printf "%.2f", (n > 0 ? (a - b) / n : 0)}')
    printf '  round %d: %d sessions with a tunnel in %.1f s, harness %s KiB each; nginx %s KiB per idle TLS connection (%d); load %s\n' \
      "$round" "$got" "$secs" "$g" "$ng" "$nopen" "$(cut -d' ' -f1 /proc/loadavg)"
    G+=("$g"); NG+=("$ng"); GOT+=("$got"); NOPEN+=("$nopen"); SECS_+=("$secs")
  done
  if [ "${#G[@]}" -gt 0 ]; then
    awk -v n="$N" -v got="$(median "${GOT[@]}")" -v fd="$FD_LIMIT" -v r="${#G[@]}" \
      -v g="$(median "${G[@]}")" -v ng="$(median "${NG[@]}")" -v no="$(median "${NOPEN[@]}")" 'BEGIN {
      printf "  idle sessions over TLS: %d asked (descriptor limit %d), %d with a tunnel (median of %d rounds)\n", n, fd, got, r
      printf "  RSS growth per idle session:             harness %6.2f KiB      nginx %6.2f KiB per idle TLS connection (%d)   (goal <= 8 KiB) %s\n",
        g, ng, no, (got > 0 && g <= 8 ? "ok" : "BELOW GOAL") }'
    if [ "${#BG[@]}" -gt 0 ]; then
      printf '  RSS growth per idle session, base build: harness %6.2f KiB (median of %d rounds, %s)\n' \
        "$(median "${BG[@]}")" "${#BG[@]}" "$BASE_HARNESS"
    fi
  fi
fi

printf '  load average at the end: %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"

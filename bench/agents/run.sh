#!/usr/bin/env bash
# Agent bursts over TLS: ten thousand agents connecting at once (the test
# agent's swarm with no ramp, one HTTP tunnel each, a user and an authtoken
# each), as every restart of a server brings, against the real
# `quorvane-server run` (authenticator, hub, meter and registry as
# assembled; its accounts and authtokens made through its Integration API)
# and against the e2e harness (registry and store alone). Beside them the
# reference: nginx completing as many full TLS handshakes, started at once by
# the same client processes (the test agent's --handshake-only swarm), with
# the same kind of certificate (ECDSA P-256) and as many workers as the edges
# have loops; the first round prints the key exchange each edge gives a
# client with this machine's OpenSSL defaults, the swarm's own (a system-wide
# list that puts P-384 first costs every handshake several times the work of
# X25519 on both sides). nginx is given the groups the server itself
# prefers, in its order (NGINX_EXTRA, by default "ssl_ecdh_curve
# X25519:prime256v1; ssl_prefer_server_ciphers on;"; set it empty for
# OpenSSL's own choice), and after the medians the bench prints the key
# exchange each side gave the swarm's client and whether the group is the
# same, with each round's ratio. Between them the edge
# "binary-tls": the same server taking the same burst of handshakes alone
# (the --handshake-only swarm against its TLS listener), which splits the
# binary's time into what its TLS handshakes cost beside nginx's and what
# the session's own steps (upgrade, multiplexer, auth, tunnel) add to
# them, both printed after the goal. Rounds alternate binary, nginx,
# binary-tls, harness; per edge
# the median of the rounds: the seconds to the last "auth_resp" (nginx: to
# the last completed handshake), the p99 and the largest handshake (connect to
# "auth_resp"), the sessions that got a tunnel, and the edge process's
# resident memory once every session holds its tunnel; each round also
# prints the edge's CPU seconds (and their user part, the rest being the
# kernel's work for it), the swarm's, and the connections the
# kernel refused for a full accept queue, with the listener's backlog and the
# longest accept queue seen (what bounds that round); with pinned CPUs also
# how busy the edge and the swarm kept their own CPUs until the last answer,
# and so which of them bounds the burst (the medians' table says it per
# edge): a burst the swarm bounds measures the test agent. Goal: every agent
# admitted, and the binary's time to the last "auth_resp" at most 1.0 times
# nginx's time for its handshakes.
# Then the sessions-per-second benchmark of this folder.
#   BUILD_DIR=build/bench bash bench/agents/run.sh
# Builds nothing: BUILD_DIR must hold a Release build of quorvane-server,
# quorvane-e2e-harness, quorvane-testagent and agent_sessions_bench
# (scripts/bench.sh agents). QV_BENCH_THREADS event loops per edge, per
# swarm and nginx workers (default 2), QV_BENCH_SWARM agents (default
# 10000), QV_BENCH_ROUNDS (default 3), QV_BENCH_QUICK=1 (one round of 1,000),
# QV_BENCH_CLIENT_THREADS the swarm's loops (default 8), QV_BENCH_EDGES the
# edges to run (default "binary nginx harness"), QV_BENCH_ACCOUNTS (below),
# QV_BENCH_BASE_SERVER another build of quorvane-server, run as the edge
# "base" in turn with the others (a before-and-after pair on one machine;
# add "base" to QV_BENCH_EDGES; more: "base2" with QV_BENCH_BASE2_SERVER, and
# so on), QV_BENCH_BASE_AGENT another build of quorvane-testagent, whose
# swarms drive the bases and the edge "nginx-base" (nginx's handshakes from
# that agent; add it to QV_BENCH_EDGES), so that a change to the agent's own
# code, which shares the cores with the edge, has its before and after in
# one run too, each against nginx from its own swarm (without it every edge
# is driven by this build's agent), QV_BENCH_TRACE=strace|perf|counts|calls
# with QV_BENCH_TRACE_DIR: each burst of binary and the bases also traced
# (the system calls of every thread counted, or a call-graph profile), one
# file a round in that folder (the figures of traced rounds say nothing of
# speed); counts is perf stat's count of page maps and unmaps, page faults,
# context switches, CPU time and the system calls of the admission path,
# cheap enough that the round's figures still hold; calls records those
# system calls, and the page maps, unmaps, madvise calls and page faults,
# with the call graph of each (perf report -i <file> --no-children --sort
# sym), for where they come from: in shares, since a burst's calls come
# faster than perf writes them and some are lost.
# strace's counts are not the edge's own: its stop at every call makes the
# threads contend, and a burst of 3,000 under it made 17 futex calls an
# agent where counts shows 7.
# QV_BENCH_EDGE_CPUS and QV_BENCH_SWARM_CPUS (CPU lists, both or neither):
# every edge (the server, the bases, nginx and its workers, the harness) on
# the first CPUs and every swarm on the others, alike for all edges, as
# bench/mux keeps server and client apart; without them edge and swarm share
# whatever CPUs the script runs on (the header says which layout ran). What
# is measured is the same in both: the time to the last "auth_resp" against
# nginx's time for as many full handshakes from the same client processes.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD_DIR=${BUILD_DIR:-build/bench}
COUNT_EVENTS=syscalls:sys_enter_mmap,syscalls:sys_enter_munmap,page-faults,context-switches,task-clock
# The system calls of an admission, counted exactly (tracepoints, no stop).
CALL_EVENTS=syscalls:sys_enter_futex,syscalls:sys_enter_recvfrom,syscalls:sys_enter_sendmsg,syscalls:sys_enter_pread64,syscalls:sys_enter_pwrite64,syscalls:sys_enter_fcntl,syscalls:sys_enter_getpid,syscalls:sys_enter_epoll_ctl
COUNT_EVENTS+=,$CALL_EVENTS
# Where the memory that a burst maps, unmaps and faults in comes from (calls
# only: counts counts the maps, unmaps and faults already). An unmap costs
# the other threads' CPUs a TLB shoot-down, and every page a fresh map
# brings is faulted in on its first touch.
MAP_EVENTS=syscalls:sys_enter_mmap,syscalls:sys_enter_munmap,syscalls:sys_enter_madvise,page-faults/period=1/
THREADS=${QV_BENCH_THREADS:-2}
# The swarm's own loops: its TLS handshakes cost about what the server's do,
# so a swarm with as few loops as the edge would set the pace itself.
CLIENT_THREADS=${QV_BENCH_CLIENT_THREADS:-8}
EDGES=${QV_BENCH_EDGES:-binary nginx binary-tls harness}
SWARM=${QV_BENCH_SWARM:-10000}
ROUNDS=${QV_BENCH_ROUNDS:-3}
if [ -n "${QV_BENCH_QUICK:-}" ]; then ROUNDS=1; SWARM=${QV_BENCH_SWARM:-1000}; fi
HARNESS="$BUILD_DIR/tests/e2e/quorvane-e2e-harness"
SERVER="$BUILD_DIR/cmd/quorvane-server/quorvane-server"
AGENT="$BUILD_DIR/tools/testagent/quorvane-testagent"
BASE_AGENT=${QV_BENCH_BASE_AGENT:-$AGENT}
EDGE_PIN=${QV_BENCH_EDGE_CPUS:-}
SWARM_PIN=${QV_BENCH_SWARM_CPUS:-}
if { [ -n "$EDGE_PIN" ] && [ -z "$SWARM_PIN" ]; } || { [ -z "$EDGE_PIN" ] && [ -n "$SWARM_PIN" ]; }; then
  echo "QV_BENCH_EDGE_CPUS and QV_BENCH_SWARM_CPUS go together" >&2; exit 1
fi
# Shared: every process on the same CPUs (the same list for both, or no
# pinning at all); then both sides' CPU counts against those CPUs together.
SHARED=""
if [ -n "$EDGE_PIN" ] && [ "$EDGE_PIN" != "$SWARM_PIN" ]; then
  LAYOUT="pinned: edges on CPUs $EDGE_PIN, swarms on CPUs $SWARM_PIN"
elif [ -n "$EDGE_PIN" ]; then
  SHARED=1
  LAYOUT="shared: edges and swarms on CPUs $EDGE_PIN"
else
  SHARED=1
  LAYOUT="shared: edges and swarms unpinned, on CPUs $(taskset -pc $$ | sed 's/.*: //')"
fi
# The CPUs of a list such as 4,5 or 4-7 (0: not pinned).
cpu_count() {
  local n=0 part
  [ -n "$1" ] || { echo 0; return; }
  for part in ${1//,/ }; do
    case $part in
      *-*) n=$((n + ${part#*-} - ${part%-*} + 1)) ;;
      *) n=$((n + 1)) ;;
    esac
  done
  echo "$n"
}
EDGE_NCPU=$(cpu_count "$EDGE_PIN")
SWARM_NCPU=$(cpu_count "$SWARM_PIN")
if [ -z "$EDGE_PIN" ]; then
  EDGE_NCPU=$(nproc)
  SWARM_NCPU=$EDGE_NCPU
fi
# How busy a side kept its own CPUs over a burst, in per cent: its CPU
# seconds over its CPUs times the time to the last answer (shared: the
# CPUs that both sides run on).
busy_share() {  # cpu-seconds cpus seconds
  awk -v c="$1" -v n="$2" -v t="$3" 'BEGIN { if (n > 0 && t > 0) printf "%.0f", 100 * c / (n * t); else printf "-" }'
}
# Which side bounds a burst. Pinned: a side that kept its CPUs 80 % busy
# or more (both, or neither: then the burst waited on something else, such
# as SYNs retransmitted past a full accept queue). Shared: the CPUs when
# both sides together kept them 80 % busy, else neither. In either layout
# also a single thread that was busy 90 % of the time or more (an edge's
# loop, or nginx's worker; the swarm's busiest loop): one core's work then
# sets the pace whatever the other CPUs do. A burst the swarm bounds
# measures the test agent, the edge's stand-in peer, more than the edge.
bound_of() {  # edge-busy swarm-busy edge-busiest-thread-% swarm-busiest-thread-%
  awk -v e="$1" -v s="$2" -v et="${3:-0}" -v st="${4:-0}" -v shared="$SHARED" 'BEGIN {
    if (e == "-" || s == "-") b = "?"
    else if (shared != "" && e + s >= 80) b = "shared CPUs"
    else if (shared != "") b = "neither"
    else if (e >= 80 && s >= 80) b = "both"
    else if (e >= 80) b = "edge"
    else if (s >= 80) b = "swarm"
    else b = "neither"
    if (et >= 90) b = b "+edge thread"
    if (st >= 90) b = b "+swarm thread"
    print b }'
}

# The test agent whose swarm drives an edge.
agent_of() { case $1 in base* | nginx-base) echo "$BASE_AGENT" ;; *) echo "$AGENT" ;; esac; }
SESSIONS_BENCH="$BUILD_DIR/bench/agents/agent_sessions_bench"
NGINX=${NGINX:-/usr/sbin/nginx}
# nginx on the groups the server prefers, in the server's order (empty:
# OpenSSL's own choice, for a comparison of the defaults).
NGINX_EXTRA=${NGINX_EXTRA-ssl_ecdh_curve X25519:prime256v1; ssl_prefer_server_ciphers on;}
# The quorvane-server of an edge named base or base<N>.
base_server() { local v="QV_BENCH_${1^^}_SERVER"; echo "${!v:-}"; }
for edge in $EDGES; do
  case $edge in base*) [ -x "$(base_server "$edge")" ] || {
    echo "the edge $edge needs QV_BENCH_${edge^^}_SERVER (another quorvane-server)" >&2; exit 1; } ;; esac
done
NEEDED=("$SERVER" "$AGENT" "$BASE_AGENT")
case " $EDGES " in *" harness "*) NEEDED+=("$HARNESS") ;; esac
for b in "${NEEDED[@]}"; do
  [ -x "$b" ] || { echo "missing $b (build with scripts/bench.sh agents)" >&2; exit 1; }
done
source bench/lib/nginx.sh
source bench/lib/edges.sh
bench_begin curl python3 openssl
ulimit -n "$(ulimit -Hn)"
# Each side holds a descriptor per session, and some for everything else.
if [ "$SWARM" -gt $(($(ulimit -n) - 512)) ]; then
  echo "the descriptor limit $(ulimit -n) allows at most $(($(ulimit -n) - 512)) agents" >&2
  SWARM=$(($(ulimit -n) - 512))
fi

start_local_services "$THREADS"

# CPU ticks (user and system; with a second argument user only) of the
# processes in a comma-separated list.
ticks_of() { local t=0 p; for p in ${1//,/ }; do t=$((t + $(cpu_ticks "$p" ${2:-}))); done; echo "$t"; }
# Connections the kernel refused because a listener's accept queue was full
# (the whole machine's count; a burst's SYNs beyond the queue wait for their
# retransmission, 1, 3, 7 s later, so a burst that overflows it is paced by
# those timers rather than by the edge's work).
# Every thread of the processes in a comma-separated list with its CPU
# ticks, one "<tid> <ticks>" a line.
thread_ticks() {
  local p t
  for p in ${1//,/ }; do
    for t in /proc/"$p"/task/*; do
      [ -r "$t/stat" ] && echo "${t##*/} $(awk '{print $14 + $15}' "$t/stat")"
    done
  done
}
# The CPU seconds of the thread that used the most since the snapshot in
# file $2 (an edge's loop, or an nginx worker): beside the wall time, how
# busy the busiest loop was.
busiest_thread_cpu() {  # pids before-file
  thread_ticks "$1" | awk -v t="$(getconf CLK_TCK)" 'NR == FNR { a[$1] = $2; next }
    { d = $2 - ($1 in a ? a[$1] : 0); if (d > m) m = d } END { printf "%.1f", m / t }' "$2" -
}
listen_overflows() {
  awk '/^TcpExt:/ { if (!h) { for (i = 1; i <= NF; i++) k[i] = $i; h = 1 }
    else for (i = 1; i <= NF; i++) if (k[i] == "ListenOverflows") print $i }' /proc/net/netstat
}
# The listening socket of a URL's port: its backlog (the most its accept
# queue holds: what the edge asked listen(2) for, capped by
# net.core.somaxconn) and, sampled every 50 ms until file $2 exists, the
# longest accept queue seen, written as "<backlog> <longest>" to file $3.
# Beside the overflows it tells a queue too short from an edge that takes
# its connections too slowly.
watch_accept_queue() {  # url stop-file out-file
  local port=${1#*://} longest=0 q
  port=${port%%/*}
  port=${port##*:}
  # (It also ends when the scratch directory goes, with a run cut short.)
  while [ ! -e "$2" ] && [ -d "$TMP" ]; do
    q=$(ss -Hltn "sport = :$port" | awk 'NR == 1 {print $2}')
    if [ -n "$q" ] && [ "$q" -gt "$longest" ]; then longest=$q; fi
    sleep 0.05
  done
  echo "$(ss -Hltn "sport = :$port" | awk 'NR == 1 {print $3}') $longest" >"$3"
}

# The key exchange an edge gives a client of this machine's OpenSSL
# defaults, from one handshake of openssl s_client before the burst: the
# swarm's client context sets no groups of its own, so it offers what
# s_client offers and gets what s_client gets. Which groups a system-wide
# configuration prefers moves the cost of every handshake, on both sides,
# by several times; a hello retry (the client's first key share in a group
# the server will not take) costs a round trip and the client a second key.
# Printed as "<group>, <bits> bits, <suite>[, after a hello retry]".
key_exchange() {  # host:port server-name
  openssl s_client -connect "$1" -servername "$2" -msg </dev/null 2>&1 | awk '
    /^>>> .*ClientHello/ { hellos++ }
    /^Server Temp Key: / && !kex { kex = substr($0, 18) }
    /Cipher is / && !suite { suite = $NF }
    END { printf "%s, %s%s", (kex ? kex : "none"), (suite ? suite : "?"),
            (hellos > 1 ? ", after a hello retry" : "") }'
}
# The group of a key_exchange line (its first field).
kex_group() { echo "${1%%,*}"; }

# One burst: prints "<last answer s> <p99 ms> <max ms> <tunnels or
# handshakes> <RSS KiB of the edge> <CPU s of the swarm> <CPU s of the
# edge> <accept-queue overflows> <CPU s of the edge's busiest thread>
# <listen backlog> <longest accept queue> <user CPU s of the edge>".
burst() {  # name url edge_pid agent-args...
  local name=$1 url=$2 pid=$3
  shift 3
  local out="$TMP/swarm-$name.out"
  local edge_t0 edge_u0 over0
  rm -f "$TMP/queue-$name.stop" "$TMP/queue-$name"
  watch_accept_queue "$url" "$TMP/queue-$name.stop" "$TMP/queue-$name" &
  local watcher=$!
  edge_t0=$(ticks_of "$pid")
  edge_u0=$(ticks_of "$pid" user)
  thread_ticks "$pid" >"$TMP/threads-$name.before"
  over0=$(listen_overflows)
  local tracer=""
  if [ -n "${QV_BENCH_TRACE:-}" ] && case $name in binary | base*) true ;; *) false ;; esac; then
    mkdir -p "$QV_BENCH_TRACE_DIR"
    local tf="$QV_BENCH_TRACE_DIR/$name-$round"
    case $QV_BENCH_TRACE in
      strace) strace -c -f -p "$pid" -o "$tf.strace" 2>/dev/null & tracer=$! ;;
      perf) perf record -F 299 --call-graph dwarf,16384 -o "$tf.perf" -p "$pid" >/dev/null 2>&1 & tracer=$! ;;
      counts) perf stat -e "$COUNT_EVENTS" -o "$tf.counts" -p "$pid" >/dev/null 2>&1 & tracer=$! ;;
      calls) perf record -e "$CALL_EVENTS,$MAP_EVENTS" --call-graph dwarf,16384 -o "$tf.calls" -p "$pid" >/dev/null 2>&1 & tracer=$! ;;
    esac
    sleep 1
  fi
  ${SWARM_PIN:+taskset -c "$SWARM_PIN"} "$(agent_of "$name")" --url "$url" --threads "$CLIENT_THREADS" --swarm "$SWARM" --swarm-ramp 0 --timeout 60 "$@" \
    >"$out" 2>"$TMP/swarm-$name.err" &
  local swarm_pid=$!
  for _ in $(seq 3000); do grep -q '"event":"swarm_ready"' "$out" 2>/dev/null && break; sleep 0.1; done
  local rss=0 p
  for p in ${pid//,/ }; do rss=$((rss + $(awk '/^VmRSS:/ {print $2}' "/proc/$p/status"))); done
  # The swarm's CPU seconds: beside the time, whether the client was the bound.
  local client_cpu
  client_cpu=$(awk -v t="$(getconf CLK_TCK)" '{printf "%.1f", ($14 + $15) / t}' "/proc/$swarm_pid/stat")
  local edge_cpu edge_user over
  edge_cpu=$(awk -v a="$edge_t0" -v b="$(ticks_of "$pid")" -v t="$(getconf CLK_TCK)" \
    'BEGIN {printf "%.1f", (b - a) / t}')
  edge_user=$(awk -v a="$edge_u0" -v b="$(ticks_of "$pid" user)" -v t="$(getconf CLK_TCK)" \
    'BEGIN {printf "%.1f", (b - a) / t}')
  over=$(($(listen_overflows) - over0))
  touch "$TMP/queue-$name.stop"
  wait "$watcher" 2>/dev/null || true
  local busiest swarm_busiest
  busiest=$(busiest_thread_cpu "$pid" "$TMP/threads-$name.before")
  # The swarm's busiest thread since it started (a fresh process: nothing
  # to subtract; the line stands for an empty snapshot, which awk's first
  # file must not be). No burst of this swarm can end before that thread's
  # own CPU seconds: the least time the client allows, whatever the edge.
  echo "0 0" >"$TMP/threads-swarm-$name.before"
  swarm_busiest=$(busiest_thread_cpu "$swarm_pid" "$TMP/threads-swarm-$name.before")
  if [ -n "$tracer" ]; then kill -INT "$tracer" 2>/dev/null || true; wait "$tracer" 2>/dev/null || true; fi
  kill -INT "$swarm_pid" 2>/dev/null || true
  wait "$swarm_pid" 2>/dev/null || true
  grep '"event":"swarm_ready"' "$out" | head -1 | python3 -c '
import json, sys
line = sys.stdin.readline()
if not line:
    print("0 0 0 0", end=" ")
else:
    r = json.loads(line)
    n = r["connected"] if sys.argv[1].startswith("nginx") or sys.argv[1] == "binary-tls" else r["tunnels"]
    print(r["last_auth_resp_seconds"], r["handshake_ms_p99"], r["handshake_ms_max"], n, end=" ")
' "$name"
  echo "$rss $client_cpu $edge_cpu $over $busiest $(cat "$TMP/queue-$name" 2>/dev/null || echo "? ?") $edge_user $swarm_busiest"
}

# The server's certificate (P-256, for localhost and 127.0.0.1), its
# configuration with TLS on, and its accounts: one per agent, each with an
# authtoken, made through the Integration API as the cloud service makes
# them, on a first start of the server.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -subj /CN=localhost -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
  -keyout "$TMP/server-key.pem" -out "$TMP/server-cert.pem" >/dev/null 2>&1
server_https() { sed -nE 's/^  Listening .*https (127\.0\.0\.1:[0-9]+).*/\1/p' "$TMP/server.out" | head -1; }
# QV_BENCH_ACCOUNTS=<dir> keeps the data directory with its accounts there
# and reuses it on the next run of as many agents (making 10,000 accounts
# takes minutes: a bcrypt hash each).
ACCOUNTS=${QV_BENCH_ACCOUNTS:-}
if [ -n "$ACCOUNTS" ] && [ -f "$ACCOUNTS/tokens-$SWARM" ]; then
  cp -r "$ACCOUNTS/server-$SWARM" "$TMP/server"
  cp "$ACCOUNTS/tokens-$SWARM" "$TMP/tokens-binary"
  sed "s|@DATA@|$TMP/server|" "$ACCOUNTS/server-$SWARM.yml" >"$TMP/server.yml"
  echo "accounts: $SWARM reused from $ACCOUNTS"
else
  API_KEY=$(python3 -c 'import secrets; print("bench-" + secrets.token_hex(20))')
  server_config "$API_KEY"
  run_server "$SERVER" "$THREADS"
  t0=$(date +%s.%N)
  python3 - "$SERVER_EDGE" "$API_KEY" "$SWARM" "$TMP/tokens-binary" <<'PY'
import http.client, json, sys, threading
addr, key, n, path = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
host, port = addr.rsplit(":", 1)
hdr = {"Host": "dashboard.localhost", "Content-Type": "application/json",
       "Authorization": "Bearer " + key}
# Each account costs the server a bcrypt hash of its unusable password, so
# the accounts are made by as many connections as the blocking pool has
# threads; the tokens' order does not matter.
tokens, failed, lock = [None] * n, [], threading.Lock()
def work(first, step):
    c = http.client.HTTPConnection(host, int(port), timeout=120)
    def call(method, url, body):
        c.request(method, url, json.dumps(body), hdr)
        r = c.getresponse()
        data = r.read()
        if r.status >= 300:
            raise RuntimeError("%s %s: %d %s" % (method, url, r.status, data[:200]))
        return data
    try:
        for i in range(first, n, step):
            base = "/api/integration/v1/accounts/swarm%d" % i
            call("PUT", base, {"email": "swarm%d@example.com" % i})
            tokens[i] = json.loads(call("POST", base + "/authtokens", {"name": "swarm"}))["token"]
    except Exception as e:
        with lock:
            failed.append(str(e))
workers = [threading.Thread(target=work, args=(k, 32)) for k in range(32)]
for w in workers: w.start()
for w in workers: w.join()
if failed:
    sys.exit(failed[0])
with open(path, "w") as f:
    f.write("".join(t + "\n" for t in tokens))
PY
  echo "accounts: $SWARM made through the Integration API in $(awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN {printf "%.1f", b - a}') s"
  kill -TERM "$SERVER_PID"; wait "$SERVER_PID" 2>/dev/null || true
  if [ -n "$ACCOUNTS" ]; then
    mkdir -p "$ACCOUNTS"
    rm -rf "$ACCOUNTS/server-$SWARM"
    cp -r "$TMP/server" "$ACCOUNTS/server-$SWARM"
    sed "s|$TMP/server|@DATA@|" "$TMP/server.yml" >"$ACCOUNTS/server-$SWARM.yml"
    cp "$TMP/tokens-binary" "$ACCOUNTS/tokens-$SWARM"
  fi
fi
# TLS on from here: with an https listener the plain one redirects the
# dashboard host to it, so the accounts above were made before.
python3 - "$TMP/server.yml" "$TMP/server-cert.pem" "$TMP/server-key.pem" <<'PY'
import sys
path, cert, key = sys.argv[1:]
text = open(path).read().replace("  http: 127.0.0.1:0\n", "  http: 127.0.0.1:0\n  https: 127.0.0.1:0\n")
text += "tls:\n  mode: manual\n  cert_file: %s\n  key_file: %s\n" % (cert, key)
open(path, "w").write(text)
PY

declare -A LAST P99 MAX TUN RSS CPU BUSY SWCPU SWBUSY KEX
for edge in $EDGES; do
  LAST[$edge]=""; P99[$edge]=""; MAX[$edge]=""; TUN[$edge]=""; RSS[$edge]=""; CPU[$edge]=""; BUSY[$edge]=""
  SWCPU[$edge]=""; SWBUSY[$edge]=""
done
echo "agent burst over TLS: $SWARM at once (no ramp), one HTTP tunnel each, $THREADS loops (swarm: $CLIENT_THREADS), $LAYOUT; load average at the start: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) cores)"
for round in $(seq "$ROUNDS"); do
  for edge in $EDGES; do
    # A fresh edge for each burst, so every burst meets an edge at rest.
    case $edge in
      binary | base*)
        rm -f "$TMP/server.out"
        if [ "$edge" = binary ]; then run_server "$SERVER" "$THREADS"; else run_server "$(base_server "$edge")" "$THREADS"; fi
        if [ "$round" = 1 ]; then
          KEX[$edge]=$(key_exchange "$(server_https)" localhost)
          echo "  key exchange with $edge: ${KEX[$edge]}"
        fi
        read -r l p m t r c e o b k q u w < <(burst "$edge" "wss://$(server_https)/_quorvane/tunnel" "$SERVER_PID" \
          --token-file "$TMP/tokens-binary" --ca-file "$TMP/server-cert.pem" \
          --server-name localhost --http "127.0.0.1:$NGINX_PORT")
        kill -TERM "$SERVER_PID"; wait "$SERVER_PID" 2>/dev/null || true
        ;;
      binary-tls)
        rm -f "$TMP/server.out"
        run_server "$SERVER" "$THREADS"
        read -r l p m t r c e o b k q u w < <(burst "$edge" "wss://$(server_https)/" "$SERVER_PID" \
          --handshake-only --ca-file "$TMP/server-cert.pem" --server-name localhost)
        kill -TERM "$SERVER_PID"; wait "$SERVER_PID" 2>/dev/null || true
        ;;
      nginx | nginx-base)
        if [ "$round" = 1 ]; then
          KEX[$edge]=$(key_exchange "127.0.0.1:$NGINX_TLS_PORT" bench)
          echo "  key exchange with $edge: ${KEX[$edge]}"
        fi
        read -r l p m t r c e o b k q u w < <(burst "$edge" "wss://127.0.0.1:$NGINX_TLS_PORT/" "$(nginx_pids)" \
          --handshake-only --ca-file "$TMP/cert.pem" --server-name bench)
        ;;
      harness)
        ${EDGE_PIN:+taskset -c "$EDGE_PIN"} "$HARNESS" --data-dir "$TMP/harness-$round" --threads "$THREADS" --add-users "$SWARM" \
          --token-file "$TMP/tokens-harness" >"$TMP/harness.out" 2>"$TMP/harness.err" &
        HARNESS_PID=$!
        PIDS+=($HARNESS_PID)
        wait_line "$TMP/harness.out" '"event":"ready"'
        read -r l p m t r c e o b k q u w < <(burst harness "$(json_field "$TMP/harness.out" ready agent_url_tls)" \
          "$HARNESS_PID" --token-file "$TMP/tokens-harness" \
          --ca-file "$(json_field "$TMP/harness.out" ready ca_file)" \
          --server-name "$(json_field "$TMP/harness.out" ready server_name)" \
          --http "127.0.0.1:$NGINX_PORT")
        kill -TERM "$HARNESS_PID"; wait "$HARNESS_PID" 2>/dev/null || true
        rm -rf "$TMP/harness.out" "$TMP/harness-$round"
        ;;
    esac
    eb=$(busy_share "$e" "$EDGE_NCPU" "$l")
    sb=$(busy_share "$c" "$SWARM_NCPU" "$l")
    ebt=$(busy_share "$b" 1 "$l")
    sbt=$(busy_share "$w" 1 "$l")
    echo "  round $round $edge: last answer ${l} s, p99 ${p} ms, ${t} of $SWARM, edge CPU ${e} s (user ${u} s; busiest thread ${b} s), swarm CPU ${c} s (busiest thread ${w} s), busy: edge ${eb} %, swarm ${sb} % of their CPUs (bound: $(bound_of "$eb" "$sb" "$ebt" "$sbt")), accept-queue overflows ${o} (backlog ${k}, longest queue ${q}), load $(cut -d' ' -f1 /proc/loadavg)"
    LAST[$edge]+="$l "; P99[$edge]+="$p "; MAX[$edge]+="$m "; TUN[$edge]+="$t "; RSS[$edge]+="$r "
    CPU[$edge]+="$e "; BUSY[$edge]+="$b "; SWCPU[$edge]+="$c "; SWBUSY[$edge]+="$w "
  done
done

echo "medians of $ROUNDS (nginx: full TLS handshakes only, from the same swarm processes)"
printf '%-8s %20s %18s %18s %16s %12s %13s %13s %14s %16s %9s\n' edge "last answer (s)" \
  "handshake p99 (ms)" "handshake max (ms)" "tunnels/handsh." "RSS (MiB)" "edge CPU (s)" \
  "busiest (s)" "swarm CPU (s)" "swarm busiest (s)" "bound"
for edge in $EDGES; do
  # The bound of the medians: each side's median CPU over the median time.
  # shellcheck disable=SC2086
  ml=$(median ${LAST[$edge]})
  # shellcheck disable=SC2086
  printf '%-8s %20s %18s %18s %16s %12.1f %13s %13s %14s %16s %9s\n' "$edge" "$ml" \
    "$(median ${P99[$edge]})" "$(median ${MAX[$edge]})" "$(median ${TUN[$edge]})" \
    "$(awk -v k="$(median ${RSS[$edge]})" 'BEGIN {print k / 1024}')" "$(median ${CPU[$edge]})" \
    "$(median ${BUSY[$edge]})" "$(median ${SWCPU[$edge]})" "$(median ${SWBUSY[$edge]})" \
    "$(bound_of "$(busy_share "$(median ${CPU[$edge]})" "$EDGE_NCPU" "$ml")" \
      "$(busy_share "$(median ${SWCPU[$edge]})" "$SWARM_NCPU" "$ml")" \
      "$(busy_share "$(median ${BUSY[$edge]})" 1 "$ml")" \
      "$(busy_share "$(median ${SWBUSY[$edge]})" 1 "$ml")")"
done
# shellcheck disable=SC2086
awk -v b="$(median ${LAST[binary]:-0})" -v n="$(median ${LAST[nginx]:-0})" -v t="$(median ${TUN[binary]:-0})" \
  -v s="$SWARM" 'BEGIN {
  r = (n > 0 ? b / n : 0)
  printf "goal: all %d admitted: %s; last auth_resp %.3f s vs nginx %.3f s: x%.2f (goal <= 1.0) %s\n",
    s, (t == s ? "met" : "MISSED (" t ")"), b, n, r, (t == s && r > 0 && r <= 1.0 ? "met" : "MISSED") }'
# Each round's ratio (binary and nginx ran next to each other in it), and
# the key exchange each side gave the swarm's client: the ratio compares
# like with like only on the same group.
if [ -n "${LAST[binary]:-}" ] && [ -n "${LAST[nginx]:-}" ]; then
  # shellcheck disable=SC2086
  paste -d' ' <(printf '%s\n' ${LAST[binary]}) <(printf '%s\n' ${LAST[nginx]}) |
    awk '{ r = r sprintf(" x%.2f", ($2 > 0 ? $1 / $2 : 0)) } END { print "  rounds (binary / nginx):" r }'
  gb=$(kex_group "${KEX[binary]:-}")
  gn=$(kex_group "${KEX[nginx]:-}")
  if [ -n "$gb" ] && [ "$gb" = "$gn" ]; then same="same group"; else same="DIFFERENT groups: the ratio compares unlike handshakes"; fi
  echo "  key exchange: binary ${KEX[binary]:-?}; nginx ${KEX[nginx]:-?}: $same"
fi
# The client's ceiling: the swarm's busiest thread needs as many CPU
# seconds for the binary's sessions (handshake, upgrade, multiplexer, auth,
# tunnel) as printed, so the binary's time cannot fall below them however
# little the edge costs; over nginx's time that is the least ratio this
# client allows.
if [ -n "${SWBUSY[binary]:-}" ] && [ -n "${LAST[nginx]:-}" ]; then
  # shellcheck disable=SC2086
  awk -v w="$(median ${SWBUSY[binary]})" -v n="$(median ${LAST[nginx]})" \
    -v wn="$(median ${SWBUSY[nginx]:-0})" 'BEGIN {
    printf "client ceiling: the swarm busiest thread %.1f s for the binary (%.1f s for nginx handshakes): x%.2f of nginx at the least\n",
      w, wn, (n > 0 ? w / n : 0) }'
fi
# The binary's time split: its TLS handshakes alone beside nginx's (the
# same client, handshakes, certificate and loops), and what the session's
# own steps add on top of them, in time to the last answer and in edge CPU
# per agent.
if [ -n "${LAST[binary-tls]:-}" ] && [ -n "${LAST[nginx]:-}" ] && [ -n "${LAST[binary]:-}" ]; then
  # shellcheck disable=SC2086
  awk -v h="$(median ${LAST[binary-tls]})" -v n="$(median ${LAST[nginx]})" -v b="$(median ${LAST[binary]})" \
    -v ch="$(median ${CPU[binary-tls]})" -v cn="$(median ${CPU[nginx]})" -v cb="$(median ${CPU[binary]})" \
    -v s="$SWARM" 'BEGIN {
    printf "TLS handshakes alone: binary-tls %.3f s vs nginx %.3f s: x%.2f, edge CPU per handshake %.0f us vs nginx %.0f us: x%.2f\n",
      h, n, (n > 0 ? h / n : 0), ch / s * 1e6, cn / s * 1e6, (cn > 0 ? ch / cn : 0)
    printf "the session beyond its handshake (upgrade, multiplexer, auth, tunnel): %.3f s more to the last answer, %.0f us more edge CPU per agent\n",
      b - h, (cb - ch) / s * 1e6 }'
fi
if [ -n "${LAST[base]:-}" ] && [ -n "${LAST[nginx-base]:-}" ]; then
  # shellcheck disable=SC2086
  awk -v b="$(median ${LAST[base]})" -v n="$(median ${LAST[nginx-base]})" 'BEGIN {
    printf "base (its own agent): last auth_resp %.3f s vs nginx-base %.3f s: x%.2f\n", b, n, (n > 0 ? b / n : 0) }'
fi
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"

if [ -x "$SESSIONS_BENCH" ]; then "$SESSIONS_BENCH"; fi

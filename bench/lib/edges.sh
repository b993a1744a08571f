# Shared by the benches that drive an edge with the test agent (sourced):
# waiting for a process's line, reading a JSON line's field, starting the e2e
# harness or the real `quorvane-server run` with a user on the unthrottled
# plan, and the median. bench_begin makes TMP (a scratch directory) and PIDS
# (the PIDs to stop at the end) and stops everything on exit.

wait_line() {  # file pattern -> waits up to 30 s for a line matching pattern
  for _ in $(seq 300); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  echo "timed out waiting for $2 in $1" >&2; cat "$1" >&2; exit 1
}

json_field() {  # file pattern field
  grep "$2" "$1" | head -1 | python3 -c "import json,sys; print(json.loads(sys.stdin.readline())['$3'])"
}

bench_begin() {  # tools... -> checks them and nginx, makes TMP and PIDS, stops all on exit
  for t in "$@"; do
    command -v "$t" >/dev/null || { echo "$t is not installed" >&2; exit 1; }
  done
  [ -x "$NGINX" ] || { echo "nginx is not installed" >&2; exit 1; }
  TMP=$(mktemp -d)
  PIDS=()
  NGINX_PID=""
  trap bench_end EXIT
}

bench_end() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  stop_nginx
  rm -rf "$TMP"
}

# The local services behind the agents: an iperf3 server on IPERF_PORT and
# nginx (workers) with a fresh certificate.
start_local_services() {  # workers
  IPERF_PORT=$(free_port)
  iperf3 -s -p "$IPERF_PORT" >/dev/null 2>&1 &
  PIDS+=($!)
  make_cert "$TMP"
  start_nginx "$1"
}

# CPU ticks (user and system, getconf CLK_TCK a second; user alone with a
# second argument) a process has used; 0 for "-" (no process). User time
# says more of a change to the process's own code: the kernel's share of a
# request (loopback TCP) is alike for every peer and moves with the load.
cpu_ticks() {  # pid [user]
  [ "$1" = - ] && { echo 0; return; }
  if [ -n "${2:-}" ]; then awk '{print $14}' "/proc/$1/stat"; else awk '{print $14 + $15}' "/proc/$1/stat"; fi
}

median() { printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }

# The e2e harness (binary, loops) with the user bench@example.com on the
# "business" plan; sets HARNESS_PID, HARNESS_AGENT_URL, HARNESS_TOKEN and
# HARNESS_EDGE (its plain listener). Output in $TMP/harness.{out,err}.
# HARNESS_ENV: environment assignments for the harness alone (a preload).
# HARNESS_ENV: environment assignments for it; HARNESS_ARGS: more options.
# A third argument names its data directory and output files instead of
# "harness" (a second harness beside the first).
start_harness() {  # binary loops [name]
  local name=${3:-harness}
  env ${HARNESS_ENV:-} "$1" --data-dir "$TMP/$name" --threads "$2" --add-user bench@example.com \
    --plan business ${HARNESS_ARGS:-} >"$TMP/$name.out" 2>"$TMP/$name.err" &
  HARNESS_PID=$!
  PIDS+=($HARNESS_PID)
  wait_line "$TMP/$name.out" '"event":"ready"'
  HARNESS_AGENT_URL=$(json_field "$TMP/$name.out" ready agent_url)
  HARNESS_TOKEN=$(json_field "$TMP/$name.out" ready token)
  HARNESS_EDGE=$(json_field "$TMP/$name.out" ready edge_addr)
}

# The real server (binary, loops) on loopback with TCP tunnels on 127.0.0.1
# at log level warn (the harness's), and the account "bench" on the
# "business" plan with an authtoken made through its Integration API as the
# cloud service would; sets SERVER_PID, SERVER_EDGE (its HTTP listener) and
# SERVER_TOKEN. Output in $TMP/server.{out,err}.
start_server() {
  local key
  key=$(python3 -c 'import secrets; print("bench-" + secrets.token_hex(20))')
  server_config "$key"
  run_server "$1" "$2"
  local api=(curl -sf --max-time 20 -H "Host: dashboard.localhost" -H "Content-Type: application/json"
    -H "Authorization: Bearer $key")
  local base="http://$SERVER_EDGE/api/integration/v1/accounts/bench"
  "${api[@]}" -X PUT --data-binary '{"email":"bench@example.com"}' "$base" >/dev/null
  "${api[@]}" -X PUT --data-binary '{"plan":"business"}' "$base/plan" >/dev/null
  SERVER_TOKEN=$("${api[@]}" -X POST --data-binary '{"name":"bench"}' "$base/authtokens" |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])')
}

# The server's configuration in $TMP/server.yml (data in $TMP/server) with
# the Integration API key given, or none when it is empty; with a second
# argument, an HTTPS listener too, on tls.mode manual with $TMP/cert.pem and
# $TMP/key.pem.
server_config() {  # api_key [tls]
  local https="" tls=""
  if [ -n "${2:-}" ]; then
    https=$'\n  https: 127.0.0.1:0'
    tls=$'tls:\n  mode: manual\n  on_demand: false\n  cert_file: '"$TMP/cert.pem"$'\n  key_file: '"$TMP/key.pem"
  fi
  cat >"$TMP/server.yml" <<CONF
base_domain: localhost
log_level: warn
listen:
  http: 127.0.0.1:0$https
tcp:
  bind_addr: 127.0.0.1
data_dir: $TMP/server
cluster:
  secrets_key: $(python3 -c 'import secrets; print(secrets.token_hex(32))')
CONF
  if [ -n "$tls" ]; then printf '%s\n' "$tls" >>"$TMP/server.yml"; fi
  if [ -n "$1" ]; then printf 'integration:\n  api_key: %s\n' "$1" >>"$TMP/server.yml"; fi
}

# The real server (binary, loops) on $TMP/server.yml; sets SERVER_PID and
# SERVER_EDGE. With EDGE_PIN (a CPU list) the server runs on those CPUs only.
run_server() {
  QV_RUNTIME_LOOPS="$2" ${EDGE_PIN:+taskset -c "$EDGE_PIN"} "$1" run --config "$TMP/server.yml" \
    >"$TMP/server.out" 2>"$TMP/server.err" &
  SERVER_PID=$!
  PIDS+=($SERVER_PID)
  wait_line "$TMP/server.out" 'Press Ctrl+C to stop.'
  SERVER_EDGE=$(sed -nE 's/^  Listening +http (127\.0\.0\.1:[0-9]+).*/\1/p' "$TMP/server.out" | head -1)
}

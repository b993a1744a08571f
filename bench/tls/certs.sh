#!/usr/bin/env bash
# Full TLS 1.3 handshakes per second through the certificate manager's
# GetCertificate, by server name: the dashboard, a name under the wildcard,
# a cached on-demand custom domain, a cached refusal (an unregistered name:
# the default certificate) and a name under a tunnel domain; beside the same
# listener with one fixed certificate and nginx with that certificate (the
# tunnel domain's P-256 pair). 1 and 4 loops (nginx: as many workers), one
# run, the servers alternating in every round, medians of the rounds. The
# manager runs in mode acme against Debian's pebble (platform names by
# HTTP-01, the wildcard by DNS-01 through pebble-challtestsrv, the custom
# domain on demand); the clients are handshakes.py processes (openssl
# s_time sends no server name).
# Then, on one loop, the handshake p99 for the dashboard while a slow pebble
# (PEBBLE_VA_SLEEPTIME) holds on-demand issuances, beside the p99 without
# one, alternating (goal: at most 3 x).
#   BUILD_DIR=build/bench bash bench/tls/certs.sh
# Settings: QV_BENCH_SECS (default 5), QV_BENCH_REPS (3), QV_BENCH_CLIENTS
# (handshake processes per loop of the server, default 2).
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD_DIR=${BUILD_DIR:-build/bench}
SECS=${QV_BENCH_SECS:-5}
REPS=${QV_BENCH_REPS:-3}
PER_LOOP=${QV_BENCH_CLIENTS:-2}
BIN="$BUILD_DIR/bench/tls/tls_certs_server"
NGINX=${NGINX:-/usr/sbin/nginx}
HS="$(pwd)/bench/tls/handshakes.py"
[ -x "$BIN" ] || { echo "missing $BIN (cmake --build $BUILD_DIR --target tls_certs_server)" >&2; exit 1; }
TMP=$(mktemp -d)
NGINX_PID=""
source bench/lib/nginx.sh
source bench/lib/pebble.sh
trap 'stop_all; stop_nginx; rm -rf "$TMP"' EXIT
echo "load: $(uptime)"

# pebble's listener on a CA of our own; the tunnel domain's pair, which the
# fixed server and nginx serve too.
make_pebble_ca "$TMP"
(cd "$TMP" && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout key.pem \
    -out cert.pem -days 30 -subj /CN=td.example \
    -addext subjectAltName=DNS:td.example,DNS:*.td.example) >/dev/null 2>&1

DNS=$(free_port); CMGMT=$(free_port); ACME=$(free_port); PMGMT=$(free_port)
HTTP=$(free_port); HTTPS=$(free_port); FIXED=$(free_port)
start_challtestsrv "$DNS" "$CMGMT"
cat > "$TMP/pebble.json" <<JSON
{"pebble":{"listenAddress":"127.0.0.1:$ACME","managementListenAddress":"127.0.0.1:$PMGMT",
 "certificate":"$TMP/pebble.pem","privateKey":"$TMP/pebble.key","httpPort":$HTTP,"tlsPort":$HTTPS,
 "ocspResponderURL":"","externalAccountBindingRequired":false}}
JSON
PEBBLE_PID=""
start_pebble() {  # environment for pebble, e.g. PEBBLE_VA_NOSLEEP=1
  env "$@" /usr/bin/pebble -config "$TMP/pebble.json" -dnsserver "127.0.0.1:$DNS" >>"$TMP/pebble.log" 2>&1 &
  PEBBLE_PID=$!
  PIDS+=("$PEBBLE_PID")
  for _ in $(seq 300); do
    curl -s --cacert "$TMP/ca.pem" "https://127.0.0.1:$ACME/dir" 2>/dev/null | grep -q newOrder && return
    sleep 0.1
  done
  echo "pebble did not start" >&2; cat "$TMP/pebble.log" >&2; exit 1
}
stop_pebble() { kill "$PEBBLE_PID"; wait "$PEBBLE_PID" 2>/dev/null || true; }

CERTS_PID=""; FIXED_PID=""
start_servers() {  # loops
  SSL_CERT_FILE="$TMP/ca.pem" "$BIN" "$1" --listen "127.0.0.1:$HTTPS" --http "127.0.0.1:$HTTP" \
    --ca "https://127.0.0.1:$ACME/dir" --storage "$TMP/storage" \
    --challtestsrv "http://127.0.0.1:$CMGMT" --dns "127.0.0.1:$DNS" \
    --domain-cert "$TMP/cert.pem" "$TMP/key.pem" >/dev/null 2>>"$TMP/certs.log" &
  CERTS_PID=$!
  PIDS+=("$CERTS_PID")
  "$BIN" "$1" --listen "127.0.0.1:$FIXED" --fixed "$TMP/cert.pem" "$TMP/key.pem" >/dev/null 2>>"$TMP/fixed.log" &
  FIXED_PID=$!
  PIDS+=("$FIXED_PID")
}
stop_servers() {
  kill "$CERTS_PID" "$FIXED_PID" 2>/dev/null || true
  wait "$CERTS_PID" "$FIXED_PID" 2>/dev/null || true
}
served() {  # port name -> the issuer and names of the leaf served
  echo | timeout 40 openssl s_client -connect "127.0.0.1:$1" -servername "$2" 2>/dev/null |
    openssl x509 -noout -issuer -ext subjectAltName 2>/dev/null || true
}
wait_served() {  # name text: until the leaf served for name shows text
  for _ in $(seq 600); do served "$HTTPS" "$1" | grep -q -- "$2" && return; sleep 0.2; done
  echo "no certificate with $2 for $1" >&2; tail -50 "$TMP/certs.log" >&2; exit 1
}
ready() {
  wait_served dashboard.qv.test Pebble
  wait_served x.qv.test 'DNS:\*.qv.test'
  wait_served shop.example DNS:shop.example   # issued on demand, then cached
  wait_served nope.example Pebble             # refused: the default certificate
  wait_served x.td.example 'DNS:\*.td.example'
}

rate() {  # port name clients -> handshakes per second over the clients' wall time
  local i t0 t1
  t0=$(date +%s.%N)
  for i in $(seq "$3"); do /usr/bin/python3 "$HS" "$1" "$2" "$SECS" > "$TMP/hs.$i" & done
  wait  # run in a subshell (read < <(rate ...)): only its own clients
  t1=$(date +%s.%N)
  cat "$TMP"/hs.* | awk -v t="$t0" -v u="$t1" '{n += $1; f += $4} END {printf "%.0f %d\n", n / (u - t), f}'
  rm -f "$TMP"/hs.*
}
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

start_pebble PEBBLE_VA_NOSLEEP=1
CELLS=(dashboard.qv.test x.qv.test shop.example nope.example x.td.example)
LABELS=("dashboard" "wildcard" "cached on-demand" "cached refusal" "tunnel domain")
echo "tls certificates: P-256 leaves, ${PER_LOOP} handshake processes per loop, ${SECS} s per cell, ${REPS} rounds"
for loops in 1 4; do
  start_servers "$loops"
  start_nginx "$loops"
  ready
  clients=$((loops * PER_LOOP))
  : > "$TMP/fixed.r"; : > "$TMP/nginx.r"
  for c in "${!CELLS[@]}"; do : > "$TMP/cell.$c"; done
  failures=0
  for _ in $(seq "$REPS"); do
    for c in "${!CELLS[@]}"; do
      read -r r f < <(rate "$HTTPS" "${CELLS[$c]}" "$clients"); echo "$r" >> "$TMP/cell.$c"; failures=$((failures + f))
      # The fixed server and nginx between the cells, so every cell has
      # its comparison close by in time.
      if [ $((c % 2)) -eq 0 ]; then
        read -r r f < <(rate "$FIXED" x.td.example "$clients"); echo "$r" >> "$TMP/fixed.r"; failures=$((failures + f))
      else
        read -r r f < <(rate "$NGINX_TLS_PORT" x.td.example "$clients"); echo "$r" >> "$TMP/nginx.r"; failures=$((failures + f))
      fi
    done
  done
  fixed=$(median < "$TMP/fixed.r"); ngx=$(median < "$TMP/nginx.r")
  echo "  $loops loop(s), $clients clients: fixed certificate $fixed/s, nginx $ngx/s (failed handshakes: $failures)"
  for c in "${!CELLS[@]}"; do
    awk -v l="${LABELS[$c]}" -v n="${CELLS[$c]}" -v q="$(median < "$TMP/cell.$c")" -v f="$fixed" -v g="$ngx" 'BEGIN {
      printf "    %-17s %-18s %6.0f/s  %.2f of fixed (goal >= 0.90)  %.2f of nginx\n", l, n, q, q / f, q / g }'
  done
  stop_servers
  stop_nginx
done

# One loop, the dashboard's p99 with and without on-demand issuances held
# at a slow CA: pebble again on the same address (the stored certificates
# still load), its validations delayed up to 60 s.
stop_pebble
start_pebble PEBBLE_VA_SLEEPTIME=60
start_servers 1
wait_served dashboard.qv.test Pebble
: > "$TMP/p99.free"; : > "$TMP/p99.held"
held_all=1
for rep in $(seq "$REPS"); do
  read -r _ _ p _ < <(/usr/bin/python3 "$HS" "$HTTPS" dashboard.qv.test "$SECS"); echo "$p" >> "$TMP/p99.free"
  names=("held$rep-a.example" "held$rep-b.example")
  hold_pids=()
  for n in "${names[@]}"; do /usr/bin/python3 "$HS" "$HTTPS" "$n" 0.01 >/dev/null & hold_pids+=($!); done
  sleep 1
  read -r _ _ p _ < <(/usr/bin/python3 "$HS" "$HTTPS" dashboard.qv.test "$SECS"); echo "$p" >> "$TMP/p99.held"
  # Held throughout: neither name was obtained before the window ended.
  for n in "${names[@]}"; do
    grep -q "TLS certificate obtained.*$n" "$TMP/certs.log" && held_all=0
  done
  wait "${hold_pids[@]}" 2>/dev/null || true
done
free=$(median < "$TMP/p99.free"); held=$(median < "$TMP/p99.held")
awk -v a="$free" -v b="$held" -v h="$held_all" 'BEGIN {
  printf "  1 loop, dashboard handshake p99: %.2f ms without an issuance, %.2f ms while a slow CA holds two on-demand issuances (%.2fx, goal <= 3)%s\n",
    a, b, (a > 0 ? b / a : 0), (h ? "" : "; an issuance ended inside a window") }'
stop_servers
echo "load at the end: $(uptime)"

#!/usr/bin/env bash
# Held on-demand certificates through a flood of unknown server names at
# their renewal, with `quorvane-server run` in mode acme against Debian's
# pebble (certificates of QV_BENCH_VALIDITY seconds, renewed after two
# thirds, the renewal check every second):
#  - QV_BENCH_HELD verified custom domains get their certificates on demand;
#  - the dashboard host's full TLS 1.3 handshakes per second (handshakes.py
#    processes) without and with a flood of random server names at twice
#    the look-up limit (tests/e2e/sni_flood.py at 100 a second, another
#    process), alternating, medians of QV_BENCH_REPS rounds;
#  - from before the renewals are due until each is renewed, the flood runs
#    and every held domain is asked for in turn (openssl s_client, verified
#    for its name): how many were served their own valid certificate at
#    every handshake (goal: all), and how many were renewed.
#   BUILD_DIR=build/bench bash bench/tls/flood.sh
# Settings: QV_BENCH_SECS (default 5), QV_BENCH_REPS (3), QV_BENCH_HELD (10),
# QV_BENCH_VALIDITY (120; at least 100: the renewal must come after the
# 60 s for which an approval is cached), QV_BENCH_CLIENTS (handshake
# processes, default 2).
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD_DIR=${BUILD_DIR:-build/bench}
SECS=${QV_BENCH_SECS:-5}
REPS=${QV_BENCH_REPS:-3}
HELD=${QV_BENCH_HELD:-10}
VALIDITY=${QV_BENCH_VALIDITY:-120}
CLIENTS=${QV_BENCH_CLIENTS:-2}
FLOOD_RATE=100  # twice the 50 look-ups a second the decision allows
BIN="$BUILD_DIR/cmd/quorvane-server/quorvane-server"
HS="$(pwd)/bench/tls/handshakes.py"
FLOOD="$(pwd)/tests/e2e/sni_flood.py"
[ -x "$BIN" ] || { echo "missing $BIN (cmake --build $BUILD_DIR --target quorvane-server)" >&2; exit 1; }
BIN=$(realpath "$BIN")  # the server runs in its data directory
TMP=$(mktemp -d)
source bench/lib/nginx.sh  # free_port
source bench/lib/pebble.sh
trap 'stop_all; rm -rf "$TMP"' EXIT
echo "load: $(uptime)"

make_pebble_ca "$TMP"
DNS=$(free_port); CMGMT=$(free_port); ACME=$(free_port); PMGMT=$(free_port)
HTTP=$(free_port); HTTPS=$(free_port)
start_challtestsrv "$DNS" "$CMGMT"
cat > "$TMP/pebble.json" <<JSON
{"pebble":{"listenAddress":"127.0.0.1:$ACME","managementListenAddress":"127.0.0.1:$PMGMT",
 "certificate":"$TMP/pebble.pem","privateKey":"$TMP/pebble.key","httpPort":$HTTP,"tlsPort":$HTTPS,
 "certificateValidityPeriod":$VALIDITY,"ocspResponderURL":"","externalAccountBindingRequired":false}}
JSON
PEBBLE_VA_NOSLEEP=1 /usr/bin/pebble -config "$TMP/pebble.json" -dnsserver "127.0.0.1:$DNS" \
  >"$TMP/pebble.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 300); do
  curl -s --cacert "$TMP/ca.pem" "https://127.0.0.1:$ACME/dir" 2>/dev/null | grep -q newOrder && break
  sleep 0.1
done
curl -s --cacert "$TMP/ca.pem" "https://127.0.0.1:$PMGMT/roots/0" > "$TMP/root.pem"
grep -q 'BEGIN CERTIFICATE' "$TMP/root.pem" || { echo "pebble did not start" >&2; cat "$TMP/pebble.log" >&2; exit 1; }

cat > "$TMP/server.yml" <<YML
base_domain: qv.test
log_level: debug
listen:
  http: 127.0.0.1:$HTTP
  https: 127.0.0.1:$HTTPS
tcp:
  bind_addr: 127.0.0.1
data_dir: $TMP/data
cluster:
  secrets_key: $(printf 'b%.0s' $(seq 64))
tls:
  mode: acme
  email: ops@example.com
  ca: https://127.0.0.1:$ACME/dir
YML
export SSL_CERT_FILE="$TMP/ca.pem" QV_TEST_DNS_SERVERS="127.0.0.1:$DNS" QV_TEST_TIMING="certs.renew_check=1s"
(cd "$TMP" && "$BIN" migrate --config "$TMP/server.yml" >"$TMP/migrate.log" 2>&1) ||
  { echo "migrate failed" >&2; cat "$TMP/migrate.log" >&2; exit 1; }
db() { sqlite3 -cmd '.timeout 10000' "$TMP/data/quorvane.db" "$1"; }
db "INSERT INTO users (email, name, plan_id, status, created_at) SELECT 'rita@example.com', 'rita', id, 'active', 1700000000 FROM plans ORDER BY id LIMIT 1"
SHOPS=()
for i in $(seq "$HELD"); do
  SHOPS+=("shop$i.example.net")
  db "INSERT INTO reserved_domains (user_id, kind, hostname, verified_at, created_at) SELECT id, 'custom', 'shop$i.example.net', 1700000000, 1700000000 FROM users WHERE email = 'rita@example.com'"
done
(cd "$TMP" && exec "$BIN" run --config "$TMP/server.yml" >"$TMP/server.out" 2>"$TMP/server.log") &
PIDS+=($!)

held() {  # name -> the serial of its verified certificate, or "-"
  local out
  out=$(echo | timeout 20 openssl s_client -connect "127.0.0.1:$HTTPS" -servername "$1" \
    -CAfile "$TMP/root.pem" -verify_hostname "$1" 2>&1 || true)
  if grep -q 'Verify return code: 0 (ok)' <<<"$out" && grep -q 'Server certificate' <<<"$out"; then
    openssl x509 -noout -serial <<<"$out" 2>/dev/null || echo -
  else
    echo -
  fi
}
for _ in $(seq 600); do [ "$(held dashboard.qv.test)" != - ] && break; sleep 0.2; done
[ "$(held dashboard.qv.test)" != - ] || { echo "no dashboard certificate" >&2; tail -40 "$TMP/server.log" >&2; exit 1; }
declare -A FIRST NOW BAD
for s in "${SHOPS[@]}"; do
  for _ in $(seq 100); do FIRST[$s]=$(held "$s"); [ "${FIRST[$s]}" != - ] && break; sleep 0.5; done
  [ "${FIRST[$s]}" != - ] || { echo "no certificate for $s" >&2; tail -40 "$TMP/server.log" >&2; exit 1; }
  NOW[$s]=${FIRST[$s]}; BAD[$s]=0
done
OBTAINED=$(date +%s)

rate() {  # name -> handshakes per second over the clients' wall time, failures
  local i t0 t1
  t0=$(date +%s.%N)
  for i in $(seq "$CLIENTS"); do /usr/bin/python3 "$HS" "$HTTPS" "$1" "$SECS" > "$TMP/hs.$i" & done
  wait
  t1=$(date +%s.%N)
  cat "$TMP"/hs.* | awk -v t="$t0" -v u="$t1" '{n += $1; f += $4} END {printf "%.0f %d\n", n / (u - t), f}'
  rm -f "$TMP"/hs.*
}
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
FLOOD_PID=""
start_flood() {
  /usr/bin/python3 "$FLOOD" 127.0.0.1 "$HTTPS" "$FLOOD_RATE" > "$TMP/flood.out" 2>&1 &
  FLOOD_PID=$!
  PIDS+=("$FLOOD_PID")
}
stop_flood() { kill -TERM "$FLOOD_PID" 2>/dev/null || true; wait "$FLOOD_PID" 2>/dev/null || true; }

# The dashboard's rate, the two cases alternating, while no certificate is due.
: > "$TMP/quiet.r"; : > "$TMP/flood.r"; failures=0
for _ in $(seq "$REPS"); do
  read -r r f < <(rate dashboard.qv.test); echo "$r" >> "$TMP/quiet.r"; failures=$((failures + f))
  start_flood
  sleep 1
  read -r r f < <(rate dashboard.qv.test); echo "$r" >> "$TMP/flood.r"; failures=$((failures + f))
  stop_flood
  cat "$TMP/flood.out" >> "$TMP/flood.all"
done
quiet=$(median < "$TMP/quiet.r"); flooded=$(median < "$TMP/flood.r")

# The renewals: the flood from ten seconds before the first is due until
# every held certificate was renewed (or the first would expire).
due=$((OBTAINED + VALIDITY * 2 / 3))
now=$(date +%s)
[ "$now" -lt $((due - 10)) ] && sleep $((due - 10 - now))
start_flood
checks=0; failed=0
until=$((OBTAINED + VALIDITY - 5))
while [ "$(date +%s)" -lt "$until" ]; do
  left=0
  for s in "${SHOPS[@]}"; do
    got=$(held "$s"); checks=$((checks + 1))
    if [ "$got" = - ]; then BAD[$s]=$((BAD[$s] + 1)); failed=$((failed + 1)); else NOW[$s]=$got; fi
    [ "${NOW[$s]}" = "${FIRST[$s]}" ] && left=$((left + 1))
  done
  [ "$left" -eq 0 ] && break
done
stop_flood
served=0; renewed=0
for s in "${SHOPS[@]}"; do
  [ "${BAD[$s]}" -eq 0 ] && served=$((served + 1))
  [ "${NOW[$s]}" != "${FIRST[$s]}" ] && renewed=$((renewed + 1))
done
limited=$(grep -c 'too many certificate lookups' "$TMP/server.log" || true)

echo "flood: $(cat "$TMP/flood.out") at $FLOOD_RATE/s (the look-up limit is 50/s); refusals logged by the limiter: $limited"
echo "held certificates served throughout the renewal under the flood: $served of $HELD (goal: all); renewed: $renewed of $HELD; handshakes checked: $checks, failed: $failed"
printf 'dashboard handshakes/s (%d processes, %d s, median of %d): without the flood %s, with it %s (%.2f x)\n' \
  "$CLIENTS" "$SECS" "$REPS" "$quiet" "$flooded" "$(awk -v a="$flooded" -v b="$quiet" 'BEGIN {print (b > 0 ? a / b : 0)}')"
echo "rounds without: $(tr '\n' ' ' < "$TMP/quiet.r")| with: $(tr '\n' ' ' < "$TMP/flood.r")| handshake failures: $failures"

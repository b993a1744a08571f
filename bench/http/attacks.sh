#!/usr/bin/env bash
# The public front under hostile HTTP/2 clients: the real `quorvane-server
# run` (TLS, tls.mode manual, 2 event loops) beside Debian's nginx (2
# workers, "listen ... ssl http2", the same certificate), in one run. Each
# row is one attack from h2attack.py against each server in turn (fresh
# servers for every row, alternating, medians of $REPS): the server's RSS
# before, its peak and its RSS $SETTLE s after the attack's connections
# closed, its CPU seconds, and the normal `curl --http2` requests (one every
# 250 ms through the attack and the settling time) answered 200 within 1 s.
# Before the first round both servers take normal traffic of the attacks'
# shape (h2load: 40 connections of 100 concurrent streams, 20,000 requests
# of the page): "before" is then a server that has served such a burst, so
# that "after" tells what the attack left, not the working set that a first
# burst of any kind builds (on ours about 20 MiB, kept, not growing).
# Goals on every row: our peak <= 2x nginx's + 50 MiB, our RSS after within
# 10 MiB of before, every normal request answered. Under each row: the CPU
# each server spent per MB the attack sent it (the attack runs for the same
# time against both, and a server that ends its connections sooner is sent
# less), and for rapid reset the CPU per stream opened and reset.
#
# Our server is asked on its dashboard host (dashboard.localhost, whose "/"
# is a page of the website), nginx on its "/page", a copy of that page.
#   BUILD_DIR=build/release bash bench/http/attacks.sh
# Builds nothing: BUILD_DIR must hold a Release build of quorvane-server
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF
#   cmake --build build/release -j 4 --target quorvane-server
# Settings: QV_BENCH_SECS (seconds per attack, default 8), QV_BENCH_REPS
# (default 3), QV_BENCH_SETTLE (seconds after an attack, default 5),
# QV_BENCH_ROWS (which rows, by name, default all).
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD_DIR=${BUILD_DIR:-build/release}
SECS=${QV_BENCH_SECS:-8}
REPS=${QV_BENCH_REPS:-3}
SETTLE=${QV_BENCH_SETTLE:-5}
SERVER="$BUILD_DIR/cmd/quorvane-server/quorvane-server"
NGINX=${NGINX:-/usr/sbin/nginx}
HERE=bench/http
[ -x "$SERVER" ] || { echo "missing $SERVER (a Release build of quorvane-server)" >&2; exit 1; }
source bench/lib/nginx.sh
source bench/lib/edges.sh
bench_begin curl python3 openssl h2load
ulimit -n "$(ulimit -Hn)"
/usr/bin/python3 -c 'import h2, hpack, hyperframe' 2>/dev/null || { echo "python3-h2 is not installed" >&2; exit 1; }

# One certificate for both: the platform's names, the tunnel hosts by wildcard.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost \
  -addext "subjectAltName=DNS:localhost,DNS:dashboard.localhost,DNS:*.localhost" \
  -keyout "$TMP/key.pem" -out "$TMP/cert.pem" >/dev/null 2>&1

QV_PID=""
start_qv() {
  rm -rf "$TMP/server"
  server_config "" tls
  run_server "$SERVER" 2
  QV_PID=$SERVER_PID
  QV_TLS_PORT=$(sed -nE 's/^  Listening .*https 127\.0\.0\.1:([0-9]+).*/\1/p' "$TMP/server.out" | head -1)
  QV_URL="https://dashboard.localhost:$QV_TLS_PORT/"
  for _ in $(seq 100); do
    curl -sk --http2 -o /dev/null --resolve "dashboard.localhost:$QV_TLS_PORT:127.0.0.1" "$QV_URL" && break
    sleep 0.1
  done
}
stop_qv() {
  if [ -n "$QV_PID" ]; then
    kill "$QV_PID" 2>/dev/null || true
    wait "$QV_PID" 2>/dev/null || true
    QV_PID=""
  fi
}

# nginx serves a copy of our dashboard host's page, so that a stalled
# answer holds as many bytes on both sides.
start_qv
curl -sk --http2 --resolve "dashboard.localhost:$QV_TLS_PORT:127.0.0.1" "$QV_URL" -o "$TMP/page"
stop_qv
mkdir -p "$TMP/www"
cp "$TMP/page" "$TMP/www/page"
chmod 644 "$TMP/www/page"
NGINX_EXTRA='location = /page { default_type text/html; }'
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "page: $(wc -c <"$TMP/page") bytes; ${SECS}s per attack, RSS after ${SETTLE}s, median of $REPS, alternating"

# name attack connections
ROWS=(
  "hpack-bomb-1 hpack-bomb 1"
  "hpack-bomb-16 hpack-bomb 16"
  "zero-window-40x100 zero-window 40"
  "rapid-reset rapid-reset 16"
  "continuation continuation 16"
  "settings-flood settings-flood 16"
  "ping-flood ping-flood 16"
)
WANT=${QV_BENCH_ROWS:-}

printf '%-19s | %-33s | %-33s | %-7s %-7s %-5s\n' "" "quorvane: RSS MiB before/peak/after, CPU s" \
  "nginx: RSS MiB before/peak/after, CPU s" "" "" ""
printf '%-19s | %7s %7s %7s %8s | %7s %7s %7s %8s | %-9s %-9s %-7s %s\n' attack before peak after cpu \
  before peak after cpu "peak goal" "after goal" probes "goaway/conns"
for row in "${ROWS[@]}"; do
  read -r name attack conns <<<"$row"
  if [ -n "$WANT" ] && [[ " $WANT " != *" $name "* ]]; then continue; fi
  : >"$TMP/qv.txt"; : >"$TMP/ng.txt"
  start_qv
  start_nginx 2
  h2load -c 40 -m 100 -n 20000 -H ':authority: dashboard.localhost' "https://127.0.0.1:$QV_TLS_PORT/" >/dev/null 2>&1
  h2load -c 40 -m 100 -n 20000 "https://127.0.0.1:$NGINX_H2_PORT/page" >/dev/null 2>&1
  sleep "$SETTLE"
  for _ in $(seq "$REPS"); do
    /usr/bin/python3 "$HERE/h2attack.py" "$attack" "$QV_TLS_PORT" "$QV_PID" "$SECS" "$conns" \
      --authority dashboard.localhost --path / --settle "$SETTLE" \
      --probe "$QV_URL" --resolve "dashboard.localhost:$QV_TLS_PORT:127.0.0.1" >>"$TMP/qv.txt"
    /usr/bin/python3 "$HERE/h2attack.py" "$attack" "$NGINX_H2_PORT" "$(nginx_pids)" "$SECS" "$conns" \
      --authority localhost --path /page --settle "$SETTLE" \
      --probe "https://127.0.0.1:$NGINX_H2_PORT/page" >>"$TMP/ng.txt"
  done
  stop_qv
  stop_nginx
  # Fields: peak base cpu conns after goaways ok total slowest_ms sent_bytes
  # streams.
  med() { awk -v f="$2" '{print $f}' "$1" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
  qb=$(med "$TMP/qv.txt" 2); qp=$(med "$TMP/qv.txt" 1); qa=$(med "$TMP/qv.txt" 5); qc=$(med "$TMP/qv.txt" 3)
  nb=$(med "$TMP/ng.txt" 2); np=$(med "$TMP/ng.txt" 1); na=$(med "$TMP/ng.txt" 5); nc=$(med "$TMP/ng.txt" 3)
  probes=$(awk '{ok += $7; n += $8} END {printf "%d/%d", ok, n}' "$TMP/qv.txt")
  slow=$(awk '{if ($9 > m) m = $9} END {print m + 0}' "$TMP/qv.txt")
  # Per round: the GOAWAY codes the attack's connections read (code:count)
  # and how many connections it opened; those open at the round's end
  # read none.
  goaway=$(awk '{print $6 "/" $4}' "$TMP/qv.txt" | paste -sd' ')
  ng_goaway=$(awk '{print $6 "/" $4}' "$TMP/ng.txt" | paste -sd' ')
  ng_probes=$(awk '{ok += $7; n += $8} END {printf "%d/%d", ok, n}' "$TMP/ng.txt")
  awk -v n="$name" -v qb="$qb" -v qp="$qp" -v qa="$qa" -v qc="$qc" -v nb="$nb" -v np="$np" \
    -v na="$na" -v nc="$nc" -v pr="$probes" -v ga="$goaway" 'BEGIN {
    pg = (qp <= 2 * np + 50 * 1024) ? "met" : "missed"
    ag = (qa - qb <= 10 * 1024) ? "met" : "missed"
    printf "%-19s | %7.1f %7.1f %7.1f %8.2f | %7.1f %7.1f %7.1f %8.2f | %-9s %-9s %-7s %s\n",
      n, qb / 1024, qp / 1024, qa / 1024, qc, nb / 1024, np / 1024, na / 1024, nc, pg, ag, pr, ga }'
  echo "                      slowest normal request ${slow} ms; nginx: probes $ng_probes, goaway $ng_goaway"
  # CPU per MB sent, summed over the rounds (a round that sent nothing
  # adds nothing); for rapid reset also per stream.
  awk -v q="$TMP/qv.txt" -v g="$TMP/ng.txt" -v rr="$attack" 'BEGIN {
    while ((getline l < q) > 0) { split(l, f, " "); qc += f[3]; qs += f[10]; qn += f[11] }
    while ((getline l < g) > 0) { split(l, f, " "); gc += f[3]; gs += f[10]; gn += f[11] }
    printf "                      CPU per attack MB: ours %.3f s (%.1f MB sent), nginx %.3f s (%.1f MB sent)\n",
      (qs > 0 ? qc / (qs / 1e6) : 0), qs / 1e6, (gs > 0 ? gc / (gs / 1e6) : 0), gs / 1e6
    if (rr == "rapid-reset")
      printf "                      rapid reset: ours %.2f s for %d streams opened and reset (%.1f us each), nginx %.2f s for %d (%.1f us each)\n",
        qc, qn, (qn > 0 ? qc * 1e6 / qn : 0), gc, gn, (gn > 0 ? gc * 1e6 / gn : 0)
  }'

  # Each round's before/peak/after in MiB, ours then nginx's.
  paste -d' ' "$TMP/qv.txt" "$TMP/ng.txt" | awk '{printf "%s%.1f/%.1f/%.1f %.1f/%.1f/%.1f", (NR > 1 ? ", " : "                      rounds: "), $2 / 1024, $1 / 1024, $5 / 1024, $13 / 1024, $12 / 1024, $16 / 1024} END {print ""}'
done
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"

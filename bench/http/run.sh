#!/usr/bin/env bash
# Our hello server beside nginx (Debian's, started here on loopback with the
# same worker count), in one run:
#  1. wrk at 2, 4 and 8 workers and 64 and 512 connections, the two servers
#     alternating, medians of 3 runs: requests/s and p99 with their ratios
#     (goals: requests/s >= 0.8 of nginx, p99 <= 2x nginx's);
#  2. a 1 MiB answer (the same file from both) under wrk;
#  3. resident memory per idle keep-alive connection at 10,000 connections,
#     plain and over TLS (goals: <= 2 KiB and <= 16 KiB);
#  4. resident memory with 1,000 clients trickling 1 MiB heads (goal: under
#     the 64 MiB head budget plus 10 %);
#  5. HTTP/2 over TLS: h2load -c 64 -m 10 at 2 and 4 workers against nginx's
#     "listen ... ssl http2" with the same certificate, alternating, medians
#     of $QV_BENCH_H2_REPS (5) rounds, in two layouts (pinned: each server on
#     its own cores, h2load on others; shared: server and h2load on the same
#     cores): requests/s and p99 with their ratios, each server's user and
#     system CPU per request from its processes' /proc stat over the run,
#     the cores the server and h2load kept busy, and which of them bounds
#     the rate (goals: requests/s >= 1.5x, user CPU per request <= nginx's);
#  6. resident memory per idle HTTP/2 connection over TLS (one request each,
#     then idle) at $IDLE connections (goal: <= 8 KiB), nginx's beside it:
#     once from clients that insert nothing into the server's decoder table,
#     once from clients that index a field as browsers do;
#  7. HTTP/2 attacks (h2attack.py: rapid reset, endless CONTINUATION, HPACK
#     bomb, SETTINGS and PING floods from a client that does not read, shut
#     windows, requests that smuggle HTTP/1.1) from 16 connections for
#     QV_BENCH_SECS each, against both servers alternating, medians of
#     $REPS: peak RSS and CPU seconds side by side (goal: our peak at most
#     nginx's plus 32 MiB).
#  8. the first answer on a new TLS 1.3 connection from a client that
#     leaves Nagle on and writes its request after the handshake (goal:
#     under 5 ms), 200 connections each, nginx's beside it, medians of
#     $REPS rounds alternating.
#   BUILD_DIR=build/bench bash bench/http/run.sh
# Settings: QV_BENCH_SECS (wrk seconds per run, default 5), QV_BENCH_REPS
# (default 3), QV_BENCH_IDLE (idle connections, default 10000),
# QV_BENCH_PARTS (which parts to run, default "1 2 3 4 5 6 7 8").
# HTTP/2 (part 5): QV_BENCH_H2_REPS (rounds, default 5), QV_BENCH_H2_LAYOUTS
# (default "pinned shared"), QV_BENCH_H2_SERVER_CPUS (default 2,3,4,5: the
# first <workers> of them), QV_BENCH_H2_CLIENT_CPUS (8,9,10,11) and
# QV_BENCH_H2_SHARED_CPUS (2,3,4,5).
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD_DIR=${BUILD_DIR:-build/bench}
SECS=${QV_BENCH_SECS:-5}
REPS=${QV_BENCH_REPS:-3}
IDLE=${QV_BENCH_IDLE:-10000}
PARTS=${QV_BENCH_PARTS:-1 2 3 4 5 6 7 8}
BIN="$BUILD_DIR/bench/http/http_hello_server"
NGINX=${NGINX:-/usr/sbin/nginx}
HERE=bench/http
[ -x "$BIN" ] || { echo "missing $BIN (build with scripts/bench.sh)" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }
[ -x "$NGINX" ] || { echo "nginx is not installed" >&2; exit 1; }
if [[ " $PARTS " == *" 5 "* ]]; then
  command -v h2load >/dev/null || { echo "h2load (nghttp2-client) is not installed" >&2; exit 1; }
fi
ulimit -n "$(ulimit -Hn)"

TMP=$(mktemp -d)
QV_PID=""
NGINX_PID=""
source "$HERE/servers.sh"
trap 'stop_qv; stop_nginx; rm -rf "$TMP"' EXIT

head -c $((1 << 20)) /dev/urandom > "$TMP/file"
make_cert "$TMP"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"

median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

if [[ " $PARTS " == *" 1 "* ]]; then
  echo "== requests/s and p99 (wrk -d${SECS}s, median of $REPS, alternating)"
  printf '%-8s %-6s %12s %12s %7s %10s %10s %7s\n' workers conns qv_req/s nginx_req/s ratio qv_p99ms ng_p99ms p99x
  for w in 2 4 8; do
    start_qv "$w"
    start_nginx "$w"
    for c in 64 512; do
      : > "$TMP/qv.rps"; : > "$TMP/qv.p99"; : > "$TMP/ng.rps"; : > "$TMP/ng.p99"
      for _ in $(seq "$REPS"); do
        read -r r p < <(run_wrk "http://127.0.0.1:$QV_PORT/" "$c" "$SECS"); echo "$r" >> "$TMP/qv.rps"; echo "$p" >> "$TMP/qv.p99"
        read -r r p < <(run_wrk "http://127.0.0.1:$NGINX_PORT/" "$c" "$SECS"); echo "$r" >> "$TMP/ng.rps"; echo "$p" >> "$TMP/ng.p99"
      done
      qr=$(median < "$TMP/qv.rps"); qp=$(median < "$TMP/qv.p99")
      nr=$(median < "$TMP/ng.rps"); np=$(median < "$TMP/ng.p99")
      awk -v w="$w" -v c="$c" -v qr="$qr" -v nr="$nr" -v qp="$qp" -v np="$np" 'BEGIN {
        printf "%-8s %-6s %12.0f %12.0f %7.2f %10.2f %10.2f %7.2f\n", w, c, qr, nr, qr / nr, qp, np, qp / np }'
    done
    stop_qv
    stop_nginx
  done
fi

if [[ " $PARTS " == *" 2 "* ]]; then
  echo "== 1 MiB answer (2 workers, 64 connections, median of $REPS)"
  start_qv 2 --file "$TMP/file"
  start_nginx 2
  : > "$TMP/qv.rps"; : > "$TMP/ng.rps"
  for _ in $(seq "$REPS"); do
    read -r r p < <(run_wrk "http://127.0.0.1:$QV_PORT/file" 64 "$SECS"); echo "$r" >> "$TMP/qv.rps"
    read -r r p < <(run_wrk "http://127.0.0.1:$NGINX_PORT/file" 64 "$SECS"); echo "$r" >> "$TMP/ng.rps"
  done
  qr=$(median < "$TMP/qv.rps"); nr=$(median < "$TMP/ng.rps")
  awk -v qr="$qr" -v nr="$nr" 'BEGIN { printf "  quorvane %.0f req/s (%.0f MiB/s), nginx %.0f req/s (%.0f MiB/s), ratio %.2f\n", qr, qr, nr, nr, qr / nr }'
  stop_qv
  stop_nginx
fi

if [[ " $PARTS " == *" 3 "* ]]; then
  echo "== resident memory per idle keep-alive connection ($IDLE connections, 2 workers)"
  for tls in "" --tls; do
    if [ -z "$tls" ]; then start_qv 2; start_nginx 2; port_q=$QV_PORT; port_n=$NGINX_PORT; label=plain
    else start_qv 2 --tls "$TMP/cert.pem" "$TMP/key.pem"; start_nginx 2; port_q=$QV_PORT; port_n=$NGINX_TLS_PORT; label=TLS; fi
    read -r qb qa qper < <(python3 "$HERE/conns.py" idle "$port_q" "$IDLE" "$QV_PID" $tls)
    read -r nb na nper < <(python3 "$HERE/conns.py" idle "$port_n" "$IDLE" "$(nginx_pids)" $tls)
    printf '  %-5s quorvane %7.2f KiB/conn (RSS %d -> %d KiB)   nginx %7.2f KiB/conn (RSS %d -> %d KiB)\n' \
      "$label" "$qper" "$qb" "$qa" "$nper" "$nb" "$na"
    stop_qv
    stop_nginx
  done
fi

if [[ " $PARTS " == *" 4 "* ]]; then
  echo "== 1,000 clients trickling 1 MiB heads (head budget 64 MiB)"
  start_qv 2
  read -r before peak refused answered < <(python3 "$HERE/conns.py" trickle "$QV_PORT" 1000 "$QV_PID" $((1 << 20)))
  # What the heads take is the growth over the idle server's own RSS.
  awk -v b="$before" -v p="$peak" -v r="$refused" -v a="$answered" 'BEGIN {
    printf "  quorvane peak RSS %.1f MiB, %.1f MiB before: the heads took %.1f MiB (goal < %.1f MiB); %d clients cut off, %d answered 431\n", p / 1024, b / 1024, (p - b) / 1024, 64 * 1.1, r, a }'
  stop_qv
fi
if [[ " $PARTS " == *" 5 "* ]]; then
  # CPU ticks (user, system) the server's processes spent, every thread,
  # from /proc/<pid>/stat.
  cpu_ticks() {  # pids (comma-separated) -> "utime stime"
    local pid u=0 s=0 f
    for pid in ${1//,/ }; do
      read -r -a f < <(sed 's/.*) //' "/proc/$pid/stat")
      u=$((u + f[11])); s=$((s + f[12]))
    done
    echo "$u $s"
  }
  # Every thread of the given processes onto a CPU list.
  pin() {  # cpus pids (comma-separated)
    local pid
    for pid in ${2//,/ }; do taskset -a -cp "$1" "$pid" >/dev/null; done
  }
  # url secs pids client-cpus -> "rps p99_ms requests user_ticks sys_ticks
  # client_cpu_seconds wall_seconds" over the measured run.
  run_h2load_cpu() {
    local out rps p99 reqs u0 s0 u1 s1 cu cs wall
    taskset -c "$4" h2load -c 64 -m 10 -t 4 -D 1 "$1" >/dev/null 2>&1 || true  # warm-up
    rm -f "$TMP/h2load.log"
    read -r u0 s0 < <(cpu_ticks "$3")
    out=$(/usr/bin/time -f "clientcpu %U %S %e" -o "$TMP/h2load.time" \
      taskset -c "$4" h2load -c 64 -m 10 -t 4 -D "$2" --log-file="$TMP/h2load.log" "$1")
    read -r u1 s1 < <(cpu_ticks "$3")
    read -r _ cu cs wall < <(grep '^clientcpu' "$TMP/h2load.time")
    rps=$(awk '/^finished in/ {print $4}' <<<"$out")
    reqs=$(awk '/^requests:/ {print $8}' <<<"$out")
    # The log's third column: microseconds from each request to its answer.
    p99=$(awk '{print $3}' "$TMP/h2load.log" | sort -n |
      awk '{a[NR]=$1} END {print a[int(NR*0.99)]/1000}')
    echo "$rps $p99 $reqs $((u1 - u0)) $((s1 - s0)) $(awk -v u="$cu" -v s="$cs" 'BEGIN {print u + s}') $wall"
  }
  hz=$(getconf CLK_TCK)
  per_req() {  # ticks requests -> microseconds per request
    awk -v t="$1" -v n="$2" -v hz="$hz" 'BEGIN { printf "%.3f\n", t * 1e6 / hz / n }'
  }
  count_cpus() { taskset -c "$1" nproc; }
  H2_REPS=${QV_BENCH_H2_REPS:-5}
  H2_LAYOUTS=${QV_BENCH_H2_LAYOUTS:-pinned shared}
  # pinned: each server on its own cores (the first <workers> of
  # SERVER_CPUS), h2load's 4 threads on CLIENT_CPUS; shared: the server and
  # h2load on the same SHARED_CPUS.
  H2_SERVER_CPUS=${QV_BENCH_H2_SERVER_CPUS:-2,3,4,5}
  H2_CLIENT_CPUS=${QV_BENCH_H2_CLIENT_CPUS:-8,9,10,11}
  H2_SHARED_CPUS=${QV_BENCH_H2_SHARED_CPUS:-2,3,4,5}
  echo "== HTTP/2 over TLS: requests/s, p99 and CPU per request" \
    "(h2load -c 64 -m 10 -t 4 -D ${SECS}s, median of $H2_REPS rounds, the two servers alternating)"
  echo "   usr, sys: the server's user-space and kernel CPU microseconds per request (all its"
  echo "   threads or worker processes); srv, cli: cores busy in the server and in h2load over"
  echo "   the run; bound: the side that used (nearly) all the cores it had, which caps the rate"
  echo "   (goals: req/s >= 1.5x nginx's, usr <= 1.0x nginx's)"
  for layout in $H2_LAYOUTS; do
    for w in 2 4; do
      if [ "$layout" = pinned ]; then
        scpus=$(cut -d, -f1-"$w" <<<"$H2_SERVER_CPUS"); ccpus=$H2_CLIENT_CPUS
        echo "-- layout pinned, $w workers: servers on CPUs $scpus, h2load on CPUs $ccpus"
      else
        scpus=$H2_SHARED_CPUS; ccpus=$H2_SHARED_CPUS
        echo "-- layout shared, $w workers: servers and h2load on CPUs $scpus"
      fi
      ns=$(count_cpus "$scpus"); nc=$(count_cpus "$ccpus")
      start_qv "$w" --tls "$TMP/cert.pem" "$TMP/key.pem"
      start_nginx "$w"
      pin "$scpus" "$QV_PID"
      pin "$scpus" "$(nginx_pids)"
      for f in rps p99 usr sys srv cli; do : > "$TMP/qv.$f"; : > "$TMP/ng.$f"; done
      for _ in $(seq "$H2_REPS"); do
        for side in qv ng; do
          if [ "$side" = qv ]; then url="https://127.0.0.1:$QV_PORT/"; pids=$QV_PID
          else url="https://127.0.0.1:$NGINX_H2_PORT/"; pids=$(nginx_pids); fi
          read -r r p n u s c wall < <(run_h2load_cpu "$url" "$SECS" "$pids" "$ccpus")
          echo "$r" >> "$TMP/$side.rps"; echo "$p" >> "$TMP/$side.p99"
          per_req "$u" "$n" >> "$TMP/$side.usr"
          per_req "$s" "$n" >> "$TMP/$side.sys"
          awk -v t=$((u + s)) -v hz="$hz" -v wall="$wall" 'BEGIN { printf "%.2f\n", t / hz / wall }' >> "$TMP/$side.srv"
          awk -v c="$c" -v wall="$wall" 'BEGIN { printf "%.2f\n", c / wall }' >> "$TMP/$side.cli"
        done
      done
      printf '   %-6s %10s %6s %7s %7s %7s %6s %6s %-28s %s\n' server req/s p99ms usr sys usr_x srv cli bound rounds:req/s,usr
      for side in qv ng; do
        r=$(median < "$TMP/$side.rps"); p=$(median < "$TMP/$side.p99")
        u=$(median < "$TMP/$side.usr"); s=$(median < "$TMP/$side.sys")
        sv=$(median < "$TMP/$side.srv"); cl=$(median < "$TMP/$side.cli")
        [ "$side" = qv ] && { qr=$r; qu=$u; }
        rounds=$(paste -d/ "$TMP/$side.rps" "$TMP/$side.usr" |
          awk -F/ '{printf "%s%.0f/%.2f", (NR > 1 ? " " : ""), $1, $2}')
        awk -v side="$side" -v r="$r" -v p="$p" -v u="$u" -v s="$s" -v sv="$sv" -v cl="$cl" \
          -v ns="$ns" -v nc="$nc" -v layout="$layout" -v qu="$qu" -v rounds="$rounds" 'BEGIN {
          name = side == "qv" ? "ours" : "nginx"
          if (layout == "shared") {
            b = (sv + cl >= 0.9 * ns) ? sprintf("the %d shared cores (%.1f)", ns, sv + cl) : "none (cores idle)"
          } else if (sv >= 0.9 * ns && sv / ns >= cl / nc) {
            b = sprintf("server (%.2f of %d cores)", sv, ns)
          } else if (cl >= 0.9 * nc) {
            b = sprintf("h2load (%.2f of %d cores)", cl, nc)
          } else {
            b = "neither (latency)"
          }
          printf "   %-6s %10.0f %6.2f %7.3f %7.3f %7s %6.2f %6.2f %-28s %s\n", name, r, p, u, s,
            side == "qv" ? "" : sprintf("%.2f", qu / u), sv, cl, b, rounds }'
      done
      awk -v qr="$qr" -v nr="$(median < "$TMP/ng.rps")" -v qu="$qu" -v nu="$(median < "$TMP/ng.usr")" \
        -v layout="$layout" -v w="$w" 'BEGIN {
        printf "   ratio (%s, %d workers): req/s %.2fx nginx, usr %.2fx nginx\n", layout, w, qr / nr, qu / nu }'
      stop_qv
      stop_nginx
    done
  done
fi

if [[ " $PARTS " == *" 6 "* ]]; then
  echo "== resident memory per idle HTTP/2 connection over TLS ($IDLE connections, 2 workers)"
  for mode in --h2 --h2-indexed; do
    start_qv 2 --tls "$TMP/cert.pem" "$TMP/key.pem"
    start_nginx 2
    read -r qb qa qper < <(python3 "$HERE/conns.py" idle "$QV_PORT" "$IDLE" "$QV_PID" $mode)
    read -r nb na nper < <(python3 "$HERE/conns.py" idle "$NGINX_H2_PORT" "$IDLE" "$(nginx_pids)" $mode)
    label=$([ "$mode" = --h2 ] && echo "h2" || echo "h2 idx")
    printf '  %-6s quorvane %7.2f KiB/conn (RSS %d -> %d KiB)   nginx %7.2f KiB/conn (RSS %d -> %d KiB)\n' \
      "$label" "$qper" "$qb" "$qa" "$nper" "$nb" "$na"
    stop_qv
    stop_nginx
  done
fi

if [[ " $PARTS " == *" 7 "* ]]; then
  echo "== HTTP/2 attacks: 16 connections, ${SECS}s each, median of $REPS, alternating (2 workers)"
  printf '%-16s %12s %12s %10s %10s %8s\n' attack qv_peak_MiB ng_peak_MiB qv_cpu_s ng_cpu_s peak_goal
  for attack in rapid-reset continuation hpack-bomb settings-flood ping-flood zero-window smuggling; do
    : > "$TMP/qv.peak"; : > "$TMP/qv.cpu"; : > "$TMP/ng.peak"; : > "$TMP/ng.cpu"
    # Fresh servers for each attack: a peak is not the one the last attack left.
    start_qv 2 --tls "$TMP/cert.pem" "$TMP/key.pem" --file "$TMP/file"
    start_nginx 2
    for _ in $(seq "$REPS"); do
      read -r pk _ cpu _ < <(/usr/bin/python3 "$HERE/h2attack.py" "$attack" "$QV_PORT" "$QV_PID" "$SECS")
      echo "$pk" >> "$TMP/qv.peak"; echo "$cpu" >> "$TMP/qv.cpu"
      read -r pk _ cpu _ < <(/usr/bin/python3 "$HERE/h2attack.py" "$attack" "$NGINX_H2_PORT" "$(nginx_pids)" "$SECS")
      echo "$pk" >> "$TMP/ng.peak"; echo "$cpu" >> "$TMP/ng.cpu"
    done
    qp=$(median < "$TMP/qv.peak"); qc=$(median < "$TMP/qv.cpu")
    np=$(median < "$TMP/ng.peak"); nc=$(median < "$TMP/ng.cpu")
    awk -v a="$attack" -v qp="$qp" -v np="$np" -v qc="$qc" -v nc="$nc" 'BEGIN {
      printf "%-16s %12.1f %12.1f %10.2f %10.2f %8s\n", a, qp / 1024, np / 1024, qc, nc, (qp <= np + 32768 ? "met" : "missed") }'
    # Both servers still answer after each attack.
    curl -sk --http2 "https://127.0.0.1:$QV_PORT/" | grep -q Hello || echo "  quorvane stopped answering after $attack"
    curl -sk --http2 "https://127.0.0.1:$NGINX_H2_PORT/" | grep -q Hello || echo "  nginx stopped answering after $attack"
    stop_qv
    stop_nginx
  done
fi

if [[ " $PARTS " == *" 8 "* ]]; then
  echo "== first answer over TLS 1.3 from a Nagle client (200 connections, median of $REPS rounds)"
  start_qv 2 --tls "$TMP/cert.pem" "$TMP/key.pem"
  start_nginx 2
  : > "$TMP/qv.first"; : > "$TMP/ng.first"
  for _ in $(seq "$REPS"); do
    python3 "$HERE/conns.py" first "$QV_PORT" 200 >> "$TMP/qv.first"
    python3 "$HERE/conns.py" first "$NGINX_TLS_PORT" 200 >> "$TMP/ng.first"
  done
  qm=$(cut -d' ' -f1 "$TMP/qv.first" | median); qx=$(cut -d' ' -f2 "$TMP/qv.first" | median)
  nm=$(cut -d' ' -f1 "$TMP/ng.first" | median); nx=$(cut -d' ' -f2 "$TMP/ng.first" | median)
  printf '  quorvane median %.2f ms (max %.2f)   nginx median %.2f ms (max %.2f)   goal: under 5 ms\n' \
    "$qm" "$qx" "$nm" "$nx"
  stop_qv
  stop_nginx
fi
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"

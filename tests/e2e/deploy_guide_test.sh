#!/usr/bin/env bash
# Runs every command of the README's "Deploying" section, in order and as
# written, against a scratch root: the paths of the host (/etc/quorvane,
# /var/lib/quorvane, /usr/local/bin, ...) move under it, the dashboard's
# https URL becomes the server's loopback port, and the few tools that would
# change this machine are played by stubs: useradd and chown record, runuser
# runs the command as the current user, and systemctl is a small supervisor
# that runs the installed unit's ExecStart with its EnvironmentFile, waits
# for the banner and stops it with the unit's KillSignal. The build line is
# the one command left out here: .ci/run runs it, which this test checks.
# The operator's own edits of server.yml (listen on loopback, TLS off, the
# base domain localhost, loopback as the server's own address among the
# Integration API's callers, a mail server that is not there) are made where the
# README asks for them.
#
# Usage: deploy_guide_test.sh <quorvane-server binary> <repository root>
set -euo pipefail

server_bin=$(readlink -f "$1")
repo=$(readlink -f "$2")
cd "$repo"

work=$(mktemp -d "${TMPDIR:-/tmp}/qv-deploy-guide.XXXXXX")
root=$work/root
cleanup() {
  if [ -f "$work/pid" ] && kill -0 "$(cat "$work/pid")" 2>/dev/null; then
    kill -KILL "$(cat "$work/pid")" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "deploy_guide_test: $*" >&2
  if [ -f "$work/journal" ]; then
    echo "--- journal" >&2
    tail -n 60 "$work/journal" >&2
  fi
  exit 1
}

free_port() {
  /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
port=$(free_port)
closed_port=$(free_port)  # nothing listens there: the "mail server" and the "edge host"

mkdir -p "$root/usr/local/bin" "$root/etc/systemd/system" "$root/var/backups" "$work/bin"

# The path map, shared by the commands and the supervisor.
cat > "$work/paths.sed" <<EOF
s#build/release/cmd/quorvane-server/quorvane-server#$server_bin#g
s#/usr/local/bin/#$root/usr/local/bin/#g
s#/etc/quorvane#$root/etc/quorvane#g
s#/etc/systemd/system#$root/etc/systemd/system#g
s#/var/lib/quorvane#$root/var/lib/quorvane#g
s#/var/backups#$root/var/backups#g
s#/tmp/edge-1.json#$work/edge-1.json#g
s#https://dashboard.tunnels.example.com#http://dashboard.localhost:$port#g
s#host: "edge1.example.com", ssh_port: 22#host: "127.0.0.1", ssh_port: $closed_port#g
EOF

# ---- stubs ----
cat > "$work/bin/useradd" <<EOF
#!/bin/sh
echo "useradd \$*" >> "$work/calls"
EOF
cat > "$work/bin/chown" <<EOF
#!/bin/sh
echo "chown \$*" >> "$work/calls"
EOF
cat > "$work/bin/runuser" <<EOF
#!/bin/sh
echo "runuser \$*" >> "$work/calls"
while [ "\$#" -gt 0 ] && [ "\$1" != -- ]; do shift; done
shift
exec "\$@"
EOF
# install: the owner and group options name a user this machine lacks.
cat > "$work/bin/install" <<'EOF'
#!/bin/sh
n=$#
i=0
while [ "$i" -lt "$n" ]; do
  a=$1
  shift
  i=$((i + 1))
  case "$a" in
    -o|-g) shift; i=$((i + 1)) ;;
    *) set -- "$@" "$a" ;;
  esac
done
exec /usr/bin/install "$@"
EOF
cat > "$work/bin/journalctl" <<EOF
#!/bin/sh
# journalctl -u quorvane-server -n N --no-pager
n=40
while [ "\$#" -gt 0 ]; do
  [ "\$1" = -n ] && n=\$2
  shift
done
tail -n "\$n" "$work/journal"
EOF
cat > "$work/bin/systemctl" <<EOF
#!/usr/bin/env bash
# A small supervisor for one unit: what systemctl would do with it.
set -euo pipefail
unit_file=$root/etc/systemd/system/quorvane-server.service
key() { sed -n "s/^\$1=//p" "\$unit_file" | head -n 1 | sed -f "$work/paths.sed"; }
case "\$1" in
  daemon-reload)
    [ -f "\$unit_file" ] || { echo "systemctl: no unit" >&2; exit 1; } ;;
  enable)
    [ "\$2" = --now ] && [ "\$3" = quorvane-server ] || { echo "systemctl: \$*?" >&2; exit 1; }
    exec_start=\$(key ExecStart)
    env_file=\$(key EnvironmentFile)
    [ -n "\$exec_start" ] && [ -f "\$env_file" ] || { echo "systemctl: ExecStart or EnvironmentFile" >&2; exit 1; }
    (
      set -a
      . "\$env_file"
      set +a
      cd /
      exec setsid \$exec_start > "$work/journal" 2>&1
    ) &
    echo \$! > "$work/pid"
    for _ in \$(seq 1 600); do
      grep -q 'Press Ctrl+C to stop.' "$work/journal" 2>/dev/null && exit 0
      kill -0 "\$(cat "$work/pid")" 2>/dev/null || { echo "systemctl: the service exited" >&2; exit 1; }
      sleep 0.1
    done
    echo "systemctl: no banner within 60 seconds" >&2
    exit 1 ;;
  stop)
    sig=\$(key KillSignal)
    pid=\$(cat "$work/pid")
    kill -"\${sig#SIG}" "\$pid"
    for _ in \$(seq 1 300); do
      kill -0 "\$pid" 2>/dev/null || exit 0
      sleep 0.1
    done
    echo "systemctl: still running 30 seconds after \$sig" >&2
    exit 1 ;;
  *) echo "systemctl: \$1 is not played here" >&2; exit 1 ;;
esac
EOF
chmod 0755 "$work/bin/"*
export PATH="$work/bin:$PATH"

# deploy/server.yml as it stands, through the binary's own loader: only
# the data directory moves, and the secrets key comes from the environment
# as the unit's EnvironmentFile gives it. Nothing in it reaches a mail
# server or a CA the operator did not choose.
grep -qE '^  host: ' deploy/server.yml && fail "deploy/server.yml names a mail server"
grep -qE '^  ca: ' deploy/server.yml && fail "deploy/server.yml chooses the CA"
grep -q '^  dns_provider: cloudflare$' deploy/server.yml ||
  fail "deploy/server.yml does not get the wildcard through DNS-01"
as_is=$(QUORVANE_DATA_DIR="$work/as-is" QUORVANE_SECRETS_KEY=$(openssl rand -hex 32) \
  "$server_bin" migrate --config deploy/server.yml 2>&1) ||
  fail "deploy/server.yml does not load as it stands: $as_is"
[ -f "$work/as-is/quorvane.db" ] || fail "migrate of deploy/server.yml made no database: $as_is"

# ---- the section's command blocks, as the README writes them ----
/usr/bin/python3 - README.md "$work/blocks" <<'EOF'
import os, sys
text = open(sys.argv[1]).read()
start = text.index("\n## Deploying\n")
end = text.find("\n## ", start + 1)
section = text[start:end if end >= 0 else len(text)]
blocks, cur = [], []
for line in section.split("\n"):
    if line.startswith("    "):
        cur.append(line[4:])
    elif cur and line.strip() == "":
        blocks.append(cur)
        cur = []
    elif cur:
        blocks.append(cur)
        cur = []
if cur:
    blocks.append(cur)
os.makedirs(sys.argv[2])
for i, b in enumerate(blocks):
    with open(os.path.join(sys.argv[2], "%02d.sh" % i), "w") as f:
        f.write("\n".join(b) + "\n")
EOF
[ "$(ls "$work/blocks" | wc -l)" -ge 8 ] || fail "the Deploying section has too few command blocks"

build_line='bash scripts/install-deps.sh && bash scripts/run.sh version'
grep -v '^[[:space:]]*#' .ci/run | sed 's/^[[:space:]]*//' | grep -qxF "$build_line" ||
  fail ".ci/run does not run the README's build line: $build_line"

# The operator's edits of the installed configuration and secrets, for a
# server whose public address is loopback.
operator_edits() {
  local yml=$root/etc/quorvane/server.yml env=$root/etc/quorvane/quorvane.env
  sed -i -e "s#/var/lib/quorvane#$root/var/lib/quorvane#g" \
    -e 's/^base_domain: tunnels.example.com$/base_domain: localhost/' \
    -e 's/^  mode: acme$/  mode: "off"/' \
    -e '/^  dns_provider: cloudflare$/d' \
    -e "s/^  http: \":80\"$/  http: \"127.0.0.1:$port\"/" \
    -e 's/^  https: ":443"$/  https: "127.0.0.1:0"/' \
    -e 's/^  bind_addr: 0.0.0.0$/  bind_addr: 127.0.0.1/' \
    -e 's/^  # host: smtp.example.com$/  host: 127.0.0.1/' \
    -e "s/^  port: 587$/  port: $closed_port/" \
    -e 's/^cluster:$/cluster:\n  allow_private_targets: true/' \
    -e 's#^    - 203.0.113.10/32$#    - 127.0.0.1/32#' "$yml"
  grep -q "^  http: \"127.0.0.1:$port\"$" "$yml" || fail "server.yml has no listen.http line to edit"
  grep -q '^  host: 127.0.0.1$' "$yml" || fail "server.yml has no commented smtp.host line to edit"
  sed -i -e 's/^QUORVANE_SMTP_PASSWORD=$/QUORVANE_SMTP_PASSWORD=mail-secret-1234/' \
    -e "s/^QUORVANE_ADMIN_PASSWORD=$/QUORVANE_ADMIN_PASSWORD='first admin password'/" "$env"
}

# The blocks share one shell, as an operator's session does.
session=$work/session.sh
{
  echo 'set -euo pipefail'
  echo "cd '$repo'"
} > "$session"
for b in "$work"/blocks/*.sh; do
  if grep -qxF "$build_line" "$b"; then
    grep -vxF "$build_line" "$b" > "$b.rest" || true
    mv "$b.rest" "$b"
  fi
  sed -f "$work/paths.sed" "$b" > "$b.run"
  {
    echo "echo '>>> block $(basename "$b")'"
    cat "$b.run"
    if grep -q 'deploy/quorvane.env' "$b"; then
      echo "operator_edits"
    fi
  } >> "$session"
done
# Every path of the host is under the scratch root now.
if grep -nE '(^|[ "=])/(etc|var|usr/local)/' "$session" | grep -v "$root"; then
  fail "a command still names a path of this machine"
fi

export -f operator_edits fail
export root port closed_port work
out=$(bash "$session" 2>&1) || { echo "$out" >&2; fail "a command of the Deploying section failed"; }
echo "$out"

# ---- what the commands left ----
journal=$(cat "$work/journal")
grep -q 'Quorvane Tunnels server ' <<<"$journal" || fail "no banner in the journal"
grep -q "Dashboard .*http://dashboard.localhost:$port/" <<<"$journal" || fail "banner: dashboard"
grep -q "  Config .*$root/etc/quorvane/server.yml" <<<"$journal" || fail "banner: config path"
grep -q '  Secrets key .*cluster.secrets_key (key id k1)' <<<"$journal" || fail "banner: secrets key"
grep -q '  Integration API .*on at .*(callers: 127.0.0.1/32, 198.51.100.7/32)' <<<"$journal" ||
  fail "banner: Integration API"
grep -q 'Password reset' <<<"$journal" && fail "banner: reset mail said to be off with smtp.host set"
# run --check made the administrator, before the service's first start.
grep -q 'bootstrap admin created' <<<"$out" || fail "the administrator was not created"
grep -q 'The configuration is ready to run.' <<<"$out" || fail "run --check did not pass"
grep -q '^QUORVANE_ADMIN_PASSWORD=' "$root/etc/quorvane/quorvane.env" &&
  fail "the administrator's password is still in the secrets file"
grep -q "useradd --system --home-dir $root/var/lib/quorvane" "$work/calls" || fail "useradd not run"
grep -q "runuser -u quorvane -- $root/usr/local/bin/quorvane-server run --check" "$work/calls" ||
  fail "run --check not run as the service user"

backup=$root/var/backups/quorvane/quorvane-$(date +%F).db
[ "$(sqlite3 "$backup" 'SELECT email FROM users WHERE is_admin = 1')" = admin@example.com ] ||
  fail "the backup does not hold the administrator"
grep -q '^ok$' <<<"$out" || fail "the backup's integrity check did not print ok"
grep -q ' quorvane-server-linux-amd64$' <<<"$out" || fail "SHA256SUMS was not served"

# The install job was queued and ran: its host refuses the connection, so
# it fails, and the job's view says why.
[ "$(jq -r .job.status "$work/edge-1.json")" = queued ] || fail "edge-1: $(cat "$work/edge-1.json")"
grep -q '"status": "failed"' <<<"$out" || grep -q '"status": "running"' <<<"$out" ||
  grep -q '"status": "queued"' <<<"$out" || fail "no job status in the job view"

# The unit as systemd reads it, with its binary where the unit says.
if command -v systemd-analyze > /dev/null; then
  mkdir -p "$work/unit"
  sed "s#/usr/local/bin/quorvane-server#$server_bin#" deploy/quorvane-server.service \
    > "$work/unit/quorvane-server.service"
  systemd-analyze verify "$work/unit/quorvane-server.service" || fail "systemd-analyze verify"
fi

# The unit's stop: SIGTERM, an orderly shutdown within its TimeoutStopSec.
systemctl stop quorvane-server || fail "the service did not stop"
grep -q 'quorvane-server stopped' "$work/journal" || fail "no orderly stop"
echo "deploy guide: every command ran"

#!/bin/sh
# Installs or reinstalls the quorvane edge node on this machine. The control
# server sends this script on standard input, after a preamble of QV_
# parameters, to "sh -s" run as root. Phase "prepare" checks the machine,
# stages the uploaded binary, keeps the previous installation for a rollback,
# makes a new node key and writes node.yml; phase "start" opens the firewall,
# installs the units and starts the node. Lines that begin with "::" are
# markers that the control server reads; everything else is shown to staff.
set -eu
umask 077
LC_ALL=C
export LC_ALL
PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export PATH

qv_cur=parameters
qv_marked=0
qv_upload_dir=
qv_bin=/usr/local/bin/quorvane-server
qv_lib=/usr/local/lib/quorvane
qv_staging=$qv_lib/staging
qv_etc=/etc/quorvane
qv_data=/var/lib/quorvane

qv_error() {
  if [ "$qv_marked" = 0 ]; then
    printf '::error::%s\n' "$1"
    qv_marked=1
  fi
}
qv_fail() {
  qv_error "$1"
  exit 1
}
qv_step() {
  qv_cur=$1
  printf '::step::%s\n' "$1"
}
qv_note() { printf '%s\n' "$1"; }

# The upload directory is removed on every way out, but only once QV_BIN has
# passed its check: a refused value never names a directory for root to delete.
# shellcheck disable=SC2317 # called by the EXIT trap
qv_on_exit() {
  qv_status=$?
  trap - EXIT
  set +e
  if [ -n "$qv_upload_dir" ]; then
    rm -rf -- "$qv_upload_dir"
  fi
  if [ "$qv_status" -ne 0 ] && [ "$qv_marked" = 0 ]; then
    printf '::error::The installer stopped in step %s (exit status %s).\n' "$qv_cur" "$qv_status"
  fi
  exit "$qv_status"
}
trap qv_on_exit EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# True when $2 is non-empty and made only of the characters of the bracket
# expression $1.
qv_only() {
  [ -n "$2" ] || return 1
  case $2 in
    *[!$1]*) return 1 ;;
  esac
  return 0
}
qv_bad() { qv_fail "Invalid installer parameter $1."; }

qv_check_params() {
  case ${QV_PHASE:-} in prepare | start) ;; *) qv_bad QV_PHASE ;; esac
  case ${QV_KIND:-} in install | reinstall) ;; *) qv_bad QV_KIND ;; esac

  qv_v=${QV_SERVER_ID:-}
  qv_r=${qv_v#srv_}
  if [ "$qv_r" = "$qv_v" ] || [ ${#qv_r} -ne 20 ] || ! qv_only 'a-z2-7' "$qv_r"; then
    qv_bad QV_SERVER_ID
  fi

  qv_v=${QV_CONTROL_URL:-}
  case $qv_v in
    wss://*) qv_r=${qv_v#wss://} ;;
    ws://*) qv_r=${qv_v#ws://} ;;
    *) qv_bad QV_CONTROL_URL ;;
  esac
  qv_host=${qv_r%/_quorvane/node}
  if [ "$qv_host" = "$qv_r" ] || [ -z "$qv_host" ] || ! qv_only 'A-Za-z0-9._:/-' "$qv_v"; then
    qv_bad QV_CONTROL_URL
  fi

  qv_v=${QV_CONTROL_KEY:-}
  qv_r=${qv_v#ed25519:}
  if [ "$qv_r" = "$qv_v" ] || [ ${#qv_r} -ne 43 ] || ! qv_only 'A-Za-z0-9_-' "$qv_r"; then
    qv_bad QV_CONTROL_KEY
  fi

  case ${QV_CHANNEL_BINDING:-} in 0 | 1) ;; *) qv_bad QV_CHANNEL_BINDING ;; esac

  qv_v=${QV_TCP_RANGE:-}
  qv_tcp_lo=${qv_v%%-*}
  qv_tcp_hi=${qv_v#*-}
  if [ "$qv_tcp_lo" = "$qv_v" ] || ! qv_only '0-9' "$qv_tcp_lo" || ! qv_only '0-9' "$qv_tcp_hi" ||
    [ ${#qv_tcp_lo} -gt 5 ] || [ ${#qv_tcp_hi} -gt 5 ]; then
    qv_bad QV_TCP_RANGE
  fi
  # Leading zeros off, so that the shell never reads the numbers as octal.
  qv_tcp_lo=${qv_tcp_lo#"${qv_tcp_lo%%[!0]*}"}
  qv_tcp_hi=${qv_tcp_hi#"${qv_tcp_hi%%[!0]*}"}
  qv_tcp_lo=${qv_tcp_lo:-0}
  qv_tcp_hi=${qv_tcp_hi:-0}
  if [ "$qv_tcp_lo" -lt 1024 ] || [ "$qv_tcp_hi" -gt 65535 ] || [ "$qv_tcp_lo" -gt "$qv_tcp_hi" ]; then
    qv_bad QV_TCP_RANGE
  fi

  qv_v=${QV_BIN:-}
  qv_r=${qv_v#/tmp/quorvane-install.}
  qv_rand=${qv_r%/quorvane-server}
  if [ "$qv_r" = "$qv_v" ] || [ "$qv_rand" = "$qv_r" ] || [ ${#qv_rand} -ne 8 ] ||
    ! qv_only 'A-Za-z0-9' "$qv_rand"; then
    qv_bad QV_BIN
  fi
  qv_upload_dir=/tmp/quorvane-install.$qv_rand
  qv_rollback=$qv_lib/rollback/$qv_rand

  qv_v=${QV_SHA256:-}
  if [ ${#qv_v} -ne 64 ] || ! qv_only '0-9a-f' "$qv_v"; then
    qv_bad QV_SHA256
  fi
  case ${QV_IPV6:-} in 0 | 1) ;; *) qv_bad QV_IPV6 ;; esac
}

# Fails when a path that root is about to read or write is a symbolic link:
# the service account owns /var/lib/quorvane and could point one anywhere.
qv_no_link() {
  if [ -L "$1" ]; then
    qv_fail "$1 is a symbolic link; remove it and run Reinstall."
  fi
}

# A directory with its mode and owner; an existing link in its place fails.
qv_dir() {
  qv_no_link "$1"
  if [ ! -d "$1" ]; then
    mkdir -m "$2" -- "$1"
  fi
  chown -h "$3" -- "$1"
  chmod "$2" -- "$1"
}

# Writes standard input to $1 through a fresh temporary file beside it, with
# mode $2 and owner $3, then renames it over $1.
qv_write() {
  qv_no_link "$1"
  qv_tmp=$(mktemp "$1.XXXXXXXX")
  cat >"$qv_tmp"
  chown -h "$3" -- "$qv_tmp"
  chmod "$2" -- "$qv_tmp"
  mv -f -- "$qv_tmp" "$1"
}

qv_restorecon() {
  if command -v selinuxenabled >/dev/null 2>&1 && selinuxenabled; then
    restorecon "$@" || true
  fi
}

# The version that the installed program reports: the second word of the
# first line of its "version" output, "unknown" when odd.
qv_version() {
  qv_ver=$("$qv_bin" version 2>/dev/null | head -n 1 | awk '{ print $2 }') || qv_ver=
  case $qv_ver in
    '' | *[!0-9A-Za-z.+-]*) qv_ver=unknown ;;
  esac
}

qv_check() {
  qv_step check
  [ "$(id -u)" = 0 ] || qv_fail "The installer must run as root."
  [ -d /run/systemd/system ] || qv_fail "systemd is required (this machine does not run systemd)."
  case $(uname -m) in
    x86_64 | amd64) qv_arch=amd64 ;;
    aarch64 | arm64) qv_arch=arm64 ;;
    *) qv_fail "Unsupported CPU architecture (amd64 and arm64 are supported)." ;;
  esac
  qv_os_id=
  if [ -r /etc/os-release ]; then
    qv_os_id=$(sed -n 's/^ID=//p' /etc/os-release | head -n 1 | tr -d "\"'")
  fi
  case $qv_os_id in
    '' | *[!a-z0-9._-]*) qv_os_id=unknown ;;
  esac
}

qv_packages() {
  qv_step packages
  if [ -s /etc/ssl/certs/ca-certificates.crt ] || [ -s /etc/pki/tls/certs/ca-bundle.crt ]; then
    return 0
  fi
  qv_note "Installing ca-certificates ($qv_os_id)."
  if command -v apt-get >/dev/null 2>&1; then
    qv_apt() {
      DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=120 -q -y "$@"
    }
    if ! qv_apt install ca-certificates; then
      qv_apt update
      qv_apt install ca-certificates
    fi
  elif command -v dnf >/dev/null 2>&1; then
    dnf -q -y install ca-certificates
  elif command -v yum >/dev/null 2>&1; then
    yum -q -y install ca-certificates
  else
    qv_fail "ca-certificates is missing and no supported package manager (apt-get, dnf, yum) was found."
  fi
}

qv_ntp_synced() {
  [ "$(timedatectl show -p NTPSynchronized --value 2>/dev/null)" = yes ]
}

qv_timesync() {
  qv_step timesync
  if ! command -v timedatectl >/dev/null 2>&1; then
    qv_note "warning: timedatectl is missing; make sure the clock is synchronized (NTP)."
    return 0
  fi
  qv_ntp_synced && return 0
  for qv_u in chronyd.service chrony.service systemd-timesyncd.service; do
    if systemctl list-unit-files --no-legend "$qv_u" 2>/dev/null | grep -q "^$qv_u"; then
      systemctl enable --now "$qv_u" || true
      break
    fi
  done
  timedatectl set-ntp true || true
  qv_i=0
  while [ "$qv_i" -lt 10 ]; do
    qv_ntp_synced && return 0
    sleep 1
    qv_i=$((qv_i + 1))
  done
  qv_note "warning: the clock is not NTP-synchronized yet. The node corrects credentials against the control server clock, but enable NTP on this machine."
}

qv_portrange() {
  qv_step portrange
  qv_eph=$(cat /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null) || return 0
  # shellcheck disable=SC2086 # split into the two numbers on purpose
  set -- $qv_eph
  [ $# -eq 2 ] || return 0
  qv_only '0-9' "$1" && qv_only '0-9' "$2" || return 0
  qv_eph_lo=$1
  qv_eph_hi=$2
  if [ "$qv_tcp_lo" -le "$qv_eph_hi" ] && [ "$qv_eph_lo" -le "$qv_tcp_hi" ]; then
    qv_fail "The TCP port range $QV_TCP_RANGE overlaps the kernel's ephemeral port range $qv_eph_lo-$qv_eph_hi (net.ipv4.ip_local_port_range). Choose another tcp_port_range or change that sysctl."
  fi
}

qv_user() {
  qv_step user
  if ! getent group quorvane >/dev/null 2>&1; then
    groupadd --system quorvane
  fi
  if ! id -u quorvane >/dev/null 2>&1; then
    qv_nologin=/usr/sbin/nologin
    [ -x "$qv_nologin" ] || qv_nologin=/sbin/nologin
    useradd --system --gid quorvane --home-dir "$qv_data" --no-create-home \
      --shell "$qv_nologin" quorvane
  fi
}

qv_directories() {
  qv_step directories
  qv_dir "$qv_etc" 0750 root:quorvane
  qv_dir "$qv_data" 0750 quorvane:quorvane
  qv_dir "$qv_data/upgrade" 0750 quorvane:quorvane
  qv_dir "$qv_lib" 0755 root:root
  qv_dir "$qv_staging" 0700 root:root
  rm -f -- "$qv_data/upgrade/request.json" "$qv_data/upgrade/quorvane-server.new"
  rm -rf -- "$qv_lib/rollback"
  rm -f -- "$qv_bin.prev" "$qv_etc/node.yml.prev" "$qv_data/node.key.prev"
}

qv_binary() {
  qv_step binary
  if [ ! -f "$QV_BIN" ] || [ -L "$QV_BIN" ]; then
    qv_fail "The uploaded binary is missing."
  fi
  qv_staged=$qv_staging/quorvane-server
  rm -f -- "$qv_staged"
  cp -- "$QV_BIN" "$qv_staged"
  chown -h root:root -- "$qv_staged"
  chmod 0700 -- "$qv_staged"
  rm -rf -- "$qv_upload_dir"
  qv_upload_dir=
  # The check runs on the root-owned copy, never on the upload that the
  # login could still change.
  qv_sum=$(sha256sum -- "$qv_staged" | awk '{ print $1 }')
  if [ "$qv_sum" != "$QV_SHA256" ]; then
    rm -f -- "$qv_staged"
    qv_fail "The uploaded binary does not match its checksum."
  fi
  if [ "$QV_KIND" = reinstall ]; then
    qv_dir "$qv_lib/rollback" 0700 root:root
    rm -rf -- "$qv_rollback"
    mkdir -m 0700 -- "$qv_rollback"
    for qv_pair in "$qv_bin:quorvane-server" "$qv_etc/node.yml:node.yml" "$qv_data/node.key:node.key"; do
      qv_src=${qv_pair%:*}
      qv_no_link "$qv_src"
      if [ -f "$qv_src" ]; then
        cp -p -- "$qv_src" "$qv_rollback/${qv_pair##*:}"
      fi
    done
    # Whether the node ran (or was to run at boot) before: a rollback starts
    # it again only then, and otherwise leaves it stopped and disabled.
    if systemctl is-enabled --quiet quorvane-node.service 2>/dev/null ||
      systemctl is-active --quiet quorvane-node.service 2>/dev/null; then
      : >"$qv_rollback/enabled"
    fi
    : >"$qv_rollback/complete"
    printf '::prev::kept\n'
  fi
  qv_no_link "$qv_bin"
  chmod 0755 -- "$qv_staged"
  mv -f -- "$qv_staged" "$qv_bin"
  qv_restorecon "$qv_bin"
  "$qv_bin" version >/dev/null 2>&1 || qv_fail "The installed quorvane-server binary does not run on this machine."
  qv_version
  qv_note "Installed quorvane-server $qv_ver."
}

qv_nodekey() {
  qv_step nodekey
  rm -f -- "$qv_data/removed"
  qv_no_link "$qv_data/node.key"
  qv_out=$("$qv_bin" node keygen --out "$qv_data/node.key" --owner quorvane) ||
    qv_fail "Generating the node key failed."
  qv_pub=$(printf '%s\n' "$qv_out" | sed -n 's/^::pubkey::\([A-Za-z0-9_-]\{43\}\)$/\1/p' | head -n 1)
  [ -n "$qv_pub" ] || qv_fail "The node key generator printed no public key."
}

# Sets qv_y to $1 as a single-quoted YAML scalar, which reads back as
# written whatever it holds (blanks, colons, "#", quotes, backslashes): a
# quote is doubled, and a "${NAME}" reference, which the node's configuration
# reader would replace with the environment's value, is written "$${NAME}".
# A control character has no such form: it is refused.
qv_yaml() {
  case $1 in
    *[[:cntrl:]]*) qv_fail "A value for node.yml contains a control character." ;;
  esac
  qv_y=$(printf '%s' "$1" | sed -e "s/'/''/g" -e 's/\${\([A-Za-z_][A-Za-z0-9_]*\)}/$${\1}/g')
  qv_y="'$qv_y'"
}

# node.yml in the nested form that the node's configuration reader loads.
qv_config() {
  qv_step config
  qv_binding="  # control_channel_binding: true"
  [ "$QV_CHANNEL_BINDING" = 0 ] && qv_binding="  control_channel_binding: false"
  qv_insecure="  # insecure_control: true"
  qv_tls=cluster
  case $QV_CONTROL_URL in
    ws://*)
      qv_insecure="  insecure_control: true"
      qv_tls=off
      ;;
  esac
  qv_bind=0.0.0.0
  [ "$QV_IPV6" = 1 ] && qv_bind="::"
  qv_yaml "$QV_SERVER_ID"
  qv_y_id=$qv_y
  qv_yaml "$QV_CONTROL_URL"
  qv_y_url=$qv_y
  qv_yaml "$QV_CONTROL_KEY"
  qv_y_key=$qv_y
  qv_yaml "$qv_data/node.key"
  qv_y_keyfile=$qv_y
  qv_yaml "$qv_bind"
  qv_y_bind=$qv_y
  qv_yaml "$QV_TCP_RANGE"
  qv_y_range=$qv_y
  qv_yaml "$qv_data"
  qv_y_data=$qv_y
  qv_write "$qv_etc/node.yml" 0640 root:quorvane <<EOT
# Managed by the quorvane control server; a Reinstall writes it again.
mode: node
node:
  id: $qv_y_id
  control_url: $qv_y_url
  control_key: $qv_y_key
  key_file: $qv_y_keyfile
$qv_binding
$qv_insecure
listen:
  http: ':80'
  https: ':443'
tcp:
  bind_addr: $qv_y_bind
  port_range: $qv_y_range
data_dir: $qv_y_data
tls:
  mode: $qv_tls
log_format: json
EOT
}

qv_sysctl() {
  qv_step sysctl
  qv_write /etc/sysctl.d/90-quorvane.conf 0644 root:root <<EOT
net.core.somaxconn=4096
net.ipv4.tcp_max_syn_backlog=8192
EOT
  sysctl --system >/dev/null 2>&1 ||
    qv_note "warning: sysctl --system reported an error; the connection backlog settings may not be active."
}

# True when the INPUT chain of $1 (iptables or ip6tables) drops what no rule
# accepts.
qv_blocks() {
  command -v "$1" >/dev/null 2>&1 || return 1
  qv_rules=$("$1" -S INPUT 2>/dev/null) || return 1
  printf '%s\n' "$qv_rules" | grep -q '^-P INPUT DROP' && return 0
  qv_last=$(printf '%s\n' "$qv_rules" | grep '^-A INPUT' | tail -n 1)
  case $qv_last in
    "-A INPUT -j DROP" | "-A INPUT -j REJECT"*) return 0 ;;
  esac
  return 1
}

qv_open_ports() {
  for qv_p in 80 443 "$qv_tcp_lo:$qv_tcp_hi"; do
    if ! "$1" -C INPUT -p tcp --dport "$qv_p" -j ACCEPT 2>/dev/null; then
      "$1" -I INPUT 1 -p tcp --dport "$qv_p" -j ACCEPT
    fi
  done
}

qv_firewall() {
  qv_step firewall
  if command -v ufw >/dev/null 2>&1 && ufw status 2>/dev/null | grep -q '^Status: active'; then
    ufw allow 80/tcp
    ufw allow 443/tcp
    ufw allow "$qv_tcp_lo:$qv_tcp_hi/tcp"
    qv_note "Opened 80, 443 and $qv_tcp_lo-$qv_tcp_hi/tcp in ufw."
  elif command -v firewall-cmd >/dev/null 2>&1 && firewall-cmd --state >/dev/null 2>&1; then
    firewall-cmd --permanent --add-service=http
    firewall-cmd --permanent --add-service=https
    firewall-cmd --permanent --add-port="$qv_tcp_lo-$qv_tcp_hi/tcp"
    firewall-cmd --reload
    qv_note "Opened http, https and $qv_tcp_lo-$qv_tcp_hi/tcp in firewalld."
  elif qv_blocks iptables; then
    qv_open_ports iptables
    if qv_blocks ip6tables; then
      qv_open_ports ip6tables
    fi
    if command -v netfilter-persistent >/dev/null 2>&1; then
      netfilter-persistent save ||
        qv_note "warning: netfilter-persistent save failed; the new iptables rules are lost at reboot."
    else
      qv_note "warning: the new iptables rules are not saved and are lost at reboot unless you save them."
    fi
    qv_note "Opened 80, 443 and $qv_tcp_lo-$qv_tcp_hi/tcp in iptables."
  else
    qv_note "No host firewall detected. Open 80, 443 and $qv_tcp_lo-$qv_tcp_hi/tcp in your cloud provider's security group."
  fi
}

qv_units() {
  qv_step units
  if [ -z "${QV_UNIT_NODE:-}" ] || [ -z "${QV_UNIT_UPGRADE_PATH:-}" ] ||
    [ -z "${QV_UNIT_UPGRADE_SERVICE:-}" ]; then
    qv_bad QV_UNIT_NODE
  fi
  qv_unit_dir=/etc/systemd/system
  # Here-documents, not pipes: a refusal inside qv_write must end this shell.
  qv_write "$qv_unit_dir/quorvane-node.service" 0644 root:root <<EOT
$QV_UNIT_NODE
EOT
  qv_write "$qv_unit_dir/quorvane-node-upgrade.path" 0644 root:root <<EOT
$QV_UNIT_UPGRADE_PATH
EOT
  qv_write "$qv_unit_dir/quorvane-node-upgrade.service" 0644 root:root <<EOT
$QV_UNIT_UPGRADE_SERVICE
EOT
  qv_restorecon "$qv_unit_dir/quorvane-node.service" "$qv_unit_dir/quorvane-node-upgrade.path" \
    "$qv_unit_dir/quorvane-node-upgrade.service"
  systemctl daemon-reload
  systemctl enable --now quorvane-node-upgrade.path
  systemctl enable quorvane-node.service
}

# The node's own last message: one line of printable text, short enough for
# the error marker.
qv_node_said() {
  qv_said=$(journalctl -u quorvane-node.service -t quorvane-server -n 1 -o cat --no-pager 2>/dev/null |
    tail -n 1 | tr -cd '[:print:]' | cut -c 1-160) || qv_said=
}

qv_start() {
  qv_step start
  systemctl restart quorvane-node.service
  qv_i=0
  while ! systemctl is-active --quiet quorvane-node.service; do
    qv_i=$((qv_i + 1))
    if [ "$qv_i" -ge 15 ]; then
      qv_node_said
      [ -z "$qv_said" ] || qv_fail "The quorvane-node service did not start within 15 seconds. It said: $qv_said"
      qv_fail "The quorvane-node service did not start within 15 seconds."
    fi
    sleep 1
  done
  # "active" only says that the process was started: a node that refuses its
  # configuration or finds its ports taken exits at once and is started again
  # every 2 seconds. The same process must still run a few seconds later.
  qv_pid=$(systemctl show -p MainPID --value quorvane-node.service 2>/dev/null) || qv_pid=
  qv_i=0
  while [ "$qv_i" -lt 5 ]; do
    sleep 1
    qv_now=$(systemctl show -p MainPID --value quorvane-node.service 2>/dev/null) || qv_now=
    if ! systemctl is-active --quiet quorvane-node.service || [ "$qv_now" != "$qv_pid" ] ||
      ! qv_only '0-9' "$qv_pid" || [ "$qv_pid" = 0 ]; then
      qv_node_said
      if [ -n "$qv_said" ]; then
        qv_fail "The quorvane-node service stops right after it starts: $qv_said"
      fi
      qv_fail "The quorvane-node service stops right after it starts."
    fi
    qv_i=$((qv_i + 1))
  done
}

qv_main() {
  qv_check_params
  qv_check
  if [ "$QV_PHASE" = prepare ]; then
    qv_packages
    qv_timesync
    qv_portrange
    qv_user
    qv_directories
    qv_binary
    qv_nodekey
    qv_config
    qv_step 'done'
    printf '::pubkey::%s\n' "$qv_pub"
  else
    qv_sysctl
    qv_firewall
    qv_units
    qv_start
    qv_step result
    qv_version
    printf '::result::ok version=%s arch=%s\n' "$qv_ver" "$qv_arch"
  fi
}

qv_main </dev/null
exit 0

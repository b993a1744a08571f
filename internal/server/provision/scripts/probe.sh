#!/bin/sh
# Reports what the control server needs to know about this machine before it
# installs an edge node here: one key=value line per fact, always in the same
# order. Runs as the SSH login and always exits 0; it changes nothing but
# the stale uploads of earlier installations (below).
set -u
LC_ALL=C
export LC_ALL
PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin${PATH:+:$PATH}
export PATH

# The value of one os-release key: its first line, quotes removed.
qv_osr() {
  [ -r /etc/os-release ] || return 0
  sed -n "s/^$1=//p" /etc/os-release 2>/dev/null | head -n 1 | tr -d "\"'"
}

# Runs a command as root when this login may: other users' process names
# and root-only files are visible only to root.
qv_as_root() {
  if [ "$qv_uid" = 0 ]; then
    "$@"
  elif [ "$qv_sudo" = 1 ]; then
    sudo -n "$@"
  else
    "$@"
  fi
}

# Who listens on a TCP port: empty when nobody, the process name when ss
# shows it, "?" otherwise.
qv_port_owner() {
  printf '%s\n' "$qv_listen" | awk -v p="$1" '
    NF >= 4 {
      n = split($4, parts, ":")
      if (parts[n] != p) next
      o = "?"
      if (match($0, /users:\(\("[^"]*"/)) o = substr($0, RSTART + 9, RLENGTH - 10)
      if (o == "") o = "?"
      print o
      exit
    }'
}

# A job that is cut off (a control server restart) leaves its upload
# directory, the whole binary, behind. Such a directory is removed when it is
# this login's own, has exactly the installer's name, and nothing in it has
# changed for 20 minutes, longer than any job may run (15 minutes): a job
# that still runs made its directory within that time, so a concurrent job's
# upload is never touched.
qv_stale_uploads() {
  for qv_d in /tmp/quorvane-install.*; do
    qv_r=${qv_d#/tmp/quorvane-install.}
    case $qv_r in
      *[!A-Za-z0-9]*) continue ;;
    esac
    [ ${#qv_r} -eq 8 ] || continue
    if [ ! -d "$qv_d" ] || [ -L "$qv_d" ]; then
      continue
    fi
    [ -n "$(find "$qv_d" -prune -user "$qv_uid" 2>/dev/null)" ] || continue
    qv_recent=$(find "$qv_d" -mmin -20 2>/dev/null | head -n 1) || continue
    [ -z "$qv_recent" ] || continue
    if rm -rf -- "$qv_d" 2>/dev/null; then
      printf 'Removed %s, the upload of an earlier installation that did not finish.\n' "$qv_d"
    fi
  done
}

qv_main() {
  qv_os=$(uname -s 2>/dev/null) || qv_os=
  [ -n "$qv_os" ] || qv_os='?'
  qv_arch=$(uname -m 2>/dev/null) || qv_arch=
  [ -n "$qv_arch" ] || qv_arch='?'
  qv_uid=$(id -u 2>/dev/null) || qv_uid=
  [ -n "$qv_uid" ] || qv_uid='?'
  [ "$qv_uid" = '?' ] || qv_stale_uploads

  qv_systemd=0
  [ -d /run/systemd/system ] && qv_systemd=1

  qv_sudo=0
  if [ "$qv_uid" = 0 ]; then
    qv_sudo=1
  elif command -v sudo >/dev/null 2>&1 && sudo -n true >/dev/null 2>&1; then
    qv_sudo=1
  fi

  qv_ss=0
  qv_port80=
  qv_port443=
  if command -v ss >/dev/null 2>&1; then
    qv_ss=1
    if qv_listen=$(qv_as_root ss -H -l -t -n -p 2>/dev/null); then
      :
    else
      qv_listen=$(qv_as_root ss -l -t -n -p 2>/dev/null | sed 1d) || qv_listen=
    fi
    qv_port80=$(qv_port_owner 80)
    qv_port443=$(qv_port_owner 443)
  fi

  qv_ipv6=
  qv_addrs=
  if command -v ip >/dev/null 2>&1; then
    qv_ipv6=$(ip -6 addr show scope global 2>/dev/null |
      awk '$1 == "inet6" { sub(/\/.*/, "", $2); print $2; exit }')
    qv_addrs=$(ip -o addr show scope global 2>/dev/null |
      awk '$3 == "inet" || $3 == "inet6" { sub(/\/.*/, "", $4); printf "%s%s", sep, $4; sep = " " }')
  fi

  qv_range=
  # One read of the whole file: the kernel answers a read at an offset
  # other than 0 with nothing, so the shell's byte-wise read sees one digit.
  qv_eph=$(cat /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null) || qv_eph=
  # shellcheck disable=SC2086 # split into the two numbers on purpose
  set -- $qv_eph
  [ $# -eq 2 ] && qv_range="$1 $2"

  qv_control=0
  for qv_f in /etc/quorvane/server.yml /etc/systemd/system/quorvane-server.service \
    /lib/systemd/system/quorvane-server.service /usr/lib/systemd/system/quorvane-server.service; do
    if qv_as_root test -e "$qv_f" 2>/dev/null; then
      qv_control=1
      break
    fi
  done

  printf 'os=%s\n' "$qv_os"
  printf 'id=%s\n' "$(qv_osr ID)"
  printf 'id_like=%s\n' "$(qv_osr ID_LIKE)"
  printf 'version_id=%s\n' "$(qv_osr VERSION_ID)"
  printf 'arch=%s\n' "$qv_arch"
  printf 'uid=%s\n' "$qv_uid"
  printf 'systemd=%s\n' "$qv_systemd"
  printf 'sudo=%s\n' "$qv_sudo"
  printf 'ss=%s\n' "$qv_ss"
  printf 'port80=%s\n' "$qv_port80"
  printf 'port443=%s\n' "$qv_port443"
  printf 'ipv6=%s\n' "$qv_ipv6"
  printf 'addrs=%s\n' "$qv_addrs"
  printf 'local_port_range=%s\n' "$qv_range"
  printf 'control=%s\n' "$qv_control"
}

qv_main </dev/null
exit 0

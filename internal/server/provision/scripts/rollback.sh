#!/bin/sh
# Restores the installation that a failed reinstall kept in its rollback
# directory (the program, node.yml and the node key) and restarts the node
# when it ran before; a node that did not run before (no previous
# installation, or one whose own install never started) is stopped and
# disabled instead, so that it does not restart every 2 seconds for ever.
# Sent by the control server on standard input, after the QV_ROLLBACK_DIR
# preamble, to "sh -s" run as root. Exit status 0 on success.
set -u
umask 077
LC_ALL=C
export LC_ALL
PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export PATH

qv_tree=/usr/local/lib/quorvane/rollback

qv_fail() {
  printf '::error::%s\n' "$1"
  exit 1
}

# Copies the kept file $1 to $2 with owner and mode through "$2.rollback",
# made fresh (a link planted there is removed, never written through), then
# renames it over $2. A link at either end is refused.
qv_restore() {
  qv_tmp=$2.rollback
  if [ -L "$1" ] || [ -L "$2" ] || ! rm -f -- "$qv_tmp" ||
    ! cp -p --remove-destination -- "$1" "$qv_tmp" || ! mv -f -- "$qv_tmp" "$2"; then
    rm -f -- "$qv_tmp"
    printf 'warning: could not restore %s.\n' "$2"
    qv_failed=1
    return 0
  fi
  printf 'Restored %s.\n' "$2"
  qv_restored=1
}

# Stops and disables the node service, when it exists and is enabled or
# running.
qv_stop_node() {
  if systemctl is-enabled --quiet quorvane-node.service 2>/dev/null ||
    systemctl is-active --quiet quorvane-node.service 2>/dev/null; then
    systemctl disable --now quorvane-node.service ||
      qv_fail "$1, but quorvane-node could not be stopped."
  fi
  printf 'Stopped and disabled quorvane-node, which did not run before this reinstall.\n'
}

qv_main() {
  qv_v=${QV_ROLLBACK_DIR:-}
  qv_r=${qv_v#"$qv_tree/"}
  case $qv_r in
    *[!A-Za-z0-9]*) qv_r= ;;
  esac
  if [ "$qv_r" = "$qv_v" ] || [ ${#qv_r} -ne 8 ]; then
    qv_fail "Invalid rollback parameter QV_ROLLBACK_DIR."
  fi
  [ "$(id -u)" = 0 ] || qv_fail "The rollback must run as root."
  qv_dir=$qv_tree/$qv_r
  if [ -L "$qv_tree" ] || [ -L "$qv_dir" ] || [ ! -f "$qv_dir/complete" ]; then
    printf 'Nothing to restore: this reinstall did not change the previous installation.\n'
    exit 0
  fi
  qv_restored=0
  qv_failed=0
  for qv_pair in quorvane-server:/usr/local/bin/quorvane-server node.yml:/etc/quorvane/node.yml \
    node.key:/var/lib/quorvane/node.key; do
    qv_src=$qv_dir/${qv_pair%%:*}
    if [ -f "$qv_src" ] && [ ! -L "$qv_src" ]; then
      qv_restore "$qv_src" "${qv_pair#*:}"
    fi
  done
  if [ "$qv_restored" = 0 ]; then
    [ "$qv_failed" = 0 ] || qv_fail "The previous installation could not be restored."
    printf 'Nothing to restore: there was no previous installation.\n'
    qv_stop_node "There was no previous installation"
    exit 0
  fi
  if command -v selinuxenabled >/dev/null 2>&1 && selinuxenabled; then
    restorecon /usr/local/bin/quorvane-server || true
  fi
  systemctl daemon-reload || true
  if [ ! -f "$qv_dir/enabled" ]; then
    qv_stop_node "The previous installation was restored"
    [ "$qv_failed" = 0 ] || qv_fail "The previous installation was only partly restored."
    exit 0
  fi
  systemctl restart quorvane-node.service ||
    qv_fail "The previous installation was restored, but quorvane-node did not restart."
  [ "$qv_failed" = 0 ] || qv_fail "The previous installation was only partly restored."
  printf 'Restarted quorvane-node with the previous installation.\n'
}

qv_main </dev/null
exit 0

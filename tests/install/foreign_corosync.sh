#!/bin/bash
# A corosync that the test command did not start, standing for a real
# cluster's on this machine: the install script and the tests must leave it
# running.
#
#   foreign_corosync.sh start DIR   start it in a network and mount namespace
#                                   of its own; DIR (empty) keeps its state
#   foreign_corosync.sh check DIR   exit 0 while it still runs, else 1
#   foreign_corosync.sh stop DIR    check, then end it by its pid and remove
#                                   its namespace; exit 1 if it had been ended
#
# Run as root.
set -uo pipefail

cmd=${1:?usage: foreign_corosync.sh start|check|stop DIR}
dir=${2:?usage: foreign_corosync.sh start|check|stop DIR}
ns_file=$dir/netns
pid_file=$dir/pid

# In its mount namespace: private folders, a one-node configuration, then
# corosync in the foreground (the process keeps the pid that start records).
# shellcheck disable=SC2016  # expands inside the namespace
INNER='
set -e
for d in /run /dev/shm /etc/corosync /var/lib/corosync /var/log/corosync; do
  mount -t tmpfs -o mode=0755 foreign-corosync "$d"
done
cat > /etc/corosync/corosync.conf <<CONF
totem {
	version: 2
	cluster_name: foreign
	transport: knet
	crypto_cipher: none
	crypto_hash: none
}
nodelist {
	node {
		name: foreign
		nodeid: 1
		ring0_addr: 127.0.0.1
	}
}
logging {
	to_stderr: yes
	to_syslog: no
}
CONF
exec corosync -f -c /etc/corosync/corosync.conf
'

# True while the recorded pid is a corosync in the recorded namespace, so
# that a reused pid is never taken for it.
running() {
  local pid ns
  pid=$(cat "$pid_file" 2>/dev/null) || return 1
  ns=$(cat "$ns_file" 2>/dev/null) || return 1
  [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = corosync ] &&
    [ "$(stat -L -c %i "/run/netns/$ns" 2>/dev/null)" = "$(stat -L -c %i "/proc/$pid/ns/net" 2>/dev/null)" ]
}

case "$cmd" in
  start)
    ns=foreign$$
    ip netns add "$ns" || exit 1
    echo "$ns" >"$ns_file"
    ip -n "$ns" link set lo up
    ip netns exec "$ns" unshare --mount --propagation private sh -c "$INNER" \
      </dev/null >"$dir/corosync.out" 2>&1 &
    echo $! >"$pid_file"
    for _ in $(seq 100); do
      running && exit 0
      sleep 0.1
    done
    echo "foreign_corosync: corosync did not start:" >&2
    cat "$dir/corosync.out" >&2
    "$0" stop "$dir" >/dev/null 2>&1
    exit 1
    ;;
  check)
    running
    ;;
  stop)
    rc=0
    if ! running; then
      echo "foreign_corosync: the corosync this run did not start was ended" >&2
      rc=1
    fi
    pid=$(cat "$pid_file" 2>/dev/null)
    if [ -n "$pid" ] && [ "$rc" = 0 ]; then
      kill -TERM "$pid"
      for _ in $(seq 100); do
        [ -e "/proc/$pid" ] || break
        sleep 0.1
      done
      [ -e "/proc/$pid" ] && kill -KILL "$pid"
    fi
    ns=$(cat "$ns_file" 2>/dev/null)
    [ -n "$ns" ] && ip netns del "$ns" 2>/dev/null
    rm -f "$pid_file" "$ns_file" "$dir/corosync.out"
    exit "$rc"
    ;;
  *)
    echo "usage: foreign_corosync.sh start|check|stop DIR" >&2
    exit 2
    ;;
esac

#!/bin/sh
# Installs every build, test and benchmark dependency from Debian packages.
# Safe to run again: apt-get skips what is already installed.
#
# This machine may run a real cluster: the script never stops, disables or
# ends anything it did not start itself. The corosync and nginx packages
# start and enable their services on install; our tests run their own, so
# for a service whose unit this run installs, starting is refused for the
# length of the install, and the unit is disabled (and stopped, should it
# have started all the same) afterwards. Services that existed before are
# left exactly as they were.
set -eu
export DEBIAN_FRONTEND=noninteractive
PKGS="build-essential cmake pkg-config git
 corosync libcpg-dev libcorosync-common-dev
 libssl-dev openssl libcurl4-openssl-dev libjson-c-dev
 googletest libgtest-dev libgmock-dev libbenchmark-dev
 clang libclang-rt-dev clang-format
 iproute2 util-linux procps psmisc python3 curl nginx-light rsync bc
 g++-arm-linux-gnueabihf qemu-user"
# The armhf build (the EM's own processor): multiarch :armhf libraries next
# to the host's. Their versions follow the host's packages of the same name.
# corosync:armhf itself is not installed (its libstatgrab10 has no
# multiarch form and would replace the host's corosync); the armhf build
# unpacks it into its own folder instead (scripts/unpack-armhf-corosync.sh).
PKGS="$PKGS libc6:armhf libstdc++-12-dev:armhf libssl-dev:armhf
 libcurl4-openssl-dev:armhf libjson-c-dev:armhf libgtest-dev:armhf libgmock-dev:armhf
 libcpg-dev:armhf libcorosync-common-dev:armhf libcfg7:armhf libcmap4:armhf
 libknet1:armhf libnozzle1:armhf libqb100:armhf libquorum5:armhf libvotequorum8:armhf
 libsystemd0:armhf"
if ! dpkg --print-foreign-architectures | grep -qx armhf; then
  dpkg --add-architecture armhf
fi
SERVICES="corosync nginx"
POLICY=/usr/sbin/policy-rc.d

missing=""
for p in $PKGS; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing="$missing $p"
done
[ -n "$missing" ] || exit 0

unit_exists() { [ -e "/lib/systemd/system/$1.service" ] || [ -e "/usr/lib/systemd/system/$1.service" ]; }
systemd_runs() { [ -d /run/systemd/system ]; }

# Services that this run installs.
new_services=""
for s in $SERVICES; do
  unit_exists "$s" || new_services="$new_services $s"
done

# Refuse to start them during the install (invoke-rc.d and
# deb-systemd-invoke ask this policy), unless the machine has a policy of
# its own, which is left alone.
own_policy=""
if [ -n "$new_services" ] && [ ! -e "$POLICY" ]; then
  own_policy=$POLICY
  trap 'rm -f "$own_policy"' EXIT
  {
    echo '#!/bin/sh'
    echo '# Temporary, from scripts/install-deps.sh: no start of services it installs.'
    # shellcheck disable=SC2016  # the policy's own argument
    echo 'case "$1" in'
    for s in $new_services; do echo "  $s|$s.service) exit 101 ;;"; done
    echo 'esac'
    echo 'exit 0'
  } >"$POLICY"
  chmod 755 "$POLICY"
fi

apt-get update -qq
# --no-remove: never remove a host package to make room for another.
# shellcheck disable=SC2086  # one word per package
apt-get install -y -qq --no-install-recommends --no-remove $missing

if [ -n "$own_policy" ]; then
  rm -f "$own_policy"
  own_policy=""
fi
for s in $new_services; do
  unit_exists "$s" || continue
  if systemd_runs && systemctl is-active --quiet "$s.service"; then
    systemctl stop "$s.service" || true
  fi
  systemctl disable --quiet "$s.service" >/dev/null 2>&1 || true
done
exit 0

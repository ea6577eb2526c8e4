#!/bin/sh
# Installs every build, test and benchmark dependency from Debian packages.
# Safe to run again: apt-get skips what is already installed.
set -eu
export DEBIAN_FRONTEND=noninteractive
PKGS="build-essential cmake pkg-config git
 corosync libcpg-dev libcorosync-common-dev
 libssl-dev openssl libcurl4-openssl-dev libjson-c-dev
 googletest libgtest-dev libgmock-dev libbenchmark-dev
 clang libclang-rt-dev clang-format
 iproute2 util-linux procps psmisc python3 curl nginx-light rsync bc"
missing=""
for p in $PKGS; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing="$missing $p"
done
if [ -n "$missing" ]; then
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends $missing
fi
# The packaged corosync starts itself on install; our tests run their own.
if command -v systemctl >/dev/null 2>&1; then systemctl disable --now corosync >/dev/null 2>&1 || true; fi
pkill -x corosync 2>/dev/null || true
pkill -x nginx 2>/dev/null || true
exit 0

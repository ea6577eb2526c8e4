#!/bin/sh
# Unpacks Debian's armhf corosync into DIR (a folder of the armhf build),
# for the armhf daemons and tests: they need a corosync of their own
# architecture, run under qemu-arm. Nothing is installed on the host:
#
#   DIR/usr/sbin/corosync, corosync-cmapctl, ...   from corosync:armhf
#   DIR/usr/lib/arm-linux-gnueabihf/libstatgrab*    from libstatgrab10:armhf
#
# libstatgrab10 has no multiarch form (installing libstatgrab10:armhf would
# remove the host's corosync), so it is unpacked here too. corosync's other
# libraries are the multiarch :armhf packages of scripts/install-deps.sh;
# the versions taken are those of the installed libcpg4:armhf. Run it as
#
#   qemu-arm -E LD_LIBRARY_PATH=DIR/usr/lib/arm-linux-gnueabihf DIR/usr/sbin/corosync -f
#
# Usage: unpack-armhf-corosync.sh DIR
set -eu
dir=$1
version=$(dpkg-query -W -f='${Version}' libcpg4:armhf)
[ -x "$dir/usr/sbin/corosync" ] && [ "$(cat "$dir/version" 2>/dev/null)" = "$version" ] && exit 0
debs=$dir.debs
rm -rf "$dir" "$debs"
mkdir -p "$debs"
fetch() { (cd "$debs" && apt-get download -qq "corosync:armhf=$version" libstatgrab10:armhf 2>/dev/null); }
# Stale package lists: refresh them once (as root) and try again.
fetch || { apt-get update -qq && fetch; }
mkdir -p "$dir"
for deb in "$debs"/*.deb; do dpkg-deb -x "$deb" "$dir"; done
rm -rf "$debs"
echo "$version" > "$dir/version"

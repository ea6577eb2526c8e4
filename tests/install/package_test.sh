#!/bin/bash
# Install, run and remove the Debian package on this machine:
#   tests/install/package_test.sh BUILD_DIR
#   tests/install/package_test.sh --cross BUILD_DIR
# Builds the package in BUILD_DIR (the programs must be built), installs it
# with dpkg -i, checks the installed programs, units and examples, brings up
# a simulated pair from the installed daemons (em-sim with
# EM_INSTALL_PREFIX=/usr), checks that it converges and that the tools and
# the cleanup script work, then takes the pair down and purges the package.
# The machine is left as it was found: the test refuses to start when the
# package or any of its files is already there, and afterwards none is left.
# With --cross (a cross build such as build-armhf, whose package cannot be
# installed here) it builds the package and checks its architecture, its
# dependencies and that every program in it answers --version under the
# build's emulator. Run as root. Exit status 0 passed, 1 failed.
# shellcheck disable=SC2016,SC2317  # commands for other shells; functions run through check
set -uo pipefail

cross=""
if [ "${1:-}" = --cross ]; then
  cross=1
  shift
fi
BUILD=$(readlink -f "${1:?usage: package_test.sh [--cross] BUILD_DIR}")
REPO=$(cd "$(dirname "$(readlink -f "$0")")/../.." && pwd)
PKG="em-pair"
PAIR=pkg$$
EM_SIM="$REPO/scripts/em-sim"
ACTIVE_AREA=/mnt/part.persistent/replicated_by_active_em
failures=0
installed=""
pair_up=""

say() { printf 'package_test: %s\n' "$*"; }
fail() {
  printf 'package_test: FAILED: %s\n' "$*" >&2
  failures=$((failures + 1))
}
check() {  # check DESCRIPTION CMD [ARG..]
  local what=$1
  shift
  if "$@"; then say "ok: $what"; else fail "$what"; fi
}
sim() { EM_SIM_NAME=$PAIR EM_INSTALL_PREFIX=/usr "$EM_SIM" "$@"; }
on() {  # on EM SHELL-COMMAND
  sim exec "$1" -- sh -c "$2"
}
# Waits until the shell command succeeds in the EM; $2 is the limit in seconds.
wait_on() {  # wait_on EM SECONDS SHELL-COMMAND
  local em=$1 limit=$2 cmd=$3 i
  for ((i = 0; i < limit * 2; i++)); do
    on "$em" "$cmd" >/dev/null 2>&1 && return 0
    sleep 0.5
  done
  on "$em" "$cmd"
}

cleanup() {
  if [ -n "$pair_up" ]; then sim down >/dev/null 2>&1 || fail "em-sim down"; fi
  if [ -n "$installed" ]; then dpkg --purge "$PKG" >/dev/null || fail "dpkg --purge $PKG"; fi
}
trap cleanup EXIT

[ "$(id -u)" = 0 ] || { echo "package_test: must run as root" >&2; exit 1; }

# ---- build the package
say "building the package in $BUILD"
rm -f "$BUILD"/"$PKG"_*.deb
if ! (cd "$BUILD" && cpack -G DEB >cpack.log 2>&1); then
  cat "$BUILD/cpack.log" >&2
  fail "cpack"
  exit 1
fi
deb=$(ls "$BUILD"/"$PKG"_*.deb)
version=$(dpkg-deb -f "$deb" Version)
check "package depends on corosync, libcpg, libcurl, json-c, OpenSSL and python3" \
  bash -c 'd=$(dpkg-deb -f "$1" Depends); for n in corosync libcpg4 libcurl4 libjson-c5 libssl3 python3; do
    grep -Eq "(^|, )$n( |,|$)" <<<"$d" || { echo "missing $n in: $d" >&2; exit 1; }; done' _ "$deb"
PROGRAMS="sbin/pairmirror sbin/kova_events bin/pairmirrorctl bin/pm-replace bin/kova-subscriptions
 bin/em-event bin/clean_up_temp_files.py"

if [ -n "$cross" ]; then
  emulator=$(sed -n 's/^EM_QEMU_ARM:[A-Z]*=//p' "$BUILD/CMakeCache.txt")
  root=$(mktemp -d)
  dpkg-deb -x "$deb" "$root"
  # The Debian architecture of the programs, from their ELF machine field.
  case $(od -An -tu2 -j18 -N2 "$root/usr/sbin/pairmirror" | tr -d ' ') in
    40) arch=armhf ;;
    62) arch=amd64 ;;
    183) arch=arm64 ;;
    *) arch=unknown ;;
  esac
  check "package architecture $arch is that of its programs, not this machine's" bash -c \
    '[ "$(dpkg-deb -f "$1" Architecture)" = "$2" ] && [ "$2" != "$(dpkg --print-architecture)" ]' \
    _ "$deb" "$arch"
  for p in $PROGRAMS; do
    name=$(basename "$p")
    if [ "$name" = clean_up_temp_files.py ]; then
      run=(python3 "$root/usr/$p")
    else
      run=("$emulator" "$root/usr/$p")
    fi
    check "$name --version from the $arch package" \
      bash -c 'n=$1 v=$2; shift 2; [ "$("$@" --version)" = "$n $v" ]' _ "$name" "$version" "${run[@]}"
  done
  rm -rf "$root"
  if [ "$failures" = 0 ]; then
    say "passed"
    exit 0
  fi
  say "$failures check(s) failed"
  exit 1
fi

# ---- cmake --install into another prefix, staged through DESTDIR
install_elsewhere_ok() {
  local stage rc=0
  stage=$(mktemp -d)
  DESTDIR=$stage cmake --install "$BUILD" --prefix /opt/em-pair >/dev/null &&
    test -x "$stage/opt/em-pair/sbin/pairmirror" &&
    test -x "$stage/opt/em-pair/bin/clean_up_temp_files.py" &&
    grep -qx "ExecStart=/opt/em-pair/sbin/pairmirror" \
      "$stage/opt/em-pair/lib/systemd/system/pairmirror.service" || rc=1
  rm -rf "$stage"
  return "$rc"
}
check "cmake --install into a prefix and DESTDIR" install_elsewhere_ok

# ---- the machine as found
if dpkg-query -W -f='${Status}' "$PKG" 2>/dev/null | grep -q 'installed'; then
  echo "package_test: $PKG is installed on this machine; this test leaves it alone" >&2
  exit 1
fi
mapfile -t paths < <(dpkg-deb -c "$deb" | awk '{print substr($6, 2)}' | sed 's|/$||' | grep -v '^$')
absent=()
for p in "${paths[@]}"; do
  if [ -e "$p" ]; then
    [ -d "$p" ] && continue  # a shared folder such as /usr/bin
    echo "package_test: $p already exists; this test would overwrite it" >&2
    exit 1
  fi
  absent+=("$p")
done

# ---- install
say "installing $deb"
dpkg -i "$deb" >/dev/null || { fail "dpkg -i"; exit 1; }
installed=1

# --help and --version of every program: exit 0, output on stdout.
for p in $PROGRAMS; do
  prog=/usr/$p
  name=$(basename "$prog")
  check "$name --version" bash -c '[ "$("$1" --version)" = "$2 $3" ]' _ "$prog" "$name" "$version"
  check "$name --help" bash -c '"$1" --help | grep -q "usage"' _ "$prog"
done
# A usage error of each tool exits with 2.
for prog in pairmirrorctl pm-replace kova-subscriptions em-event clean_up_temp_files.py; do
  check "$prog --no-such-option exits 2" bash -c '"$1" --no-such-option >/dev/null 2>&1; [ $? = 2 ]' _ "/usr/bin/$prog"
done

man_opt=--man=no
command -v man >/dev/null && man_opt=--man=yes
check "systemd-analyze verify of the units" \
  systemd-analyze verify "$man_opt" /usr/lib/systemd/system/pairmirror.service \
  /usr/lib/systemd/system/kova_events.service
check "pairmirror.service requires and follows corosync" bash -c \
  'grep -qx "Requires=corosync.service" "$1" && grep -qx "After=corosync.service" "$1"' _ \
  /usr/lib/systemd/system/pairmirror.service
# The example needs the EMs' shared key: test it with a fresh one.
example_ok() {
  local dir rc
  dir=$(mktemp -d)
  corosync-keygen -k "$dir/authkey" >/dev/null 2>&1 &&
    sed "s|^\tcrypto_hash: .*|&\n\tkeyfile: $dir/authkey|" \
      "/usr/share/doc/$PKG/examples/corosync.conf" >"$dir/corosync.conf" &&
    corosync -t -c "$dir/corosync.conf"
  rc=$?
  rm -rf "$dir"
  return "$rc"
}
check "example corosync.conf is valid" example_ok
check "man pages installed" test -f /usr/share/man/man8/pairmirror.8 -a -f /usr/share/man/man1/pm-replace.1

# ---- the pair from the installed daemons, as shipped: the cleanup script
# first runs one real minute after the start
say "bringing up pair $PAIR from /usr/sbin"
pair_up=1
if ! CLEANUP_INITIAL_DELAY=1 sim up; then
  fail "em-sim up from the installed daemons"
  exit 1
fi
for em in A B; do
  check "EM $em runs /usr/sbin/pairmirror" on "$em" \
    '[ "$(readlink /proc/$(cat /run/em-platform/PAIR_MIRR.pid)/exe)" = /usr/sbin/pairmirror ]'
  check "EM $em runs /usr/sbin/kova_events" on "$em" \
    '[ "$(readlink /proc/$(cat /run/em-platform/kova_events_d.pid)/exe)" = /usr/sbin/kova_events ]'
done

# An abandoned temporary file and an orphaned digest file, two hours old; a
# young temporary file that must stay.
on A "touch -d '2 hours ago' $ACTIVE_AREA/TempUpdate_abandoned.json.1 '$ACTIVE_AREA/.\$SyncDigest\$gone.bin'
      touch $ACTIVE_AREA/TempUpdate_in_progress.json.2"

# Convergence: a file made on the active EM reaches the standby after a sync.
on A "echo made-on-A > $ACTIVE_AREA/pkg-test-direct.txt"
check "pairmirrorctl sync on A" wait_on A 60 "pairmirrorctl --timeout 30 sync"
check "file made on A reaches B" wait_on B 30 "grep -qx made-on-A $ACTIVE_AREA/pkg-test-direct.txt"
check "pm-replace on A reports both EMs" wait_on A 60 \
  "echo replaced-on-A | pm-replace $ACTIVE_AREA/pkg-test-replaced.txt | grep -q 'replaced on both EMs'"
check "replaced file equal on B" wait_on B 30 "grep -qx replaced-on-A $ACTIVE_AREA/pkg-test-replaced.txt"
check "pairmirrorctl diag stats=dump" on A "pairmirrorctl diag stats=dump >/dev/null"
check "kova-subscriptions list" on A "kova-subscriptions list >/dev/null"
check "em-event send" on A "em-event send --category 200 --code-in-cat 999 >/dev/null"

check "pairmirror's cleanup removed the abandoned files" wait_on A 150 \
  "! test -e $ACTIVE_AREA/TempUpdate_abandoned.json.1 && ! test -e '$ACTIVE_AREA/.\$SyncDigest\$gone.bin'"
check "the removals are logged" on A \
  "grep -q \"Removed temporary file '$ACTIVE_AREA/TempUpdate_abandoned.json.1'\" /var/log/em-platform/debug.log"
check "the young temporary file stays" on A "test -e $ACTIVE_AREA/TempUpdate_in_progress.json.2"

# ---- remove
sim down >/dev/null || fail "em-sim down"
pair_up=""
say "purging $PKG"
dpkg --purge "$PKG" >/dev/null || fail "dpkg --purge"
installed=""
check "$PKG is no longer installed" bash -c "! dpkg-query -W -f='\${Status}' $PKG 2>/dev/null | grep -q installed"
left=()
for p in "${absent[@]}"; do [ -e "$p" ] && left+=("$p"); done
check "no file of the package is left" test "${#left[@]}" = 0
[ "${#left[@]}" = 0 ] || printf '  left: %s\n' "${left[@]}" >&2
check "no unit of the package is left enabled" bash -c \
  '! ls /etc/systemd/system/*/pairmirror.service /etc/systemd/system/*/kova_events.service 2>/dev/null | grep -q .'

if [ "$failures" = 0 ]; then
  say "passed"
  exit 0
fi
say "$failures check(s) failed"
exit 1

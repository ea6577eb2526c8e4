#!/bin/bash
# pairmirror on the simulated pair, all figures in one run:
#   - initial sync of a 200 MiB tree (2,000 small files, 20 large) to an empty
#     standby, against the raw CPG limit (cpg_probe), the protocol's floor
#     (cpg_probe with the sync's own requests) and rsync between the same
#     two EMs;
#   - an exchange that finds nothing to do, on 10,000 files;
#   - peak memory of pairmirror during the initial sync;
#   - 4 KiB atomic updates with 1,000 files in the areas: p50, p99,
#     updates/s, and where the time goes;
#   - the CPU time of pairmirror and corosync on each EM, and how busy the
#     whole machine was, during the sync, per update and per 200-byte
#     round trip of cpg_probe.
# Usage: bench/pair/run.sh [BUILD_DIR]   (as root; the build needs benchmarks on;
# EM_SIM_NAME names the pair, "pbench" by default)
# The daemons run with the debug log's default threshold, as shipped; the
# breakdown of the update's time needs their debug lines:
#   EM_DEBUG_LEVEL=7 bench/pair/run.sh   (every figure then pays for them)
set -euo pipefail
REPO=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$(cd "${1:-$REPO/build}" && pwd)
export EM_SIM_NAME=${EM_SIM_NAME:-pbench} EM_BUILD_DIR=$BUILD
SIM=$REPO/scripts/em-sim
CTL=$BUILD/tools/pairmirrorctl/pairmirrorctl
PROBE=$BUILD/bench/pair/cpg_probe
LAT=$BUILD/bench/pair/update_latency
AREA0=/mnt/part.persistent/replicated_by_active_em
AREA1=/mnt/part.persistent/replicated_by_this_em
on() { local em=$1; shift; "$SIM" exec "$em" -- "$@"; }
now() { date +%s.%N; }
secs() { echo "$2 - $1" | bc -l; }
trap '"$SIM" down >/dev/null 2>&1 || true' EXIT

# CPU time of the four daemons and of the whole machine, taken around a
# phase (the sync, the probe, the updates): operations that run one after
# another can take no less than the machine's busy time divided by its cores.
cpu_snapshot() {
  local em name pid
  for em in A B; do
    for name in pairmirror:/run/em-platform/PAIR_MIRR.pid corosync:/run/corosync.pid; do
      pid=$(on $em cat "${name#*:}")
      awk -v who="${name%%:*}_$em" '{print who, $14 + $15}' "/proc/$pid/stat"
    done
  done
  awk '$1 == "cpu" {print "busy", $2 + $3 + $4 + $7 + $8 + $9; print "idle", $5 + $6}' /proc/stat
}
# cpu_per COUNT BEFORE AFTER: the CPU milliseconds per operation between two
# snapshots.
cpu_per() {
  python3 - "$1" "$(getconf CLK_TCK)" "$2" "$3" <<'PY'
import os, sys
n, tck = int(sys.argv[1]), int(sys.argv[2])
before, after = (dict((k, int(v)) for k, v in (l.split() for l in t.splitlines())) for t in sys.argv[3:5])
ms = {k: (after[k] - before[k]) * 1000 / tck / n for k in before}
daemons = sum(v for k, v in ms.items() if k not in ("busy", "idle"))
print(f"pairmirror A {ms['pairmirror_A']:.2f}, B {ms['pairmirror_B']:.2f}; "
      f"corosync A {ms['corosync_A']:.2f}, B {ms['corosync_B']:.2f}; the four {daemons:.2f} ms; "
      f"machine busy {ms['busy']:.2f} ms, idle {ms['idle']:.2f} ms; "
      f"busy / {os.cpu_count()} cores = {ms['busy'] / os.cpu_count():.2f} ms")
PY
}

"$SIM" down >/dev/null 2>&1 || true
"$SIM" up >/dev/null

echo "== tree: 2,000 files of 10 KiB and 20 of 9.5 MB in area 0 on EM A"
on A python3 - <<PY
import os
root = "$AREA0/tree"
os.makedirs(root + "/small", exist_ok=True)
for i in range(2000):
    with open(f"{root}/small/f{i:04d}", "wb") as f: f.write(os.urandom(10240))
for i in range(20):
    with open(f"{root}/large{i:02d}.bin", "wb") as f: f.write(os.urandom(9_500_000))
PY
TREE_BYTES=$(on A du -sb "$AREA0/tree" | cut -f1)

echo "== initial sync"
CPU_BEFORE=$(cpu_snapshot)
t0=$(now); on A "$CTL" sync >/dev/null; t1=$(now)
SYNC_CPU=$(cpu_per 1 "$CPU_BEFORE" "$(cpu_snapshot)")
SYNC_S=$(secs "$t0" "$t1")
SYNC_MBS=$(echo "$TREE_BYTES / $SYNC_S / 1000000" | bc -l)
# Digest of the tree's data files (digest files left out).
tree_sum() {
  on "$1" sh -c 'cd "$1" && find . -type f ! -name ".\$SyncDigest\$*" | sort | xargs sha1sum' sh "$AREA0/tree" | sha1sum
}
[ "$(tree_sum A)" = "$(tree_sum B)" ] || { echo "trees differ after the sync" >&2; exit 1; }
for em in A B; do
  pid=$(on $em cat /run/em-platform/PAIR_MIRR.pid)
  printf "peak RSS of pairmirror on EM %s: %s\n" $em "$(grep VmHWM /proc/$pid/status | awk '{print $2, $3}')"
done

echo "== raw CPG limit: 64 KiB requests, one at a time, 200-byte acks"
# The echo side's pid goes to EM B's private /tmp: it is ended by that pid.
on B sh -c "$PROBE echo >/dev/null 2>&1 & echo \$! > /tmp/cpg_probe_echo.pid"
sleep 1
PROBE_OUT=$(on A "$PROBE" send 1500 65536)
echo "$PROBE_OUT"
PROBE_MBS=$(echo "$PROBE_OUT" | sed -n 's/.*s: \([0-9.]*\) MB\/s.*/\1/p')
# The protocol's own floor for this tree: the same requests the sync sends
# (one per chunk: 20 x 145 of about 64 KiB, 2,000 whole 10 KiB files, each
# with the 148-byte header, the 32-byte update header and the path), one at
# a time, with no file work on either side.
FLOOR_LARGE=$(on A "$PROBE" send 2900 65733)
FLOOR_SMALL=$(on A "$PROBE" send 2000 10437)
echo "$FLOOR_LARGE"
echo "$FLOOR_SMALL"
probe_s() { echo "$1" | sed -n 's/.* in \([0-9.]*\) s.*/\1/p'; }
FLOOR_S=$(echo "$(probe_s "$FLOOR_LARGE") + $(probe_s "$FLOOR_SMALL")" | bc -l)
FLOOR_MBS=$(echo "$TREE_BYTES / $FLOOR_S / 1000000" | bc -l)
CPU_BEFORE=$(cpu_snapshot)
PROBE_SMALL=$(on A "$PROBE" send 500 200)
PROBE_CPU=$(cpu_per 500 "$CPU_BEFORE" "$(cpu_snapshot)")
echo "$PROBE_SMALL"
RT_US=$(echo "$PROBE_SMALL" | sed -n 's/.*MB\/s, \([0-9]*\) us each.*/\1/p')
on B sh -c 'kill "$(cat /tmp/cpg_probe_echo.pid)"' 2>/dev/null || true

echo "== rsync -a of the same tree, daemon on B, client on A"
on B sh -c 'mkdir -p /tmp/rsync-dst && printf "[dst]\n path = /tmp/rsync-dst\n read only = no\n uid = root\n gid = root\n" > /tmp/rsyncd.conf && rsync --daemon --config=/tmp/rsyncd.conf --port=8873 --address=198.51.100.2'
sleep 1
t0=$(now); on A rsync -a "$AREA0/tree/" rsync://198.51.100.2:8873/dst/; t1=$(now)
RSYNC_S=$(secs "$t0" "$t1")
RSYNC_MBS=$(echo "$TREE_BYTES / $RSYNC_S / 1000000" | bc -l)

echo "== an exchange with nothing to do, 10,000 files"
on A rm -rf "$AREA0/tree"
on A python3 -c "
import os
r='$AREA1/many'
os.makedirs(r, exist_ok=True)
for i in range(10000):
    open(f'{r}/f{i:05d}','wb').write(os.urandom(512))"
on A "$CTL" sync >/dev/null
NOOP=()
for i in 1 2 3; do
  t0=$(now); on A "$CTL" sync >/dev/null; t1=$(now); NOOP+=("$(secs "$t0" "$t1")")
done
NOOP_MED=$(printf '%s\n' "${NOOP[@]}" | sort -n | sed -n 2p)

echo "== 4 KiB atomic updates with 1,000 files in the areas"
on A rm -rf "$AREA1/many"
on A python3 -c "
import os
r='$AREA1/thousand'
os.makedirs(r, exist_ok=True)
for i in range(1000):
    open(f'{r}/f{i:04d}','wb').write(os.urandom(2048))"
on A mkdir -p "$AREA0/hot"
on A "$CTL" sync >/dev/null
NOOP1K=()
for i in 1 2 3 4 5; do
  t0=$(now); on A "$CTL" sync >/dev/null; t1=$(now); NOOP1K+=("$(secs "$t0" "$t1")")
done
NOOP1K_MED=$(printf '%s\n' "${NOOP1K[@]}" | sort -n | sed -n 3p)
for em in A B; do on $em sh -c ': > /var/log/em-platform/debug.log'; done
CPU_BEFORE=$(cpu_snapshot)
LAT_OUT=$(on A "$LAT" 300 "$AREA0/hot")
CPU_LINE=$(cpu_per 300 "$CPU_BEFORE" "$(cpu_snapshot)")
echo "$LAT_OUT"
# Where the time goes, from the debug logs of both EMs: the daemons log the
# time of each scan and of the comparison on a fine clock (the lines' own
# time stamps have whole milliseconds only).
on A cat /var/log/em-platform/debug.log > /tmp/pbench-A.log
on B cat /var/log/em-platform/debug.log > /tmp/pbench-B.log
BREAKDOWN=$(python3 - /tmp/pbench-A.log /tmp/pbench-B.log <<'PY'
import re, sys, statistics
def millis(path, pattern):
    return [float(m.group(1)) for line in open(path, errors="replace")
            if (m := re.search(pattern, line))]
a, b = sys.argv[1], sys.argv[2]
b_scan = millis(b, r"Scanned all areas for the peer in ([0-9.]+) ms")
a_scan = millis(a, r"Scanned all areas for comparison in ([0-9.]+) ms")
a_cmp = millis(a, r"Compared the listings in ([0-9.]+) ms")
if not (b_scan and a_scan and a_cmp):
    sys.exit(0)  # no debug lines: the daemons log at the default threshold
print(" ".join(f"{statistics.median(v):.3f}" for v in (b_scan, a_scan, a_cmp)))
PY
)
P50=$(echo "$LAT_OUT" | sed -n 's/.*p50 \([0-9.]*\) ms.*/\1/p')
# An update exchange: LOCK_REQ back to self, LISTING_REQ/ACK, UPDATE_REQ/ACK,
# LOCK_REL back to self: about four one-way-and-back deliveries.
CPG_MS=$(echo "4 * $RT_US / 1000" | bc -l)

echo
echo "== results"
printf "tree: %d bytes\n" "$TREE_BYTES"
printf "initial sync: %.2f s, %.1f MB/s\n" "$SYNC_S" "$SYNC_MBS"
printf "raw CPG limit: %.1f MB/s -> ratio %.2f (goal >= 0.8)\n" "$PROBE_MBS" "$(echo "$SYNC_MBS / $PROBE_MBS" | bc -l)"
printf "  protocol floor (the sync's requests, one at a time, no file work): %.2f s, %.1f MB/s -> ratio %.2f; the sync ran at %.2f of the floor\n" \
  "$FLOOR_S" "$FLOOR_MBS" "$(echo "$FLOOR_MBS / $PROBE_MBS" | bc -l)" "$(echo "$SYNC_MBS / $FLOOR_MBS" | bc -l)"
printf "  CPU time of the whole sync: %s\n" "$SYNC_CPU"
printf "rsync -a: %.2f s, %.1f MB/s -> ratio %.2f\n" "$RSYNC_S" "$RSYNC_MBS" "$(echo "$SYNC_MBS / $RSYNC_MBS" | bc -l)"
printf "exchange with nothing to do, 10,000 files: median %.3f s (runs: %s)\n" "$NOOP_MED" "${NOOP[*]}"
printf "exchange with nothing to do, 1,000 files: median %.3f s\n" "$NOOP1K_MED"
printf "4 KiB update: %s\n" "$LAT_OUT"
printf "  p50 / 4 x the 200-byte round trip: %.2f (goal <= 3)\n" "$(echo "$P50 / $CPG_MS" | bc -l)"
printf "  CPU per update (%d ticks/s): %s\n" "$(getconf CLK_TCK)" "$CPU_LINE"
printf "  CPU per 200-byte round trip of cpg_probe: %s\n" "$PROBE_CPU"
if [ -n "$BREAKDOWN" ]; then
  read -r B_SCAN A_SCAN A_CMP <<<"$BREAKDOWN"
  # The initiator scans while the responder does: only the longer scan is
  # on the way from the request to the reply.
  LONGER=$(echo "if ($B_SCAN > $A_SCAN) $B_SCAN else $A_SCAN" | bc -l)
  OTHER_MS=$(echo "$P50 - $LONGER - $A_CMP - $CPG_MS" | bc -l)
  printf "  breakdown of the p50 (%.2f ms): responder scan %.2f ms, initiator scan %.2f ms (at the same time), comparison %.2f ms, CPG round trips ~%.2f ms (4 x %d us), everything else %.2f ms\n" \
    "$P50" "$B_SCAN" "$A_SCAN" "$A_CMP" "$CPG_MS" "$RT_US" "$OTHER_MS"
else
  echo "  breakdown of the p50: needs the daemons' debug lines (EM_DEBUG_LEVEL=7)"
fi

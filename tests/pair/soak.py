#!/usr/bin/env python3
"""Convergence soak of pairmirror on the simulated pair (scripts/em-sim).

Each round:
  1. Both EMs make random changes (tests/pair/soak_agent.py): creates,
     rewrites (whole or a few chunks), truncations, renames and deletes,
     through the update service (pm-replace, pairmirrorctl) and directly,
     with names holding blanks and with files, folders and links in the
     way of replicated paths. Every "done on both" answer is checked on the
     peer at once.
  2. Meanwhile, at random moments: a pairmirror is killed (and later
     restarted), an EM's link is cut (and later restored), the roles are
     swapped.
  3. Everything is healed (links up, daemons running, one EM active), the
     active EM syncs until its peer is present, then syncs twice more.
  4. Every area is checked by its owner's rules: areas 0 and 3 hold the
     active EM's files on both EMs; area 1 of each EM is mirrored in the
     other's area 2 (same names, contents and modes).

It stops after --rounds rounds or --minutes minutes, whichever comes first,
prints what it did and every divergence with the operations and faults
that touched the path, and exits 1 when it found a divergence or a wrong
"done on both" answer.

Usage (as root, from the checkout; the build needs pairmirror, pairmirrorctl
and pm-replace):
  tests/pair/soak.py [--build DIR] [--rounds N] [--minutes M] [--ops N] [--seed S]
The test suite runs a short run (pair_soak_test); bench/pair/soak.sh runs
the long one.
"""
import argparse
import hashlib
import json
import os
import random
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
SIM = os.path.join(REPO, "scripts/em-sim")
AGENT = os.path.join(HERE, "soak_agent.py")

# Area roots as seen through an EM's namespace holder (/var/run is /run).
AREA_DIRS = {
    0: "/mnt/part.persistent/replicated_by_active_em",
    1: "/mnt/part.persistent/replicated_by_this_em",
    2: "/mnt/part.persistent/replicated_by_other_em",
    3: "/run/replicated_by_active_em",
}
OTHER = {"A": "B", "B": "A"}


def log(*args):
    print(time.strftime("%H:%M:%S"), *args, flush=True)


class Pair:
    def __init__(self, name, build):
        self.name = name
        self.build = build
        self.env = dict(os.environ, EM_SIM_NAME=name, EM_BUILD_DIR=build)
        self.killed = set()  # EMs whose pairmirror we killed
        self.cut = set()  # EMs whose link is down

    def sim(self, *args, timeout=180):
        try:
            p = subprocess.run([SIM, *args], env=self.env, capture_output=True, timeout=timeout)
            return p.returncode, p.stdout.decode(errors="replace") + p.stderr.decode(errors="replace")
        except subprocess.TimeoutExpired:
            return -1, "timeout"

    def exec(self, em, cmd, timeout=180):
        return self.sim("exec", em, "--", "sh", "-c", cmd, timeout=timeout)

    def holder(self, em):
        with open("/run/em-sim/%s/%s.pid" % (self.name, em)) as f:
            return int(f.read().strip())

    def root(self, em):
        return "/proc/%d/root" % self.holder(em)

    def pm_pid(self, em):
        try:
            with open(self.root(em) + "/run/em-platform/PAIR_MIRR.pid") as f:
                pid = int(f.read().strip())
            # Under an emulator the process carries the emulator's name: it
            # counts when one of its arguments is the pairmirror program.
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                args = f.read().split(b"\0")
            with open("/proc/%d/comm" % pid) as f:
                comm = f.read().strip()
            names = {comm} | {os.path.basename(a.decode(errors="replace")) for a in args[1:]}
            return pid if "pairmirror" in names else None
        except (OSError, ValueError):
            return None

    def kill_pm(self, em):
        pid = self.pm_pid(em)
        if pid is None:
            return False
        os.kill(pid, signal.SIGKILL)
        self.killed.add(em)
        for _ in range(100):
            if self.pm_pid(em) is None:
                break
            time.sleep(0.05)
        return True

    def start_pm(self, em):
        rc, out = self.exec(em, self.program("redundancy_health/pairmirror/pairmirror"))
        self.killed.discard(em)
        if rc != 0:
            log("starting pairmirror on", em, "failed:", out.strip())

    def link(self, em, up):
        subprocess.run(["ip", "-n", self.name + em, "link", "set", "eth0", "up" if up else "down"],
                       check=False)
        (self.cut.discard if up else self.cut.add)(em)

    def program(self, relative):
        """A program of the build as the start of a command for exec: behind
        the EM's emulator (EM_RUN, set by em-sim exec) on a cross build."""
        return '$EM_RUN "%s"' % os.path.join(self.build, relative)

    def set_role(self, em, role):
        self.sim("role", em, role)

    def ctl(self, em, args, timeout=180):
        return self.exec(em, self.program("tools/pairmirrorctl/pairmirrorctl") + " " + args,
                         timeout=timeout)


def sha1_file(path):
    h = hashlib.sha1()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def area_files(pair, em, area):
    """Regular files of one area: relative path -> (sha1, mode). Like the
    scan: links are not followed, TempUpdate_ names and digest files are
    not listed."""
    top = pair.root(em) + AREA_DIRS[area]
    out = {}
    for dirpath, dirs, files in os.walk(top, followlinks=False):
        dirs[:] = [d for d in dirs if not d.startswith("TempUpdate_")]
        for name in files:
            if name.startswith("TempUpdate_") or name.startswith(".$SyncDigest$"):
                continue
            full = os.path.join(dirpath, name)
            try:
                st = os.lstat(full)
                if stat.S_ISREG(st.st_mode):
                    out[os.path.relpath(full, top)] = (sha1_file(full), oct(st.st_mode & 0o7777))
            except OSError:
                pass
    return out


def compare(rule, truth, other):
    diffs = []
    for rel in sorted(set(truth) | set(other)):
        if truth.get(rel) != other.get(rel):
            diffs.append({"rule": rule, "path": rel, "owner": truth.get(rel), "copy": other.get(rel)})
    return diffs


class Soak:
    def __init__(self, args):
        self.args = args
        self.rnd = random.Random(args.seed)
        self.pair = Pair(args.name, args.build)
        self.active = "A"
        self.ops = []  # every agent record, tagged with its round
        self.faults = []  # {"t", "round", "fault"}
        self.divergences = []
        self.seen = set()
        self.wrong = []
        self.crashes = []
        self.rounds = 0
        self.checked = 0  # files compared, over all rounds
        self.tmp = tempfile.mkdtemp(prefix="pm-soak-")

    def fault(self, text):
        self.faults.append({"t": time.time(), "round": self.rounds, "fault": text})

    def inject_one(self):
        """Repairs one fault in place (more often than not) or makes a new
        one: a daemon killed, a link cut, the roles swapped."""
        p = self.pair
        broken = [("daemon", em) for em in sorted(p.killed)] + [("link", em) for em in sorted(p.cut)]
        if broken and self.rnd.random() < 0.6:
            kind, em = self.rnd.choice(broken)
            if kind == "daemon":
                p.start_pm(em)
                self.fault("restart pairmirror " + em)
            else:
                p.link(em, True)
                self.fault("restore link " + em)
            return
        kind = self.rnd.choice(["daemon", "link", "roles"])
        em = self.rnd.choice("AB")
        if kind == "daemon" and em not in p.killed and p.kill_pm(em):
            self.fault("kill pairmirror " + em)
        elif kind == "link" and em not in p.cut:
            p.link(em, False)
            self.fault("cut link " + em)
        elif kind == "roles":
            self.active = OTHER[self.active]
            p.set_role(self.active, "active")
            p.set_role(OTHER[self.active], "standby")
            self.fault("swap roles: %s active" % self.active)

    def run_agents(self):
        procs = {}
        for em in "AB":
            out = open(os.path.join(self.tmp, "agent-%s-%d.jsonl" % (em, self.rounds)), "w+")
            cmd = [SIM, "exec", em, "--", "python3", AGENT, "--em", em, "--ops", str(self.args.ops),
                   "--seed", str(self.rnd.randrange(1 << 30)), "--build", self.args.build,
                   "--peer-holder", str(self.pair.holder(OTHER[em]))]
            procs[em] = (subprocess.Popen(cmd, env=self.pair.env, stdout=out,
                                          stderr=subprocess.STDOUT), out)
        deadline = time.time() + 600
        while any(p.poll() is None for p, _ in procs.values()) and time.time() < deadline:
            time.sleep(self.rnd.uniform(0.3, 2.5))
            if self.args.faults and any(p.poll() is None for p, _ in procs.values()):
                self.inject_one()
        for em, (p, out) in procs.items():
            if p.poll() is None:
                p.kill()  # our own child
                p.wait()
                self.crashes.append("round %d: agent on %s did not finish" % (self.rounds, em))
            out.seek(0)
            for line in out:
                try:
                    rec = json.loads(line)
                except ValueError:
                    log("agent %s:" % em, line.rstrip())
                    continue
                rec["round"] = self.rounds
                self.ops.append(rec)
                if "wrong" in rec:
                    self.wrong.append(rec)
            out.close()

    def heal(self):
        p = self.pair
        for em in list(p.cut):
            p.link(em, True)
        if self.rnd.random() < 0.5:
            self.active = OTHER[self.active]
        p.set_role(self.active, "active")
        p.set_role(OTHER[self.active], "standby")
        for em in "AB":
            if p.pm_pid(em) is None:
                if em not in p.killed:
                    self.crashes.append("round %d: pairmirror on %s ended by itself" % (self.rounds, em))
                p.start_pm(em)
        p.killed.clear()
        deadline = time.time() + 180
        while time.time() < deadline:
            rc, _ = p.sim("status")
            if rc == 0:
                break
            time.sleep(1)
        while time.time() < deadline:
            rc, out = p.ctl(self.active, "sync")
            if rc == 0 and "peer_present: Y" in out:
                break
            time.sleep(1)
        results = []
        for _ in range(2):
            rc, out = p.ctl(self.active, "sync")
            results.append((rc, out))
        return results

    def check(self, syncs):
        p = self.pair
        found = []
        for i, (rc, out) in enumerate(syncs):
            if rc != 0 or "peer_present: Y" not in out:
                reason = [l for l in out.splitlines() if l.startswith("reason")]
                found.append({"rule": "sync %d after healing" % (i + 1), "path": "",
                              "owner": "rc %d" % rc, "copy": " ".join(reason)})
        act, stb = self.active, OTHER[self.active]
        pairs = [("area 0 (active %s)" % act, (act, 0), (stb, 0)),
                 ("area 3 (active %s)" % act, (act, 3), (stb, 3)),
                 ("A's area 1 in B's area 2", ("A", 1), ("B", 2)),
                 ("B's area 1 in A's area 2", ("B", 1), ("A", 2))]
        for rule, owner, copy in pairs:
            truth = area_files(p, *owner)
            self.checked += len(truth)
            found += compare(rule, truth, area_files(p, *copy))
        for d in found:
            key = (d["rule"], d["path"], str(d["owner"]), str(d["copy"]))
            if key in self.seen:
                continue
            self.seen.add(key)
            d["round"] = self.rounds
            self.divergences.append(d)
            self.explain(d)
        return len(found)

    def explain(self, d):
        log("DIVERGENCE round %d: %s: %r owner=%s copy=%s" %
            (d["round"], d["rule"], d["path"], d["owner"], d["copy"]))
        if not d["path"]:
            return
        rel = d["path"]
        related = lambda p: p and (p == rel or rel.startswith(p + "/") or p.startswith(rel + "/"))
        events = [r for r in self.ops if related(r.get("path")) or related(r.get("dst"))]
        events += [f for f in self.faults if f["round"] >= d["round"] - 1]
        for e in sorted(events, key=lambda e: e["t"])[-40:]:
            log("   ", json.dumps(e))

    def run(self):
        p = self.pair
        log("soak: pair %s, build %s, seed %d" % (self.args.name, self.args.build, self.args.seed))
        p.sim("down")
        rc, out = p.sim("up", timeout=600)
        if rc != 0:
            log("em-sim up failed:\n" + out)
            return 2
        try:
            stop = time.time() + self.args.minutes * 60
            while self.rounds < self.args.rounds and time.time() < stop:
                self.rounds += 1
                t0 = time.time()
                self.run_agents()
                syncs = self.heal()
                n = self.check(syncs)
                log("round %d: %.0f s, %d operations, %d faults, %d files checked so far; %d divergent now" %
                    (self.rounds, time.time() - t0, len(self.ops), len(self.faults), self.checked, n))
        finally:
            for em in "AB":
                if em in p.cut:
                    p.link(em, True)
            p.sim("down")
            shutil.rmtree(self.tmp, ignore_errors=True)
        return self.report()

    def report(self):
        by_op = {}
        for r in self.ops:
            by_op[r["op"]] = by_op.get(r["op"], 0) + 1
        done = sum(1 for r in self.ops if r.get("done_on_both"))
        by_fault = {}
        for f in self.faults:
            k = f["fault"].split(":")[0] if f["fault"].startswith("swap") else f["fault"].rsplit(" ", 1)[0]
            by_fault[k] = by_fault.get(k, 0) + 1
        print()
        print("== soak result")
        print("rounds: %d" % self.rounds)
        print("operations: %d (%s)" % (len(self.ops), ", ".join("%s %d" % kv for kv in sorted(by_op.items()))))
        print("answers 'done on both' checked on the peer: %d, wrong: %d" % (done, len(self.wrong)))
        print("faults injected: %d (%s)" % (len(self.faults), ", ".join("%s %d" % kv for kv in sorted(by_fault.items()))))
        print("files checked after healing: %d" % self.checked)
        print("divergences found: %d" % len(self.divergences))
        for w in self.wrong:
            print("wrong 'done on both':", json.dumps(w))
        for c in self.crashes:
            print("unexpected:", c)
        return 0 if not self.divergences and not self.wrong and not self.crashes else 1


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(REPO, "build"))
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--minutes", type=float, default=4)
    ap.add_argument("--ops", type=int, default=30, help="operations per EM and round")
    ap.add_argument("--seed", type=int, default=int(time.time()) % 100000)
    ap.add_argument("--name", default="soak%d" % os.getpid())
    ap.add_argument("--no-faults", dest="faults", action="store_false")
    args = ap.parse_args()
    args.build = os.path.abspath(args.build)
    if os.geteuid() != 0:
        print("soak: must run as root", file=sys.stderr)
        return 2
    return Soak(args).run()


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""One EM's share of a soak round (run inside the EM by tests/pair/soak.py).

Makes random changes to the replicated areas, through pairmirror's update
service (pm-replace, pairmirrorctl update/delete) and directly, and prints
one JSON line per operation. Whenever the service answers "done on both",
the peer's copy is checked at once through the peer's namespace holder
(/proc/PID/root): a wrong answer is reported in the line ("wrong").

Paths of service operations are this EM's own ("svcA/...", "svcB/..."):
nothing else writes them on either EM, so the check is free of races.
"""
import argparse
import hashlib
import json
import os
import random
import shutil
import subprocess
import sys
import time

ROOTS = {
    0: "/mnt/part.persistent/replicated_by_active_em/",
    1: "/mnt/part.persistent/replicated_by_this_em/",
    2: "/mnt/part.persistent/replicated_by_other_em/",
    3: "/var/run/replicated_by_active_em/",
}
PEER_AREA = {0: 0, 1: 2, 2: 1, 3: 3}
NAMES = ["a.txt", " lead.txt", "two words.bin", "trail .dat", "sub dir/x y.bin",
         "big.bin", "deep/er/f.json", "e"]
SIZES = [0, 1, 100, 5000, 65535, 65536, 65537, 140000, 200000, 300000]
CHUNK = 65536


def sha1_of(path):
    try:
        with open(path, "rb") as f:
            return hashlib.sha1(f.read()).hexdigest()
    except OSError:
        return None


def role():
    try:
        for line in open("/var/lib/em-platform/em.conf"):
            if line.startswith("role="):
                return line.strip().split("=", 1)[1]
    except OSError:
        pass
    return "standby"


def clear(path):
    """Removes whatever is at path (file, link or folder)."""
    if os.path.islink(path) or os.path.isfile(path):
        os.unlink(path)
    elif os.path.isdir(path):
        shutil.rmtree(path)


def make_parent(path):
    parent = os.path.dirname(path)
    try:
        os.makedirs(parent, exist_ok=True)
        return True
    except OSError:
        return False  # a file in the way of a folder


class Agent:
    def __init__(self, args):
        self.em = args.em
        self.rnd = random.Random(args.seed)
        # The build's programs, behind the EM's emulator on a cross build
        # (EM_RUN, set by em-sim exec).
        emulator = os.environ.get("EM_RUN", "").split()
        self.pm_replace = emulator + [os.path.join(args.build, "tools/pm-replace/pm-replace")]
        self.ctl = emulator + [os.path.join(args.build, "tools/pairmirrorctl/pairmirrorctl")]
        self.peer_root = "/proc/%s/root" % args.peer_holder

    # -- content -----------------------------------------------------------
    def content(self, old):
        if old is not None and len(old) > CHUNK and self.rnd.random() < 0.5:
            d = bytearray(old)  # a few chunks change, the rest stays
            for _ in range(self.rnd.choice([1, 2])):
                k = self.rnd.randrange(len(d) // CHUNK + 1)
                n = len(d[k * CHUNK:(k + 1) * CHUNK])
                d[k * CHUNK:k * CHUNK + n] = os.urandom(n)
            return bytes(d)
        return os.urandom(self.rnd.choice(SIZES))

    def read(self, path):
        try:
            with open(path, "rb") as f:
                return f.read()
        except OSError:
            return None

    def peer_path(self, area, rel):
        return self.peer_root + ROOTS[PEER_AREA[area]].replace("/var/run/", "/run/") + rel

    def check_peer(self, rec, area, rel, expect_sum):
        got = sha1_of(self.peer_path(area, rel))
        if got != expect_sum:
            rec["wrong"] = "peer has %s, expected %s for %s" % (got, expect_sum, rel)

    # -- service operations ------------------------------------------------
    def run(self, argv, data=None):
        try:
            p = subprocess.run(argv, input=data, capture_output=True, timeout=120)
            return p.returncode, p.stdout.decode(errors="replace")
        except subprocess.TimeoutExpired:
            return -1, "timeout"

    @staticmethod
    def done_on_both(out):
        return "success:      yes" in out and "peer_present: Y" in out

    def svc_area(self):
        areas = [1, 1, 0, 3]
        return self.rnd.choice(areas)

    def svc_rel(self):
        return "svc%s/%s" % (self.em, self.rnd.choice(NAMES))

    @staticmethod
    def target(rec, area, rel):
        """Records the target; returns its path, or None when a file is in
        the way of its folder."""
        rec.update(area=area, path=rel)
        if make_parent(ROOTS[area] + rel):
            return ROOTS[area] + rel
        rec["skipped"] = "parent"
        return None

    def op_svc_write(self, rec):
        path = self.target(rec, self.svc_area(), self.svc_rel())
        if path is None:
            return
        area, rel = rec["area"], rec["path"]
        data = self.content(self.read(path))
        argv = self.pm_replace + (["--private"] if self.rnd.random() < 0.2 else []) + [path]
        rc, _ = self.run(argv, data)
        rec.update(rc=rc, size=len(data), sum=hashlib.sha1(data).hexdigest())
        if rc == 0:
            rec["done_on_both"] = True
            self.check_peer(rec, area, rel, rec["sum"])

    def op_svc_delete(self, rec):
        area, rel = self.svc_area(), self.svc_rel()
        rec.update(area=area, path=rel)
        rc, out = self.run(self.ctl + ["delete", ROOTS[area] + rel])
        rec["rc"] = rc
        if rc == 0 and self.done_on_both(out):
            rec["done_on_both"] = True
            self.check_peer(rec, area, rel, None)

    def op_svc_rename(self, rec):
        area = self.svc_area()
        src, dst = self.svc_rel(), self.svc_rel()
        rec.update(area=area, path=src, dst=dst)
        if src == dst or not make_parent(ROOTS[area] + dst):
            rec["skipped"] = "names"
            return
        moved = sha1_of(ROOTS[area] + src)
        rc, out = self.run(self.ctl + ["update", ROOTS[area] + src, ROOTS[area] + dst])
        rec.update(rc=rc, sum=moved)
        if rc == 0 and self.done_on_both(out):
            rec["done_on_both"] = True
            self.check_peer(rec, area, dst, moved)
            if "wrong" not in rec:
                self.check_peer(rec, area, src, None)

    # -- direct operations ---------------------------------------------------
    def direct_rel(self):
        return "%s/%s" % (self.rnd.choice(["dir" + self.em, "common"]), self.rnd.choice(NAMES))

    def direct_area(self):
        return self.rnd.choice([0, 0, 1, 1, 2, 3])

    def op_write(self, rec):
        path = self.target(rec, self.direct_area(), self.direct_rel())
        if path is None:
            return
        data = self.content(self.read(path))
        try:
            clear(path) if os.path.isdir(path) and not os.path.islink(path) else None
            with open(path, "wb") as f:
                f.write(data)
            os.chmod(path, 0o600 if self.rnd.random() < 0.2 else 0o644)
            rec["size"] = len(data)
        except OSError as e:
            rec["error"] = str(e)

    def op_truncate(self, rec):
        area, rel = self.direct_area(), self.direct_rel()
        path = ROOTS[area] + rel
        rec.update(area=area, path=rel)
        try:
            size = os.path.getsize(path)
            os.truncate(path, self.rnd.randrange(size + 1) if size else 0)
        except OSError as e:
            rec["error"] = str(e)

    def op_rename(self, rec):
        area = self.direct_area()
        src, dst = self.direct_rel(), self.direct_rel()
        rec.update(area=area, path=src, dst=dst)
        try:
            make_parent(ROOTS[area] + dst)
            os.rename(ROOTS[area] + src, ROOTS[area] + dst)
        except OSError as e:
            rec["error"] = str(e)

    def op_delete(self, rec):
        area, rel = self.direct_area(), self.direct_rel()
        rec.update(area=area, path=rel)
        try:
            clear(ROOTS[area] + rel)
        except OSError as e:
            rec["error"] = str(e)

    def op_in_the_way(self, rec):
        """A file where the other side has a folder, or the other way
        round, or a symbolic link where a replicated file belongs."""
        area = self.rnd.choice([0, 1, 2, 3])
        rel = self.rnd.choice(["way/blk", "way/blk/deep.txt", "way/x y", "way/x y/in.txt"])
        path = ROOTS[area] + rel
        form = self.rnd.choice(["file", "dir", "link"])
        rec.update(area=area, path=rel, form=form)
        try:
            # Clear the way: anything but a folder above the path goes.
            walk = ROOTS[area].rstrip("/")
            for part in os.path.dirname(rel).split("/"):
                walk += "/" + part
                if os.path.islink(walk) or (os.path.lexists(walk) and not os.path.isdir(walk)):
                    os.unlink(walk)
            make_parent(path)
            clear(path)
            if form == "file":
                with open(path, "wb") as f:
                    f.write(os.urandom(self.rnd.choice([10, 70000])))
                os.chmod(path, 0o644)
            elif form == "dir":
                os.makedirs(path)
                with open(path + "/inside.txt", "wb") as f:
                    f.write(b"inside")
            else:
                os.symlink("/etc/hostname", path)
        except OSError as e:
            rec["error"] = str(e)

    OPS = [("svc_write", 30), ("svc_delete", 8), ("svc_rename", 8), ("write", 16),
           ("truncate", 6), ("rename", 7), ("delete", 7), ("in_the_way", 8)]

    def one(self):
        names = [n for n, _ in self.OPS]
        weights = [w for _, w in self.OPS]
        op = self.rnd.choices(names, weights)[0]
        rec = {"em": self.em, "op": op, "t": time.time(), "role": role()}
        try:
            getattr(self, "op_" + op)(rec)
        except Exception as e:  # an operation failing is part of the game
            rec["error"] = repr(e)
        print(json.dumps(rec), flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--em", required=True)
    ap.add_argument("--ops", type=int, default=50)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--build", required=True)
    ap.add_argument("--peer-holder", required=True)
    ap.add_argument("--pause", type=float, default=0.4)
    args = ap.parse_args()
    agent = Agent(args)
    for _ in range(args.ops):
        agent.one()
        time.sleep(agent.rnd.random() * args.pause)
    return 0


if __name__ == "__main__":
    sys.exit(main())

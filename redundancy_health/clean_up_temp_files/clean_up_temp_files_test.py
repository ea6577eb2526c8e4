#!/usr/bin/python3
"""Tests of clean_up_temp_files.py on a fixture tree at the real paths.

Run as root inside a private mount namespace (ctest starts it through
`unshare --mount --propagation private`): every test mounts fresh tmpfs
folders over /mnt, /run and /var/log, so the replicated areas, the folders
beside them and the debug log are the test's own.

usage: clean_up_temp_files_test.py SCRIPT [unittest arguments]
"""

import os
import subprocess
import sys
import time
import unittest

SCRIPT = None  # set from argv
MNT = "/mnt/part.persistent"
ACTIVE = MNT + "/replicated_by_active_em"
THIS = MNT + "/replicated_by_this_em"
OTHER = MNT + "/replicated_by_other_em"
VOLATILE = "/var/run/replicated_by_active_em"
OUTSIDE = "/mnt/outside"
DEBUG_LOG = "/var/log/em-platform/debug.log"
MOUNTS = ("/mnt", "/run", "/var/log")

# The fixture: path, what it is, age in minutes, whether it must survive a
# run with the default maximum age (60 minutes). "link:T" is a symbolic
# link to T.
FIXTURE = [
    (ACTIVE + "/TempUpdate_settings.json.812", "file", 120, False),
    (ACTIVE + "/TempUpdate_young.json.813", "file", 10, True),
    (ACTIVE + "/TempUpdate_just_young", "file", 59, True),
    (THIS + "/d1/d2/TempUpdate_deep", "file", 120, False),
    (OTHER + "/TempUpdate_mirror", "file", 61, False),
    (VOLATILE + "/TempUpdate_volatile", "file", 300, False),
    (ACTIVE + "/settings.json", "file", 500, True),
    (ACTIVE + "/a_TempUpdate_b", "file", 500, True),
    (ACTIVE + "/.$SyncDigest$gone.bin", "file", 120, False),
    (ACTIVE + "/big.bin", "file", 120, True),
    (ACTIVE + "/.$SyncDigest$big.bin", "file", 120, True),
    (ACTIVE + "/.$SyncDigest$young_orphan", "file", 5, True),
    (ACTIVE + "/.$SyncDigest$", "file", 120, True),
    (ACTIVE + "/dir_data", "dir", 120, True),
    (ACTIVE + "/.$SyncDigest$dir_data", "file", 120, True),
    (ACTIVE + "/TempUpdate_dir", "dir", 120, True),
    (ACTIVE + "/TempUpdate_dir/inner.json", "file", 120, True),
    (ACTIVE + "/TempUpdate_fifo", "fifo", 120, True),
    (OUTSIDE + "/TempUpdate_target", "file", 120, True),
    (OUTSIDE + "/.$SyncDigest$orphan_outside", "file", 120, True),
    (ACTIVE + "/TempUpdate_link", "link:" + OUTSIDE + "/TempUpdate_target", 120, True),
    (ACTIVE + "/linked_dir", "link:" + OUTSIDE, 120, True),
    (THIS + "/.$SyncDigest$dangling", "link:/nonexistent", 120, True),
    (MNT + "/TempUpdate_beside_the_areas", "file", 120, True),
    ("/run/TempUpdate_elsewhere", "file", 120, True),
]


def make(path, kind, age_min):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if kind == "file":
        with open(path, "w") as f:
            f.write("x")
    elif kind == "dir":
        os.makedirs(path, exist_ok=True)
    elif kind == "fifo":
        os.mkfifo(path)
    elif kind.startswith("link:"):
        os.symlink(kind[len("link:"):], path)
    else:
        raise ValueError(kind)
    when = time.time() - age_min * 60
    os.utime(path, (when, when), follow_symlinks=False)


def exists(path):
    return os.path.lexists(path)


def run(*args, env=None):
    full_env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
    full_env.update(env or {})
    # Run as pairmirror runs it: the file itself, through its #! line.
    return subprocess.run([SCRIPT] + list(args), env=full_env,
                          capture_output=True, text=True, timeout=120)


def debug_log():
    try:
        with open(DEBUG_LOG) as f:
            return f.read()
    except FileNotFoundError:
        return ""


class CleanUpTempFilesTest(unittest.TestCase):
    def setUp(self):
        for m in MOUNTS:
            subprocess.run(["mount", "-t", "tmpfs", "cleanup-test", m], check=True)
            self.addCleanup(subprocess.run, ["umount", "-l", m], check=True)
        for root in (ACTIVE, THIS, OTHER, VOLATILE, OUTSIDE):
            os.makedirs(root)

    def test_removes_old_temp_and_orphaned_digest_files_only_inside_the_areas(self):
        for path, kind, age, _ in FIXTURE:
            make(path, kind, age)
        r = run()
        self.assertEqual(r.returncode, 0, r.stderr)
        log = debug_log()
        for path, kind, age, kept in FIXTURE:
            with self.subTest(path=path):
                self.assertEqual(exists(path), kept)
                self.assertEqual("'%s'" % path in log, not kept)
        self.assertEqual(log.count(" Removed "), sum(not kept for *_, kept in FIXTURE))
        self.assertIn("Removed temporary file '%s/TempUpdate_settings.json.812' (120 minutes old)"
                      % ACTIVE, log)
        self.assertIn("Removed orphaned digest file '%s/.$SyncDigest$gone.bin'" % ACTIVE, log)
        # One line per removal, in the debug log's own format.
        self.assertRegex(log.splitlines()[0],
                         r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z clean_up_temp_files\[\d+\] main <6> "
                         r"redundancy_health/clean_up_temp_files:\d+ consider: Removed ")

    def test_linked_area_root_is_not_followed(self):
        os.rmdir(OTHER)
        os.symlink(OUTSIDE, OTHER)
        make(OUTSIDE + "/TempUpdate_behind_a_linked_root", "file", 500)
        r = run()
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(exists(OUTSIDE + "/TempUpdate_behind_a_linked_root"))
        self.assertIn("Area '%s' is not a folder; skipped" % OTHER, debug_log())

    def test_missing_areas_are_not_an_error(self):
        for root in (ACTIVE, THIS, OTHER, VOLATILE):
            os.rmdir(root)
        r = run()
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(debug_log(), "")

    def test_maximum_age_setting(self):
        ages = (30, 90, 200)
        # args, environment, ages removed, exit status, text in the log
        cases = [
            ([], {}, (90, 200), 0, None),
            (["--max-age", "20"], {}, (30, 90, 200), 0, None),
            ([], {"CLEANUP_MAX_AGE": "100"}, (200,), 0, None),
            (["--max-age", "20"], {"CLEANUP_MAX_AGE": "100"}, (30, 90, 200), 0, None),
            ([], {"CLEANUP_MAX_AGE": "soon"}, (90, 200), 0, "CLEANUP_MAX_AGE='soon' is not"),
            ([], {"CLEANUP_MAX_AGE": "0"}, (90, 200), 0, "CLEANUP_MAX_AGE='0' is not"),
            (["--max-age", "0"], {}, (), 2, None),
            (["--max-age", "x"], {}, (), 2, None),
            (["--dry-run"], {}, (), 0, "Would remove temporary file"),
        ]
        for args, env, removed, status, text in cases:
            with self.subTest(args=args, env=env):
                if os.path.exists(DEBUG_LOG):
                    os.unlink(DEBUG_LOG)
                for age in ages:
                    make("%s/TempUpdate_%d" % (VOLATILE, age), "file", age)
                r = run(*args, env=env)
                self.assertEqual(r.returncode, status, r.stderr)
                for age in ages:
                    path = "%s/TempUpdate_%d" % (VOLATILE, age)
                    self.assertEqual(exists(path), age not in removed, path)
                    if exists(path):
                        os.unlink(path)
                if text:
                    self.assertIn(text, debug_log())

    def test_help_and_version(self):
        r = run("--version")
        self.assertEqual(r.returncode, 0)
        self.assertRegex(r.stdout, r"^clean_up_temp_files\.py \d+\.\d+\.\d+\n$")
        r = run("--help")
        self.assertEqual(r.returncode, 0)
        self.assertIn("--max-age MINUTES", r.stdout)
        self.assertEqual(run("--no-such-option").returncode, 2)


def in_private_mount_namespace():
    # ctest (the parent) stays in the host's namespace; unshare execs us.
    return os.readlink("/proc/self/ns/mnt") != os.readlink("/proc/%d/ns/mnt" % os.getppid())


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    SCRIPT = sys.argv.pop(1)
    if os.geteuid() != 0 or not in_private_mount_namespace():
        sys.exit("must run as root in a private mount namespace: it mounts over /mnt, /run "
                 "and /var/log")
    unittest.main()

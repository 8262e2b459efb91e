#!/usr/bin/env python3
"""scripts/sandbox-run (make run) ends as a whole: with its parent when only that is killed, and
through the next run, which ends an earlier run's script before it starts its own; however it
ends, it leaves nothing of its display behind (Xvfb's cookie, or a temporary folder). The script
runs as itself from a copy of the tree, with stand-ins for the build (cmake), the sandbox, the
application and the screenshot tool; Xvfb, the session bus and the rest are the real ones."""
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
import uuid

SCRIPTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../scripts")
FACTOR = float(os.environ.get("QUORLANE_TEST_TIME_FACTOR", "1") or 1)

# The sandbox prints its three ports and the feed's key, then waits to be stopped; it ends with
# its parent, as the real one does.
SANDBOX = """#!/bin/sh
printf 'relay\\nenrollment\\nfeed\\nsandbox-feed-key\\n'
exec setpriv --pdeathsig TERM -- sleep 600
"""
# The application says it runs, then waits to be stopped.
APP = """#!/bin/sh
mkdir -p "$QUORLANE_DESKTOP_DATA_DIR" && : > "$QUORLANE_DESKTOP_DATA_DIR/running"
exec sleep 600
"""


def write(path, text, mode=0o755):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


def wait_until(check, seconds):
    deadline = time.monotonic() + seconds * FACTOR
    while time.monotonic() < deadline:
        if check():
            return True
        time.sleep(0.1)
    return check()


def marked(mark):
    """The processes (not zombies: those have no environment left) whose environment holds
    `mark`, as {pid: command name}."""
    found = {}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                if mark.encode() not in f.read().split(b"\0"):
                    continue
            with open(f"/proc/{pid}/comm") as f:
                found[int(pid)] = f.read().strip()
        except OSError:
            pass
    return found


class SandboxRun(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="sandbox-run-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        os.makedirs(os.path.join(self.root, "scripts"))
        for script in ("sandbox-run", "xvfb-session"):
            shutil.copy2(os.path.join(SCRIPTS, script), os.path.join(self.root, "scripts", script))
        out = os.path.join(self.root, "build/sandbox")
        write(os.path.join(out, "tools/sandbox/quorlane-sandbox"), SANDBOX)
        write(os.path.join(out, "src/app/quorlane-desktop"), APP)
        write(os.path.join(out, "pki/update.pub"), "sandbox-feed-key", 0o644)
        bin_dir = os.path.join(self.root, "bin")
        write(os.path.join(bin_dir, "cmake"), "#!/bin/sh\nexit 0\n")
        write(os.path.join(bin_dir, "import"), '#!/bin/sh\nfor f; do :; done\n: > "$f"\n')
        self.running = os.path.join(out, "home/data/running")
        self.shot = os.path.join(out, "screenshot.png")
        # The runs' own temporary folder, apart from other runs' on the machine.
        self.tmp = os.path.join(self.root, "tmp")
        os.makedirs(self.tmp)
        self.env = dict(os.environ, PATH=bin_dir + ":" + os.environ["PATH"], TMPDIR=self.tmp)
        self.env.pop("SANDBOX_RUN_PARENT", None)
        self.runs = []

    def tearDown(self):
        for parent, mark in self.runs:
            if parent.poll() is None:
                parent.kill()
                parent.wait()
            for pid in marked(mark):
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass

    def start(self, run_seconds):
        """`make run XVFB=1` as a parent shell that started the script; the run's processes carry
        a mark of their own in their environment."""
        mark = f"SANDBOX_RUN_TEST={uuid.uuid4()}"
        env = dict(self.env, RUN_SECONDS=str(run_seconds), SANDBOX_RUN_TEST=mark.split("=", 1)[1])
        if os.path.exists(self.running):
            os.remove(self.running)
        parent = subprocess.Popen(["sh", "-c", '"$0" --xvfb & wait', os.path.join(self.root, "scripts/sandbox-run")],
                                  env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.runs.append((parent, mark))
        self.assertTrue(wait_until(lambda: os.path.exists(self.running), 60), "the application never ran")
        names = set(marked(mark).values())
        self.assertTrue({"sandbox-run", "Xvfb", "dbus-daemon", "sleep"} <= names, names)
        return parent, mark

    def left_behind(self):
        """What the runs left of their displays: anything in their temporary folder, and a cookie
        anywhere in the tree."""
        found = [os.path.join(self.tmp, name) for name in os.listdir(self.tmp)]
        for folder, _, files in os.walk(self.root):
            found += [os.path.join(folder, name) for name in files if "Xauthority" in name]
        return found

    def test_a_run_whose_parent_is_killed_ends_whole_and_takes_no_screenshot(self):
        parent, mark = self.start(run_seconds=4)
        parent.kill()
        parent.wait()
        self.assertTrue(wait_until(lambda: not marked(mark), 15), marked(mark))
        self.assertEqual(self.left_behind(), [])
        time.sleep(5)
        self.assertFalse(os.path.exists(self.shot))

    def test_the_next_run_ends_an_earlier_runs_script_and_everything_it_started(self):
        _, first = self.start(run_seconds=600)
        parent, second = self.start(run_seconds=600)
        self.assertTrue(wait_until(lambda: not marked(first), 15), marked(first))
        self.assertTrue(marked(second))
        parent.kill()
        parent.wait()
        self.assertTrue(wait_until(lambda: not marked(second), 15), marked(second))
        self.assertEqual(self.left_behind(), [])

    def test_a_run_whose_script_is_stopped_leaves_nothing_of_its_display(self):
        for sig in (signal.SIGTERM, signal.SIGKILL):
            with self.subTest(signal=sig.name):
                before = self.left_behind()
                parent, mark = self.start(run_seconds=600)
                script = [pid for pid, name in marked(mark).items() if name == "sandbox-run"]
                self.assertEqual(len(script), 1, marked(mark))
                os.kill(script[0], sig)
                marks = [mark]
                if sig == signal.SIGKILL:
                    # A killed script ends nothing: its run lasts until the next run ends it.
                    parent.wait()
                    self.assertIn("Xvfb", marked(mark).values())
                    parent, mark = self.start(run_seconds=600)
                    marks.append(mark)
                    parent.kill()
                for each in marks:
                    self.assertTrue(wait_until(lambda: not marked(each), 15), marked(each))
                parent.wait()
                self.assertEqual(self.left_behind(), before)

    def test_a_run_that_ends_by_itself_reads_a_stale_record_quietly_and_leaves_none(self):
        # The record of a run killed long ago, whose processes are all gone.
        record = os.path.join(self.root, "build/sandbox/run.pids")
        gone = []
        for _ in range(4):
            child = subprocess.Popen(["true"])
            child.wait()
            gone.append(child.pid)
        write(record, "".join(f"{pid}\n" for pid in gone), 0o644)
        mark = str(uuid.uuid4())
        run = subprocess.Popen([os.path.join(self.root, "scripts/sandbox-run"), "--xvfb"],
                               env=dict(self.env, RUN_SECONDS="1", SANDBOX_RUN_TEST=mark),
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.runs.append((run, f"SANDBOX_RUN_TEST={mark}"))
        _, err = run.communicate(timeout=60 * FACTOR)
        self.assertTrue(os.path.exists(self.shot), err)
        self.assertNotIn("sandbox-run", err)
        self.assertNotIn("/proc/", err)
        self.assertFalse(os.path.exists(record))
        self.assertEqual(self.left_behind(), [])


if __name__ == "__main__":
    unittest.main()

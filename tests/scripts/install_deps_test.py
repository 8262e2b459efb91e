#!/usr/bin/env python3
"""The install-deps scripts (scripts/, and bench/ and fuzz/ beside it) with Debian packages
missing, run by a user who is not root: without a `sudo` command each says that installing them
needs root or sudo and names the command to run as root, and installs nothing; with one,
scripts/install-deps installs them through it. Hermetic: the script runs from
the tree on a PATH built here, with stand-ins for `id`, `dpkg-query`, `sudo` and `apt-get` that
only record; nothing is installed and the network is not touched."""
import os
import shutil
import subprocess
import tempfile
import unittest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "../..")
SCRIPT = os.path.join(ROOT, "scripts/install-deps")
MISSING = ["chromium", "fonts-noto-cjk"]
# Each script, and the packages of its own it finds missing.
SCRIPTS = [
    ("scripts/install-deps", "install-deps", MISSING),
    ("bench/install-deps", "bench/install-deps", ["nginx", "wrk"]),
    ("fuzz/install-deps", "fuzz/install-deps", ["clang-19", "llvm-19"]),
]

# Not root.
ID = '#!/bin/sh\n[ "$1" = -u ] && echo 1000 || echo "uid=1000(user) gid=1000(user)"\n'
# Every package installed but those named in FAKE_MISSING (the package is the last argument).
DPKG_QUERY = """#!/bin/sh
for p; do :; done
case " $FAKE_MISSING " in *" $p "*) echo "dpkg-query: no packages found matching $p" >&2; exit 1;; esac
printf installed
"""
# Records its arguments, one call a line.
RECORD = '#!/bin/sh\necho "$(basename "$0") $*" >> "$FAKE_LOG"\n'
# Runs the command it is given, as the real one would as root.
SUDO = '#!/bin/sh\necho "sudo $*" >> "$FAKE_LOG"\nexec "$@"\n'


class InstallDeps(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="install-deps-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        self.bin = os.path.join(self.root, "bin")
        os.makedirs(self.bin)
        # Only what the script needs up to the install: no sudo, no real apt-get or dpkg-query.
        for tool in ("bash", "grep", "basename"):
            os.symlink(shutil.which(tool), os.path.join(self.bin, tool))
        self.tool("id", ID)
        self.tool("dpkg-query", DPKG_QUERY)
        self.tool("apt-get", RECORD)
        self.log = os.path.join(self.root, "calls.log")

    def tool(self, name, text):
        path = os.path.join(self.bin, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o755)

    def run_script(self, script=SCRIPT, missing=MISSING):
        env = {"PATH": self.bin, "HOME": self.root, "FAKE_MISSING": " ".join(missing), "FAKE_LOG": self.log}
        return subprocess.run([script], env=env, capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)

    def calls(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            return f.read().splitlines()

    def test_without_root_or_sudo_it_says_so_and_names_the_command(self):
        for script, name, missing in SCRIPTS:
            with self.subTest(script):
                run = self.run_script(os.path.join(ROOT, script), missing)
                self.assertNotEqual(run.returncode, 0, run.stdout + run.stderr)
                self.assertIn(f"{name}: installing them needs root or sudo", run.stderr)
                self.assertIn("apt-get update && apt-get install -y --no-install-recommends " + " ".join(missing), run.stderr)
                self.assertNotIn("command not found", run.stderr)
                self.assertEqual(self.calls(), [], "nothing installed")

    def test_with_sudo_it_installs_through_it(self):
        self.tool("sudo", SUDO)
        run = self.run_script()
        # No node on this PATH: the script goes on to say so after the install.
        self.assertIn("Node.js 20 or newer", run.stderr)
        self.assertEqual(self.calls(), [
            "sudo apt-get update -qq",
            "apt-get update -qq",
            "sudo apt-get install -y -qq --no-install-recommends chromium fonts-noto-cjk",
            "apt-get install -y -qq --no-install-recommends chromium fonts-noto-cjk",
        ])


if __name__ == "__main__":
    unittest.main()

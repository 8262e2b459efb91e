#!/usr/bin/env python3
"""bench/results.py: running a part records its status and rows; the table keeps every part's
rows, judges the targets and names a part that failed, gave nothing or did not run."""
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../bench/results.py")


def results(*args):
    return subprocess.run([sys.executable, SCRIPT, *args], capture_output=True, text=True)


def part(directory, name, lines, code=0):
    """Runs a part that writes `lines` to its rows file and exits with `code`."""
    body = f"import os,sys\nopen(os.environ['BENCH_RESULTS_FILE'],'a').write({lines!r})\nsys.exit({code})"
    return results("run", directory, name, "--", sys.executable, "-c", body)


def table_rows(out):
    """Table line cells by figure name."""
    return {cells[0]: cells for cells in
            ([c.strip() for c in line.strip("|").split("|")] for line in out.splitlines()
             if line.startswith("| ") and line.count("|") > 2)}


class Results(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="bench-results-")

    def test_run_records_the_status_and_starts_each_part_from_empty_rows(self):
        self.assertEqual(part(self.dir, "a", "row\tx\tms\t1\t2\tpeer\t\n").returncode, 0)
        self.assertEqual(part(self.dir, "a", "row\ty\tms\t1\t2\tpeer\t\n", code=3).returncode, 3)
        with open(os.path.join(self.dir, "a.tsv")) as f:
            self.assertEqual(f.read(), "row\ty\tms\t1\t2\tpeer\t\n")
        with open(os.path.join(self.dir, "a.status")) as f:
            self.assertEqual(f.read(), "3\n")
        missing = results("run", self.dir, "b", "--", os.path.join(self.dir, "no-such-program"))
        self.assertEqual(missing.returncode, 127)
        self.assertNotIn("Traceback", missing.stderr)

    def test_targets_are_judged_on_the_ratio_or_the_value(self):
        part(self.dir, "p", "row\tthroughput\treq/s\t90\t100\tnginx\tratio >= 1.0\n"
                            "row\tcpu\tms\t0.8\t1.0\tnginx\tratio <= 1.0\n"
                            "row\twrite\tms\t51\t2\tplain\t<= 50 ms\n"
                            "row\tdetect\tms\t0.2\t\t\t<= 10 ms\n"
                            "row\tweight\tKiB\t300\t\t\t\n"
                            "skipped\tnever shown as a failure\n")
        out = results("table", self.dir, "p")
        self.assertEqual(out.returncode, 0, out.stdout)
        rows = table_rows(out.stdout)
        self.assertEqual(rows["throughput (req/s)"][4:], ["0.90x", "ratio >= 1.0", "MISSED"])
        self.assertEqual(rows["cpu (ms)"][4:], ["0.80x", "ratio <= 1.0", "met"])
        self.assertEqual(rows["write (ms)"][4:], ["25.50x", "<= 50 ms", "MISSED"])
        self.assertEqual(rows["detect (ms)"][2:], ["-", "-", "-", "<= 10 ms", "met"])
        self.assertEqual(rows["weight (KiB)"][1:6], ["300", "-", "-", "-", "-"])

    def test_a_ratio_over_rounds_is_judged_on_its_median_with_the_range_beside_it(self):
        part(self.dir, "p", "row\tcpu within\tms\t1\t1\tfixed\tratio <= 1.15\t1.02\t0.98\t1.2\n"
                            "row\tcpu beyond\tms\t1\t1\tfixed\tratio <= 1.15\t1.18\t0.98\t1.2\n"
                            "row\trate beyond\treq/s\t95\t100\tnginx\tratio >= 0.9\t0.88\t0.85\t1.1\n"
                            "row\trate within\treq/s\t80\t100\tnginx\tratio >= 0.9\t0.95\t0.85\t0.99\n")
        out = results("table", self.dir, "p")
        self.assertEqual(out.returncode, 0, out.stdout)
        rows = table_rows(out.stdout)
        # A worse end beyond the bound does not decide: the median does.
        self.assertEqual(rows["cpu within (ms)"][4:], ["1.02x [0.98, 1.20]", "ratio <= 1.15", "met"])
        self.assertEqual(rows["cpu beyond (ms)"][4:], ["1.18x [0.98, 1.20]", "ratio <= 1.15", "MISSED"])
        self.assertEqual(rows["rate beyond (req/s)"][6], "MISSED")
        # The rounds' median ratio decides, not the ratio of the medians (0.80 here).
        self.assertEqual(rows["rate within (req/s)"][4:], ["0.95x [0.85, 0.99]", "ratio >= 0.9", "met"])

    def test_a_failed_part_hides_no_rows_and_fails_the_table(self):
        part(self.dir, "good", "row\tgood figure\tms\t1\t2\tpeer\t\n")
        part(self.dir, "broken", "row\tpartial figure\tms\t1\t2\tpeer\t\n", code=2)
        part(self.dir, "silent", "")
        part(self.dir, "skipped", "skipped\tno application target\n")
        out = results("table", self.dir, "good", "broken", "silent", "skipped", "absent")
        self.assertEqual(out.returncode, 1)
        self.assertIn("good figure (ms)", table_rows(out.stdout))
        self.assertIn("partial figure (ms)", table_rows(out.stdout))
        for line in ("PART broken: FAILED (exit status 2)", "PART silent: FAILED (it gave no figures)",
                     "PART absent: did not run", "skipped: skipped, no application target"):
            self.assertIn(line, out.stdout)
        self.assertNotIn("PART skipped", out.stdout)
        self.assertNotIn("PART good", out.stdout)


if __name__ == "__main__":
    unittest.main()

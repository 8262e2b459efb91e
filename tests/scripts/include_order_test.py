#!/usr/bin/env python3
"""The agent engine's include map runs one way (include_order.py); and the check names a circle
where there is one, in trees made here: through headers, through a source that has no header of
its own, through a subfolder."""
import contextlib
import io
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import include_order  # noqa: E402


def run(argv, src=include_order.SRC):
    out = io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(out):
        code = include_order.main(["include_order.py", *argv], src)
    return code, out.getvalue()


class IncludeOrder(unittest.TestCase):
    def test_the_agent_engine_runs_one_way(self):
        code, out = run(["src/manager/agent"])
        self.assertEqual(code, 0, out)

    def test_a_circle_is_named(self):
        # Each tree: its files under src/x with the files of x they include; the modules that
        # form a circle (none: the map runs one way).
        cases = [
            ("headers", {"a.h": ["b.h"], "a.cc": ["a.h"], "b.h": [], "b.cc": ["b.h", "a.h"]},
             ["a", "b"]),
            ("a source of a module without its own header",
             {"c.h": ["d.h"], "c_more.cc": ["c.h"], "d.h": [], "d.cc": ["d.h", "c.h"]},
             ["c", "d"]),
            ("a subfolder", {"sub/e.h": ["f.h"], "f.h": [], "f.cc": ["f.h", "sub/e.h"]},
             ["f", "sub/e"]),
            ("one way", {"g.h": ["h.h"], "g_more.cc": ["g.h", "h.h"], "h.h": [], "h.cc": ["h.h"]},
             None),
        ]
        for name, files, circle in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as src:
                for path, includes in files.items():
                    os.makedirs(os.path.dirname(os.path.join(src, "x", path)), exist_ok=True)
                    with open(os.path.join(src, "x", path), "w", encoding="utf-8") as out:
                        out.write("#pragma once\n")
                        out.writelines(f'#include "x/{i}"\n' for i in includes)
                        out.write('#include "common/json.h"\n#include <string>\n')
                code, out = run(["x"], src)
                if circle is None:
                    self.assertEqual((code, out), (0, ""))
                else:
                    self.assertEqual(code, 1)
                    self.assertIn(f"an include circle among {len(circle)} modules", out)
                    for module in circle:
                        self.assertIn(f"  {module} -> ", out)

    def test_a_folder_without_modules_fails(self):
        code, out = run(["src/manager/no-such-folder"])
        self.assertEqual(code, 1)
        self.assertIn("no modules there", out)


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/env python3
"""The agent engine's include map runs one way, in the order docs/architecture.md gives
(include_order.py); and the check finds a circle, or an include against the documented order,
where there is one, in trees made here: whatever the spelling of the include, and through headers
outside the folder."""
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


def tree(root, files, order=None):
    """Files under root/src ({path: the spellings it includes}); with order (lines of module
    names), a docs/architecture.md that lists src/x's modules bottom-up."""
    for path, includes in files.items():
        os.makedirs(os.path.dirname(os.path.join(root, "src", path)), exist_ok=True)
        with open(os.path.join(root, "src", path), "w", encoding="utf-8") as out:
            out.write("#pragma once\n")
            out.writelines(f"#include {i}\n" for i in includes)
            out.write('#include "common/json.h"\n#include <string>\n')
    if order is not None:
        os.makedirs(os.path.join(root, "docs"))
        with open(os.path.join(root, "docs", "architecture.md"), "w", encoding="utf-8") as out:
            out.write("## Modules\n\n- `src/y`: not this one.\n"
                      "- `src/x`: its modules bottom-up (`b_more.cc` is of `b`). Each includes\n"
                      "  only modules before it in this list: `include_order`.\n")
            out.writelines(f"  - {line}\n" for line in order)
            out.write("- `src/z`: after it.\n")
    return os.path.join(root, "src")


class IncludeOrder(unittest.TestCase):
    def test_the_agent_engine_runs_one_way_in_the_documented_order(self):
        order = include_order.documented_order("manager/agent")
        self.assertIsNotNone(order)
        self.assertEqual(order[0], "manager/agent/types")
        code, out = run(["src/manager/agent"])
        self.assertEqual((code, out), (0, ""))
        code, out = run(["--order", "src/manager/agent"])
        self.assertEqual(code, 0, out)
        self.assertIn(" 0 types: \n", out)

    def test_a_circle_is_named_in_every_spelling(self):
        # Each tree: its files under src/ with the spellings they include; the modules of x that
        # form a circle (none: the map runs one way).
        cases = [
            ("from the include root",
             {"x/a.h": ['"x/b.h"'], "x/a.cc": ['"x/a.h"'], "x/b.h": [],
              "x/b.cc": ['"x/b.h"', '"x/a.h"']}, ["a", "b"]),
            ("beside the including file",
             {"x/a.h": ['"b.h"'], "x/b.h": [], "x/b.cc": ['"b.h"', '"a.h"']}, ["a", "b"]),
            ("in angle brackets",
             {"x/a.h": ["<x/b.h>"], "x/b.h": [], "x/b.cc": ["<x/a.h>"]}, ["a", "b"]),
            ("a source of a module without its own header",
             {"x/c.h": ['"x/d.h"'], "x/c_more.cc": ['"x/c.h"'], "x/d.h": [],
              "x/d.cc": ['"x/d.h"', '"x/c.h"']}, ["c", "d"]),
            ("through a header in a subfolder",
             {"x/a.h": ['"b.h"'], "x/b.h": [], "x/b.cc": ['"sub/s.h"'],
              "x/sub/s.h": ['"../a.h"']}, ["a", "b", "sub/s"]),
            # y/bridge.h's "tail.h" is y/tail.h, found beside it; util.h is found on the
            # include path, nothing being beside x/b.cc by that name.
            ("through headers outside the folder",
             {"x/a.h": ['"x/b.h"'], "x/b.h": [], "x/b.cc": ['"y/bridge.h"'],
              "y/bridge.h": ['"tail.h"'], "y/tail.h": ["<x/a.h>"]}, ["a", "b"]),
            ("through a header at the include root",
             {"x/a.h": ['"b.h"'], "x/b.h": ['"util.h"'], "util.h": ['"x/a.h"']}, ["a", "b"]),
            ("one way", {"x/g.h": ['"x/h.h"'], "x/g_more.cc": ['"x/g.h"', '"h.h"'],
                         "x/h.h": [], "x/h.cc": ['"h.h"']}, None),
            # Angle brackets look only on the include path, where there is no a.h.
            ("one way: no a.h on the include path",
             {"x/a.h": ['"b.h"'], "x/b.h": ["<a.h>"]}, None),
            # A header outside that includes a module does not make its includer that module.
            ("one way: a header outside included by both",
             {"x/a.h": ['"x/b.h"', '"y/both.h"'], "x/b.h": ['"y/both.h"'],
              "y/both.h": ['"x/c.h"'], "x/c.h": []}, None),
        ]
        for name, files, circle in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                code, out = run(["x"], tree(root, files))
                if circle is None:
                    self.assertEqual((code, out), (0, ""))
                else:
                    self.assertEqual(code, 1, out)
                    self.assertIn(f"an include circle among {len(circle)} modules", out)
                    for module in circle:
                        self.assertIn(f"  {module} -> ", out)

    def test_an_include_against_the_documented_order_is_named(self):
        # Each tree with the documented order of x; the complaints (none: it keeps the order).
        order = ["`a` (first), `b` and `sub/c`", "`render*` (the renderers; not `b` again)"]
        cases = [
            ("in order", {"x/a.h": [], "x/b.h": ['"a.h"'], "x/b_more.cc": ["<x/a.h>"],
                          "x/sub/c.h": ['"../b.h"'], "x/render.h": ['"sub/c.h"'],
                          "x/render_one.cc": ['"x/a.h"']}, []),
            ("a later module", {"x/a.h": ['"b.h"'], "x/b.h": []},
             ["a includes b, which docs/architecture.md lists after it"]),
            ("a later module by a source of its own",
             {"x/a.h": [], "x/b.h": [], "x/render.h": [], "x/b_more.cc": ['"render.h"']},
             ["b includes render, which docs/architecture.md lists after it"]),
            ("a later module through a header outside",
             {"x/a.h": ['"y/up.h"'], "x/sub/c.h": [], "y/up.h": ["<x/sub/c.h>"]},
             ["a includes sub/c (through src/y/up.h), which docs/architecture.md lists after it"]),
            ("a module the order leaves out", {"x/a.h": [], "x/new.h": ['"a.h"']},
             ["new is not in docs/architecture.md's order"]),
        ]
        for name, files, complaints in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                code, out = run(["x"], tree(root, files, order))
                self.assertEqual(code, 1 if complaints else 0, out)
                self.assertEqual(out.splitlines(), [f"src/x: {c}" for c in complaints])

    def test_a_folder_without_modules_fails(self):
        code, out = run(["src/manager/no-such-folder"])
        self.assertEqual(code, 1)
        self.assertIn("no modules there", out)


if __name__ == "__main__":
    unittest.main()

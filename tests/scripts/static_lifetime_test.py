#!/usr/bin/env python3
"""No static of src/ is destroyed at exit (static_lifetime.py over the objects the test build
made from src/); and the check names every kind of static that is, in an object made here from
static_lifetime_fixture.cc, and none that is made with never_destroyed or has no destructor.

  static_lifetime_test.py FIXTURE_OBJECT SRC_OBJECT...
"""
import contextlib
import io
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import static_lifetime  # noqa: E402

FIXTURE = None
SRC = []


def run(objects):
    out = io.StringIO()
    err = io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        code = static_lifetime.main(["static_lifetime.py", *objects])
    return code, out.getvalue(), err.getvalue()


class StaticLifetime(unittest.TestCase):
    def test_no_static_of_src_is_destroyed_at_exit(self):
        self.assertGreater(len(SRC), 100)
        code, out, err = run(SRC)
        self.assertEqual((code, out), (0, ""), err)

    def test_each_kind_of_static_destroyed_at_exit_is_named(self):
        where = "tests/scripts/static_lifetime_fixture.cc: quorlane::fixture::"
        text = "std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >"
        code, out, err = run([FIXTURE])
        self.assertEqual(code, 1)
        self.assertEqual(out.splitlines(), [
            where + "(anonymous namespace)::kSwitches",  # an array, destroyed by __tcf_<n>
            where + "(anonymous namespace)::kText",
            where + "Holder::name[abi:cxx11]",  # a static member
            where + f"empty<{text} >()::value[abi:cxx11]",  # in a function template
            where + "empty<std::vector<int, std::allocator<int> > >()::value",
            where + "table[abi:cxx11]()::t",  # in a function
        ])
        self.assertIn("6 statics destroyed at exit", err)


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__.strip())
    FIXTURE, SRC = sys.argv[1], sys.argv[2:]
    unittest.main(argv=sys.argv[:1])

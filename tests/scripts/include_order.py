#!/usr/bin/env python3
"""The include map of a folder of src/ (its subfolders with it) runs one way: no module there
includes, through any chain of the folder's modules, a module that includes it back.

A module is foo.h with foo.cc; a source without a header of its own (render_claude.cc,
service_ops.cc) belongs to the module whose name it extends. "A -> B" when A's header or source
includes B's header by its path from src/ ("manager/agent/b.h").

  include_order.py FOLDER...        exit 1 and name each circle when a folder's map has one
  include_order.py --order FOLDER   the folder's modules bottom-up, each after all it includes
"""
import os
import re
import sys

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "../.."))
SRC = os.path.join(ROOT, "src")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
SOURCES = (".h", ".cc")


def module_of(path, headers):
    """The module (path from src/ without the extension) that a source or header belongs to."""
    stem = os.path.splitext(path)[0]
    name = stem
    while name + ".h" not in headers and "_" in os.path.basename(name):
        name = name.rsplit("_", 1)[0]
    return name if name + ".h" in headers else stem


def graph(top, src=SRC):
    """{module: set of modules it includes}, for the modules under top (a path from src)."""
    files = []
    for folder, _, names in os.walk(os.path.join(src, top)):
        for name in names:
            if name.endswith(SOURCES):
                files.append(os.path.relpath(os.path.join(folder, name), src))
    headers = {f for f in files if f.endswith(".h")}
    edges = {}
    for f in files:
        module = module_of(f, headers)
        below = edges.setdefault(module, set())
        with open(os.path.join(src, f), encoding="utf-8") as source:
            for included in INCLUDE.findall(source.read()):
                if included in headers and module_of(included, headers) != module:
                    below.add(module_of(included, headers))
    return edges


def name(module, top):
    return os.path.relpath(module, top)


def circles(edges):
    """The strongly connected parts of more than one module (Tarjan's algorithm)."""
    index, low, stack, on_stack, found = {}, {}, [], set(), []

    def visit(node):
        index[node] = low[node] = len(index)
        stack.append(node)
        on_stack.add(node)
        for next_node in sorted(edges.get(node, ())):
            if next_node not in index:
                visit(next_node)
                low[node] = min(low[node], low[next_node])
            elif next_node in on_stack:
                low[node] = min(low[node], index[next_node])
        if low[node] == index[node]:
            part = []
            while True:
                member = stack.pop()
                on_stack.discard(member)
                part.append(member)
                if member == node:
                    break
            if len(part) > 1:
                found.append(sorted(part))

    sys.setrecursionlimit(10000)
    for node in sorted(edges):
        if node not in index:
            visit(node)
    return found


def bottom_up(edges):
    """The modules, each after every module it includes, by level (a leaf is at level 0)."""
    level = {}

    def of(node):
        if node not in level:
            level[node] = 0
            level[node] = 1 + max((of(n) for n in edges.get(node, ())), default=-1)
        return level[node]

    return sorted(edges, key=lambda n: (of(n), n)), level


def main(argv, src=SRC):
    if len(argv) == 3 and argv[1] == "--order":
        top = argv[2].rstrip("/").removeprefix("src/")
        edges = graph(top, src)
        if circles(edges):
            print(f"src/{top}: the include map has a circle", file=sys.stderr)
            return 1
        order, level = bottom_up(edges)
        for module in order:
            below = ", ".join(sorted(name(n, top) for n in edges[module]))
            print(f"{level[module]:2} {name(module, top)}: {below}")
        return 0
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    failed = False
    for top in argv[1:]:
        top = top.rstrip("/").removeprefix("src/")
        edges = graph(top, src)
        if not edges:
            print(f"src/{top}: no modules there", file=sys.stderr)
            failed = True
        for part in circles(edges):
            failed = True
            print(f"src/{top}: an include circle among {len(part)} modules:")
            for module in part:
                inside = sorted(name(n, top) for n in edges[module] if n in part)
                print(f"  {name(module, top)} -> {', '.join(inside)}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

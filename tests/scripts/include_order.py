#!/usr/bin/env python3
"""The include map of a folder of src/ (its subfolders with it) runs one way: no module there
includes, through any chain, a module that includes it back; and where docs/architecture.md lists
the folder's modules bottom-up ("only modules before it in this list"), each includes only
modules listed before it.

A module is foo.h with foo.cc; a source without a header of its own (render_claude.cc,
service_ops.cc) belongs to the module whose name it extends. "A -> B" when a header or source of
A includes a file of B, by whatever spelling the compiler takes to it: quoted, looked for first
beside the including file and then on the include path; in angle brackets, on the include path.
An include that reaches a header outside the folder (anywhere in the source tree) is followed
through that header's own includes, so A -> B also when A includes common/x.h and common/x.h
includes B. The include path is the source folders the CMake files under src/ give to
target_include_directories (src/ itself); headers found nowhere there (the system's, the
libraries') are not followed.

  include_order.py FOLDER...        exit 1 and name each circle, and each include of a module
                                    documented after the includer, when a folder has one
  include_order.py --order FOLDER   the folder's modules bottom-up, each after all it includes
"""
import os
import re
import sys

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "../.."))
SRC = os.path.join(ROOT, "src")
INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*(?:"([^"\n]+)"|<([^>\n]+)>)', re.M)
SOURCES = (".h", ".cc")
INCLUDE_DIRECTORIES = re.compile(r"target_include_directories\s*\(([^)]*)\)")
CMAKE_KEYWORDS = {"PUBLIC", "PRIVATE", "INTERFACE", "SYSTEM", "BEFORE", "AFTER"}
DOCUMENTED = "before it in this list"


def include_roots(src):
    """The folders of the source tree on the include path, as the CMake files under src give
    them; src itself when none do (a tree without CMake files)."""
    roots = []
    for folder, _, names in sorted(os.walk(src)):
        if "CMakeLists.txt" not in names:
            continue
        with open(os.path.join(folder, "CMakeLists.txt"), encoding="utf-8") as cmake:
            for arguments in INCLUDE_DIRECTORIES.findall(cmake.read()):
                for word in arguments.split()[1:]:
                    if word in CMAKE_KEYWORDS:
                        continue
                    path = (word.replace("${PROJECT_SOURCE_DIR}", os.path.dirname(src))
                            .replace("${CMAKE_CURRENT_SOURCE_DIR}", folder))
                    # A folder of the build tree (${CMAKE_CURRENT_BINARY_DIR}) holds generated
                    # files, none of which include the folder's modules.
                    if "${" not in path:
                        path = os.path.normpath(os.path.join(folder, path))
                        if path not in roots:
                            roots.append(path)
    return roots or [os.path.normpath(src)]


def module_of(path, headers):
    """The module (path from src/ without the extension) that a source or header belongs to."""
    stem = os.path.splitext(path)[0]
    name = stem
    while name + ".h" not in headers and "_" in os.path.basename(name):
        name = name.rsplit("_", 1)[0]
    return name if name + ".h" in headers else stem


class Includes:
    """Each file's includes, resolved to files of the source tree as the compiler finds them."""

    def __init__(self, src):
        self.src = os.path.normpath(src)
        self.tree = os.path.dirname(self.src)
        self.roots = include_roots(self.src)
        self.known = {}

    def resolve(self, including, spelling, quoted):
        folders = ([os.path.dirname(including)] if quoted else []) + self.roots
        for folder in folders:
            path = os.path.normpath(os.path.join(folder, spelling))
            if os.path.isfile(path):
                return path if path.startswith(self.tree + os.sep) else None
        return None

    def of(self, path):
        if path not in self.known:
            with open(path, encoding="utf-8", errors="replace") as source:
                found = (self.resolve(path, quoted or angled, bool(quoted))
                         for quoted, angled in INCLUDE.findall(source.read()))
                self.known[path] = [p for p in found if p is not None]
        return self.known[path]


def graph(top, src=SRC):
    """{module: {module it includes: the headers outside the folder the include went through}},
    for the modules under top (a path from src)."""
    src = os.path.normpath(src)
    folder = os.path.join(src, top)
    files = []
    for where, _, names in os.walk(folder):
        for name in names:
            if name.endswith(SOURCES):
                files.append(os.path.relpath(os.path.join(where, name), src))
    headers = {f for f in files if f.endswith(".h")}
    inside = set(files)
    includes = Includes(src)
    edges = {}
    for f in sorted(files):
        module = module_of(f, headers)
        below = edges.setdefault(module, {})
        seen = set()

        def walk(path, through):
            for included in includes.of(path):
                relative = os.path.relpath(included, src)
                if relative in inside:
                    target = module_of(relative, headers)
                    if target != module:
                        below.setdefault(target, through)
                elif included not in seen:
                    seen.add(included)
                    walk(included, through + [os.path.relpath(included, includes.tree)])

        walk(os.path.join(src, f), [])
    return edges


def name(module, top):
    return os.path.relpath(module, top)


def documented_order(top, src=SRC):
    """The folder's modules as docs/architecture.md lists them bottom-up: the backquoted names of
    the sub-items of the item "`src/TOP`: ... before it in this list", those that name a module
    of the folder, in the order they first appear. None when the document lists none."""
    doc = os.path.join(os.path.dirname(os.path.normpath(src)), "docs", "architecture.md")
    if not os.path.isfile(doc):
        return None
    with open(doc, encoding="utf-8") as text:
        lines = text.read().splitlines()
    start = f"- `src/{top}`"
    for i, line in enumerate(lines):
        if not line.startswith(start):
            continue
        item = [line]
        for more in lines[i + 1:]:
            if not more.startswith(" "):
                break
            item.append(more)
        if DOCUMENTED not in " ".join(" ".join(item).split()):
            continue
        sub = next((j for j, more in enumerate(item) if j and more.lstrip().startswith("- ")),
                   None)
        if sub is None:
            return None
        folder = os.path.join(os.path.normpath(src), top)
        order = []
        for word in re.findall(r"`([^`]+)`", "\n".join(item[sub:])):
            module = os.path.normpath(os.path.join(top, word.rstrip("*")))
            if os.path.isfile(os.path.join(folder, word.rstrip("*") + ".h")) and \
                    module not in order:
                order.append(module)
        return order
    return None


def misplaced(edges, order):
    """Where the map and the documented order disagree: (module, what) for a module the order
    leaves out, (module, included) for an include of a module documented at or after it."""
    place = {module: i for i, module in enumerate(order)}
    found = [(module, None) for module in sorted(edges) if module not in place]
    for module in sorted(edges):
        for below in sorted(edges[module]):
            if module in place and below in place and place[below] >= place[module]:
                found.append((module, below))
    return found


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


def arrow(edges, module, below, top):
    through = edges[module][below]
    return name(below, top) + (f" (through {' -> '.join(through)})" if through else "")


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
                inside = sorted(arrow(edges, module, n, top) for n in edges[module] if n in part)
                print(f"  {name(module, top)} -> {', '.join(inside)}")
        order = documented_order(top, src)
        for module, below in misplaced(edges, order) if order is not None else ():
            failed = True
            if below is None:
                print(f"src/{top}: {name(module, top)} is not in docs/architecture.md's order")
            else:
                print(f"src/{top}: {name(module, top)} includes "
                      f"{arrow(edges, module, below, top)}, which docs/architecture.md "
                      "lists after it")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

#!/usr/bin/env python3
"""The benchmark's summary: every part of `make bench` writes its headline figures as rows of one
small TSV file, and this prints them as one table, each figure beside its peer measured in the
same run.

    bench/results.py run DIR PART -- COMMAND [ARGS...]
        Runs COMMAND with BENCH_RESULTS_FILE=DIR/PART.tsv in its environment (a stale file is
        removed first), records its exit status in DIR/PART.status and exits with it.
    bench/results.py table DIR PART...
        Prints the table of the PARTs' rows, in that order, then which part failed, did not run
        or was skipped; exits 1 when one failed or did not run.

A part's file holds tab-separated lines; the first field says what the line is:
    row      FIGURE  UNIT  VALUE  PEER_VALUE  PEER_NAME  TARGET  [RATIO  RATIO_LOW  RATIO_HIGH]
    skipped  REASON
    note     TEXT
VALUE and PEER_VALUE are numbers ("nan" or empty when there is none). TARGET is empty, or a
bound on the ratio VALUE / PEER_VALUE ("ratio <= 1.15") or on VALUE itself ("<= 50 ms"). A
figure measured over rounds may give its ratio as the median of the rounds' ratios with the
lowest and highest round; a bound on the ratio is then judged by that median, and the range is
printed beside it. (The rounds of two identical nginx workers measured against each other
spread by about 7 % either way on a shared machine: a verdict by the worse end would judge the
machine's noise.)
"""
import math
import os
import subprocess
import sys

ENV = "BENCH_RESULTS_FILE"


# --- Writing (the parts written in Python import this) -------------------------------------------


def row(figure, unit, value, peer=None, peer_name="", target="", spread=None):
    """Appends one row to the file named by BENCH_RESULTS_FILE; nothing when it is unset.
    `spread` is (median, lowest, highest) of the ratio over rounds."""
    extra = [_number(x) for x in spread] if spread else []
    _append("row", figure, unit, _number(value), _number(peer), peer_name, target, *extra)


def skipped(reason):
    _append("skipped", reason)


def note(text):
    _append("note", text)


def _number(x):
    return "" if x is None else repr(float(x))


def _append(*fields):
    path = os.environ.get(ENV)
    if not path:
        return
    with open(path, "a") as f:
        f.write("\t".join(str(field).replace("\t", " ").replace("\n", " ") for field in fields) + "\n")


# --- Running a part -----------------------------------------------------------------------------


def run(directory, part, command):
    os.makedirs(directory, exist_ok=True)
    rows, status = os.path.join(directory, f"{part}.tsv"), os.path.join(directory, f"{part}.status")
    for stale in (rows, status):
        if os.path.exists(stale):
            os.remove(stale)
    try:
        code = subprocess.run(command, env=dict(os.environ, **{ENV: os.path.abspath(rows)})).returncode
    except OSError as e:
        print(f"bench/results.py: {part}: {e}", file=sys.stderr)
        code = 127
    with open(status, "w") as f:
        f.write(f"{code}\n")
    return 0 if code == 0 else (code if 0 < code < 256 else 1)


# --- The table ----------------------------------------------------------------------------------


def parse_number(text):
    try:
        return float(text) if text else math.nan
    except ValueError:
        return math.nan


def read_part(directory, part):
    """(status text or None when it ran clean, rows, notes, skip reason)."""
    rows, notes, skip = [], [], None
    path = os.path.join(directory, f"{part}.tsv")
    if os.path.exists(path):
        with open(path) as f:
            for line in f:
                fields = line.rstrip("\n").split("\t")
                if fields[0] == "row" and len(fields) in (7, 10):
                    figure, unit, value, peer, peer_name, target = fields[1:7]
                    spread = tuple(parse_number(x) for x in fields[7:]) or None
                    rows.append((figure, unit, parse_number(value), parse_number(peer), peer_name,
                                 target, spread))
                elif fields[0] == "skipped" and len(fields) == 2:
                    skip = fields[1]
                elif fields[0] == "note" and len(fields) == 2:
                    notes.append(fields[1])
                elif fields[0]:
                    notes.append(f"unreadable line in {part}.tsv: {line.strip()}")
    try:
        with open(os.path.join(directory, f"{part}.status")) as f:
            code = int(f.read().strip())
    except (OSError, ValueError):
        return "did not run", rows, notes, skip
    if code != 0:
        return f"FAILED (exit status {code})", rows, notes, skip
    if not rows and skip is None:
        return "FAILED (it gave no figures)", rows, notes, skip
    return None, rows, notes, skip


def fmt(x):
    if math.isnan(x):
        return "-"
    a = abs(x)
    return f"{x:.0f}" if a >= 1000 or x == int(x) else f"{x:.1f}" if a >= 10 else f"{x:.2f}" if a >= 0.1 else f"{x:.3f}"


def verdict(target, value, ratio):
    """'met', 'MISSED' or '' for a target such as 'ratio <= 1.15' or '<= 50'; over rounds the
    ratio is the rounds' median."""
    words = target.split()
    if not words:
        return ""
    on_ratio = words[0] == "ratio"
    if on_ratio:
        words = words[1:]
    if len(words) < 2 or words[0] not in ("<=", ">=") or math.isnan(parse_number(words[1])):
        return "?"
    x, bound = (ratio if on_ratio else value), float(words[1])
    if math.isnan(x):
        return "-"
    return "met" if (x <= bound if words[0] == "<=" else x >= bound) else "MISSED"


def table(directory, parts):
    header = ("figure", "quorlane", "peer", "peer name", "ratio", "target", "verdict")
    lines, failed, skips, all_notes = [], {}, {}, []
    for part in parts:
        status, rows, notes, skip = read_part(directory, part)
        if status:
            failed[part] = status
        if skip is not None:
            skips[part] = skip
        all_notes += [f"{part}: {n}" for n in notes]
        if rows:
            lines.append((f"[{part}]",))
        for figure, unit, value, peer, peer_name, target, spread in rows:
            ratio = value / peer if peer and not math.isnan(peer) else math.nan
            shown = "-" if math.isnan(ratio) else f"{ratio:.2f}x"
            if spread:
                ratio = spread[0]
                shown = f"{ratio:.2f}x [{spread[1]:.2f}, {spread[2]:.2f}]"
            name = f"{figure} ({unit})" if unit else figure
            lines.append((name, fmt(value), fmt(peer), peer_name or "-", shown, target or "-",
                          verdict(target, value, ratio)))
    full = [l for l in lines if len(l) == len(header)]
    widths = [max(len(cell[i]) for cell in [header, *full]) for i in range(len(header))]
    right = (False, True, True, False, True, False, False)

    def render(cells):
        return "| " + " | ".join(c.rjust(w) if r else c.ljust(w) for c, w, r in zip(cells, widths, right)) + " |"

    print("\nmake bench: every figure beside its peer measured in the same run "
          "(ratio = quorlane / peer; over rounds: median [lowest, highest])\n")
    print(render(header))
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for cells in lines:
        print(f"| {cells[0]}" if len(cells) == 1 else render(cells))
    if not full:
        print("| (no figures)")
    print()
    for part, reason in skips.items():
        print(f"note: {part}: skipped, {reason}")
    for text in all_notes:
        print(f"note: {text}")
    for part, status in failed.items():
        print(f"PART {part}: {status}; its own output above says why")
    clean = [p for p in parts if p not in failed and p not in skips]
    print(f"parts: {len(clean)} of {len(parts)} ran clean" +
          "".join(f"; {', '.join(group)} {what}" for group, what in
                  ((list(skips), "skipped"), (list(failed), "FAILED or did not run")) if group))
    return 1 if failed else 0


def main(argv):
    if len(argv) >= 4 and argv[0] == "run" and argv[3] == "--" and len(argv) > 4:
        return run(argv[1], argv[2], argv[4:])
    if len(argv) >= 3 and argv[0] == "table":
        return table(argv[1], argv[2:])
    print(__doc__.split("\n\n")[1], file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

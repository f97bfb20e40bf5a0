#!/usr/bin/env python3
"""Fails on an include that tools/layers.txt does not allow.

Usage: check_layers.py [--root DIR] [--table FILE] [--stamp FILE]

Reads every C and C++ file under the layered folders of DIR (the source
tree by default), and prints one line per forbidden include as
file:line: message. Exits 1 when there is any, 0 otherwise; with --stamp
the file is touched on success so that the build reruns the check only
when a source changes.
"""
import argparse
import fnmatch
import os
import re
import sys

# Folders whose files are layered; anything else (tests, tools, bench)
# may include what it likes.
LAYERED_TOPS = ("runtime", "library", "view", "console")
SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cpp", ".inc", ".def")

STANDARD_HEADERS = set("""
algorithm any array atomic barrier bit bitset cassert cctype cerrno cfenv cfloat
charconv chrono cinttypes climits clocale cmath codecvt compare complex concepts
condition_variable coroutine csetjmp csignal cstdarg cstddef cstdint cstdio
cstdlib cstring ctime cuchar cwchar cwctype deque exception execution expected
filesystem format forward_list fstream functional future initializer_list
iomanip ios iosfwd iostream istream iterator latch limits list locale map
memory memory_resource mutex new numbers numeric optional ostream queue random
ranges ratio regex scoped_allocator semaphore set shared_mutex source_location
span sstream stack stdexcept stop_token streambuf string string_view
syncstream system_error thread tuple type_traits typeindex typeinfo
unordered_map unordered_set utility valarray variant vector version
assert.h complex.h ctype.h errno.h fenv.h float.h inttypes.h iso646.h
limits.h locale.h math.h setjmp.h signal.h stdalign.h stdarg.h stdatomic.h
stdbool.h stddef.h stdint.h stdio.h stdlib.h string.h tgmath.h time.h
uchar.h wchar.h wctype.h
""".split())

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


class Table:
    def __init__(self):
        self.order = []      # layer folders, lowest first
        self.allowed = {}    # folder -> {folder: upward?}
        self.system = {}     # folder -> [pattern]


def read_table(path):
    table = Table()
    problems = []
    for number, raw in enumerate(open(path, encoding="utf-8"), 1):
        line = raw.split("#", 1)[0].strip()
        if not line:
            continue
        head, _, rest = line.partition(":")
        kind, _, folder = head.strip().partition(" ")
        folder = folder.strip()
        names = rest.split()
        if kind == "layer":
            table.order.append(folder)
            table.allowed[folder] = {n.lstrip("^"): n.startswith("^") for n in names}
        elif kind == "system":
            table.system[folder] = names
        else:
            problems.append(f"{path}:{number}: unknown row kind '{kind}'")
    rank = {f: i for i, f in enumerate(table.order)}
    for folder, allowed in table.allowed.items():
        for other, upward in allowed.items():
            if other not in rank:
                problems.append(f"{path}: layer {folder} names unknown folder {other}")
            elif (rank[other] > rank[folder]) != upward:
                mark = "must be written ^" if not upward else "is not above it: drop the ^ of"
                problems.append(f"{path}: layer {folder}: {other} {mark}{other if not upward else ' ' + other}")
    for folder in table.system:
        if folder not in rank:
            problems.append(f"{path}: system row for unknown layer {folder}")
    return table, problems


def owner(table, path):
    best = None
    for folder in table.order:
        if path == folder or path.startswith(folder + "/"):
            if best is None or len(folder) > len(best):
                best = folder
    return best


def check(root, table):
    problems = []
    used = set()
    for top in LAYERED_TOPS:
        for dirpath, dirnames, filenames in os.walk(os.path.join(root, top)):
            dirnames.sort()
            for name in sorted(filenames):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                full = os.path.join(dirpath, name)
                rel = os.path.relpath(full, root).replace(os.sep, "/")
                layer = owner(table, rel)
                if layer is None:
                    problems.append(f"{rel}:1: no layer row in tools/layers.txt holds this file")
                    continue
                with open(full, encoding="utf-8", errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        target = m.group(2)
                        where = f"{rel}:{number}"
                        if m.group(1) == "<":
                            if target in STANDARD_HEADERS:
                                continue
                            patterns = table.system.get(layer, [])
                            if not any(fnmatch.fnmatchcase(target, p) for p in patterns):
                                problems.append(f"{where}: {layer} may not include <{target}>")
                            continue
                        if not target.startswith(tuple(t + "/" for t in LAYERED_TOPS)):
                            continue  # generated headers
                        other = owner(table, target)
                        if other is None:
                            problems.append(f"{where}: \"{target}\" lies in no layer")
                        elif other != layer:
                            if other not in table.allowed[layer]:
                                problems.append(f"{where}: {layer} may not include {other} (\"{target}\")")
                            used.add((layer, other))
    return problems, used


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", default=os.path.dirname(here))
    parser.add_argument("--table", default=os.path.join(here, "layers.txt"))
    parser.add_argument("--stamp")
    args = parser.parse_args()
    table, problems = read_table(args.table)
    if not problems:
        found, used = check(args.root, table)
        problems += found
        # An edge the code no longer takes is a note, not a failure, so that
        # removing an include never breaks the build; tighten the table then.
        for folder, allowed in table.allowed.items():
            for other in allowed:
                if (folder, other) not in used:
                    print(f"check_layers: note: {folder} no longer includes {other}; "
                          "drop it from tools/layers.txt", file=sys.stderr)
    for p in problems:
        print(p, file=sys.stderr)
    if problems:
        print(f"check_layers: {len(problems)} forbidden include(s)", file=sys.stderr)
        return 1
    if args.stamp:
        with open(args.stamp, "w"):
            pass
    return 0


if __name__ == "__main__":
    sys.exit(main())

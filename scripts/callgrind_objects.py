#!/usr/bin/env python3
"""Instructions of a callgrind profile by the object file that ran them.

    scripts/callgrind_objects.py [--apart TEXT] callgrind.out.PID [...]

Prints one line per object file (its own instructions, not those of what it
called), the largest first, then the total. With --apart, the functions
whose names contain TEXT count as a part of their own, named by TEXT, and
not in their object file's line. Several files (a program and its
children) add up. Exit status 1 when a
file cannot be read or holds no event counts.
"""
import os
import re
import sys

# A compressed name: "(id) name" the first time, "(id)" after; or a plain name.
COMPRESSED = re.compile(r"^\((\d+)\)(?: (.*))?$")


def read_profile(path, by_object, apart):
    names = {}  # (kind, id) -> name, per file

    def name_of(kind, value):
        m = COMPRESSED.match(value)
        if not m:
            return value
        key = (kind, m.group(1))
        if m.group(2) is not None:
            names[key] = m.group(2)
        return names.get(key, "?")

    found = False
    current = "?"  # the object of the current function, or `apart`
    obj = "?"
    skip_next_cost = False  # the cost line after calls= is the call's, not the function's
    positions = 1  # columns before the first event: "positions: instr line" gives 2
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            if not line or line[0] == "#":
                continue
            c = line[0]
            if c.isdigit() or c in "+-*":
                if skip_next_cost:
                    skip_next_cost = False
                    continue
                fields = line.split()
                if len(fields) > positions:
                    by_object[current] = by_object.get(current, 0) + int(fields[positions])
                    found = True
                continue
            if line.startswith("positions:"):
                positions = len(line.split()) - 1
                continue
            key, _, value = line.rstrip("\n").partition("=")
            if key == "ob":
                obj = current = name_of("ob", value)
            elif key == "fn":
                function = name_of("fn", value)
                current = apart if apart and apart in function else obj
            elif key == "cfn":
                name_of("fn", value)
            elif key == "cob":
                name_of("ob", value)  # defines the name for later use
            elif key == "calls":
                skip_next_cost = True
    return found


def main(argv):
    args = argv[1:]
    apart = None
    if len(args) >= 2 and args[0] == "--apart":
        apart, args = args[1], args[2:]
    if not args:
        print("usage: callgrind_objects.py [--apart TEXT] PROFILE [PROFILE ...]", file=sys.stderr)
        return 2
    by_object = {}
    for path in args:
        try:
            if not read_profile(path, by_object, apart):
                print(f"callgrind_objects: {path}: no event counts", file=sys.stderr)
                return 1
        except OSError as e:
            print(f"callgrind_objects: {path}: {e.strerror}", file=sys.stderr)
            return 1
    total = sum(by_object.values())
    for name, ir in sorted(by_object.items(), key=lambda kv: -kv[1]):
        print(f"{ir:>16} {name if name == apart else os.path.basename(name)}")
    print(f"{total:>16} total")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

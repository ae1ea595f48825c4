#!/usr/bin/env python3
"""Checks the layout of src/: each room includes only its own headers and
those of the rooms below it, and libpq's header is known to the server
room alone, directly or through a header of its own.

Usage: rooms.py SRC_FOLDER. Prints each include that breaks a rule and
exits 1 when there is one; prints nothing and exits 0 otherwise."""
import os
import re
import sys

# From the bottom up; a room may include its own headers and those of
# the rooms before it.
ORDER = ["text", "os", "records", "file", "server", "console", "main"]
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')


def room(path):
    top = path.split("/", 1)[0]
    return "main" if top == "main.cpp" else top


def includes(src, path):
    with open(os.path.join(src, path), encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            m = INCLUDE.match(line)
            if m:
                yield number, m.group(1) == '"', m.group(2)


def main():
    src = sys.argv[1]
    files = []
    for folder, _, names in os.walk(src):
        for name in names:
            if name.endswith((".h", ".cpp")):
                files.append(os.path.relpath(os.path.join(folder, name), src))
    files.sort()
    faults = []
    # Which of the program's headers bring libpq's in, directly or not.
    own = {f: [(n, inc) for n, quoted, inc in includes(src, f) if quoted]
           for f in files}
    libpq = {f for f in files
             if any(inc == "libpq-fe.h" for _, _, inc in includes(src, f))}
    changed = True
    while changed:
        changed = False
        for f, incs in own.items():
            if f not in libpq and any(inc in libpq for _, inc in incs):
                libpq.add(f)
                changed = True
    for f in files:
        here = room(f)
        if here not in ORDER:
            faults.append(f"{f}: in no room of the layout ({', '.join(ORDER[:-1])})")
            continue
        for number, quoted, inc in includes(src, f):
            if not quoted:
                if inc == "libpq-fe.h" and here != "server":
                    faults.append(f"{f}:{number}: includes libpq-fe.h outside server/")
                continue
            there = room(inc)
            if there not in ORDER:
                faults.append(f"{f}:{number}: includes {inc}, in no room")
            elif ORDER.index(there) > ORDER.index(here):
                faults.append(f"{f}:{number}: {here}/ includes {inc}, a room above it")
            elif inc in libpq and here != "server":
                faults.append(f"{f}:{number}: includes {inc}, which brings libpq in, outside server/")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Fails when an include runs up the package order.

The order is the QV_PACKAGES list of the top CMakeLists.txt: a package may
include the headers of the packages listed before it and of itself, never of
one listed after it. Tests (files ending in _test.cpp/_test.h) may also use
any package (a fixture such as the test agent): they are not part of the
package's library.
"""
import pathlib
import re
import sys

root = pathlib.Path(__file__).resolve().parent.parent
cmake = (root / "CMakeLists.txt").read_text()
m = re.search(r"set\(QV_PACKAGES\s*(.*?)\)", cmake, re.S)
if not m:
    sys.exit("check_layers: no QV_PACKAGES list in CMakeLists.txt")
order = [p for p in m.group(1).split() if not p.startswith("#")]
rank = {p: i for i, p in enumerate(order)}


def package_of(path):
    best = None
    for p in order:
        if path == p or path.startswith(p + "/"):
            if best is None or len(p) > len(best):
                best = p
    return best


include = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
bad = []
for pkg in order:
    d = root / pkg
    if not d.is_dir():
        continue
    for f in sorted(d.rglob("*")):
        if f.suffix not in (".h", ".cpp", ".cc") or not f.is_file():
            continue
        rel = f.relative_to(root).as_posix()
        if package_of(rel) != pkg:
            continue  # a nested package of its own
        if f.stem.endswith("_test"):
            continue
        for n, line in enumerate(f.read_text(errors="replace").splitlines(), 1):
            mi = include.match(line)
            if not mi:
                continue
            dep = package_of(mi.group(1))
            if dep is not None and rank[dep] > rank[pkg]:
                bad.append(f"{rel}:{n}: {pkg} includes {mi.group(1)} of {dep}, a later package")
for b in bad:
    print(b)
if bad:
    print(f"check_layers: {len(bad)} include(s) run up the package order", file=sys.stderr)
    sys.exit(1)

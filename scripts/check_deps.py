#!/usr/bin/env python3
"""Fails when a package includes a header of a package it does not link.

A package is a directory whose CMakeLists.txt calls qv_package(NAME <name>
... DEPS ... TEST_DEPS ...); it owns the C++ files of its directory and of
its sub-directories, except those under a deeper package. Every
CMakeLists.txt of the tree is read, so a package in a nested folder (a
library split out of another) is checked like any other without being
named here.

The rule: a quoted #include in a file of package P must name a file of P
itself or of a package that P links, that is a package among P's DEPS or
among what those export. qv_package links DEPS PUBLIC, so a dependency
exports its own DEPS in turn (and every package links the memory package,
which qv_package adds itself): a file may use a header of any package in
the closure of its target's links, and of no other. An include outside it
compiles only because the header happens to be on the include path; the
library that holds its code is linked by luck, if at all, and the package
depends on a part of the system that its declaration does not show.

Which links count for a file:
- a file named in an add_executable/add_library of its own CMakeLists.txt
  (a tool, a separate test binary): that target's target_link_libraries;
- any other test file (a name ending in "_test", or inside a folder whose
  name does): DEPS and TEST_DEPS, and what the CMakeLists.txt links to the
  package's test binary besides;
- any other file: DEPS (and what the CMakeLists.txt links to the library).

Run from anywhere: `check_deps.py [ROOT]` (the tree holding this script by
default). Prints one line per offending include, naming file, line,
include, package and the dependency to declare, and exits 1 if there is any.
"""
import pathlib
import re
import sys

SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc")
KEYWORDS = ("NAME", "SOURCES", "DEPS", "TESTS", "TEST_DEPS", "TEST_TIMEOUT", "TEST_ASAN_OPTIONS")
LINK_SCOPES = ("PRIVATE", "PUBLIC", "INTERFACE")
# qv_package adds the memory package to every package made after it (that
# none before it includes it is check_layers.py's part).
IMPLICIT = "qv_platform_memory"


# Build trees at the top (build/, build-release/ ...), hidden folders and
# npm's anywhere: none holds a package's sources.
def skipped(parts):
    return (bool(parts) and parts[0].startswith("build")) or any(
        p.startswith(".") or p == "node_modules" for p in parts)


def strip_comments(text):
    out = []
    for line in text.splitlines():
        in_quote = False
        cut = len(line)
        for i, ch in enumerate(line):
            if ch == '"' and (i == 0 or line[i - 1] != "\\"):
                in_quote = not in_quote
            elif ch == "#" and not in_quote:
                cut = i
                break
        out.append(line[:cut])
    return "\n".join(out)


def calls(text, command):
    """The argument lists of every call of `command` (balanced parentheses)."""
    found = []
    for m in re.finditer(r"(?<![\w$])" + re.escape(command) + r"\s*\(", text, re.I):
        depth, i = 1, m.end()
        while i < len(text) and depth:
            if text[i] == "(":
                depth += 1
            elif text[i] == ")":
                depth -= 1
            i += 1
        found.append(text[m.end():i - 1])
    return found


def words(args):
    return [w.strip('"') for w in re.findall(r'"[^"]*"|[^\s"]+', args)]


def parents(directory):
    """The directory and its parents up to the root ("" is the root)."""
    d = pathlib.PurePosixPath(directory) if directory else pathlib.PurePosixPath()
    while True:
        yield "" if str(d) == "." else d.as_posix()
        if not d.parts:
            return
        d = d.parent


class Package:
    def __init__(self, name, directory, cmake):
        self.name = name
        self.dir = directory  # relative to the root, POSIX form; "" for the root
        self.cmake = cmake
        self.target = "qv_" + name


class Tree:
    def __init__(self, root):
        self.root = root
        self.problems = []
        self.cmakes = {}
        for f in sorted(root.rglob("CMakeLists.txt")):
            rel = f.relative_to(root)
            if skipped(rel.parts[:-1]):
                continue
            key = rel.parent.as_posix() if rel.parent.parts else ""
            self.cmakes[key] = strip_comments(f.read_text(errors="replace"))
        self.links = {}    # target -> the targets it links
        self.sources = {}  # file (relative to the root) -> the explicit target building it
        self.packages = {}  # directory -> Package
        for directory, text in self.cmakes.items():
            self.read(directory, text)
        self.by_target = {p.target: p for p in self.packages.values()}

    def expand(self, tokens, variables, where, report=True):
        out = []
        for t in tokens:
            if t.startswith("$<"):
                continue  # a generator expression, never a package
            m = re.fullmatch(r"\$\{(\w+)\}", t)
            if not m:
                out.append(t)
            elif m.group(1) in variables:
                out.extend(variables[m.group(1)])
            elif report and not m.group(1).startswith(("CMAKE_", "PROJECT_")):
                # CMake's own variables never name packages; any other must be
                # readable, or the check would pass on what it cannot see.
                self.problems.append(f"{where}: ${{{m.group(1)}}} is not set in this file "
                                     "or a parent's, so its packages cannot be read")
        return out

    def variables_for(self, directory):
        variables = {}
        for key in reversed(list(parents(directory))):
            for args in calls(self.cmakes.get(key, ""), "set"):
                w = words(args)
                if w:
                    variables[w[0]] = self.expand(w[1:], variables, key or ".", report=False)
        return variables

    def read(self, directory, text):
        cmake = f"{directory}/CMakeLists.txt" if directory else "CMakeLists.txt"
        variables = self.variables_for(directory)
        for args in calls(text, "qv_package"):
            sections, key = {}, None
            for t in words(args):
                if t in KEYWORDS:
                    key = t
                    sections.setdefault(key, [])
                elif key:
                    sections[key].append(t)
            name = (sections.get("NAME") or [None])[0]
            if not name:
                self.problems.append(f"{cmake}: qv_package without NAME")
                continue
            if directory in self.packages:
                self.problems.append(f"{cmake}: more than one qv_package in one folder")
                continue
            pkg = Package(name, directory, cmake)
            self.packages[directory] = pkg
            deps = self.expand(sections.get("DEPS", []), variables, cmake)
            if pkg.target != IMPLICIT:
                deps.append(IMPLICIT)
            self.links.setdefault(pkg.target, []).extend(deps)
            test_deps = self.expand(sections.get("TEST_DEPS", []), variables, cmake)
            self.links.setdefault(pkg.target + "_test", []).extend([pkg.target] + test_deps)
        for command in ("add_executable", "add_library"):
            for args in calls(text, command):
                w = self.expand(words(args), variables, cmake, report=False)
                if not w:
                    continue
                self.links.setdefault(w[0], [])
                for src in w[1:]:
                    if src.endswith(SOURCE_SUFFIXES) and "/" not in src.replace("\\", "/"):
                        rel = f"{directory}/{src}" if directory else src
                        self.sources[rel] = w[0]
        for args in calls(text, "target_link_libraries"):
            w = self.expand(words(args), variables, cmake)
            if w:
                self.links.setdefault(w[0], []).extend(t for t in w[1:] if t not in LINK_SCOPES)

    def owner(self, path):
        for key in parents(str(pathlib.PurePosixPath(path).parent)):
            if key in self.packages:
                return self.packages[key]
        return None

    def reach(self, target):
        """The packages that a target links, directly or through what they export."""
        seen, todo = set(), [target]
        while todo:
            t = todo.pop()
            if t in seen:
                continue
            seen.add(t)
            todo.extend(self.links.get(t, []))
        return {self.by_target[t].name for t in seen if t in self.by_target}


def check(root):
    tree = Tree(root)
    include = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
    bad = []
    for pkg in sorted(tree.packages.values(), key=lambda p: p.dir):
        reach = {}
        base = root / pkg.dir if pkg.dir else root
        for f in sorted(base.rglob("*")):
            if f.suffix not in SOURCE_SUFFIXES or not f.is_file():
                continue
            rel_path = f.relative_to(root)
            if skipped(rel_path.parts[:-1]):
                continue
            rel = rel_path.as_posix()
            if tree.owner(rel) is not pkg:
                continue  # a nested package of its own
            if rel in tree.sources:
                target = tree.sources[rel]
            elif f.stem.endswith("_test") or any(p.endswith("_test") for p in rel_path.parts[:-1]):
                target = pkg.target + "_test"
            else:
                target = pkg.target
            if target not in reach:
                reach[target] = tree.reach(target) | {pkg.name}
            for n, line in enumerate(f.read_text(errors="replace").splitlines(), 1):
                mi = include.match(line)
                if not mi:
                    continue
                dep = tree.owner(mi.group(1))
                if dep is None or dep.name in reach[target]:
                    continue
                if target == pkg.target:
                    fix = f"add {dep.target} to its DEPS"
                elif target == pkg.target + "_test":
                    fix = f"add {dep.target} to its DEPS or TEST_DEPS"
                else:
                    fix = f"link {dep.target} to {target}"
                bad.append(f"{rel}:{n}: {pkg.name} includes {mi.group(1)} of package "
                           f"{dep.name}, which {target} does not link: {fix} in {pkg.cmake}")
    return tree.problems, bad


def main(argv):
    root = pathlib.Path(argv[1]).resolve() if len(argv) > 1 else \
        pathlib.Path(__file__).resolve().parent.parent
    problems, bad = check(root)
    for line in problems + bad:
        print(line)
    if problems or bad:
        print(f"check_deps: {len(bad)} include(s) of packages not linked, "
              f"{len(problems)} declaration(s) that cannot be read", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

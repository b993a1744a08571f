#!/usr/bin/env python3
"""The package-dependency check (scripts/check_deps.py) over small trees.

Each case writes a tree of packages into a temporary folder, runs the check
on it as CI does and compares the verdict and the lines it prints.
"""
import pathlib
import subprocess
import sys
import tempfile
import textwrap
import unittest

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "check_deps.py"


def run(files):
    with tempfile.TemporaryDirectory() as tmp:
        root = pathlib.Path(tmp)
        for rel, text in files.items():
            f = root / rel
            f.parent.mkdir(parents=True, exist_ok=True)
            f.write_text(textwrap.dedent(text))
        p = subprocess.run([sys.executable, str(SCRIPT), str(root)], capture_output=True,
                           text=True)
        return p.returncode, p.stdout.splitlines()


# Two packages: lo (a header and a source) and hi, whose files vary by case.
BASE = {
    "pkg/lo/CMakeLists.txt": "qv_package(NAME lo SOURCES lo.cpp)\n",
    "pkg/lo/lo.h": "#pragma once\n",
    "pkg/lo/lo.cpp": '#include "pkg/lo/lo.h"\n',
}


class CheckDepsTest(unittest.TestCase):
    def assertVerdict(self, files, want_lines):
        rc, lines = run({**BASE, **files})
        self.assertEqual(lines, want_lines)
        self.assertEqual(rc, 1 if want_lines else 0)

    def test_cases(self):
        include_lo = '#include <vector>\n#include "pkg/lo/lo.h"\n'
        cases = [
            ("declared in DEPS", {
                "pkg/hi/CMakeLists.txt": "qv_package(NAME hi SOURCES hi.cpp DEPS qv_lo fmt::fmt)\n",
                "pkg/hi/hi.cpp": include_lo,
            }, []),
            ("not declared", {
                "pkg/hi/CMakeLists.txt": "qv_package(NAME hi SOURCES hi.cpp DEPS fmt::fmt)\n",
                "pkg/hi/hi.cpp": include_lo,
            }, ["pkg/hi/hi.cpp:2: hi includes pkg/lo/lo.h of package lo, which qv_hi does not "
                "link: add qv_lo to its DEPS in pkg/hi/CMakeLists.txt"]),
            ("a comment does not declare", {
                "pkg/hi/CMakeLists.txt": "qv_package(NAME hi SOURCES hi.cpp\n"
                                         "  # DEPS qv_lo\n  DEPS fmt::fmt)\n",
                "pkg/hi/hi.cpp": include_lo,
            }, ["pkg/hi/hi.cpp:2: hi includes pkg/lo/lo.h of package lo, which qv_hi does not "
                "link: add qv_lo to its DEPS in pkg/hi/CMakeLists.txt"]),
            ("exported by a dependency", {
                "pkg/mid/CMakeLists.txt": "qv_package(NAME mid SOURCES mid.cpp DEPS qv_lo)\n",
                "pkg/mid/mid.cpp": include_lo,
                "pkg/hi/CMakeLists.txt": "qv_package(NAME hi SOURCES hi.cpp DEPS qv_mid)\n",
                "pkg/hi/hi.cpp": include_lo,
            }, []),
            ("DEPS through a variable of a parent folder", {
                "pkg/CMakeLists.txt": "set(HI_DEPS qv_lo)\n",
                "pkg/hi/CMakeLists.txt": "qv_package(NAME hi SOURCES hi.cpp DEPS ${HI_DEPS})\n",
                "pkg/hi/hi.cpp": include_lo,
            }, []),
            ("DEPS through a variable that is not set", {
                "pkg/hi/CMakeLists.txt": "qv_package(NAME hi SOURCES hi.cpp DEPS ${NOPE})\n",
                "pkg/hi/hi.cpp": include_lo,
            }, ["pkg/hi/CMakeLists.txt: ${NOPE} is not set in this file or a parent's, so its "
                "packages cannot be read",
                "pkg/hi/hi.cpp:2: hi includes pkg/lo/lo.h of package lo, which qv_hi does not "
                "link: add qv_lo to its DEPS in pkg/hi/CMakeLists.txt"]),
            ("a test file may use TEST_DEPS, the library may not", {
                "pkg/hi/CMakeLists.txt": "qv_package(NAME hi SOURCES hi.cpp TESTS hi_test.cpp\n"
                                         "  TEST_DEPS qv_lo)\n",
                "pkg/hi/hi.cpp": include_lo,
                "pkg/hi/hi_test.cpp": include_lo,
            }, ["pkg/hi/hi.cpp:2: hi includes pkg/lo/lo.h of package lo, which qv_hi does not "
                "link: add qv_lo to its DEPS in pkg/hi/CMakeLists.txt"]),
            ("a test file without TEST_DEPS", {
                "pkg/hi/CMakeLists.txt": "qv_package(NAME hi SOURCES hi.cpp TESTS hi_test.cpp)\n",
                "pkg/hi/hi_test.cpp": include_lo,
            }, ["pkg/hi/hi_test.cpp:2: hi includes pkg/lo/lo.h of package lo, which qv_hi_test "
                "does not link: add qv_lo to its DEPS or TEST_DEPS in pkg/hi/CMakeLists.txt"]),
            ("a tool of the folder links what it uses", {
                "pkg/hi/CMakeLists.txt": "qv_package(NAME hi SOURCES hi.cpp)\n"
                                         "add_executable(hi-tool main.cpp)\n"
                                         "target_link_libraries(hi-tool PRIVATE qv_hi qv_lo)\n",
                "pkg/hi/hi.cpp": "",
                "pkg/hi/main.cpp": include_lo,
            }, []),
            ("a tool of the folder that does not", {
                "pkg/hi/CMakeLists.txt": "qv_package(NAME hi SOURCES hi.cpp)\n"
                                         "add_executable(hi-tool main.cpp)\n"
                                         "target_link_libraries(hi-tool PRIVATE qv_hi)\n",
                "pkg/hi/hi.cpp": "",
                "pkg/hi/main.cpp": include_lo,
            }, ["pkg/hi/main.cpp:2: hi includes pkg/lo/lo.h of package lo, which hi-tool does "
                "not link: link qv_lo to hi-tool in pkg/hi/CMakeLists.txt"]),
            # A library split into folders of its own: each sub-folder is a
            # package, and the parent's files are no longer its files.
            ("nested packages", {
                "pkg/hi/CMakeLists.txt": "add_subdirectory(part)\n"
                                         "qv_package(NAME hi SOURCES hi.cpp DEPS qv_hi_part)\n",
                "pkg/hi/hi.h": "#pragma once\n",
                "pkg/hi/hi.cpp": '#include "pkg/hi/part/part.h"\n',
                "pkg/hi/part/CMakeLists.txt": "qv_package(NAME hi_part SOURCES part.cpp)\n",
                "pkg/hi/part/part.h": "#pragma once\n",
                "pkg/hi/part/part.cpp": '#include "pkg/hi/part/part.h"\n#include "pkg/hi/hi.h"\n'
                                        '#include "pkg/lo/lo.h"\n',
                "pkg/hi/part/deeper/extra.h": '#include "pkg/lo/lo.h"\n',
            }, ["pkg/hi/part/deeper/extra.h:1: hi_part includes pkg/lo/lo.h of package lo, which "
                "qv_hi_part does not link: add qv_lo to its DEPS in pkg/hi/part/CMakeLists.txt",
                "pkg/hi/part/part.cpp:2: hi_part includes pkg/hi/hi.h of package hi, which "
                "qv_hi_part does not link: add qv_hi to its DEPS in pkg/hi/part/CMakeLists.txt",
                "pkg/hi/part/part.cpp:3: hi_part includes pkg/lo/lo.h of package lo, which "
                "qv_hi_part does not link: add qv_lo to its DEPS in pkg/hi/part/CMakeLists.txt"]),
        ]
        for name, files, want in cases:
            with self.subTest(name):
                self.assertVerdict(files, want)

    def test_the_tree_itself_passes(self):
        # The check is also run by scripts/test.sh before the build; here it
        # shows up as a test of its own when it turns red.
        p = subprocess.run([sys.executable, str(SCRIPT)], capture_output=True, text=True)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)


if __name__ == "__main__":
    unittest.main()

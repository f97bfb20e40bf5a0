#!/usr/bin/env python3
"""The include-layer checker on small fixture trees: it must name each
forbidden include by file:line and pass a tree that keeps its layers."""
import os
import subprocess
import sys
import tempfile
import unittest

CHECKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "check_layers.py")

TABLE = """
layer runtime/platform:
layer runtime/core: runtime/platform ^runtime/evaluator
layer runtime/evaluator: runtime/core
layer view/draw: runtime/core
system runtime/platform: unistd.h sys/*
system view/draw: cairo.h
"""


def run(files, table=TABLE):
    with tempfile.TemporaryDirectory() as root:
        for path, text in files.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w") as f:
                f.write(text)
        table_path = os.path.join(root, "layers.txt")
        with open(table_path, "w") as f:
            f.write(table)
        done = subprocess.run([sys.executable, CHECKER, "--root", root, "--table", table_path],
                              capture_output=True, text=True)
        return done.returncode, done.stderr


class CheckLayers(unittest.TestCase):
    def test_cases(self):
        cases = [
            # (what, files, forbidden lines expected or None for a pass)
            ("allowed edges, upward edge marked, standard and listed system headers",
             {"runtime/core/a.cpp": '#include <vector>\n#include "runtime/platform/p.h"\n#include "runtime/evaluator/e.h"\n',
              "runtime/platform/p.cpp": "#include <sys/mman.h>\n#include <unistd.h>\n#include <cstdio>\n",
              "view/draw/d.h": "#include <cairo.h>\n#include \"git_record.h\"\n"},
             None),
            ("downward layer includes an unlisted upper folder",
             {"runtime/evaluator/e.cpp": '#include "runtime/core/c.h"\n\n#include "view/draw/d.h"\n'},
             ["runtime/evaluator/e.cpp:3:"]),
            ("OS header outside the platform",
             {"runtime/core/c.cpp": "#include <cstring>\n#include <unistd.h>\n"},
             ["runtime/core/c.cpp:2:"]),
            ("drawing header outside the view",
             {"runtime/evaluator/e.cpp": "  #  include <cairo.h>\n"},
             ["runtime/evaluator/e.cpp:1:"]),
            ("file in a folder without a layer row",
             {"runtime/stray/s.cpp": "int x;\n"},
             ["runtime/stray/s.cpp:1:"]),
            ("include of a project path that lies in no layer",
             {"runtime/core/c.cpp": '#include "runtime/stray/s.h"\n'},
             ["runtime/core/c.cpp:1:"]),
        ]
        for what, files, expected in cases:
            with self.subTest(what):
                code, err = run(files)
                if expected is None:
                    self.assertEqual(code, 0, err)
                else:
                    self.assertEqual(code, 1, err)
                    for where in expected:
                        self.assertIn(where, err)

    def test_table_must_mark_upward_edges(self):
        # An edge to a higher layer written without ^ hides an upward include.
        table = TABLE.replace("^runtime/evaluator", "runtime/evaluator")
        code, err = run({"runtime/core/c.cpp": "\n"}, table)
        self.assertEqual(code, 1)
        self.assertIn("runtime/core", err)


if __name__ == "__main__":
    unittest.main()

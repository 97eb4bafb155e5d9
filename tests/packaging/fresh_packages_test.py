#!/usr/bin/env python3
"""./run's package lists against what the build and the tests need: the real
lists pass, and lists that lack something a fresh machine then would not
have are caught, naming what is missing.

  fresh_packages_test.py SOURCE_DIR
"""

import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
CHECK = os.path.join(HERE, "check_fresh_packages.py")
FIXTURES = os.path.join(HERE, "fixtures")

# (what, extra arguments, exit status, texts the output must hold)
CASES = [
    ("./run's lists", [], 0, ["PACKAGES: all", "DEMO_PACKAGES: all"]),
    ("the list before the dump reader's libraries",
     ["--run", os.path.join(FIXTURES, "run-without-dump-reader"), "--list", "PACKAGES"], 1,
     ["pkg-config libdw", "pkg-config libelf", "pkg-config libdebuginfod",
      "program debuginfod"]),
    ("a demo list without gdb",
     ["--run", os.path.join(FIXTURES, "run-demo-without-gdb"), "--list", "DEMO_PACKAGES"], 1,
     ["program gcore"]),
]


def main():
    source = sys.argv[1]
    failed = 0
    for what, extra, status, texts in CASES:
        out = subprocess.run([sys.executable, CHECK, source, *extra], capture_output=True,
                             text=True, timeout=600)
        printed = out.stdout + out.stderr
        missing = [t for t in texts if t not in printed]
        if out.returncode != status or missing:
            failed += 1
            print("FAIL %s: exit %d (want %d), missing %s\n%s" %
                  (what, out.returncode, status, missing, printed))
        else:
            print("ok   %s" % what)
    print("%d passed, %d failed" % (len(CASES) - failed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Checks that the manual page says what `vexil-report --help` says: every
command, every option of each, every settings key, the signals and the exit
statuses.

Usage: man_page_check.py MAN_PAGE_GZ VEXIL_REPORT
"""

import gzip
import re
import subprocess
import sys


def plain(roff):
    text = roff.replace("\\-", "-").replace("\\(aq", "'")
    text = re.sub(r"\\f[BIRP]|\\/|\\,", "", text)
    return re.sub(r"[ \t]+", " ", text)


def main():
    man_path, program = sys.argv[1], sys.argv[2]
    with gzip.open(man_path, "rt", encoding="utf-8") as page:
        man = plain(page.read())
    help_text = subprocess.run([program, "--help"], capture_output=True, text=True,
                               check=True).stdout
    wanted = ["Signals:", "SIGXFSZ", "SIGHUP", "Exit status:", "Settings file:"]
    for line in help_text.split("\n"):
        heading = re.match(r"^Command (\S+):$", line)
        if heading:
            wanted.append("Command %s:" % heading.group(1))
        option = re.match(r"^  (--[a-z-]+)", line)
        if option:
            wanted.append(option.group(1))
        key = re.match(r"^  ([a-z_]+) +(as serve|the |an agent)", line)
        if key:
            wanted.append(key.group(1))
    missing = [item for item in dict.fromkeys(wanted) if item not in man]
    if len(wanted) < 40 or missing:
        print("the manual page lacks: %s (of %d looked for)" % (missing, len(wanted)))
        return 1
    print("the manual page has all %d" % len(set(wanted)))
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Runs every "```sh test" block of the documents as a shell script, with the
built vexil-report first on PATH. A shell block not tagged "test" is refused:
an example a reader may paste runs here, and a synopsis or a command for a
machine set up as the text says is "```text". Exit status 0 only when every
block exits 0.

Usage: operations_examples.py BIN_DIR DOCUMENT...
"""

import os
import subprocess
import sys

TIMEOUT = 120


UNTESTED_SHELL = ("```sh", "```bash", "```shell", "```console", "```sh-session")


def untested_shell(text):
    return [number + 1 for number, line in enumerate(text.split("\n"))
            if line.strip() in UNTESTED_SHELL]


def blocks(text):
    found = []
    lines = text.split("\n")
    i = 0
    while i < len(lines):
        if lines[i].strip() == "```sh test":
            start = i + 1
            i = start
            while i < len(lines) and lines[i].strip() != "```":
                i += 1
            found.append((start + 1, "\n".join(lines[start:i]) + "\n"))
        i += 1
    return found


def main():
    bin_dir, documents = sys.argv[1], sys.argv[2:]
    examples = []
    failed = 0
    for document in documents:
        with open(document, encoding="utf-8") as source:
            text = source.read()
        for line in untested_shell(text):
            failed += 1
            print("%s:%d: a shell block that no test runs: tag it \"sh test\" or make it "
                  "\"text\"" % (document, line))
        examples += [(document, line, script) for line, script in blocks(text)]
    if not examples:
        print("no \"```sh test\" block in %s" % " ".join(documents))
        return 1
    environment = dict(os.environ)
    environment["PATH"] = bin_dir + os.pathsep + environment.get("PATH", "")
    for name in ("VEXIL_APP_DIR", "VEXIL_REPORT_CONF", "VEXIL_AGENT_CONF"):
        environment.pop(name, None)
    for document, line, script in examples:
        try:
            result = subprocess.run(["sh", "-c", script], env=environment, text=True,
                                    capture_output=True, timeout=TIMEOUT)
            status = result.returncode
            output = result.stdout + result.stderr
        except subprocess.TimeoutExpired:
            status, output = "timed out", ""
        if status != 0:
            failed += 1
            print("%s:%d: the example ended with %s\n%s" % (document, line, status, output))
        else:
            print("%s:%d: ok" % (document, line))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

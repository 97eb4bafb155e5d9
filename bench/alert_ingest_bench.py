#!/usr/bin/env python3
"""Ingestion with alert rules beside ingestion without: vexil_store_ingest_bench
runs a `vexil-report serve` on the SQLite store that N keep-alive connections
feed with valid, encrypted error reports (2000 texts that group into 280
issues from 500 hosts), once plain and once with --alerts (new-issue,
regression, spike and kill-self-storm rules looking at every report, queued
in the report's own transaction and delivered by syslog over UDP), alternating for --rounds
pairs so that a machine whose load changes weighs on both alike. Every 200
is durable; each run checks that the store holds exactly as many events as
there were 200s. Writes the runs, as Markdown, into the alerts part of
DOCS/performance.md.

usage: alert_ingest_bench.py BUILD_DIR DOCS_DIR [--seconds S] [--connections N]
                             [--rounds R]
"""

import argparse
import os
import re
import statistics
import subprocess
import sys

BEGIN = "<!-- alert ingestion: begin (written by bench/alert_ingest_bench.py) -->"
END = "<!-- alert ingestion: end -->"
TARGET = 0.10


def run(build, seconds, connections, alerts):
    argv = [os.path.join(build, "bench", "vexil_store_ingest_bench"), "--seconds", str(seconds),
            "--connections", str(connections)]
    if alerts:
        argv.append("--alerts")
    result = subprocess.run(argv, capture_output=True, text=True, timeout=seconds * 10 + 120)
    rate = re.search(r"\((\d+) reports/s\)", result.stdout)
    sync = re.search(r"disk: ([\d.]+) ms per 4 KiB write and fdatasync; load average ([\d.]+)",
                     result.stdout)
    exact = "every 200 stored exactly once: yes" in result.stdout
    if result.returncode != 0 or rate is None:
        sys.stderr.write(result.stdout + result.stderr)
        raise SystemExit("vexil_store_ingest_bench failed")
    return {"rate": int(rate.group(1)), "exact": exact,
            "sync_ms": float(sync.group(1)) if sync else None,
            "load": float(sync.group(2)) if sync else None}


def write_part(path, block):
    text = open(path).read() if os.path.exists(path) else ""
    part = BEGIN + "\n" + block + "\n" + END
    if BEGIN in text and END in text:
        text = text[:text.index(BEGIN)] + part + text[text.index(END) + len(END):]
    else:
        text = text.rstrip("\n") + "\n\n" + part + "\n"
    with open(path, "w") as out:
        out.write(text)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("docs")
    parser.add_argument("--seconds", type=int, default=6)
    parser.add_argument("--connections", type=int, default=16)
    parser.add_argument("--rounds", type=int, default=4)
    args = parser.parse_args()

    pairs = []
    for _ in range(args.rounds):
        pairs.append((run(args.build, args.seconds, args.connections, False),
                      run(args.build, args.seconds, args.connections, True)))
    plain = statistics.median(p[0]["rate"] for p in pairs)
    ruled = statistics.median(p[1]["rate"] for p in pairs)
    cost = 1 - ruled / plain if plain else 0.0
    lines = [
        "`python3 bench/alert_ingest_bench.py build docs --seconds %d --connections %d --rounds %d`"
        % (args.seconds, args.connections, args.rounds),
        "(run by `./run bench`): the SQLite store's ingestion of error reports without alert",
        "rules and with them (new-issue, regression, spike and kill-self-storm rules looking at",
        "every report, queued in the report's own transaction and sent by syslog over UDP), in",
        "alternating pairs of %d s runs, %d connections; %d CPUs. Each 200 waits for the"
        % (args.seconds, args.connections, os.cpu_count() or 0),
        "report's sync, so the disk's latency (measured before each run) bounds both figures.",
        "",
        "| pair | without rules: reports/s | with rules: reports/s | fdatasync (without / with) | load average | 200s stored exactly once |",
        "|---|---|---|---|---|---|",
    ]
    for i, (a, b) in enumerate(pairs, 1):
        lines.append("| %d | %s | %s | %.2f / %.2f ms | %.1f / %.1f | %s |" % (
            i, "{:,}".format(a["rate"]), "{:,}".format(b["rate"]), a["sync_ms"] or 0,
            b["sync_ms"] or 0, a["load"] or 0, b["load"] or 0,
            "yes" if a["exact"] and b["exact"] else "NO"))
    lines += [
        "",
        "Medians: %s reports/s without rules, %s with them: %+.1f %% (target: at most %d %% fewer)."
        % ("{:,.0f}".format(plain), "{:,.0f}".format(ruled), -cost * 100, TARGET * 100),
    ]
    write_part(os.path.join(args.docs, "performance.md"), "\n".join(lines))
    print("\n".join(lines))
    if any(not (a["exact"] and b["exact"]) for a, b in pairs):
        raise SystemExit("a run did not store every 200 exactly once")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Ingestion into PostgreSQL beside SQLite: vexil_store_ingest_bench runs a
`vexil-report serve` that 16 keep-alive connections feed with valid,
encrypted error reports (2000 texts that group into 280 issues from 500
hosts), once with --postgres (a PostgreSQL server of its own, fsync and
synchronous commit on) and once on the SQLite store, alternating for
--rounds pairs so that a machine whose load changes weighs on both alike.
Every 200 is durable; each run checks that the store holds exactly as many
events as there were 200s. Prints the runs as Markdown.

usage: postgres_ingest_bench.py BUILD_DIR [--seconds S] [--connections N] [--rounds R]
"""

import argparse
import os
import re
import statistics
import subprocess
import sys


def run(build, seconds, connections, postgres):
    argv = [os.path.join(build, "bench", "vexil_store_ingest_bench"), "--seconds", str(seconds),
            "--connections", str(connections)]
    if postgres:
        argv.append("--postgres")
    result = subprocess.run(argv, capture_output=True, text=True, timeout=seconds * 10 + 120)
    rate = re.search(r"\((\d+) reports/s\)", result.stdout)
    refused = re.search(r"(\d+) refused, (\d+) failed", result.stdout)
    exact = "every 200 stored exactly once: yes" in result.stdout
    per_event = re.search(r"\((\d+) bytes per event\)", result.stdout)
    if result.returncode != 0 or rate is None:
        sys.stderr.write(result.stdout + result.stderr)
        raise SystemExit("vexil_store_ingest_bench failed")
    return {"rate": int(rate.group(1)), "refused": int(refused.group(1)),
            "failed": int(refused.group(2)), "exact": exact,
            "bytes_per_event": int(per_event.group(1)) if per_event else 0}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--seconds", type=int, default=10)
    parser.add_argument("--connections", type=int, default=16)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()

    rows = []
    for _ in range(args.rounds):
        for postgres in (True, False):
            rows.append((postgres, run(args.build, args.seconds, args.connections, postgres)))
    load = os.getloadavg()[0]

    print("%d connections, %d s per run, %d rounds; %d CPUs, load average %.1f at the end"
          % (args.connections, args.seconds, args.rounds, os.cpu_count(), load))
    print()
    print("| store | durable reports/s | not 200 | every 200 stored once | bytes per event |")
    print("|---|---|---|---|---|")
    for postgres, r in rows:
        print("| %s | %d | %d | %s | %d |" % ("PostgreSQL" if postgres else "SQLite", r["rate"],
                                              r["refused"] + r["failed"],
                                              "yes" if r["exact"] else "NO", r["bytes_per_event"]))
    print()
    pg = statistics.median(r["rate"] for p, r in rows if p)
    lite = statistics.median(r["rate"] for p, r in rows if not p)
    print("median PostgreSQL %d/s, median SQLite %d/s" % (pg, lite))
    return 0 if all(r["exact"] for _, r in rows) else 1


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Ingestion into PostgreSQL beside SQLite: vexil_store_ingest_bench runs a
`vexil-report serve` that 16 keep-alive connections feed with valid,
encrypted error reports (2000 texts that group into 280 issues from 500
hosts), once with --postgres (a PostgreSQL server of its own, fsync and
synchronous commit on) and once on the SQLite store, alternating for
--rounds pairs so that a machine whose load changes weighs on both alike.
Every 200 is durable; each run checks that the store holds exactly as many
events as there were 200s. Prints the runs as Markdown.

With one request in flight per connection, a store that answers only once
a report is durable takes at most connections / (time of one commit's
sync) reports per second: the disk's sync latency is measured beside the
runs (pg_test_fsync, in the benchmark's temporary directory).

usage: postgres_ingest_bench.py BUILD_DIR [--seconds S] [--connections N[,N...]]
                                [--rounds R]
"""

import argparse
import glob
import os
import re
import statistics
import subprocess
import sys
import tempfile


def sync_latency_ms():
    """fdatasync of one 8 kB write, as PostgreSQL's WAL does it by default."""
    tools = sorted(glob.glob("/usr/lib/postgresql/*/bin/pg_test_fsync"))
    if not tools:
        return None
    with tempfile.TemporaryDirectory() as work:
        result = subprocess.run([tools[-1], "-s", "2", "-f", os.path.join(work, "probe")],
                                capture_output=True, text=True, timeout=120)
    found = re.search(r"^\s+fdatasync\s+[\d.]+ ops/sec\s+(\d+) usecs/op", result.stdout,
                      re.MULTILINE)
    return int(found.group(1)) / 1000.0 if found else None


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
    parser.add_argument("--connections", default="16")
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()

    counts = [int(n) for n in args.connections.split(",")]
    rows = []
    sync_before = sync_latency_ms()
    for _ in range(args.rounds):
        for connections in counts:
            for postgres in (True, False):
                rows.append((connections, postgres,
                             run(args.build, args.seconds, connections, postgres)))
    sync_after = sync_latency_ms()
    load = os.getloadavg()[0]

    print("%d s per run, %d rounds; %d CPUs, load average %.1f at the end; one sync "
          "(fdatasync of 8 kB) %s ms before the runs, %s ms after"
          % (args.seconds, args.rounds, os.cpu_count(), load,
             "%.1f" % sync_before if sync_before else "?",
             "%.1f" % sync_after if sync_after else "?"))
    print()
    print("| connections | store | durable reports/s | not 200 | every 200 stored once |"
          " bytes per event |")
    print("|---|---|---|---|---|---|")
    for connections, postgres, r in rows:
        print("| %d | %s | %d | %d | %s | %d |"
              % (connections, "PostgreSQL" if postgres else "SQLite", r["rate"],
                 r["refused"] + r["failed"], "yes" if r["exact"] else "NO",
                 r["bytes_per_event"]))
    print()
    for connections in counts:
        pg = statistics.median(r["rate"] for c, p, r in rows if p and c == connections)
        lite = statistics.median(r["rate"] for c, p, r in rows if not p and c == connections)
        print("%d connections: median PostgreSQL %d/s, median SQLite %d/s"
              % (connections, pg, lite))
    rows = [(p, r) for _, p, r in rows]
    return 0 if all(r["exact"] for _, r in rows) else 1


if __name__ == "__main__":
    sys.exit(main())

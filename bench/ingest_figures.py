"""Durable grouped reports per second through `vexil-report serve` into each
backend, each run followed at once by its raw reference: the same rows
written straight into the same kind of database by vexil_store_ingest_bench
--reference (SQLite: transactions of N reports on one connection, WAL and
synchronous=FULL; PostgreSQL: N clients committing a report each). Writes its
part of docs/performance.md (between the markers below) and
docs/ingestion.png.

Run by run_benchmarks.py; alone: ingest_figures.py BUILD_DIR DOCS_DIR [--quick]
"""
import glob
import os
import re
import statistics
import subprocess
import sys
import tempfile

BEGIN = "<!-- ingestion figures: begin -->"
END = "<!-- ingestion figures: end -->"
# backend -> (connections, ratio to the raw reference with aggregates at least)
TARGETS = {"SQLite": ([16, 64, 128], 0.8), "PostgreSQL": ([16, 128], 0.6)}
SQLITE_FLOOR = (128, 20000)  # connections, reports/s at least


def postgres_installed():
    return bool(glob.glob("/usr/lib/postgresql/*/bin/initdb"))


def run_once(build, backend, connections, seconds):
    argv = [os.path.join(build, "bench", "vexil_store_ingest_bench"), "--seconds", str(seconds),
            "--connections", str(connections), "--reference"]
    if backend == "PostgreSQL":
        argv.append("--postgres")
    result = subprocess.run(argv, capture_output=True, text=True, timeout=seconds * 10 + 300)
    out = result.stdout

    def number(pattern):
        found = re.search(pattern, out)
        return float(found.group(1)) if found else None

    rate = number(r"\((\d+) reports/s\)")
    raw_events = number(r"events only (\d+) reports/s")
    raw_rows = number(r"version rows (\d+) reports/s")
    if result.returncode != 0 or rate is None or raw_rows is None:
        sys.stderr.write(out + result.stderr)
        raise SystemExit("vexil_store_ingest_bench failed (%s, %d connections)"
                         % (backend, connections))
    return {"rate": rate, "raw_events": raw_events, "raw_rows": raw_rows,
            "ratio": rate / raw_rows if raw_rows else 0.0,
            "writer_us": number(r"writer thread: ([\d.]+) µs"),
            "batch": number(r"\(([\d.]+) reports each\)"),
            "sync_ms": number(r"syncs, ([\d.]+) ms each"),
            "disk_ms": number(r"disk: ([\d.]+) ms")}


def measure(build, quick):
    """{(backend, connections): [run, ...]}, the runs of one round side by side."""
    rounds, seconds = (1, 1) if quick else (3, 8)
    plan = [("SQLite", [4])] if quick else \
        [(backend, counts) for backend, (counts, _) in TARGETS.items()
         if backend == "SQLite" or postgres_installed()]
    runs = {}
    for _ in range(rounds):
        for backend, counts in plan:
            for connections in counts:
                runs.setdefault((backend, connections), []).append(
                    run_once(build, backend, connections, seconds))
    return runs


def median(runs, key):
    values = [r[key] for r in runs if r[key] is not None]
    return statistics.median(values) if values else None


def plot(docs, runs):
    work = tempfile.mkdtemp()
    curves = []
    for backend in TARGETS:
        rows = sorted((c, median(r, "rate"), median(r, "raw_rows"), median(r, "raw_events"))
                      for (b, c), r in runs.items() if b == backend)
        if not rows:
            continue
        data = os.path.join(work, backend + ".dat")
        with open(data, "w") as f:
            for row in rows:
                f.write("%d %g %g %g\n" % row)
        curves += ["'%s' using 1:2 with linespoints lw 2 title '%s: durable grouped reports'"
                   % (data, backend),
                   "'%s' using 1:3 with linespoints dashtype 2 title '%s raw: event, issue, host,"
                   " hour, version rows'" % (data, backend),
                   "'%s' using 1:4 with linespoints dashtype 3 title '%s raw: event row alone'"
                   % (data, backend)]
    png = os.path.join(docs, "ingestion.png")
    script = """
set terminal png size 900,520
set output '%s'
set title 'Durable reports/s against connections, beside the raw inserts of the same rows'
set xlabel 'connections (one report in flight each)'
set ylabel 'reports/s'
set logscale x 2
set key outside bottom center horizontal maxrows 3 font ',9'
set grid
plot %s
""" % (png, ", \\\n     ".join(curves))
    subprocess.run(["gnuplot"], input=script.encode(), check=True)
    return os.path.basename(png)


def lines(runs, png, load_start, load_end):
    out = []
    w = out.append
    w(BEGIN)
    w("### Ingestion beside the raw inserts of the same rows")
    w("")
    w("`python3 bench/ingest_figures.py build docs` (run by `./run bench`): each run of")
    w("`build/bench/vexil_store_ingest_bench --seconds S --connections N --reference` posts")
    w("valid encrypted error reports (2000 texts in 280 issues from 500 hosts) on N keep-alive")
    w("connections to a `vexil-report serve`, one in flight each, every 200 durable; right after,")
    w("on the same disk and load, it writes the same rows straight into a fresh database of the")
    w("same kind: for SQLite N reports per transaction on one connection (WAL,")
    w("`synchronous=FULL`, each commit synced before the next), for PostgreSQL N clients")
    w("committing one report each in one round trip; once the event row alone, once with its")
    w("issue, host, hour and version rows. The ratio is the server's figure over the latter.")
    w("Medians of %d runs; load average %.1f at the start, %.1f at the end."
      % (max(len(r) for r in runs.values()), load_start, load_end))
    w("")
    w("| backend | connections | durable grouped reports/s | raw: event row alone | raw: with its"
      " issue, host, hour, version rows | ratio (min–max) | target | |")
    w("|---|---|---|---|---|---|---|---|")
    for (backend, connections), r in sorted(runs.items()):
        target = TARGETS[backend][1]
        ratio = median(r, "ratio")
        met = ratio >= target
        floor = ""
        if backend == "SQLite" and connections == SQLITE_FLOOR[0]:
            met = met and median(r, "rate") >= SQLITE_FLOOR[1]
            floor = " and %d/s" % SQLITE_FLOOR[1]
        w("| %s | %d | %.0f | %.0f | %.0f | %.2f (%.2f–%.2f) | ≥ %.1f%s | %s |"
          % (backend, connections, median(r, "rate"), median(r, "raw_events"),
             median(r, "raw_rows"), ratio, min(x["ratio"] for x in r),
             max(x["ratio"] for x in r), target, floor, "met" if met else "**missed**"))
    w("")
    w("| backend | connections | reports per batch | writer thread's processor time per report"
      " (µs) | sync (ms) | disk: 4 KiB write + fdatasync (ms) |")
    w("|---|---|---|---|---|---|")
    for (backend, connections), r in sorted(runs.items()):
        def cell(key, fmt):
            value = median(r, key)
            return fmt % value if value is not None else "–"
        w("| %s | %d | %s | %s | %s | %s |"
          % (backend, connections, cell("batch", "%.1f"), cell("writer_us", "%.0f"),
             cell("sync_ms", "%.2f") if backend == "SQLite" else "in the commit",
             cell("disk_ms", "%.2f")))
    w("")
    w("![reports/s against connections](%s)" % png)
    w(END)
    return out


def run(build, docs, quick, write_part):
    load_start = os.getloadavg()[0]
    runs = measure(build, quick)
    png = plot(docs, runs)
    write_part(os.path.join(docs, "performance.md"), BEGIN, END,
               "\n".join(lines(runs, png, load_start, os.getloadavg()[0])))


if __name__ == "__main__":
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from run_benchmarks import write_part
    run(sys.argv[1], sys.argv[2], "--quick" in sys.argv, write_part)
    print("wrote the ingestion part of %s" % os.path.join(sys.argv[2], "performance.md"))

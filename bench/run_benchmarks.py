#!/usr/bin/env python3
"""Runs the library's benchmarks; rewrites the library's parts of
docs/performance.md (between the markers below) and docs/performance.png.
Everything else in the file is kept as it stands.

usage: run_benchmarks.py BUILD_DIR DOCS_DIR [--quick] [--report-cost-only] [--http-only]

--report-cost-only runs the processor time per error report alone (a few
seconds) and rewrites only its part; --http-only the HTTP layer beside a
bare libmicrohttpd server (bench/http_layer_bench.py), and only its part. The
store's ingestion beside its raw reference is written by ingest_figures.py,
run from here too.
"""
import json
import os
import platform
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import http_layer_bench  # noqa: E402
import ingest_figures  # noqa: E402

SWEEP_MIB = [8, 16, 32, 64]
BEGIN = "<!-- library figures: begin -->"
END = "<!-- library figures: end -->"
ERROR_REPORT_TARGET = 1.15
MAIN_MIB = 64
COST_BEGIN = "<!-- report cost figures: begin -->"
COST_END = "<!-- report cost figures: end -->"


def run_micro(build, mib, bench_filter, min_time):
    out = tempfile.NamedTemporaryFile(suffix=".json", delete=False).name
    env = dict(os.environ, VEXIL_BENCH_DUMP_MIB=str(mib))
    subprocess.run(
        [os.path.join(build, "bench", "vexil_micro_bench"),
         "--benchmark_filter=" + bench_filter,
         "--benchmark_min_time=%g" % min_time,
         "--benchmark_format=json", "--benchmark_out=" + out,
         "--benchmark_out_format=json"],
        env=env, check=True, stdout=subprocess.DEVNULL)
    with open(out) as f:
        data = json.load(f)
    os.unlink(out)
    return data


def by_name(micro):
    results = {}
    for b in micro["benchmarks"]:
        if b.get("error_occurred"):
            continue
        results[b["name"]] = b
    return results


def ms(b):
    unit = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b["time_unit"]]
    return b["real_time"] * unit


def machine():
    cpu = "unknown"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    mem = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") / 2**30
    load = os.getloadavg()
    return ("%s; %d CPUs (%s); %.1f GiB memory; load average %.1f at the start"
            % (platform.platform(), os.cpu_count(), cpu, mem, load[0]))


def plot(docs, sweep):
    data = os.path.join(tempfile.mkdtemp(), "sweep.dat")
    with open(data, "w") as f:
        for row in sweep:
            f.write("%g %g %g %g %g\n" % row)
    png = os.path.join(docs, "performance.png")
    script = """
set terminal png size 900,520
set output '%s'
set title 'Packing real core dumps: libdeflate level 6 (the library) vs zlib level 6'
set xlabel 'process image in the dump (MiB)'
set ylabel 'compression time (ms)'
set y2label 'compressed / original'
set y2tics
set ytics nomirror
set key top left
set grid
plot '%s' using 1:2 with linespoints title 'libdeflate 6: time', \\
     '%s' using 1:3 with linespoints title 'zlib 6: time', \\
     '%s' using 1:4 axes x1y2 with linespoints dashtype 2 title 'libdeflate 6: ratio', \\
     '%s' using 1:5 axes x1y2 with linespoints dashtype 2 title 'zlib 6: ratio'
""" % (png, data, data, data, data)
    subprocess.run(["gnuplot"], input=script.encode(), check=True)
    return os.path.basename(png)


def run_report_cost(build, quick):
    """The processor time per error report beside a bare keep-alive POST. The
    sender and the sink get a CPU each where there are two to give, so that
    neither preempts the other."""
    args = ["--reports", "50", "--runs", "1"] if quick else ["--reports", "2000", "--runs", "7"]
    cpus = sorted(os.sched_getaffinity(0))
    pin = None
    if len(cpus) >= 2:
        sender, sink = cpus[-2], cpus[-1]
        args += ["--sink-cpus", str(sink)]
        pin = lambda: os.sched_setaffinity(0, {sender})
    load = os.getloadavg()[0]
    out = subprocess.run(
        [os.path.join(build, "bench", "vexil_report_cost_bench"), "--json"] + args,
        check=True, stdout=subprocess.PIPE, preexec_fn=pin).stdout
    data = json.loads(out)
    data["load_average_start"] = load
    data["pinned"] = pin is not None
    return data


def report_cost_lines(cost):
    lines = []
    w = lines.append
    ratio = cost["cpu_library_vs_bare"]
    w(COST_BEGIN)
    w("### Processor time per error report")
    w("")
    w("`build/bench/vexil_report_cost_bench` (bench/report_cost_bench.cpp): the process's")
    w("processor time (`CLOCK_PROCESS_CPUTIME_ID`) per post, in blocks of 50 that alternate")
    w("between `SendErrInfo` (distinct texts, identity IP in `agent.conf`), the host client's")
    w("`HttpPost` of a ready envelope, and a bare libcurl keep-alive POST on a handle set up once;")
    w("all post a %d-byte envelope to one loopback sink that answers at once, which runs in a"
      % cost["envelope_bytes"])
    w("process of its own so that its work is not counted.")
    if cost["pinned"]:
        w("The sender and the sink are pinned to a CPU each.")
    w("Load average %.1f at the start, %.1f at the end; medians / min / max of %d runs of %d posts."
      % (cost["load_average_start"], cost["load_average_end"], cost["runs"], cost["reports"]))
    w("")
    w("| per post | processor time (µs) | wall (µs) |")
    w("|---|---|---|")
    for label, key in (("error report through `SendErrInfo`", "library"),
                       ("the host client's `HttpPost` of the same bytes", "client"),
                       ("bare libcurl keep-alive POST of the same bytes", "bare")):
        w("| %s | %s | %s |" % (label, stats(cost[key + "_cpu_us"]), stats(cost[key + "_wall_us"])))
    w("")
    w("| ratio | median / min / max | |")
    w("|---|---|---|")
    w("| error report / bare POST, processor time (target at most %.2f) | %s | %s |"
      % (ERROR_REPORT_TARGET, stats(ratio, fmt="%.3f"),
         "met" if ratio["median"] <= ERROR_REPORT_TARGET else "**missed**"))
    w("| host client / bare POST, processor time | %s | |"
      % stats(cost["cpu_client_vs_bare"], fmt="%.3f"))
    w("| error report / bare POST, wall | %s | |" % stats(cost["wall_library_vs_bare"], fmt="%.3f"))
    w(COST_END)
    return lines


def stats(s, scale=1.0, fmt="%.1f"):
    return " / ".join(fmt % (s[k] * scale) for k in ("median", "min", "max"))


def main():
    build, docs = sys.argv[1], sys.argv[2]
    os.makedirs(docs, exist_ok=True)
    quick = "--quick" in sys.argv
    doc = os.path.join(docs, "performance.md")
    if "--report-cost-only" in sys.argv:
        write_part(doc, COST_BEGIN, COST_END,
                   "\n".join(report_cost_lines(run_report_cost(build, quick))))
        print("wrote the report cost part of %s" % doc)
        return
    if "--http-only" in sys.argv:
        write_http_part(doc, quick)
        return
    min_time = 0.01 if quick else 1.0
    main_mib = 2 if quick else MAIN_MIB
    sweep_sizes = [1, 2] if quick else SWEEP_MIB

    host = machine()
    micro = by_name(run_micro(build, main_mib, ".", min_time))
    sweep = []
    for mib in sweep_sizes:
        b = by_name(run_micro(build, mib, "BM_(ZlibLevel6|ZlibCompress)/4/", min_time))
        ours = next(v for k, v in b.items() if k.startswith("BM_ZlibCompress/4/"))
        zlib = next(v for k, v in b.items() if k.startswith("BM_ZlibLevel6/4/"))
        sweep.append((mib, ms(ours), ms(zlib), ours["ratio"], zlib["ratio"]))

    e2e_args = ["--reports", "20", "--runs", "1", "--dump-mib", "2"] if quick else \
        ["--reports", "2000", "--runs", "5", "--dump-mib", str(MAIN_MIB)]
    e2e = json.loads(subprocess.run(
        [os.path.join(build, "bench", "vexil_e2e_bench"),
         "--receiver", os.path.join(build, "bin", "vexil-report"),
         "--uploader", os.path.join(build, "bench", "vexil_dump_upload")] + e2e_args,
        check=True, stdout=subprocess.PIPE).stdout)

    def get(prefix):
        return next(v for k, v in micro.items() if k.startswith(prefix))

    kinds = ["zeros", "text", "random", "mixed", "core"]
    rows = []
    for i, kind in enumerate(kinds):
        zlib = get("BM_ZlibLevel6/%d/" % i)
        ours = get("BM_ZlibCompress/%d/" % i)
        pack = get("BM_GetSendBuffer/%d/" % i)
        rows.append((kind, ms(zlib), zlib["ratio"], ms(ours), ours["ratio"], ms(pack),
                     pack["body"]))
    core = rows[-1]
    target1 = core[5] / core[1]
    rest = (core[5] - core[3]) / core[3]
    named, local, receiver = e2e["identity_named"], e2e["identity_local"], e2e["to_receiver"]
    target3 = e2e["pipeline_vs_send_dump"]["median"]
    dump_mib = e2e["dump_bytes"] / 2**20
    busy_mib = e2e["busy_dump_bytes"] / 2**20
    target4 = e2e["send_dump_peak_mib"]["max"] - dump_mib
    target4b = e2e["refused_dump_peak_mib"]["max"] - busy_mib
    target5 = core[4] / core[2] - 1

    def verdict(ok):
        return "met" if ok else "**missed**"

    png = plot(docs, sweep)
    lines = []
    w = lines.append
    w(BEGIN)
    w("## The library")
    w("")
    w("Machine: " + host + ".")
    w("")
    w("### Targets")
    w("")
    w("| target | measured | |")
    w("|---|---|---|")
    w("| `GetSendBuffer` at most 0.65 x one-shot zlib level 6 (real core dump, %d MiB image) | %.2f x | %s |"
      % (main_mib, target1, verdict(target1 <= 0.65)))
    w("| the rest of the pipeline at most 15 %% of the compressor's time | %.0f %% | %s |"
      % (rest * 100, verdict(rest <= 0.15)))
    for label, series in (("identity IP in `agent.conf`", named),
                          ("no identity IP (local address list)", local)):
        ratio = series["error_vs_bare"]["median"]
        w("| an error report at most %.2f x a bare keep-alive POST of the same bytes, %s | %.2f x (median of %d runs of %d) | %s |"
          % (ERROR_REPORT_TARGET, label, ratio, e2e["runs"], e2e["reports"],
             verdict(ratio <= ERROR_REPORT_TARGET)))
    w("| `SendDumpFile` at least 2 x faster than the shell pipeline | %.2f x | %s |"
      % (target3, verdict(target3 >= 2)))
    w("| peak memory of `SendDumpFile` at most the dump + 45 MiB | dump + %.1f MiB | %s |"
      % (target4, verdict(target4 <= 45)))
    w("| the same for a dump whose body is over the limit | dump + %.1f MiB | %s |"
      % (target4b, verdict(target4b <= 45)))
    w("| compressed size within 2 %% of zlib level 6 | %+.1f %% | %s |"
      % (target5 * 100, verdict(target5 <= 0.02)))
    w("")
    w("### Compression and packing")
    w("")
    w("%d MiB of each kind of content (`core` is a real `gcore` dump of a process holding a"
      % main_mib)
    w("%d MiB image). Times in ms; ratio = compressed / original; the body is what would be posted."
      % main_mib)
    w("")
    w("| content | zlib 6 | ratio | libdeflate 6 (`zlibCompress`) | ratio | `GetSendBuffer` | body bytes |")
    w("|---|---|---|---|---|---|---|")
    for r in rows:
        w("| %s | %.0f | %.4f | %.0f | %.4f | %.0f | %d |" % r)
    w("")
    w("On real dumps libdeflate's stream is a little smaller than zlib's; on pure text it is a")
    w("little larger (%+.1f %% here), which core dumps are not made of." % ((rows[1][4] / rows[1][2] - 1) * 100))
    w("")
    w("Compressors considered (level 6 is the library's choice): going past it gains a few")
    w("per cent of size for many times the time.")
    w("")
    w("| content | libdeflate 1 | libdeflate 6 | libdeflate 9 |")
    w("|---|---|---|---|")
    for i, kind in enumerate(kinds):
        cells = []
        for level in (1, 6, 9):
            b = get("BM_Libdeflate/%d/%d/%d/" % (i, main_mib << 20, level))
            cells.append("%.0f ms, %.4f" % (ms(b), b["ratio"]))
        w("| %s | %s |" % (kind, " | ".join(cells)))
    w("")
    w("![pack time and ratio against dump size](%s)" % png)
    w("")
    w("| dump image (MiB) | libdeflate 6 (ms) | zlib 6 (ms) | libdeflate 6 ratio | zlib 6 ratio |")
    w("|---|---|---|---|---|")
    for r in sweep:
        w("| %d | %.0f | %.0f | %.4f | %.4f |" % r)
    w("")
    w("### Cipher and encodings")
    w("")
    w("| operation | size | time | throughput |")
    w("|---|---|---|---|")
    for name, b in sorted(micro.items()):
        if name.startswith(("BM_EncryptPostBuffer", "BM_ToHex", "BM_ToBase64", "BM_MemoryMapFilter")):
            op, size = name.split("/")[0][3:], name.split("/")[1]
            w("| %s | %s bytes | %.3f ms | %.0f MB/s |" % (op, size, ms(b), b["bytes_per_second"] / 1e6))
    w("")
    w("The memory map filter stops at its 196608 bytes of room, so a larger map costs no more.")
    w("")
    w("### End to end")
    w("")
    w("Error reports go to a loopback sink that answers at once, so that the figures are what")
    w("the sender pays, and a quarter as many to the receiver (`vexil-report serve`), which")
    w("makes each report durable before it answers. Medians / min / max of %d runs." % e2e["runs"])
    w("")
    w("| measure | median / min / max |")
    w("|---|---|")
    for label, series in (("identity IP in `agent.conf`", named),
                          ("no identity IP", local)):
        w("| error report through `SendErrInfo`, %s (µs) | %s |"
          % (label, stats(series["error_report_us"])))
        w("| bare libcurl keep-alive POST of a %d-byte envelope, right after (µs) | %s |"
          % (series["envelope_bytes"], stats(series["bare_post_us"])))
        w("| ratio | %s |" % stats(series["error_vs_bare"], fmt="%.2f"))
        w("| ratio of the thread's processor time | %s |"
          % stats(series["cpu_error_vs_bare"], fmt="%.2f"))
    w("| error report through `SendErrInfo` to the receiver, identity IP in `agent.conf` (µs) | %s |"
      % stats(receiver["error_report_us"]))
    w("| bare libcurl keep-alive POST of a %d-byte envelope to the receiver, right after (µs) | %s |"
      % (receiver["envelope_bytes"], stats(receiver["bare_post_us"])))
    w("| ratio, with the receiver | %s |" % stats(receiver["error_vs_bare"], fmt="%.2f"))
    w("| error reports the receiver took | %d of %d |" % (receiver["posted"], receiver["attempted"]))
    w("| `SendDumpFile` of a %.1f MiB core dump, to a sink (s) | %s |"
      % (dump_mib, stats(e2e["send_dump_s"], fmt="%.3f")))
    w("| `gzip -6 \\| base64 -w0 \\| openssl enc -aes-256-cbc -pbkdf2 \\| xxd -p \\| curl --data-binary`, same dump, same sink (s) | %s |"
      % stats(e2e["pipeline_s"], fmt="%.3f"))
    w("| pipeline / `SendDumpFile` | %s |" % stats(e2e["pipeline_vs_send_dump"], fmt="%.2f"))
    w("| `SendDumpFile` to the receiver, which inflates and stores the dump before it answers (s) | %s |"
      % stats(e2e["send_dump_to_receiver_s"], fmt="%.3f"))
    w("| peak memory of `SendDumpFile` (MiB, VmHWM of the uploading process) | %s |"
      % stats(e2e["send_dump_peak_mib"]))
    w("| peak memory of the largest pipeline process (MiB) | %s |" % stats(e2e["pipeline_peak_mib"]))
    w("| peak memory of `SendDumpFile` for a %.1f MiB dump whose body is over the limit (MiB) | %s |"
      % (busy_mib, stats(e2e["refused_dump_peak_mib"])))
    w("")
    w("Each run sends the error reports of both configurations one after the other, in blocks")
    w("of 50, each block followed by as many bare POSTs on one kept-alive connection: an agent")
    w("that names its identity in `agent.conf`, as a deployed agent does, and one that does not,")
    w("whose identity is the first local address. The processor time of the sending thread is")
    w("the steadier figure on a busy machine; the wall clock is the target's.")
    w(END)
    write_part(doc, BEGIN, END, "\n".join(lines))
    write_part(doc, COST_BEGIN, COST_END,
               "\n".join(report_cost_lines(run_report_cost(build, quick))))
    print("wrote the library's part of %s" % doc)
    ingest_figures.run(build, docs, quick, write_part)
    print("wrote the ingestion part of %s" % doc)
    write_http_part(doc, quick)
    run_core_stack(build, quick)


def run_core_stack(build, quick):
    """The core reader against eu-stack on one core, side by side; printed, its
    figures are written into docs/performance.md by hand with the load."""
    args = ["15", "3" if quick else "20"]
    result = subprocess.run([os.path.join(build, "bench", "vexil_core_stack_bench")] + args,
                            stdout=subprocess.PIPE, text=True)
    print(result.stdout)
    if result.returncode != 0:
        print("vexil_core_stack_bench exited %d" % result.returncode)


def write_http_part(doc, quick):
    result = http_layer_bench.run(sys.argv[1], quick)
    http_layer_bench.print_rows(result)
    write_part(doc, http_layer_bench.BEGIN, http_layer_bench.END,
               "\n".join(http_layer_bench.lines(result)))
    print("wrote the HTTP layer part of %s" % doc)


def write_part(path, begin_marker, end_marker, block):
    """Replaces the text between the markers; a file without them gets the block
    at its end, and a missing file a title and the block."""
    try:
        with open(path) as f:
            text = f.read()
    except FileNotFoundError:
        text = "# Performance\n\n"
    begin, end = text.find(begin_marker), text.find(end_marker)
    if begin >= 0 and end > begin:
        text = text[:begin] + block + text[end + len(end_marker):]
    else:
        text = text.rstrip("\n") + "\n\n" + block + "\n"
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, path)


if __name__ == "__main__":
    main()

"""The HTTP layer alone beside a bare libmicrohttpd server with as many
network threads, both answering 200 at once, loaded by wrk over keep-alive
connections on loopback. Used by run_benchmarks.py."""
import os
import re
import subprocess

CONNECTIONS = [16, 64, 128]
TARGET = 0.5
BEGIN = "<!-- http layer figures: begin -->"
END = "<!-- http layer figures: end -->"


def split_cpus():
    """The servers get one half of the CPUs this process may use, wrk the
    other, so that neither steals the other's time slices."""
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < 2:
        return cpus, cpus
    half = len(cpus) // 2
    return cpus[:half], cpus[half:]


class Server:
    def __init__(self, binary, mode, threads, cpus):
        self.proc = subprocess.Popen(
            [binary, "--serve", mode, "--threads", str(threads)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            preexec_fn=lambda: os.sched_setaffinity(0, cpus))
        line = self.proc.stdout.readline().decode()
        match = re.match(r"port (\d+)", line)
        if not match:
            self.stop()
            raise RuntimeError("the %s server did not start: %r" % (mode, line))
        self.port = int(match.group(1))

    def stop(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def wrk(port, connections, seconds, cpus):
    threads = max(1, min(len(cpus), 4, connections))
    out = subprocess.run(
        ["wrk", "-t", str(threads), "-c", str(connections), "-d", "%ds" % seconds,
         "http://127.0.0.1:%d/" % port],
        check=True, stdout=subprocess.PIPE, timeout=seconds + 60,
        preexec_fn=lambda: os.sched_setaffinity(0, cpus)).stdout.decode()
    match = re.search(r"Requests/sec:\s+([\d.]+)", out)
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if not match:
        raise RuntimeError("no rate in wrk's output:\n" + out)
    if errors:
        raise RuntimeError("answers other than 200:\n" + out)
    return float(match.group(1))


def median(values):
    values = sorted(values)
    return values[len(values) // 2]


def run(build, quick, threads=2):
    """Rates per connection count: medians of runs that alternate between
    the layer and the bare server, each started afresh."""
    binary = os.path.join(build, "bench", "vexil_http_layer_bench")
    server_cpus, client_cpus = split_cpus()
    seconds, runs = (1, 1) if quick else (5, 3)
    load_start = os.getloadavg()[0]
    rows = []
    for connections in CONNECTIONS:
        rates = {"layer": [], "bare": []}
        for _ in range(runs):
            for mode in ("layer", "bare"):
                server = Server(binary, mode, threads, server_cpus)
                try:
                    rates[mode].append(wrk(server.port, connections, seconds, client_cpus))
                finally:
                    server.stop()
        layer, bare = median(rates["layer"]), median(rates["bare"])
        rows.append({"connections": connections, "layer": layer, "bare": bare,
                     "ratio": layer / bare if bare > 0 else 0.0,
                     "layer_runs": rates["layer"], "bare_runs": rates["bare"]})
    return {"threads": threads, "seconds": seconds, "runs": runs, "rows": rows,
            "server_cpus": len(server_cpus), "client_cpus": len(client_cpus),
            "load_average_start": load_start, "load_average_end": os.getloadavg()[0]}


def lines(result):
    out = []
    w = out.append
    w(BEGIN)
    w("## The HTTP layer alone")
    w("")
    w("`build/bench/vexil_http_layer_bench` (bench/http_layer_bench.cpp) serves either the")
    w("HTTP layer (`http::HttpServer`, every request through its head checks and a worker")
    w("that answers 200 at once) or a bare libmicrohttpd server that answers 200 from its")
    w("callback, both with %d network threads; wrk loads each over keep-alive connections on"
      % result["threads"])
    w("loopback for %d s, the servers on %d CPUs and wrk on %d others. Medians of %d runs"
      % (result["seconds"], result["server_cpus"], result["client_cpus"], result["runs"]))
    w("that alternate between the two; load average %.1f at the start, %.1f at the end."
      % (result["load_average_start"], result["load_average_end"]))
    w("")
    w("| connections | layer (requests/s) | bare libmicrohttpd (requests/s) | ratio (target at least %.1f) | |"
      % TARGET)
    w("|---|---|---|---|---|")
    for row in result["rows"]:
        w("| %d | %.0f | %.0f | %.2f | %s |"
          % (row["connections"], row["layer"], row["bare"], row["ratio"],
             "met" if row["ratio"] >= TARGET else "**missed**"))
    w(END)
    return out


def print_rows(result):
    print("HTTP layer alone vs bare libmicrohttpd, %d network threads" % result["threads"])
    for row in result["rows"]:
        print("  %4d connections: layer %9.0f/s  bare %9.0f/s  ratio %.2f"
              % (row["connections"], row["layer"], row["bare"], row["ratio"]))

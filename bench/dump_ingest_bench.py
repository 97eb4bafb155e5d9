#!/usr/bin/env python3
"""Ingestion while core dumps are read: a running `vexil-report serve` on the
store takes encrypted error reports from wrk (keep-alive connections, as fast
as it answers), once alone and once while a sender posts real core dumps that
the server reads in its sandboxed children. Prints both rates and how many
dumps were read meanwhile, as Markdown.

The two runs alternate for --rounds pairs, so that a machine whose load
changes meanwhile weighs on both alike.

With --concurrent N it measures instead the server's peak memory (VmHWM)
while N senders post a dump each at the same moment, --rounds times, each
round on a fresh server.

usage: dump_ingest_bench.py BUILD_DIR [--seconds S] [--connections N] [--rounds R]
                            [--dump-mib M] [--dump-interval SECONDS] [--concurrent N]
"""

import argparse
import base64
import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
import zlib

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

KEY = "bench-k2"
UUID = "4c4c4544-0042-3510-8052-b2c04f4e4d32"


def seal(record):
    key = hashlib.pbkdf2_hmac("sha256", KEY.encode(), b"vexil-report-v1", 100000, 32)
    nonce = os.urandom(12)
    data = b"\x01" + nonce + AESGCM(key).encrypt(nonce, record.encode(), None)
    return json.dumps({"version": 1, "data": data.hex()}, separators=(",", ":"))


def error_envelope():
    record = {"type": "err_log", "vm_id": "", "app_name": "vexil-agent", "identity_ip": "10.1.0.1",
              "error_no": 17, "app_version": "7.1.0.1", "logdata": "scanner: cannot open /var/lib/q/1.bin",
              "uuid": UUID}
    return seal(json.dumps(record, separators=(",", ":")))


def dump_envelope(content, n):
    record = {"app_name": "vexil_client", "client_ip": "10.1.0.2", "cur_version": "7.1.0.1",
              "type": "log", "file_type": "core", "logfile": "benchagent_b1_g2_core.%d" % n,
              "base64": 1, "vm_id": "", "uuid": UUID, "compress": "zlib",
              "logdata": base64.b64encode(zlib.compress(content, 6)).decode()}
    return seal(json.dumps(record, separators=(",", ":")))


def make_core(build, mib, directory):
    """A gcore of the benchmarks' dump target, which has symbols."""
    target = subprocess.Popen([os.path.join(build, "bench", "vexil_dump_target"), str(mib)],
                              stdout=subprocess.PIPE, text=True)
    try:
        target.stdout.readline()
        prefix = os.path.join(directory, "core")
        subprocess.run(["gcore", "-o", prefix, str(target.pid)], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=True, timeout=120)
        with open("%s.%d" % (prefix, target.pid), "rb") as core:
            return core.read()
    finally:
        target.kill()
        target.wait()


def start_server(binary, work):
    conf = os.path.join(work, "receiver.conf")
    with open(conf, "w") as out:
        out.write("payload_key = %s\n" % KEY)
    os.chmod(conf, 0o600)
    log = open(os.path.join(work, "serve.out"), "w+")
    server = subprocess.Popen([binary, "serve", "--listen", "127.0.0.1:0", "--conf", conf,
                               "--out", os.path.join(work, "out")], stdout=log, stderr=log)
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline:
        log.seek(0)
        first = log.readline()
        if first.startswith("listening on 127.0.0.1:"):
            return server, int(first.rsplit(":", 1)[1]), log
        time.sleep(0.05)
    server.kill()
    raise RuntimeError("the server did not start")


def run_wrk(port, body_path, seconds, connections, work):
    script = os.path.join(work, "post.lua")
    with open(script, "w") as out:
        out.write('wrk.method = "POST"\nwrk.headers["Content-Type"] = "application/json"\n'
                  'local f = io.open("%s", "r")\nwrk.body = f:read("*a")\nf:close()\n'
                  % body_path)
    result = subprocess.run(["wrk", "-t", "4", "-c", str(connections), "-d", "%ds" % seconds,
                             "-s", script, "http://127.0.0.1:%d/update" % port],
                            capture_output=True, text=True, timeout=seconds + 60)
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", result.stdout).group(1))
    refused = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", result.stdout)
    errors = re.search(r"Socket errors:.*", result.stdout)
    return rate, "%s not 2xx%s" % (refused.group(1) if refused else "0",
                                   ", " + errors.group(0) if errors else "")


def peak_memory_kib(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def stop_server(server):
    server.send_signal(signal.SIGTERM)
    try:
        server.wait(timeout=30)
    except subprocess.TimeoutExpired:
        server.kill()
        server.wait()


def concurrent_uploads(args, core, work, binary):
    """Peak memory of a fresh server while N dumps arrive at once."""
    dumps = [dump_envelope(core, n) for n in range(args.concurrent)]
    rows = []
    for round_number in range(args.rounds):
        round_dir = os.path.join(work, "round%d" % round_number)
        os.mkdir(round_dir)
        server, port, log = start_server(binary, round_dir)
        try:
            idle = peak_memory_kib(server.pid)
            answers = [None] * len(dumps)
            start = threading.Barrier(len(dumps))

            def sender(i):
                start.wait()
                answers[i] = post(port, dumps[i])

            threads = [threading.Thread(target=sender, args=(i,)) for i in range(len(dumps))]
            began = time.monotonic()
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
            elapsed = time.monotonic() - began
            rows.append((idle, peak_memory_kib(server.pid), elapsed, sorted(set(answers))))
        finally:
            stop_server(server)
            log.close()
    body = len(dumps[0])
    print("core: %.1f MiB (gcore of the dump target), body %.1f MiB; %d dumps posted at once "
          "per round, a fresh server each round; %d CPUs, load average %.1f at the end\n"
          % (len(core) / 2**20, body / 2**20, len(dumps), os.cpu_count(), os.getloadavg()[0]))
    print("| round | VmHWM before (MiB) | VmHWM after (MiB) | %d x body + 64 MiB | all answered in (s) | answers |"
          % len(dumps))
    print("|---|---|---|---|---|---|")
    bound = len(dumps) * body / 2**20 + 64
    for n, (idle, peak, elapsed, answers) in enumerate(rows):
        print("| %d | %.1f | %.1f | %.1f | %.2f | %s |"
              % (n + 1, idle / 1024, peak / 1024, bound, elapsed, answers))


def post(port, body):
    request = urllib.request.Request("http://127.0.0.1:%d/update" % port, data=body.encode(),
                                     headers={"Content-Type": "application/json"}, method="POST")
    with urllib.request.urlopen(request, timeout=300) as reply:
        return reply.status


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--seconds", type=int, default=10)
    parser.add_argument("--connections", type=int, default=16)
    parser.add_argument("--dump-mib", type=int, default=24)
    parser.add_argument("--dump-interval", type=float, default=0.25)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--concurrent", type=int, default=0)
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="vexil-dump-ingest-")
    server = None
    try:
        core = make_core(args.build, args.dump_mib, work)
        if args.concurrent > 0:
            concurrent_uploads(args, core, work, os.path.join(args.build, "bin", "vexil-report"))
            return 0
        body_path = os.path.join(work, "error.json")
        with open(body_path, "w") as out:
            out.write(error_envelope())
        dumps = [dump_envelope(core, n) for n in range(4)]
        server, port, log = start_server(os.path.join(args.build, "bin", "vexil-report"), work)

        def with_dumps():
            stop = threading.Event()
            sent = []

            def sender():
                n = 0
                while not stop.is_set():
                    sent.append(post(port, dumps[n % len(dumps)]))
                    n += 1
                    stop.wait(args.dump_interval)

            thread = threading.Thread(target=sender)
            thread.start()
            time.sleep(1)
            rate, answers = run_wrk(port, body_path, args.seconds, args.connections, work)
            stop.set()
            thread.join()
            return rate, answers, sent

        rows = []
        posted = []
        for _ in range(args.rounds):
            rows.append(("error reports alone",) + run_wrk(port, body_path, args.seconds,
                                                          args.connections, work))
            rate, answers, sent = with_dumps()
            posted += sent
            rows.append(("while dumps are read", rate, answers))
        time.sleep(3)
        log.seek(0)
        output = log.read()
        read = len(re.findall(r"core-dump read: ", output))
        failed = len(re.findall(r"core-dump not read: ", output))
        times = sorted(float(t) for t in re.findall(r"core-dump read: .* \(([\d.]+) s\)", output))

        print("core: %.1f MiB (gcore of the dump target), body %.1f MiB, one posted every %.2f s "
              "during each dump run; %d s of wrk with %d connections per run; %d CPUs, load "
              "average %.1f at the end\n"
              % (len(core) / 2**20, len(dumps[0]) / 2**20, args.dump_interval, args.seconds,
                 args.connections, os.cpu_count(), os.getloadavg()[0]))
        print("| run | error reports/s | answers |")
        print("|---|---|---|")
        for name, rate, answers in rows:
            print("| %s | %.0f | %s |" % (name, rate, answers))
        alone = sorted(r[1] for r in rows if r[0].startswith("error"))
        busy = sorted(r[1] for r in rows if r[0].startswith("while"))
        print("\nmedian alone %.0f/s, median while dumps are read %.0f/s (ratio %.2f); dumps posted "
              "%d (answers %s), read %d, not read %d, median read %s"
              % (alone[len(alone) // 2], busy[len(busy) // 2],
                 busy[len(busy) // 2] / alone[len(alone) // 2], len(posted), sorted(set(posted)),
                 read, failed, "%.2f s" % times[len(times) // 2] if times else "-"))
    finally:
        if server is not None:
            stop_server(server)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())

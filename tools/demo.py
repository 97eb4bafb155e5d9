#!/usr/bin/env python3
"""The whole system end to end: a report receiver on a loopback port, a small
agent process that sends every kind of report through libvexilError, and a
look at what arrived.

Usage: demo.py --build-dir DIR [--clean] [--keep]
--keep leaves the server and its web console running until Ctrl-C.
Exit status 0 only when every report arrived and decoded.
"""

import argparse
import json
import os
import secrets
import shutil
import signal
import string
import subprocess
import sys
import tempfile
import threading
import time

START_TIMEOUT = 15
AGENT_TIMEOUT = 300
STOP_TIMEOUT = 15
KEY_ALPHABET = string.ascii_letters + string.digits + "!#%+-.:=@^_~"


def fresh_payload_key():
    # 8 printable characters from the system's random source.
    return "".join(secrets.choice(KEY_ALPHABET) for _ in range(8))


def write_private(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as out:
        out.write(text)


def start_receiver(binary, conf, out_dir, log_path, debug_dirs):
    log = open(log_path, "w")
    # The server opens no path a dump names: the programs whose frames it
    # names are where the operator says, as --debuginfo.
    debuginfo = [arg for path in debug_dirs for arg in ("--debuginfo", path)]
    process = subprocess.Popen(
        [binary, "serve", "--listen", "127.0.0.1:0", "--conf", conf, "--out", out_dir,
         "--journal", os.path.join(out_dir, "reports.jsonl"), "--console", "127.0.0.1:0"]
        + debuginfo,
        stdout=subprocess.PIPE, stderr=log, text=True)
    deadline = time.monotonic() + START_TIMEOUT
    first = ""
    console = ""
    seen = []
    while time.monotonic() < deadline and not console:
        line = process.stdout.readline()
        if not line and process.poll() is not None:
            break
        seen.append(line)
        first = first or line
        if line.startswith("console on "):
            console = line[len("console on "):].strip()
    prefix = "listening on 127.0.0.1:"
    if not first.startswith(prefix) or not console:
        process.kill()
        process.wait(timeout=STOP_TIMEOUT)
        raise RuntimeError("the receiver did not start: %r" % "".join(seen))
    # What it prints later is collected on the side, so that a receiver
    # kept running never blocks on a full pipe.
    lines = seen[1:]
    reader = threading.Thread(target=lambda: lines.extend(process.stdout), daemon=True)
    reader.start()
    process.printed = lines
    process.reader = reader
    return process, int(first[len(prefix):].strip()), console


def stop_receiver(process):
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
    try:
        process.wait(timeout=STOP_TIMEOUT)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
    process.reader.join(timeout=STOP_TIMEOUT)
    return process.returncode, "".join(process.printed)


def read_journal(path):
    reports = []
    if not os.path.exists(path):
        return reports
    with open(path, encoding="utf-8") as journal:
        for line in journal:
            reports.append(json.loads(line))
    return reports


def describe(report):
    record = report["record"]
    kind = report["kind"]
    if kind == "error":
        app, ip = record.get("app_name"), record.get("identity_ip")
        label = "last-log" if record.get("error_no") == 2 else "error"
        result = "errno %s, %d bytes of text" % (record.get("error_no"), len(record.get("logdata", "")))
    elif kind in ("crash", "killself"):
        app, ip = record.get("client_name"), record.get("client_ip")
        label = kind
        result = ("reason %s" % record.get("kill_reason")) if kind == "killself" else "backtrace %d bytes" % len(record.get("backtrace_info", ""))
    else:
        app, ip = record.get("app_name"), record.get("client_ip")
        label = "memory map" if record.get("logfile") == "smaps" else "core dump"
        name = os.path.basename(record.get("saved_file", "?"))
        if len(name) > 44:
            name = name[:20] + "..." + name[-21:]
        result = "saved %s (%d bytes)" % (name, record.get("saved_size", 0))
    return label, app or "-", ip or "-", report["body_size"], result


def print_table(reports):
    rows = [("kind", "app", "identity IP", "body bytes", "result")]
    rows += [tuple(str(cell) for cell in describe(r)) for r in reports]
    widths = [max(len(row[i]) for row in rows) for i in range(5)]
    for n, row in enumerate(rows):
        print("  " + "  ".join(cell.ljust(widths[i]) for i, cell in enumerate(row)).rstrip())
        if n == 0:
            print("  " + "  ".join("-" * w for w in widths))


def check(reports, dump_size):
    """What every run must show; each failure is one line."""
    problems = []
    kinds = [describe(r)[0] for r in reports]
    for wanted, count in (("error", 1), ("last-log", 1), ("crash", 1), ("killself", 2),
                          ("core dump", 1), ("memory map", 1)):
        if kinds.count(wanted) < count:
            problems.append("expected %d %s report(s), received %d" % (count, wanted, kinds.count(wanted)))
    reasons = sorted(r["record"].get("kill_reason") for r in reports if r["kind"] == "killself")
    if reasons[:2] != [3, 5]:
        problems.append("kill-self reasons received: %s, expected 3 (at once) and 5 (replayed)" % reasons)
    for r in reports:
        if r["kind"] != "file":
            continue
        saved = r["record"].get("saved_file", "")
        if not os.path.isfile(saved) or os.path.getsize(saved) != r["record"].get("saved_size"):
            problems.append("saved file missing or of the wrong size: %s" % saved)
        if r["record"].get("logfile", "").endswith("smaps"):
            continue
        if dump_size is not None and r["record"].get("saved_size") != dump_size:
            problems.append("core dump saved with %s bytes, %s sent" % (r["record"].get("saved_size"), dump_size))
    return problems


def show_issues(binary, out_dir):
    """The store's issues as an operator lists them; every kind must be there."""
    print("\n== %s issues --out %s" % (os.path.basename(binary), out_dir))
    table = subprocess.run([binary, "issues", "--out", out_dir], text=True,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=STOP_TIMEOUT)
    print(table.stdout, end="")
    listed = subprocess.run([binary, "issues", "--out", out_dir, "--json"], text=True,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=STOP_TIMEOUT)
    if table.returncode != 0 or listed.returncode != 0:
        return ["vexil-report issues failed: %s" % (listed.stderr.strip() or table.stdout.strip())]
    kinds = {issue["kind"] for issue in json.loads(listed.stdout)["issues"]}
    return ["no %s issue in vexil-report issues" % kind
            for kind in ("error", "last-log", "crash", "kill-self", "core-dump", "memory-map")
            if kind not in kinds]


def show_core_dump(binary, out_dir):
    """The core dump as vexil-report show gives it: read by the server, its
    frames named."""
    listed = subprocess.run([binary, "events", "--out", out_dir, "--kind", "core-dump", "--json"],
                            text=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            timeout=STOP_TIMEOUT)
    if listed.returncode != 0:
        return ["vexil-report events failed: %s" % listed.stderr.strip()]
    events = json.loads(listed.stdout)["events"]
    if not events:
        return ["no core dump in vexil-report events"]
    event = "e%d" % events[0]["id"]
    print("\n== %s show %s --out %s" % (os.path.basename(binary), event, out_dir))
    shown = subprocess.run([binary, "show", event, "--out", out_dir], text=True,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=STOP_TIMEOUT)
    print("\n".join(shown.stdout.splitlines()[:40]))
    detail = subprocess.run([binary, "show", event, "--out", out_dir, "--json"], text=True,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=STOP_TIMEOUT)
    if shown.returncode != 0 or detail.returncode != 0:
        return ["vexil-report show %s failed: %s" % (event, detail.stderr.strip())]
    stored = json.loads(detail.stdout)["event"]
    if stored.get("analysis_status") != "done":
        return ["the core dump was not read: %r" % stored.get("analysis_status")]
    named = [frame["function"] for thread in stored["analysis"].get("threads", [])
             for frame in thread.get("frames", []) if frame.get("function")]
    # A sanitizer build dumps a plain program instead (see CoreDump.cpp):
    # its frames are the C library's, named but without a main.
    plain = stored["analysis"].get("program") != "demo-agent"
    if not named or not (plain or any(name.startswith("main") for name in named)):
        return ["the core dump's frames are not named: %s" % named[:8]]
    return []


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--clean", action="store_true", help="remove the demo directory at the end")
    parser.add_argument("--keep", action="store_true",
                        help="keep the server and its console running until Ctrl-C")
    options = parser.parse_args()

    build_dir = os.path.abspath(options.build_dir)
    receiver_bin = os.path.join(build_dir, "bin", "vexil-report")
    agent_bin = os.path.join(build_dir, "examples", "demo-agent", "demo-agent")
    for binary in (receiver_bin, agent_bin):
        if not os.access(binary, os.X_OK):
            print("demo: %s is missing; build first" % binary, file=sys.stderr)
            return 2

    demo_dir = tempfile.mkdtemp(prefix="vexil-demo-")
    app_dir = os.path.join(demo_dir, "agent")
    receiver_dir = os.path.join(demo_dir, "receiver")
    out_dir = os.path.join(receiver_dir, "out")
    key = fresh_payload_key()
    receiver_conf = os.path.join(receiver_dir, "receiver.conf")
    write_private(receiver_conf, "# the payload key the agents use\npayload_key = %s\n" % key)

    print("== vexil-report demo in %s" % demo_dir)
    # The agent's program and the C library it runs on, by build ID.
    debug_dirs = [os.path.dirname(agent_bin)] + [
        path for path in ("/usr/lib/x86_64-linux-gnu",) if os.path.isdir(path)]
    process, port, console = start_receiver(receiver_bin, receiver_conf, out_dir,
                                            os.path.join(receiver_dir, "receiver.err"),
                                            debug_dirs)
    print("receiver: listening on 127.0.0.1:%d, writing %s" % (port, out_dir))
    print("console:  %s" % console)

    write_private(os.path.join(app_dir, "conf", "report.conf"),
                  "server = 127.0.0.1:%d\npayload_key = %s\n" % (port, key))
    write_private(os.path.join(app_dir, "conf", "agent.conf"),
                  "identity_ip = 192.0.2.10\nmachine_uuid = 6f1c2a9e-0d3b-4c57-9a18-3e5d00000001\n"
                  "client_version = 5.2.1-demo\n")

    environment = dict(os.environ, VEXIL_APP_DIR=app_dir)
    environment.pop("VEXIL_REPORT_CONF", None)
    environment.pop("VEXIL_AGENT_CONF", None)
    print("\n== demo-agent")
    try:
        agent = subprocess.run([agent_bin], env=environment, cwd=app_dir, text=True,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               timeout=AGENT_TIMEOUT)
        agent_output, agent_status = agent.stdout, agent.returncode
    except subprocess.TimeoutExpired as expired:
        agent_output, agent_status = expired.stdout or "", "a time-out"
        if isinstance(agent_output, bytes):
            agent_output = agent_output.decode(errors="replace")
    finally:
        if not options.keep:
            receiver_status, receiver_lines = stop_receiver(process)
    if options.keep:
        time.sleep(0.5)
        receiver_status, receiver_lines = 0, "".join(process.printed)
    print(agent_output, end="")

    print("\n== what the receiver printed")
    print(receiver_lines, end="")

    reports = read_journal(os.path.join(out_dir, "reports.jsonl"))
    print("\n== received and decoded: %d reports" % len(reports))
    print_table(reports)

    crash = next((r for r in reports if r["kind"] == "crash"), None)
    if crash:
        print("\n== one record in full (the crash report)")
        print(json.dumps(crash["record"], indent=2))

    dump_size = None
    for line in agent_output.splitlines():
        if "core dump:" in line and line.rstrip().endswith("bytes)"):
            dump_size = int(line.rsplit("(", 1)[1].split()[0])
    problems = check(reports, dump_size)
    problems += show_issues(receiver_bin, out_dir)
    problems += show_core_dump(receiver_bin, out_dir)
    if agent_status != 0:
        problems.append("demo-agent exited with %s" % agent_status)
    if receiver_status != 0:
        problems.append("the receiver exited with %s" % receiver_status)

    print("\nreports: %s" % os.path.join(out_dir, "reports.jsonl"))
    print("files:   %s" % os.path.join(out_dir, "files"))
    print("agent:   %s (its log is under data/)" % app_dir)
    if not options.keep:
        print("console: %s while it ran; ./run demo --keep keeps it running" % console)
    print("decode a report again: %s decode --conf %s FILE" % (receiver_bin, receiver_conf))
    if problems:
        print("\nDEMO FAILED:")
        for problem in problems:
            print("  - " + problem)
    else:
        print("\nDEMO OK: every report kind arrived and decoded")
    if options.keep:
        print("\nconsole: %s (issues, hosts and the server's figures in a browser)" % console)
        print("the server keeps running; Ctrl-C stops it")
        # Also when started where SIGINT was ignored, and on SIGTERM.
        signal.signal(signal.SIGINT, signal.default_int_handler)
        signal.signal(signal.SIGTERM, signal.default_int_handler)
        try:
            process.wait()
        except KeyboardInterrupt:
            pass
        status, _ = stop_receiver(process)
        if status != 0:
            print("the receiver exited with %s" % status)
    if options.clean:
        shutil.rmtree(demo_dir, ignore_errors=True)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())

"""The receivers an alert test delivers to, each of the test's own on a
free loopback port and stopped even on failure: an SMTP server (Debian's
aiosmtpd) and a webhook receiver that keep what they accepted, and rsyslog
with a configuration written into the test's directory."""

import asyncio
import email
import email.policy
import json
import os
import signal
import socket
import subprocess
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult


def free_port(kind=socket.SOCK_STREAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(what, condition, timeout=30.0):
    """condition() until it is true, at most timeout seconds; its value."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(0.05)


class Gate:
    """How a receiver answers now: "ok", "refuse" or "hang" (held until
    the mode changes; a held delivery is not accepted)."""

    def __init__(self):
        self._mode = "ok"
        self._changed = threading.Condition()

    @property
    def mode(self):
        return self._mode

    def set(self, mode):
        with self._changed:
            self._mode = mode
            self._changed.notify_all()

    def hold(self, limit=120.0):
        """While the mode is hang (bounded): False when it was released
        to something else than ok."""
        deadline = time.monotonic() + limit
        with self._changed:
            while self._mode == "hang" and time.monotonic() < deadline:
                self._changed.wait(0.1)
            return self._mode == "ok"


class SmtpReceiver:
    """aiosmtpd on loopback; each accepted message a file in directory."""

    def __init__(self, directory, tls=None, login=None):
        """tls: an ssl.SSLContext for STARTTLS, then required; login:
        (user, password) then required, offered over TLS when there is
        TLS and over the plain connection when there is none."""
        self.directory = directory
        os.makedirs(directory, exist_ok=True)
        self.gate = Gate()
        self.held = 0
        self.logins = []  # (user, accepted) of each AUTH
        self.port = free_port()
        receiver = self

        class Handler:
            async def handle_DATA(self, server, session, envelope):
                if receiver.gate.mode == "refuse":
                    return "451 4.3.0 not now"
                if receiver.gate.mode == "hang":
                    receiver.held += 1
                    # The client has given up by the time it is released.
                    await asyncio.get_running_loop().run_in_executor(None, receiver.gate.hold)
                    return "451 4.3.0 not now"
                name = os.path.join(receiver.directory, f"{time.time_ns()}.eml")
                with open(name + ".tmp", "wb") as out:
                    out.write(envelope.original_content)
                os.rename(name + ".tmp", name)
                return "250 OK"

        def authenticate(server, session, envelope, mechanism, auth_data):
            user = auth_data.login.decode(errors="replace")
            accepted = (auth_data.login, auth_data.password) == tuple(
                part.encode() for part in login)
            receiver.logins.append((user, accepted, session.ssl is not None))
            return AuthResult(success=accepted)

        options = {}
        if tls is not None:
            options.update(tls_context=tls, require_starttls=True)
        if login is not None:
            options.update(authenticator=authenticate, auth_required=True,
                           auth_require_tls=tls is not None)
        self.controller = Controller(Handler(), hostname="127.0.0.1", port=self.port,
                                     **options)
        self.controller.start()

    def messages(self):
        names = sorted(n for n in os.listdir(self.directory) if n.endswith(".eml"))
        result = []
        for name in names:
            with open(os.path.join(self.directory, name), "rb") as f:
                result.append(email.message_from_bytes(f.read(), policy=email.policy.default))
        return result

    def raw(self):
        names = sorted(n for n in os.listdir(self.directory) if n.endswith(".eml"))
        return [open(os.path.join(self.directory, n), "rb").read() for n in names]

    def stop(self):
        self.gate.set("refuse")
        self.controller.stop()


class WebhookReceiver:
    """POSTs answered 204 and kept (body and headers) while the gate is
    ok; 503 when it refuses; held unanswered while it hangs."""

    def __init__(self):
        self.gate = Gate()
        self.accepted = []
        self.held = 0
        self._lock = threading.Lock()
        receiver = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                body = self.rfile.read(length)
                if receiver.gate.mode == "hang":
                    with receiver._lock:
                        receiver.held += 1
                    receiver.gate.hold()
                    # The client gave up long ago: not an acceptance.
                    self.close_connection = True
                    return
                if receiver.gate.mode == "refuse":
                    self.send_response(503)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                with receiver._lock:
                    receiver.accepted.append({"body": body, "headers": dict(self.headers)})
                self.send_response(204)
                self.end_headers()

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.url = f"http://127.0.0.1:{self.port}/hooks/T000/secret-path"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def bodies(self):
        with self._lock:
            return [json.loads(a["body"]) for a in self.accepted]

    def stop(self):
        self.gate.set("refuse")
        self.server.shutdown()
        self.server.server_close()


class Rsyslog:
    """rsyslogd in the foreground on a loopback TCP and UDP port, writing
    msgid, structured data and message of each line to a file."""

    def __init__(self, directory):
        self.directory = directory
        os.makedirs(directory, exist_ok=True)
        self.tcp_port = free_port()
        self.udp_port = free_port(socket.SOCK_DGRAM)
        self.out = os.path.join(directory, "received.log")
        self.process = None
        self.start()

    def start(self):
        conf = os.path.join(self.directory, "rsyslog.conf")
        with open(conf, "w") as f:
            f.write(f'''global(workDirectory="{self.directory}")
module(load="imtcp")
module(load="imudp")
input(type="imtcp" port="{self.tcp_port}" address="127.0.0.1")
input(type="imudp" port="{self.udp_port}" address="127.0.0.1")
template(name="fields" type="string" string="%msgid%|%structured-data%|%msg%\\n")
*.* action(type="omfile" file="{self.out}" template="fields")
''')
        self.log = open(os.path.join(self.directory, "rsyslogd.out"), "ab")
        self.process = subprocess.Popen(
            ["rsyslogd", "-n", "-f", conf, "-i", os.path.join(self.directory, "rsyslogd.pid")],
            stdout=self.log, stderr=subprocess.STDOUT)
        wait_for("rsyslog to listen", self._listening, 30)

    def _listening(self):
        if self.process.poll() is not None:
            raise AssertionError("rsyslogd exited: " + open(self.log.name).read())
        try:
            with socket.create_connection(("127.0.0.1", self.tcp_port), timeout=1):
                return True
        except OSError:
            return False

    def lines(self):
        if not os.path.exists(self.out):
            return []
        with open(self.out, encoding="utf-8", errors="replace") as f:
            return [line.rstrip("\n") for line in f if line.strip()]

    def stop(self):
        if self.process is None or self.process.poll() is not None:
            return
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait(30)
        self.log.close()

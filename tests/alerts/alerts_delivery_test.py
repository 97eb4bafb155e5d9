"""Alerts from a running `vexil-report serve` to real receivers on
loopback: an SMTP server, a webhook receiver and rsyslog, all started
here. Reports go in through vexil-agent-tool, as an agent's would.

usage: alerts_delivery_test.py BIN_DIR [CASE...]"""

import json
import os
import re
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import time
import traceback
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from receivers import Rsyslog, SmtpReceiver, WebhookReceiver, wait_for  # noqa: E402

BIN = os.path.abspath(sys.argv[1])
KEY = "Al3rt!k9"
TOKEN = "webhook-token-7f3c9a1e5b2d4c6e8a0f"
UUIDS = [f"6f1c2a9e-0d3b-4c57-9a18-3e5d0000000{i}" for i in range(1, 6)]


class Server:
    """vexil-report serve with a settings file of the case's own."""

    def __init__(self, directory, settings):
        self.directory = directory
        self.conf = os.path.join(directory, "serve.conf")
        with open(self.conf, "w") as f:
            f.write(f"payload_key = {KEY}\n" + settings)
        os.chmod(self.conf, 0o600)
        self.out = os.path.join(directory, "store")
        self.process = None
        self.starts = 0
        self.port = None

    def start(self):
        self.starts += 1
        self.output = os.path.join(self.directory, f"serve-{self.starts}.out")
        with open(self.output, "wb") as out:
            self.process = subprocess.Popen(
                [os.path.join(BIN, "vexil-report"), "serve", "--listen", "127.0.0.1:0",
                 "--conf", self.conf, "--out", self.out, "--console", "127.0.0.1:0"],
                stdout=out, stderr=subprocess.STDOUT)
        text = wait_for("serve to listen", lambda: self._ready(), 30)
        self.port = int(re.search(r"listening on 127\.0\.0\.1:(\d+)", text).group(1))
        self.console = re.search(r"console on (http://\S+)/", text).group(1)

    def _ready(self):
        if self.process.poll() is not None:
            raise AssertionError("serve exited: " + self.text())
        with open(self.output, errors="replace") as f:
            text = f.read()
        return text if "console on http://" in text else None

    def text(self):
        result = ""
        for i in range(1, self.starts + 1):
            path = os.path.join(self.directory, f"serve-{i}.out")
            if os.path.exists(path):
                result += open(path, errors="replace").read()
        return result

    def stop(self, sig=signal.SIGTERM):
        if self.process is None or self.process.poll() is not None:
            return
        self.process.send_signal(sig)
        try:
            self.process.wait(60)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait(30)

    def api(self, path, method="GET"):
        request = urllib.request.Request(self.console + path, method=method,
                                         headers={"Origin": self.console})
        with urllib.request.urlopen(request, timeout=30) as answer:
            return json.loads(answer.read() or b"{}")

    def alerts(self):
        return self.api("/api/alerts?limit=1000")["alerts"]


class Agent:
    def __init__(self, directory, server, uuid=UUIDS[0], version="5.2.1"):
        self.directory = directory
        os.makedirs(os.path.join(directory, "conf"), exist_ok=True)
        self.server = server
        self.uuid = uuid
        self.version = version
        with open(os.path.join(directory, "conf", "agent.conf"), "w") as f:
            f.write(f"identity_ip = 192.0.2.10\nmachine_uuid = {uuid}\nclient_version = {version}\n")

    def send(self, *args):
        with open(os.path.join(self.directory, "conf", "report.conf"), "w") as f:
            f.write(f"server = 127.0.0.1:{self.server.port}\npayload_key = {KEY}\n")
        env = dict(os.environ, VEXIL_APP_DIR=self.directory)
        env.pop("VEXIL_REPORT_CONF", None)
        env.pop("VEXIL_AGENT_CONF", None)
        done = subprocess.run([os.path.join(BIN, "vexil-agent-tool"), "send", *args], env=env,
                              cwd=self.directory, capture_output=True, timeout=60)
        assert done.returncode == 0, f"send {args} failed: {done.stdout} {done.stderr}"

    def error(self, text, errno=17):
        self.send("error", "--errno", str(errno), text)

    def killself(self, reason, text):
        self.send("killself", "--reason", str(reason), text)


def relay_certificate(directory):
    """A self-signed certificate for 127.0.0.1, made here: the server
    context of the relay, and the file the alert settings trust."""
    cert = os.path.join(directory, "relay.pem")
    key = os.path.join(directory, "relay.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", key, "-out", cert], check=True, capture_output=True, timeout=60)
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(cert, key)
    return context, cert


class Case:
    """A case's directory, receivers and server, all stopped at the end."""

    def __init__(self, name, rules, webhook_body="json", syslog="tcp", timeout=2, retry=1,
                 attempts=20, mail_tls=False, mail_login=None):
        self.directory = tempfile.mkdtemp(prefix=f"vexil-alerts-{name}-")
        mail_settings = ""
        tls = None
        if mail_tls:
            tls, ca = relay_certificate(self.directory)
            mail_settings += f"alert_mail_ca = {ca}\n"
        if mail_login:
            mail_settings += (f"alert_mail_user = {mail_login[0]}\n"
                              f"alert_mail_password = {mail_login[1]}\n")
        self.smtp = SmtpReceiver(os.path.join(self.directory, "mail"), tls=tls, login=mail_login)
        self.webhook = WebhookReceiver()
        self.syslog = Rsyslog(os.path.join(self.directory, "syslog"))
        port = self.syslog.tcp_port if syslog == "tcp" else self.syslog.udp_port
        settings = "".join(f"alert_rule = {rule}\n" for rule in rules) + f"""
alert_mail_relay = smtp://127.0.0.1:{self.smtp.port}
alert_mail_from = vexil@example.test
alert_mail_to = ops@example.test, sec@example.test
alert_webhook_url = {self.webhook.url}
alert_webhook_body = {webhook_body}
alert_webhook_token = {TOKEN}
alert_syslog = {syslog}://127.0.0.1:{port}
alert_console_url = https://console.example.test:8090/
alert_timeout = {timeout}
alert_retry = {retry}
alert_attempts = {attempts}
""" + mail_settings
        self.server = Server(self.directory, settings)
        self.server.start()
        self.agents = {}

    def agent(self, uuid=UUIDS[0], version="5.2.1"):
        key = (uuid, version)
        if key not in self.agents:
            self.agents[key] = Agent(os.path.join(self.directory, f"agent-{len(self.agents)}"),
                                     self.server, uuid, version)
        return self.agents[key]

    def received(self):
        return len(self.smtp.messages()), len(self.webhook.accepted), len(self.syslog.lines())

    def count(self, trigger):
        """Alerts of a trigger that mail, webhook and syslog received."""
        return (sum(f"({trigger})" in m.get_content() for m in self.smtp.messages()),
                sum(b.get("trigger") == trigger for b in self.webhook.bodies()),
                sum(line.startswith(trigger + "|") for line in self.syslog.lines()))

    def settled(self):
        """Every outbox row sent; the rows."""
        rows = self.server.alerts()
        return rows if rows and all(r["status"] == "sent" for r in rows) else None

    def issue_of(self, title_part):
        issues = self.server.api("/api/issues?limit=100")["issues"]
        found = [i for i in issues if title_part in i["title"]]
        assert len(found) == 1, f"{title_part!r} in {issues}"
        return found[0]["id"]

    def close(self, failed):
        self.server.stop()
        self.syslog.stop()
        self.webhook.stop()
        self.smtp.stop()
        if failed:
            print(f"kept {self.directory} for a look; serve said:\n{self.server.text()}")
        else:
            shutil.rmtree(self.directory, ignore_errors=True)


def barrier(case, text):
    """A new issue fired after everything before it, and delivered on
    every channel: each worker takes rows in id order, so any repeat of an
    earlier alert would have come first."""
    before = case.received()
    case.agent().error(text, errno=99)
    wait_for("the barrier alert", lambda: all(
        after > b for after, b in zip(case.received(), before)), 30)


def test_regression_once_everywhere_within_5_s_and_across_a_restart(case):
    agent = case.agent()
    agent.error("scanner: cannot open /etc/rules.conf")
    wait_for("the new issue", lambda: case.count("new-issue") == (1, 1, 1), 10)
    issue = case.issue_of("cannot open /etc/rules.conf")
    case.server.api(f"/api/issues/{issue}/resolve", method="POST")
    sent_at = time.monotonic()
    agent.error("scanner: cannot open /etc/rules.conf")
    wait_for("the regression on every channel", lambda: case.count("regression") == (1, 1, 1), 5)
    elapsed = time.monotonic() - sent_at
    print(f"regression delivered to mail, webhook and syslog {elapsed:.2f} s after the report")
    assert elapsed < 5.0

    # More events of the reopened issue are the same regression.
    agent.error("scanner: cannot open /etc/rules.conf")
    rows = wait_for("the outbox to settle", case.settled, 10)
    rows = [r for r in rows if r["trigger"] == "regression"]
    assert sorted(r["channel"] for r in rows) == ["mail", "syslog", "webhook"], rows
    assert all(r["issue"] == issue and r["attempts"] == 1 for r in rows), rows

    mail = case.smtp.messages()[1]
    assert "regression of resolved issue" in mail["Subject"], mail["Subject"]
    assert f"Issue: {issue}" in mail.get_content()
    body = case.webhook.bodies()[1]
    assert body["trigger"] == "regression" and body["issue"] == issue, body
    assert body["link"] == f"https://console.example.test:8090/issue?id={issue}", body
    assert body["host_uuid"] == UUIDS[0] and body["host_ip"] == "192.0.2.10", body
    headers = case.webhook.accepted[1]["headers"]
    assert headers["Authorization"] == f"Bearer {TOKEN}", headers
    assert headers["Idempotency-Key"] == body["id"], headers
    msgid, data, message = case.syslog.lines()[1].split("|", 2)
    assert msgid == "regression", msgid
    for field in ["kind=\"error\"", "app=\"vexil-agent-tool\"", f"host_uuid=\"{UUIDS[0]}\"",
                  "ip=\"192.0.2.10\"", f"issue=\"{issue}\"", "count=\"2\"",
                  f"link=\"https://console.example.test:8090/issue?id={issue}\""]:
        assert field in data, (field, data)

    # Restarted: nothing sent again, and a new regression after a new
    # resolution fires once more.
    case.server.stop()
    case.server.start()
    case.server.api(f"/api/issues/{issue}/resolve", method="POST")
    agent.error("scanner: cannot open /etc/rules.conf")
    wait_for("the second regression", lambda: case.count("regression") == (2, 2, 2), 10)
    barrier(case, "barrier after the restart")
    assert case.count("regression") == (2, 2, 2), case.count("regression")
    assert case.count("new-issue") == (2, 2, 2), case.count("new-issue")
    # The token is never shown or logged.
    assert TOKEN not in case.server.text()
    assert TOKEN not in json.dumps(case.server.api("/api/alerts"))
    assert "secret-path" not in json.dumps(case.server.api("/api/alerts"))


REGRESSION = ["regress: regression", "fresh: new-issue kind=error app=vexil-agent-tool version=5.*"]


def test_new_issue_spike_and_storm(case):
    agent = case.agent()
    agent.error("parser: unexpected token")
    wait_for("the new issue", lambda: len(case.webhook.accepted) == 1, 10)
    assert case.webhook.bodies()[0]["trigger"] == "new-issue"
    # Another version no rule names: a new issue, no alert.
    case.agent(version="4.0.0").error("legacy: unexpected token")
    for _ in range(5):
        agent.error("parser: unexpected token")
    # Three kill-self of reason 5 on three hosts: a storm; reason 6 on two: none.
    for uuid in UUIDS[:3]:
        case.agent(uuid=uuid).killself(5, "watchdog expired")
    for uuid in UUIDS[3:5]:
        case.agent(uuid=uuid).killself(6, "restarting for an upgrade")
    barrier(case, "barrier of the spike case")
    triggers = sorted(b["trigger"] for b in case.webhook.bodies())
    # new issues: the parser's, the barrier's, and the first kill-self of
    # each reason; one spike (at the third event), one storm.
    assert triggers == ["kill-self-storm", "new-issue", "new-issue", "new-issue", "new-issue",
                        "spike"], triggers
    spike = [b for b in case.webhook.bodies() if b["trigger"] == "spike"][0]
    assert spike["count"] == 3 and spike["minutes"] == 5, spike
    storm = [b for b in case.webhook.bodies() if b["trigger"] == "kill-self-storm"][0]
    assert storm["count"] == 3 and storm["reason"] == 5 and storm["kind"] == "kill-self", storm
    # The spike and storm rules name only the webhook.
    assert case.count("spike") == (0, 1, 0), case.count("spike")
    assert case.count("kill-self-storm") == (0, 1, 0), case.count("kill-self-storm")


SPIKE = ["fresh: new-issue kind=error,kill-self version=5.*",
         "burst: spike kind=error events=3 minutes=5 channels=webhook",
         "storm: kill-self-storm hosts=3 minutes=5 channels=webhook"]


def test_refusing_and_hanging_channels(case):
    case.webhook.gate.set("refuse")
    case.smtp.gate.set("refuse")
    case.agent().error("first: refused for a while")
    # Tried, refused, tried again: the outbox says why.
    def refused_twice():
        rows = {r["channel"]: r for r in case.server.alerts()}
        return (rows.get("webhook", {}).get("attempts", 0) >= 2 and
                rows.get("mail", {}).get("attempts", 0) >= 2) and rows
    rows = wait_for("refused attempts", refused_twice, 20)
    assert "answered 503" in rows["webhook"]["error"], rows["webhook"]
    assert "451" in rows["mail"]["error"] or "RCPT" in rows["mail"]["error"] or \
        "DATA" in rows["mail"]["error"] or rows["mail"]["error"], rows["mail"]
    assert rows["syslog"]["status"] == "sent", rows
    case.webhook.gate.set("ok")
    case.smtp.gate.set("ok")
    wait_for("delivery once they take it", lambda: case.received() == (1, 1, 1), 30)

    # A webhook that never answers: each attempt ends at the time-out, and
    # the other channels are not held back.
    case.webhook.gate.set("hang")
    started = time.monotonic()
    case.agent().error("second: the webhook hangs")
    wait_for("mail and syslog", lambda: case.received()[0] == 2 and case.received()[2] == 2, 5)
    def timed_out():
        rows = [r for r in case.server.alerts() if r["channel"] == "webhook" and r["error"]]
        return rows and "imeout" in rows[0]["error"] or None
    wait_for("the webhook's time-out", timed_out, 15)
    assert time.monotonic() - started < 15
    case.webhook.gate.set("ok")
    wait_for("the webhook after the hang", lambda: len(case.webhook.accepted) == 2, 30)
    barrier(case, "barrier of the refusals")
    assert case.received() == (3, 3, 3), case.received()


FRESH = ["fresh: new-issue"]


def test_regression_through_an_outage_and_a_restart(case):
    agent = case.agent()
    agent.error("updater: cannot verify the package")
    wait_for("the new issue", lambda: case.count("new-issue") == (1, 1, 1), 10)
    issue = case.issue_of("cannot verify the package")
    case.server.api(f"/api/issues/{issue}/resolve", method="POST")
    case.syslog.stop()
    sent_at = time.monotonic()
    agent.error("updater: cannot verify the package")
    wait_for("mail and webhook", lambda: case.count("regression")[:2] == (1, 1), 5)
    print(f"regression by mail and webhook {time.monotonic() - sent_at:.2f} s after the report, "
          "rsyslog down")
    rows = wait_for("a failed syslog attempt", lambda: [
        r for r in case.server.alerts()
        if r["channel"] == "syslog" and r["trigger"] == "regression" and r["error"]], 15)
    assert "refused" in rows[0]["error"], rows
    case.server.stop()
    case.syslog.start()
    case.server.start()
    wait_for("syslog after the restart", lambda: case.count("regression") == (1, 1, 1), 30)
    barrier(case, "barrier after rsyslog came back")
    assert case.count("regression") == (1, 1, 1), case.count("regression")
    assert case.count("new-issue") == (2, 2, 2), case.count("new-issue")


def test_kill_9_during_delivery(case):
    case.webhook.gate.set("hang")
    case.agent().error("killed while it delivers")
    wait_for("the webhook to hold the delivery", lambda: case.webhook.held >= 1, 10)
    wait_for("mail and syslog", lambda: case.received()[0] == 1 and case.received()[2] == 1, 10)
    # Killed after those two are marked sent: one killed between a channel's
    # accepting and the mark is sent again, as the docs say.
    wait_for("mail and syslog marked sent", lambda: sorted(
        r["channel"] for r in case.server.alerts() if r["status"] == "sent") == ["mail", "syslog"],
        10)
    case.server.stop(signal.SIGKILL)
    case.webhook.gate.set("ok")
    case.server.start()
    # The claim of the killed server lapses (3 x time-out + 5 s), then the
    # row is sent by the new one.
    wait_for("the webhook after the restart", lambda: len(case.webhook.accepted) == 1, 40)
    barrier(case, "barrier after kill -9")
    assert case.received() == (2, 2, 2), case.received()
    assert [r["status"] for r in case.server.alerts()] == ["sent"] * 6


HOSTILE = ("boom\r\nBcc: victim@example.test\r\nSubject: forged <!channel> @here @everyone "
           "<https://evil.example|click> \"] [forged@1 kind=\"crash\"] \\ \n<1>1 - forged")


def test_hostile_texts_in_every_channel(case):
    case.agent().error(HOSTILE + " " + "x" * 5000)
    wait_for("every channel", lambda: case.received() == (1, 1, 1), 10)
    raw = case.smtp.raw()[0]
    head = raw.split(b"\r\n\r\n", 1)[0]
    assert not re.search(rb"^Bcc:", head, re.M | re.I), head
    assert len(re.findall(rb"^Subject:", head, re.M | re.I)) == 1, head
    assert b"\n<1>1" not in raw
    mail = case.smtp.messages()[0]
    assert "Bcc" in mail["Subject"] and "\n" not in mail["Subject"], mail["Subject"]
    assert len(mail["Subject"]) <= 220, len(mail["Subject"])
    body = case.webhook.bodies()[0]
    assert len(body["title"].encode()) <= 512, len(body["title"])
    assert body["kind"] == "error", body
    msgid, data, message = case.syslog.lines()[0].split("|", 2)
    assert data.count("[") == 1 and data.startswith("[alert@32473 "), data
    assert "kind=\"error\"" in data and "forged@1" not in data, data
    assert "forged@1" in message and "\n" not in message, message
    assert len(case.syslog.lines()) == 1


def test_hostile_texts_in_a_chat_body(case):
    case.agent().error(HOSTILE)
    wait_for("the chat body", lambda: len(case.webhook.accepted) == 1, 10)
    text = case.webhook.bodies()[0]["text"]
    assert set(case.webhook.bodies()[0]) == {"text"}
    assert "<!channel>" not in text and "&lt;!channel&gt;" in text, text
    assert "@here" not in text and "@everyone" not in text, text
    assert "<https://evil.example|click>" not in text, text
    assert "\n" not in text and "\r" not in text, text
    # Only the server's own link is markup.
    assert text.count("<") == 1 and "<https://console.example.test:8090/issue?id=" in text, text


def test_syslog_over_udp(case):
    case.agent().error("over udp")
    wait_for("the datagram", lambda: len(case.syslog.lines()) == 1, 10)
    msgid, data, message = case.syslog.lines()[0].split("|", 2)
    assert msgid == "new-issue" and "over udp" in message, (msgid, message)


PASSWORD = "relay-password-5e1b7c9d"


def test_mail_over_starttls_with_credentials(case):
    case.agent().error("through the authenticated relay")
    wait_for("the mail", lambda: len(case.smtp.messages()) == 1, 10)
    assert case.smtp.logins == [("vexil", True, True)], case.smtp.logins
    assert PASSWORD not in case.server.text()
    assert PASSWORD not in json.dumps(case.server.api("/api/alerts"))
    assert "with credentials, over TLS" in json.dumps(case.server.api("/api/alerts"))
    store = os.path.join(case.server.out, "reports.db")
    for name in [store, store + "-wal"]:
        if os.path.exists(name):
            assert PASSWORD.encode() not in open(name, "rb").read(), name


def test_credentials_never_go_over_a_plain_connection(case):
    # The relay offers no STARTTLS but AUTH in the clear: the password is
    # not sent, the alert waits.
    case.agent().error("a relay without TLS")
    rows = wait_for("a refused mail attempt", lambda: [
        r for r in case.server.alerts() if r["channel"] == "mail" and r["error"]], 15)
    assert rows[0]["status"] == "pending", rows
    assert case.smtp.logins == [] and case.smtp.messages() == []
    assert PASSWORD not in case.server.text()


CASES = [
    (test_regression_once_everywhere_within_5_s_and_across_a_restart, REGRESSION, {}),
    (test_new_issue_spike_and_storm, SPIKE, {}),
    (test_refusing_and_hanging_channels, FRESH, {}),
    (test_regression_through_an_outage_and_a_restart, REGRESSION, {}),
    (test_kill_9_during_delivery, FRESH, {}),
    (test_hostile_texts_in_every_channel, FRESH, {}),
    (test_hostile_texts_in_a_chat_body, FRESH, {"webhook_body": "chat"}),
    (test_syslog_over_udp, FRESH, {"syslog": "udp"}),
    (test_mail_over_starttls_with_credentials, FRESH,
     {"mail_tls": True, "mail_login": ("vexil", PASSWORD)}),
    (test_credentials_never_go_over_a_plain_connection, FRESH,
     {"mail_login": ("vexil", PASSWORD)}),
]


def main():
    wanted = sys.argv[2:]
    failures = 0
    for test, rules, options in CASES:
        if wanted and not any(w in test.__name__ for w in wanted):
            continue
        case = None
        failed = True
        started = time.monotonic()
        try:
            case = Case(test.__name__[5:20], rules, **options)
            test(case)
            failed = False
            print(f"ok   {test.__name__} ({time.monotonic() - started:.1f} s)")
        except Exception:
            failures += 1
            print(f"FAIL {test.__name__}")
            traceback.print_exc()
        finally:
            if case is not None:
                case.close(failed)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()

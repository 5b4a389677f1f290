"""Digest mail and the webhook channel on the real binary: new stations from frame-inject
through a veth pair, mail at a real SMTP sink and posts at a real HTTP receiver, both inside the
test's network namespace."""

import datetime
import json
import re
import socket
import sys
import unittest

sys.dont_write_bytecode = True  # keep the source tree clean when ctest runs us
import hwtest  # noqa: E402
from hwtest import (  # noqa: E402
    Lan,
    MailSink,
    Peer,
    Program,
    finished_files,
    http_get,
    temp_dir,
    wait_until,
)

CAPTURE_CONFIG = """[capture]
mode=0
index=0
"""
MAIL_CONFIG = """[options]
dns=0
[mail]
start=1
from=hostwarden@lan.test
to=admin@lan.test
server=127.0.0.1
digest=10
[web]
start=0
""" + CAPTURE_CONFIG
TOKEN = "tk-Secret-4711"
WEB_PORT = 9090


def arp_requests(first_mac, first_ip, stations):
    return ["--arp", "request", "--src-mac", first_mac, "--stations", str(stations),
            "--count", str(stations), "--sender-ip", first_ip]


def mac_text(number):
    """The service's form of 00-50-56-00-01-00 + number."""
    digits = f"{0x005056000100 + number:012X}"
    return digits[:6] + "-" + digits[6:]


def new_entries(program):
    return [t for t in program.log_texts() if t.startswith("new entry added.")]


def wait_early_in_a_minute():
    """Returns once the wall clock's second is below 45, so that a burst of frames and the
    service's handling of it stay inside one minute."""
    wait_until(lambda: datetime.datetime.now().second < 45, "second < 45", timeout=20)


class HttpSink:
    """Posts to http://127.0.0.1:PORT/ in netns, each as a dict of method, path, body and
    "header.<lower-case name>"."""

    def __init__(self, test, netns, *options):
        self.folder = temp_dir(test)
        self.port = Peer(test, netns, "http_sink.py", self.folder, *options).port

    def requests(self):
        return [{f.name: f.read_bytes().decode("utf-8") for f in request.iterdir()}
                for request in finished_files(self.folder)]


def wait_for_count(what, read, count, timeout=hwtest.DEADLINE_SECONDS):
    def items_if_done():
        items = read()
        return items if len(items) >= count else None

    return wait_until(items_if_done, f"{count} {what}", timeout)


class DigestMail(unittest.TestCase):
    def start(self):
        lan = Lan(self)
        mail = MailSink(self, lan.service)
        program = Program(self, MAIL_CONFIG)
        program.start(lan.service)
        program.wait_started()
        return lan, mail, program

    def check_ten_single_mails_and_one_digest(self, mails):
        singles = [m for m in mails if not m["subject"].endswith(" [Digest]")]
        digests = [m for m in mails if m["subject"].endswith(" [Digest]")]
        self.assertEqual(len(singles), 10, [m["subject"] for m in mails])
        self.assertEqual(len(digests), 1, [m["subject"] for m in mails])
        host = socket.gethostname()
        self.assertEqual(digests[0]["subject"], f"Hostwarden@{host} [New Host] [Digest]")
        single_macs = {re.search(r"^Ethernet Address:(\S+)", m["body"], re.M).group(1)
                       for m in singles}
        lines = [line.rstrip("\r") for line in digests[0]["body"].split("\n")]
        self.assertRegex(lines[0], r"^40 new hosts in the minute from ")
        listed = {line.split(" ")[0] for line in lines[1:] if re.match(r"[0-9A-F]{6}-", line)}
        everyone = {mac_text(n) for n in range(50)}
        self.assertEqual(len(listed), 40, lines)
        self.assertEqual(listed | single_macs, everyone)
        self.assertNotIn("... and", digests[0]["body"])

    def test_fifty_new_stations_give_ten_mails_and_a_digest_at_the_minutes_end(self):
        lan, mail, program = self.start()
        wait_early_in_a_minute()
        lan.inject(*arp_requests("00-50-56-00-01-00", "10.77.0.100", 50))
        wait_for_count("announcements", lambda: new_entries(program), 50)
        # The digest leaves when the minute is over: at most about a minute from now.
        mails = wait_for_count("mails", mail.messages, 11, timeout=75)
        self.check_ten_single_mails_and_one_digest(mails)
        self.assertEqual(program.stop(), 0)
        self.assertEqual(len(mail.messages()), 11)

    def test_the_stop_sends_the_digest_of_a_minute_still_running(self):
        lan, mail, program = self.start()
        wait_early_in_a_minute()
        lan.inject(*arp_requests("00-50-56-00-01-00", "10.77.0.100", 50))
        wait_for_count("announcements", lambda: new_entries(program), 50)
        self.assertEqual(program.stop(), 0)
        self.check_ten_single_mails_and_one_digest(mail.messages())


def webhook_config(port, web_format, extra=""):
    return f"""[options]
dns=0
[webhook]
start=1
url=http://127.0.0.1:{port}/hook
header=Authorization: Bearer {TOKEN}
format={web_format}
{extra}[web]
start=1
port={WEB_PORT}
""" + CAPTURE_CONFIG


class Webhook(unittest.TestCase):
    def start(self, sink_options=(), web_format="json", extra=""):
        lan = Lan(self)
        sink = HttpSink(self, lan.service, *sink_options)
        program = Program(self, webhook_config(sink.port, web_format, extra))
        program.start(lan.service)
        program.wait_started()
        return lan, sink, program

    def wait_for_metric(self, lan, result, value):
        """Waits until /metrics counts value webhook posts with result."""
        sample = f'hostwarden_alerts_total{{channel="webhook",result="{result}"}} {value}'
        wait_until(lambda: sample in http_get(lan.service, f"{WEB_PORT}/metrics")[1].split("\n"),
                   sample)

    def assert_token_hidden(self, lan, program):
        status, page = http_get(lan.service, f"{WEB_PORT}/config")
        self.assertEqual(status, 200)
        self.assertIn("header=Authorization: ********", page)
        self.assertNotIn(TOKEN, page)
        self.assertEqual(program.stop(), 0)
        self.assertNotIn(TOKEN, program.log_path.read_text(errors="replace"))

    def test_each_format_posts_its_body_and_headers(self):
        host = socket.gethostname()
        cases = [
            ("json", "application/json",
             lambda body: self.assertEqual(
                 {k: v for k, v in json.loads(body).items() if k != "time"},
                 {"event": "new_station", "mac": "005056-000200", "ip": "10.77.0.50",
                  "name": "", "vendor": "VMware, Inc.",
                  "text": "new entry added. (1) 005056-000200 - 10.77.0.50"})),
            ("ntfy", "text/plain; charset=utf-8",
             lambda body: self.assertEqual(
                 body, "new entry added. (1) 005056-000200 - 10.77.0.50")),
            ("slack", "application/json",
             lambda body: self.assertEqual(
                 json.loads(body),
                 {"text": f"Hostwarden@{host} [New Host]\n"
                          "new entry added. (1) 005056-000200 - 10.77.0.50"})),
        ]
        for web_format, content_type, check_body in cases:
            with self.subTest(web_format):
                lan, sink, program = self.start(web_format=web_format)
                lan.inject(*arp_requests("00-50-56-00-02-00", "10.77.0.50", 1))
                request = wait_for_count("posts", sink.requests, 1)[0]
                self.assertEqual(request["method"], "POST")
                self.assertEqual(request["path"], "/hook")
                self.assertEqual(request["header.content-type"], content_type)
                self.assertEqual(request["header.authorization"], f"Bearer {TOKEN}")
                if web_format == "ntfy":
                    self.assertEqual(request["header.title"], f"Hostwarden@{host} [New Host]")
                else:
                    self.assertNotIn("header.title", request)
                if web_format == "json":
                    time_text = json.loads(request["body"])["time"]
                    self.assertRegex(time_text, r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
                check_body(request["body"])
                self.wait_for_metric(lan, "sent", 1)
                self.assert_token_hidden(lan, program)

    def test_a_digest_post_lists_the_rest_of_the_minute(self):
        lan, sink, program = self.start(extra="digest=2\n")
        wait_early_in_a_minute()
        lan.inject(*arp_requests("00-50-56-00-01-00", "10.77.0.100", 5))
        wait_for_count("announcements", lambda: new_entries(program), 5)
        self.assertEqual(program.stop(), 0)
        posts = [json.loads(r["body"]) for r in sink.requests()]
        self.assertEqual([p["event"] for p in posts].count("new_station"), 2, posts)
        digests = [p for p in posts if p["event"] == "digest"]
        self.assertEqual(len(digests), 1, posts)
        self.assertEqual(digests[0]["count"], 3)
        self.assertEqual(digests[0]["more"], 0)
        singles = {p["mac"] for p in posts if p["event"] == "new_station"}
        self.assertEqual({s["mac"] for s in digests[0]["stations"]} | singles,
                         {mac_text(n) for n in range(5)})

    def test_a_failing_or_silent_receiver_is_logged_within_the_bound(self):
        cases = [
            ("answers 500", ("--status", "500"), "webhook failed: HTTP 500"),
            ("never answers", ("--stall",), "webhook failed: Timeout was reached"),
        ]
        for name, options, line in cases:
            with self.subTest(name):
                lan, sink, program = self.start(sink_options=options)
                lan.inject(*arp_requests("00-50-56-00-02-00", "10.77.0.50", 1))
                wait_for_count("posts", sink.requests, 1)
                # The whole request is bounded at 10 s.
                wait_until(lambda: line in program.log_texts(), repr(line), timeout=20)
                self.wait_for_metric(lan, "failed", 1)
                self.assert_token_hidden(lan, program)


if __name__ == "__main__":
    hwtest.main(needs_frame_inject=True)

"""/metrics of the real binary on a test LAN, as Prometheus would scrape it: the exposition checked
by Debian's promtool, and counters that move with what the service sees (stations, ARP frames, a
conflict, a mail that fails, syslog datagrams, events refused while the main thread is held),
the link going down and up, and the web access rules applying to it as to every page."""

import contextlib
import ctypes
import json
import os
import re
import shutil
import subprocess
import sys
import time
import unittest
from pathlib import Path

sys.dont_write_bytecode = True  # keep the source tree clean when ctest runs us
sys.path.insert(0, str(Path(__file__).resolve().parent))
import hwtest  # noqa: E402
from capture_test import Watch, arp  # noqa: E402
from hwtest import PEER_IF, SERVICE_IF, SERVICE_IP, SyslogSink, wait_until  # noqa: E402

CURL = shutil.which("curl")
PROMTOOL = shutil.which("promtool")
CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8"

# Mail goes to port 25 of loopback in the service's namespace, where nothing listens: every
# mail fails. Syslog goes to a sink in the same namespace.
CONFIG = f"""[options]
dns=0
monitor=0
conflict=1
syslog=1
syslog_host={SERVICE_IP}
[mail]
start=1
from=hostwarden@lan.test
to=admin@lan.test
server=127.0.0.1
[capture]
mode=0
index=0
[web]
start=1
port=9090
"""

SAMPLE = re.compile(r"^([a-zA-Z_:][a-zA-Z0-9_:]*(?:\{.*\})?) (\S+)$")


def parse_samples(text):
    """{'name{labels}': value} of every sample line, labels as written."""
    samples = {}
    for line in text.splitlines():
        if line.startswith("#") or not line:
            continue
        match = SAMPLE.match(line)
        if match is None:
            raise AssertionError(f"not a sample line: {line!r}")
        samples[match.group(1)] = float(match.group(2))
    return samples


def alerts(channel, result):
    return f'hostwarden_alerts_total{{channel="{channel}",result="{result}"}}'


ARP_FRAMES = 'hostwarden_frames_total{kind="arp"}'
REFUSED = "hostwarden_events_refused_total"
LINK_UP = f'hostwarden_link_up{{adapter="{SERVICE_IF}"}}'
LINK_SPEED = f'hostwarden_link_speed_bytes_per_second{{adapter="{SERVICE_IF}"}}'
RECEIVED = f'hostwarden_capture_received_total{{adapter="{SERVICE_IF}"}}'


class Scraper:
    """curl inside the service's namespace, as a Prometheus there would ask."""

    def __init__(self, test, watch, host="127.0.0.1"):
        self.test = test
        self.watch = watch
        self.host = host

    def request(self, *options, path="/metrics"):
        """(status, header fields in lower case, body) of one request."""
        # curl -I writes the header itself; otherwise -D - puts it before the body.
        dump = () if "-I" in options else ("-D", "-")
        done = subprocess.run(
            self.watch.lan.service.command(
                CURL, "-sS", "--max-time", "5", *dump, *options,
                f"http://{self.host}:9090{path}"),
            capture_output=True, timeout=hwtest.DEADLINE_SECONDS)
        self.test.assertEqual(done.returncode, 0, done.stderr)
        head, _, body = done.stdout.decode("utf-8").partition("\r\n\r\n")
        lines = head.split("\r\n")
        fields = {k.lower(): v for k, v in (line.split(": ", 1) for line in lines[1:])}
        return int(lines[0].split()[1]), fields, body

    def text(self, *options):
        status, fields, body = self.request(*options)
        self.test.assertEqual(status, 200, body)
        self.test.assertEqual(fields["content-type"], CONTENT_TYPE)
        return body

    def samples(self, *options):
        return parse_samples(self.text(*options))


def promtool_check(test, text):
    """promtool's verdict on an exposition: its lint must find nothing."""
    done = subprocess.run([PROMTOOL, "check", "metrics"], input=text.encode(),
                          capture_output=True, timeout=hwtest.DEADLINE_SECONDS)
    test.assertEqual(done.returncode, 0, done.stdout.decode() + done.stderr.decode())


@contextlib.contextmanager
def main_thread_held(pid):
    """Holds the process's main thread alone in a ptrace stop (its other threads, capture
    among them, run on), as a main thread busy for a long time would be; lets it go after."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]
    libc.ptrace.restype = ctypes.c_long
    ptrace_seize, ptrace_interrupt, ptrace_detach = 0x4206, 0x4207, 17
    wall = 0x40000000  # __WALL: the thread is traced, not a child of ours
    if libc.ptrace(ptrace_seize, pid, None, None) != 0:
        raise unittest.SkipTest(f"cannot trace the service: errno {ctypes.get_errno()}")
    try:
        if libc.ptrace(ptrace_interrupt, pid, None, None) != 0:
            raise AssertionError(f"PTRACE_INTERRUPT: errno {ctypes.get_errno()}")
        os.waitpid(pid, wall)
        yield
    finally:
        libc.ptrace(ptrace_detach, pid, None, None)


class Metrics(unittest.TestCase):
    def setUp(self):
        if CURL is None or PROMTOOL is None:
            self.skipTest("needs Debian's curl and promtool (prometheus; scripts/install-deps)")

    def watch(self, config=CONFIG, **options):
        return Watch(self, config, **options)

    def test_counters_move_with_what_the_service_sees(self):
        before_start = time.time()
        watch = self.watch()
        sink = SyslogSink(self, watch.lan.service)
        scraper = Scraper(self, watch)
        first = scraper.text()
        promtool_check(self, first)
        before = parse_samples(first)
        self.assertEqual(before["hostwarden_stations"], 0)
        self.assertEqual(before["hostwarden_name_lookups_suspended"], 0)

        # Three stations, then a fourth claiming the first one's address.
        watch.lan.inject(*arp("reply", "00-50-56-00-00-10", "10.77.0.20", stations=3, count=3))
        watch.lan.inject(*arp("reply", "02-00-00-00-00-30", "10.77.0.20"))
        expected = [
            # sample, how far it moves
            ("hostwarden_stations", 4),
            ("hostwarden_new_stations_total", 4),
            (ARP_FRAMES, 4),
            ("hostwarden_address_conflicts_total", 1),
            # Four new stations and the conflict, on every channel switched on.
            (alerts("log", "sent"), 5),
            (alerts("syslog", "sent"), 5),
            (alerts("mail", "failed"), 5),
            (alerts("mail", "sent"), 0),
            (alerts("mail", "refused"), 0),
            (alerts("new_cmd", "sent"), 0),
            (alerts("syslog", "failed"), 0),
            (REFUSED, 0),
        ]

        def moved():
            now = scraper.samples()
            return now if all(now[name] - before.get(name, 0) == delta
                              for name, delta in expected) else None

        try:
            after = wait_until(moved, "the counters to move")
        except AssertionError:
            now = scraper.samples()
            self.fail([(name, now[name] - before.get(name, 0), delta) for name, delta in expected])
        self.assertEqual(len(sink.datagrams()), 5)
        texts = watch.program.log_texts()
        self.assertEqual(sum(t.startswith("thread_mail exception: ") for t in texts), 5, texts)
        # Every frame the capture received was handled, by one kind or another.
        kinds = sum(v for k, v in after.items() if k.startswith("hostwarden_frames_total{"))
        self.assertGreaterEqual(after[RECEIVED], kinds)
        self.assertGreaterEqual(kinds, 4)
        self.assertIn(f'hostwarden_capture_dropped_total{{adapter="{SERVICE_IF}"}}', after)

        # Saved since the start; the start itself lies between the test's clock readings.
        watch.program.wait_for_table(lambda nodes: len(nodes) == 4, "four stations saved")
        after = scraper.samples()
        start = after["process_start_time_seconds"]
        self.assertGreaterEqual(start, int(before_start))
        self.assertGreaterEqual(after["hostwarden_last_save_timestamp_seconds"], start)
        self.assertGreaterEqual(after["hostwarden_seconds_since_last_save"], 0)
        promtool_check(self, scraper.text())

        # The counters are the service's own: the stop's lines say the same.
        watch.program.stop()
        texts = watch.program.log_texts()
        self.assertIn("events refused (queue full): 0", texts)
        stop_line = hwtest.capture_statistics(self, texts)
        self.assertGreaterEqual(int(stop_line.group("received")), after[RECEIVED])

    def test_link_state_follows_the_carrier(self):
        watch = self.watch()
        scraper = Scraper(self, watch)
        up = scraper.samples()
        self.assertEqual(up[LINK_UP], 1)
        # A veth pair reports 10 Gbit/s.
        self.assertEqual(up[LINK_SPEED], 10_000_000_000 / 8)
        watch.lan.peer.ip("link", "set", PEER_IF, "down")
        wait_until(lambda: scraper.samples()[LINK_UP] == 0, "link_up 0 with the peer down")
        watch.lan.peer.ip("link", "set", PEER_IF, "up")
        wait_until(lambda: scraper.samples()[LINK_UP] == 1, "link_up 1 with the peer up again")

    def test_events_refused_while_the_main_thread_is_held(self):
        """A storm of sightings while the main thread does not take events: past the queue's
        131 072, each is refused and counted."""
        watch = self.watch()
        scraper = Scraper(self, watch)
        frames = 200_000
        with main_thread_held(watch.program.pid):
            watch.lan.inject(*arp("request", "02-00-00-00-01-00", "10.77.0.50",
                                  stations=100, count=frames), timeout=120)
            # The queue is full once the dispatcher has had one frame more than it holds.
            held = wait_until(lambda: (lambda s: s if s[REFUSED] > 0 else None)(
                scraper.samples()), "a refused event", timeout=30)
            self.assertGreater(held[ARP_FRAMES], 131_072)
            self.assertEqual(held["hostwarden_stations"], 0)

        def all_accounted_for():
            # Every ARP frame the dispatcher had is a sighting handled or an event refused.
            samples = scraper.samples()
            handled = json.loads(scraper.request(path="/api/status")[2])["arp_event_count"]
            return samples if samples[ARP_FRAMES] == handled + samples[REFUSED] else None

        after = wait_until(all_accounted_for, "the held events to be handled", timeout=60)
        self.assertEqual(after["hostwarden_stations"], 100)
        self.assertLessEqual(after[ARP_FRAMES], frames)
        promtool_check(self, scraper.text())
        watch.program.stop()
        self.assertIn(f"events refused (queue full): {int(after[REFUSED])}",
                      watch.program.log_texts())

    def test_access_rules_apply_to_metrics(self):
        config = CONFIG + 'user=admin\npassword="open sesame"\nallow=10.77.0.0/24\n'
        watch = self.watch(config)
        lan_side = Scraper(self, watch, host=SERVICE_IP)
        for options in ((), ("-u", "admin:wrong")):
            status, fields, _ = lan_side.request(*options)
            self.assertEqual(status, 401, options)
            self.assertEqual(fields["www-authenticate"], 'Basic realm="Hostwarden"')
            status, _, _ = lan_side.request("-I", *options)
            self.assertEqual(status, 401, options)
        login = ("-u", "admin:open sesame")
        promtool_check(self, lan_side.text(*login))
        status, fields, body = lan_side.request("-I", *login)
        self.assertEqual((status, fields["content-type"], body), (200, CONTENT_TYPE, ""))
        self.assertGreater(int(fields["content-length"]), 0)
        # Loopback is not in the access list: the connection is closed unanswered.
        done = subprocess.run(
            watch.lan.service.command(CURL, "-sS", "--max-time", "5", *login,
                                      "http://127.0.0.1:9090/metrics"),
            capture_output=True, timeout=hwtest.DEADLINE_SECONDS)
        self.assertNotEqual(done.returncode, 0)
        self.assertEqual(done.stdout, b"")
        texts = watch.program.log_texts()
        self.assertIn(f"web: refused login from {SERVICE_IP}", texts)


if __name__ == "__main__":
    hwtest.main(needs_frame_inject=True)

"""The [alerts] keys on the real binary: a randomized station and ignored ones are learned and
logged as any other but reach neither syslog nor new.cmd, while ordinary stations and a
virtual machine of an excepted prefix do; /api/stations and the table page mark the randomized
one, and "/config" shows the lists in force."""

import html
import json
import subprocess
import sys
import unittest
from pathlib import Path

sys.dont_write_bytecode = True  # keep the source tree clean when ctest runs us
sys.path.insert(0, str(Path(__file__).resolve().parent))
import hwtest  # noqa: E402
from capture_test import SYSLOG, Watch, arp, mac_text, new_entries, wait_for_count  # noqa: E402
from hwtest import SERVICE_IP, Lan, SyslogSink  # noqa: E402

IGNORE = "00:50:56:00:00:11, 10.77.0.96/30"
CONFIG = f"""[options]
dns=0
syslog=1
syslog_host={SERVICE_IP}
script_new=1
[capture]
mode=0
index=0
[web]
start=1
port=9090
[alerts]
randomized=1
randomized_except=52:54:00
ignore={IGNORE}
"""

# (MAC, IP, alerted, randomized), in the order they are first seen.
STATIONS = [
    ("02-00-00-00-00-30", "10.77.0.30", False, True),   # randomized
    ("00-50-56-00-00-11", "10.77.0.21", False, False),  # its address is ignored
    ("00-50-56-00-00-12", "10.77.0.97", False, False),  # its IPv4 address is
    ("52-54-00-12-34-56", "10.77.0.40", True, False),   # local, but an excepted prefix
    ("00-50-56-00-00-10", "10.77.0.20", True, False),
]


def setUpModule():
    hwtest.skip_unless_root("network namespaces")


class QuietAlerts(unittest.TestCase):
    def test_quieted_stations_are_logged_and_marked_but_not_alerted(self):
        lan = Lan(self)
        syslog = SyslogSink(self, lan.service)
        watch = Watch(self, CONFIG, lan=lan)
        # The alerted ones come last: once their datagrams are in, the others' would be too.
        for mac, ip, *_ in STATIONS:
            lan.inject(*arp("reply", mac, ip))

        announced = wait_for_count(
            "announcements", lambda: new_entries(watch.program.log_texts()), len(STATIONS))
        self.assertEqual(announced, [f"new entry added. ({i + 1}) {mac_text(mac)} - {ip}"
                                     for i, (mac, ip, *_) in enumerate(STATIONS)])
        alerted = [mac_text(mac) for mac, _, is_alerted, _ in STATIONS if is_alerted]
        datagrams = wait_for_count("syslog datagrams", syslog.datagrams, len(alerted))
        texts = [SYSLOG.fullmatch(d).group("text") if SYSLOG.fullmatch(d) else d
                 for d in datagrams]
        self.assertEqual([t.split(" ")[3] for t in texts], alerted, texts)
        runs = wait_for_count("new.cmd runs", watch.script_runs, len(alerted))
        self.assertCountEqual([args[1] for args in runs], alerted)

        # Every one is in the table, and the randomized one alone is marked.
        answer = json.loads(watch_get(self, watch, "/api/stations"))
        self.assertEqual({s["mac"]: s["randomized"] for s in answer["stations"]},
                         {mac_text(mac): randomized for mac, _, _, randomized in STATIONS})
        page = watch_get(self, watch, "/", accept="text/html")
        self.assertEqual(page.count('class="randomized"'), 1)
        mac = mac_text(STATIONS[0][0])
        self.assertIn(f'<td class="mac"><a href="/station?mac={mac}">{mac}</a>'
                      '<span class="randomized"', page)
        self.assertIn(html.escape(f"ignore={IGNORE}", quote=False) + "<br>",
                      watch_get(self, watch, "/config"))

        # Nothing came late for the quiet ones.
        self.assertEqual(len(syslog.datagrams()), len(alerted))
        self.assertEqual(len(watch.script_runs()), len(alerted))
        nodes = watch.program.wait_for_table(lambda nodes: len(nodes) == len(STATIONS),
                                             "every station saved")
        self.assertEqual([n["MAC"] for n in nodes], [mac_text(m) for m, *_ in STATIONS])


# GET argv[1] with the Accept header argv[2]: the status line, then the body.
HTTP_GET = r"""
import sys, urllib.request
request = urllib.request.Request(sys.argv[1], headers={"Accept": sys.argv[2]})
with urllib.request.urlopen(request, timeout=5) as answer:
    sys.stdout.write("%d\n" % answer.status)
    sys.stdout.flush()
    sys.stdout.buffer.write(answer.read())
"""


def watch_get(test, watch, path, accept="*/*"):
    """The body of a 200 answer to GET path, asked from inside the service's namespace."""
    result = subprocess.run(
        watch.lan.service.command(hwtest.PYTHON, "-c", HTTP_GET, "http://127.0.0.1:9090" + path,
                                  accept),
        capture_output=True, timeout=hwtest.DEADLINE_SECONDS)
    test.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
    status, _, body = result.stdout.partition(b"\n")
    test.assertEqual(int(status), 200, body)
    return body.decode("utf-8")


if __name__ == "__main__":
    hwtest.main(needs_frame_inject=True)

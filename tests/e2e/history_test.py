"""The history store of the real binary, read as its users read it: the sqlite3 command-line
client opens history.sqlite while the service writes it and after it stops, and finds who held
which address when, every alert and every name; a kill -9 in the middle of a storm leaves a file
that passes its integrity check and that the next start goes on with."""

import json
import shutil
import signal
import subprocess
import sys
import threading
import unittest
from pathlib import Path

sys.dont_write_bytecode = True  # keep the source tree clean when ctest runs us
sys.path.insert(0, str(Path(__file__).resolve().parent))
import hwtest  # noqa: E402
from capture_test import CAPTURE_CONFIG, Watch, arp, mac_text, new_entry  # noqa: E402
from hwtest import DEADLINE_SECONDS, Lan, Program, wait_until  # noqa: E402

SQLITE3 = shutil.which("sqlite3")
TABLES = {"holding", "event", "name", "station", "day"}

CONFIG = "[options]\ndns=1\nconflict=1\n" + CAPTURE_CONFIG.replace(
    "[web]\nstart=0\n", "[web]\nstart=1\nport=9090\n")


def sqlite3(test, path, sql):
    """Rows of sql as the sqlite3 client prints them (one list of fields per row)."""
    done = subprocess.run([SQLITE3, "-batch", "-readonly", "-separator", "|", str(path), sql],
                          capture_output=True, text=True, timeout=DEADLINE_SECONDS)
    test.assertEqual(done.returncode, 0, done.stderr)
    return [line.split("|") for line in done.stdout.splitlines()]


class HistoryTest(unittest.TestCase):
    def setUp(self):
        if SQLITE3 is None:
            self.skipTest("needs Debian's sqlite3 client (scripts/install-deps)")

    def test_holdings_events_and_names_as_the_sqlite3_client_reads_them(self):
        watch = Watch(self, CONFIG)
        store = watch.program.dir / "history.sqlite"
        a, b, c = "00-50-56-00-00-0A", "00-50-56-00-00-0B", "00-50-56-00-00-0C"
        watch.lan.inject(*arp("reply", a, "10.77.0.20"))
        watch.lan.inject(*arp("reply", b, "10.77.0.11"))
        watch.lan.inject(*arp("reply", a, "10.77.0.12"))   # A moves
        watch.lan.inject(*arp("reply", c, "10.77.0.11"))   # C takes B's address
        watch.wait_for_line(new_entry(3, mac_text(c), "10.77.0.11"))

        # Read while the service runs and writes.
        tables = {row[0] for row in sqlite3(self, store, "SELECT name FROM sqlite_master "
                                                        "WHERE type = 'table'")}
        self.assertTrue(TABLES <= tables, tables)
        wait_until(lambda: len(sqlite3(self, store, "SELECT id FROM holding")) == 4 or None,
                   "four holdings written")

        # The same through the service's own interface.
        status, body = hwtest.http_get(watch.lan.service, "9090/api/history?ip=10.77.0.11")
        self.assertEqual(status, 200, body)
        self.assertEqual([(h["mac"], h["open"]) for h in json.loads(body)["holdings"]],
                         [(mac_text(c), True), (mac_text(b), False)])
        status, body = hwtest.http_get(watch.lan.service,
                                       f"9090/api/history?mac={a}&format=csv")
        self.assertEqual(status, 200, body)
        lines = body.splitlines()
        self.assertEqual(lines[0], "mac,ip,vlan,first_seen,last_seen,open")
        self.assertEqual([line.split(",")[1] for line in lines[1:]], ["10.77.0.12", "10.77.0.20"])

        watch.stop()
        self.assertEqual(sqlite3(self, store, "PRAGMA integrity_check"), [["ok"]])
        holdings = sqlite3(self, store, "SELECT mac, ip, open FROM holding ORDER BY id")
        self.assertEqual(holdings, [
            [mac_text(a), "10.77.0.20", "0"],
            [mac_text(b), "10.77.0.11", "0"],
            [mac_text(a), "10.77.0.12", "1"],
            [mac_text(c), "10.77.0.11", "1"],
        ])
        events = sqlite3(self, store, "SELECT kind, mac, ip, text FROM event ORDER BY id")
        self.assertIn(["changed", mac_text(a), "10.77.0.12",
                       f"address changed: {mac_text(a)} from 10.77.0.20 to 10.77.0.12"], events)
        self.assertIn(["conflict", mac_text(c), "10.77.0.11",
                       f"address conflict: 10.77.0.11 moved from {mac_text(b)} to "
                       f"{mac_text(c)}"], events)
        # Each announced once its name lookup answers, in whatever order they answer.
        self.assertEqual(sorted(e[1] for e in events if e[0] == "new"),
                         [mac_text(a), mac_text(b), mac_text(c)])
        # The name the test's hosts file gives A; the others have none.
        self.assertEqual(sqlite3(self, store, "SELECT mac, source, name FROM name"),
                         [[mac_text(a), "dns", "pc20.lan;pc20"]])

    def test_a_kill_in_a_storm_leaves_a_sound_file_the_next_start_goes_on_with(self):
        lan = Lan(self)
        program = Program(self, "[options]\ndns=0\n" + CAPTURE_CONFIG)
        watch = Watch(self, None, lan=lan, program=program)
        store = program.dir / "history.sqlite"
        stations = 20000
        storm = threading.Thread(target=lan.inject, args=arp(
            "request", "02-00-00-01-00-00", "10.78.0.1", stations=stations, count=stations),
            kwargs={"timeout": 120})
        storm.start()
        self.addCleanup(storm.join)
        wait_until(lambda: len(sqlite3(self, store, "SELECT id FROM holding LIMIT 100")) >= 100
                   or None, "the first holdings written")
        program.send(signal.SIGKILL)
        program.proc.wait(DEADLINE_SECONDS)
        storm.join()
        self.assertEqual(sqlite3(self, store, "PRAGMA integrity_check"), [["ok"]])
        written = int(sqlite3(self, store, "SELECT count(*) FROM holding")[0][0])
        self.assertGreater(written, 0)

        # The next run takes the file up again, and its stop writes every station it learned.
        program.start(lan.service, env={"HOSTWARDEN_TEST_SAVE_INTERVAL_MS": "300"})
        program.wait_started()
        late = mac_text("00-50-56-00-00-FF")
        lan.inject(*arp("request", "00-50-56-00-00-FF", "10.77.0.99"))
        wait_until(lambda: any(t.startswith("new entry added.") and t.endswith(f"{late} - 10.77.0.99")
                               for t in program.log_texts()) or None, "the late station")
        self.assertEqual(program.stop(), 0)
        self.assertEqual(sqlite3(self, store, "PRAGMA integrity_check"), [["ok"]])
        self.assertEqual(sqlite3(self, store, f"SELECT count(*) FROM holding WHERE mac = '{late}'"),
                         [["1"]])
        self.assertEqual(int(sqlite3(self, store, "SELECT count(*) FROM holding")[0][0]),
                         written + 1)


if __name__ == "__main__":
    hwtest.main()

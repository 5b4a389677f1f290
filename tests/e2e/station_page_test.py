"""The station page and the JSON interface of the real binary: three stations seen on a test LAN
(one whose address changed, two in conflict over one address), read by headless Chromium with
and without JavaScript, by curl as a script would, and through /api/stations."""

import datetime
import json
import shutil
import subprocess
import sys
import time
import unittest
from pathlib import Path

sys.dont_write_bytecode = True  # keep the source tree clean when ctest runs us
sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "www"))
import hwtest  # noqa: E402
from capture_test import WEB_CONFIG, Watch, arp, mac_text  # noqa: E402
from style_test import DevTools, chromium_command, parse_dom, text_of  # noqa: E402

CHROMIUM = shutil.which("chromium")
CURL = shutil.which("curl")
CONFIG = WEB_CONFIG.format(monitor=0, index=0).replace("[options]\n",
                                                       "[options]\nconflict=1\n")
HOLDER, MOVER, SPOOFER = "00-50-56-00-00-10", "00-50-56-00-00-11", "02-00-00-00-00-30"
BROWSER_ACCEPT = ("text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,"
                  "image/webp,image/apng,*/*;q=0.8")


class StationPage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if CHROMIUM is None or CURL is None:
            raise unittest.SkipTest("needs Debian's chromium and curl (scripts/install-deps)")
        cls.watch = Watch(cls, CONFIG)
        lan = cls.watch.lan
        lan.inject(*arp("reply", HOLDER, "10.77.0.20"))
        lan.inject(*arp("reply", MOVER, "10.77.0.21"))
        lan.inject(*arp("reply", MOVER, "10.77.0.22"))
        lan.inject(*arp("reply", SPOOFER, "10.77.0.20"))
        cls.nodes = cls.watch.program.wait_for_table(
            lambda nodes: len(nodes) == 3 and any("(D)" in n["IP"] for n in nodes),
            "three stations, one with a changed address")
        cls.profile = hwtest.temp_dir(cls)

    # unittest's class-level cleanups stand in for the per-test ones the helpers expect.
    addCleanup = classmethod(lambda cls, *a, **k: cls.addClassCleanup(*a, **k))

    def get(self, path, accept="*/*"):
        done = subprocess.run(
            self.watch.lan.service.command(CURL, "-sS", "--max-time", "5", "-H",
                                           f"Accept: {accept}", f"http://127.0.0.1:9090{path}"),
            capture_output=True, timeout=hwtest.DEADLINE_SECONDS)
        self.assertEqual(done.returncode, 0, done.stderr)
        return done.stdout

    def dump_dom(self, *flags):
        done = subprocess.run(
            self.watch.lan.service.command(*chromium_command(self.profile, *flags, "--dump-dom",
                                                             "http://127.0.0.1:9090/")),
            capture_output=True, text=True, timeout=30)
        self.assertEqual(done.returncode, 0, done.stderr[-2000:])
        return done.stdout

    def check_page(self, text):
        self.assertNotIn("xslt-warning-banner", text)
        page = parse_dom(text)
        rows = page.findall(".//table[@id='hosts']/tbody/tr")
        # The MAC is its cell's link to the station's page; a badge may follow it.
        by_mac = {text_of(row.find("./td/a")): row for row in rows}
        for mac, row in by_mac.items():
            self.assertEqual(row.find("./td/a").get("href"), f"/station?mac={mac}")
        self.assertCountEqual(by_mac, [mac_text(m) for m in (HOLDER, MOVER, SPOOFER)])
        # The spoofer's address is locally administered: marked randomized, the others not.
        for mac, marks in ((HOLDER, []), (MOVER, []), (SPOOFER, ["randomized"])):
            cell = by_mac[mac_text(mac)].find("./td")
            self.assertEqual([text_of(s) for s in cell.findall("./span[@class='randomized']")],
                             marks, mac)
        mover_ip = by_mac[mac_text(MOVER)].findall("./td")[2]
        self.assertEqual(mover_ip.text, "10.77.0.22")
        self.assertEqual([text_of(s) for s in mover_ip.findall("./span[@class='changed']")],
                         ["(D)"])
        # Both parties to the conflict carry the badge, linking to the list; the mover none.
        for mac, badges in ((HOLDER, 1), (SPOOFER, 1), (MOVER, 0)):
            row = by_mac[mac_text(mac)]
            links = row.findall(".//a[@class='conflict']")
            self.assertEqual(len(links), badges, mac)
            self.assertEqual([a.get("href") for a in links], ["/conflicts"] * badges)
        self.assertEqual(
            [(a.get("href"), text_of(a)) for a in page.findall(".//p[@class='conflicts-note']/a")],
            [("/conflicts", "1 address in conflict")])
        actions = [a.get("href") for a in by_mac[mac_text(HOLDER)].findall("./td[6]/a")]
        self.assertEqual(actions, [f"/{c}?mac={mac_text(HOLDER)}"
                                   for c in ("wakeup", "reset", "delete")])
        self.assertEqual([a.get("href") for a in page.findall(".//header/nav/a")],
                         ["/history", "/log", "/config", "/stats", "/speed"])
        self.assertEqual(text_of(page.find(".//p[@class='count']")), "3 stations")

    def test_browser_gets_the_server_made_table(self):
        self.check_page(self.dump_dom())

    def test_browser_without_javascript_gets_the_same_table(self):
        browser = DevTools(self.addCleanup, hwtest.temp_dir(self),
                           prefix=self.watch.lan.service.command())
        browser.open("about:blank")
        browser.call("Emulation.setScriptExecutionDisabled", value=True)
        browser.call("Page.navigate", url="http://127.0.0.1:9090/")

        def whole_page():
            try:
                root = browser.call("DOM.getDocument")["root"]["nodeId"]
                text = browser.call("DOM.getOuterHTML", nodeId=root)["outerHTML"]
            except AssertionError:
                return None  # the navigation replaced the document between the two calls
            # The serializer closes every open tag, so a page still being parsed looks whole:
            # the script element at the very end of the body tells that it is.
            return text if 'src="bar.js"' in text else None

        text = hwtest.wait_until(whole_page, "the station page")
        self.check_page(text)

    def test_a_script_gets_the_saved_file_as_it_is(self):
        path = self.watch.program.dir / "hostwarden.xml"
        for _ in range(3):  # a save may fall between the two reads
            before = path.read_bytes()
            body = self.get("/")
            if body == before or body == path.read_bytes():
                break
        self.assertEqual(body, path.read_bytes())
        self.assertEqual(self.get("/", "application/xml, text/html;q=0.9"), path.read_bytes())
        self.assertIn(b"<title>Hostwarden</title>", self.get("/", BROWSER_ACCEPT))

    def test_head_announces_what_each_client_would_get(self):
        def head(accept):
            done = subprocess.run(
                self.watch.lan.service.command(CURL, "-sS", "--max-time", "5", "-I", "-H",
                                               f"Accept: {accept}", "http://127.0.0.1:9090/"),
                capture_output=True, text=True, timeout=hwtest.DEADLINE_SECONDS)
            self.assertEqual(done.returncode, 0, done.stderr)
            fields = dict(line.split(": ", 1) for line in done.stdout.splitlines()[1:] if ": " in line)
            return {k.lower(): v for k, v in fields.items()}

        page = head(BROWSER_ACCEPT)
        self.assertEqual(page["content-type"], "text/html; charset=UTF-8")
        # The clock's text in the page keeps its length from one second to the next.
        self.assertEqual(int(page["content-length"]), len(self.get("/", BROWSER_ACCEPT)))
        self.assertEqual(page["vary"], "Accept")
        table = head("*/*")
        self.assertNotIn("text/html", table["content-type"])
        self.assertEqual(table["vary"], "Accept")

    def test_api_lists_the_stations_of_the_table(self):
        answer = json.loads(self.get("/api/stations?sort=ip"))
        self.assertEqual((answer["total"], answer["matched"], answer["page"], answer["per"]),
                         (3, 3, 1, 200))
        expected = []
        for node in self.nodes:
            seen = datetime.datetime.strptime(node["LastSeen"], "%m/%d/%y %H:%M:%S")
            seen_utc = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.mktime(seen.timetuple())))
            expected.append({"mac": node["MAC"], "ip": node["IP"].replace("(D)", ""),
                             "changed": "(D)" in node["IP"], "name": node["HostName"],
                             "vendor": node["Vendor"], "last_seen": seen_utc,
                             "conflict": node["MAC"] != mac_text(MOVER),
                             "randomized": node["MAC"] == mac_text(SPOOFER)})
        expected.sort(key=lambda s: tuple(int(p) for p in s["ip"].split(".")))
        self.assertEqual(answer["stations"], expected)

        second = json.loads(self.get("/api/stations?q=10.77.0.2&sort=-mac&per=1&page=2"))
        self.assertEqual((second["total"], second["matched"], second["page"]), (3, 3, 2))
        self.assertEqual([s["mac"] for s in second["stations"]], [mac_text(MOVER)])

    def test_api_status_gives_the_figures_as_numbers(self):
        status = json.loads(self.get("/api/status"))
        self.assertGreaterEqual(status["arp_event_count"], 4)
        self.assertEqual(status["new_host_count"], 3)
        self.assertGreater(status["working_set_bytes"], 0)
        self.assertRegex(status["service_start_time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        self.assertIsInstance(status["captures"], list)


if __name__ == "__main__":
    hwtest.main(needs_frame_inject=True)

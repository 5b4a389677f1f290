"""The history pages ("/history" and "/station") as headless Chromium shows them, with and
without JavaScript, and an export as curl receives it. The pages come from the real web server
and page code, run by a small program (history-page-server) over the fake history source: the
rows, the SVG chart and the hour strip are looked for in the browser's DOM."""

import argparse
import shutil
import subprocess
import sys
import unittest
from pathlib import Path

sys.dont_write_bytecode = True  # keep the source tree clean when ctest runs us
sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "e2e"))
import hwtest  # noqa: E402
from style_test import ASSETS, DevTools, chromium_command, parse_dom, text_of  # noqa: E402

CHROMIUM = shutil.which("chromium")
CURL = shutil.which("curl")
SERVER = None  # the page server's path, from the command line
SVG = ""  # the HTML parser sees the inline svg elements by their plain names
PRINTER = "00A0C9-14C829"
# Made-up holdings of the MAC the page server generates them for, exported in full.
GENERATED_ROWS = 20000


class PageServer:
    """The page server on a free port until the test ends."""

    def __init__(self, cleanup, *arguments):
        self.proc = subprocess.Popen([SERVER, str(ASSETS), *map(str, arguments)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        cleanup(self.stop)
        line = hwtest.wait_until(self.proc.stdout.readline, "the page server's port")
        self.port = int(line)

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def stop(self):
        self.proc.stdin.close()  # its signal to end
        try:
            self.proc.wait(hwtest.DEADLINE_SECONDS)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()


class HistoryPages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if CHROMIUM is None or CURL is None:
            raise unittest.SkipTest("needs Debian's chromium and curl (scripts/install-deps)")
        cls.server = PageServer(cls.addClassCleanup, GENERATED_ROWS)
        cls.profile = hwtest.temp_dir(cls)

    # unittest's class-level cleanups stand in for the per-test ones the helpers expect.
    addCleanup = classmethod(lambda cls, *a, **k: cls.addClassCleanup(*a, **k))

    def dump_dom(self, path):
        done = subprocess.run(chromium_command(self.profile, "--dump-dom", self.server.url(path)),
                              capture_output=True, text=True, timeout=30)
        self.assertEqual(done.returncode, 0, done.stderr[-2000:])
        return done.stdout

    @classmethod
    def browser_without_script(cls):
        # One for the class: a second Chromium on its pipe may not start beside the first.
        if not hasattr(cls, "browser"):
            cls.browser = DevTools(cls.addClassCleanup, hwtest.temp_dir(cls))
            cls.browser.open("about:blank")
            cls.browser.call("Emulation.setScriptExecutionDisabled", value=True)
        return cls.browser

    def without_script(self, path, path_marker):
        browser = self.browser_without_script()
        browser.call("Page.navigate", url=self.server.url(path))

        def whole_page():
            try:
                root = browser.call("DOM.getDocument")["root"]["nodeId"]
                text = browser.call("DOM.getOuterHTML", nodeId=root)["outerHTML"]
            except AssertionError:
                return None  # the navigation replaced the document between the two calls
            # The serializer closes every open tag, so a page still being parsed looks whole:
            # the footer's line, last on the page, tells that it is.
            return text if "Times are UTC." in text and path_marker in text else None

        return hwtest.wait_until(whole_page, path)

    def rows(self, page, table):
        found = page.findall(f".//table[@id='{table}']")
        self.assertEqual(len(found), 1, table)
        return [[text_of(td) for td in row.findall("./td")] for row in found[0].findall("./tbody/tr")]

    def check_history(self, text):
        page = parse_dom(text)
        self.assertEqual(text_of(page.find(".//header/h1")), "Hostwarden <test>")
        form = page.find(".//form[@action='/history']")
        self.assertEqual([i.get("name") for i in form.findall(".//input")], ["q", "at"])
        # 10.0.0.5 as asked: the printer's holding and the station after it, newest first.
        holdings = self.rows(page, "holdings")
        self.assertEqual([(r[0], r[1], r[5]) for r in holdings],
                         [("001122-334455", "10.0.0.5", ""), (PRINTER, "10.0.0.5", "")])
        links = [a.get("href") for a in page.findall(".//table[@id='holdings']//a")]
        self.assertEqual(links, ["/station?mac=001122-334455", f"/station?mac={PRINTER}"])
        # The chart: two series of 30 points, axes and a legend.
        chart = page.find(f".//{SVG}svg[@id='days-chart']")
        self.assertIsNotNone(chart, "the chart's svg")
        for series in ("series-seen", "series-new"):
            group = chart.find(f"./{SVG}g[@class='{series}']")
            self.assertEqual(len(group.findall(f"./{SVG}circle")), 30, series)
            self.assertEqual(len(group.find(f"./{SVG}polyline").get("points").split()), 30)
        self.assertEqual(len(chart.findall(f"./{SVG}g[@class='axes']/{SVG}line")), 2)
        self.assertIn("Stations seen", text_of(chart.find(f"./{SVG}g[@class='legend']")))
        # The newest events, the hostile text as text.
        events = self.rows(page, "events")
        self.assertEqual([r[1] for r in events], ["new", "changed"])
        self.assertEqual(events[0][4], "<script>x</script>")
        self.assertEqual(page.findall(".//main//script"), [])

    def check_station(self, text):
        page = parse_dom(text)
        facts = {text_of(row.find("./th")): text_of(row.find("./td"))
                 for row in page.findall(".//table[@id='facts']/tbody/tr")}
        self.assertEqual(facts["IP"], "10.0.0.7")
        self.assertEqual(facts["Host name"], "<b>printer</b>")
        self.assertEqual(page.findall(".//main//b"), [])
        holdings = self.rows(page, "holdings")
        self.assertEqual([(r[0], r[1], r[4]) for r in holdings],
                         [("10.0.0.7", "12", "open"), ("10.0.0.5", "", "")])
        self.assertEqual(self.rows(page, "names")[0][:2], ["dhcp", "<b>printer</b>"])
        self.assertEqual([r[1] for r in self.rows(page, "events")], ["changed"])
        strip = page.find(f".//{SVG}svg[@id='hours-strip']")
        self.assertIsNotNone(strip, "the strip's svg")
        cells = strip.findall(f".//{SVG}rect")
        self.assertEqual(len(cells), 30 * 24)
        # Seen from ten days ago until now: some hours of today, every hour of the days between.
        on = [c for c in cells if c.get("class") == "on"]
        self.assertGreater(len(on), 9 * 24)
        self.assertLessEqual(len(on), 11 * 24)

    def test_history_page_with_javascript(self):
        self.check_history(self.dump_dom("/history?q=10.0.0.5"))

    def test_history_page_without_javascript(self):
        self.check_history(self.without_script("/history?q=10.0.0.5", 'value="10.0.0.5"'))

    def test_station_page_with_javascript(self):
        self.check_station(self.dump_dom(f"/station?mac={PRINTER.lower()}"))

    def test_station_page_without_javascript(self):
        self.check_station(self.without_script(f"/station?mac={PRINTER}", 'id="facts"'))

    def test_curl_receives_a_whole_chunked_export(self):
        done = subprocess.run(
            [CURL, "-sS", "--max-time", "20", "-D", "-", "--raw", "-o", "/dev/null",
             self.server.url("/api/history?mac=02000A-000001&format=csv")],
            capture_output=True, text=True, timeout=30)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("transfer-encoding: chunked", done.stdout.lower())
        done = subprocess.run(
            [CURL, "-sS", "--max-time", "20",
             self.server.url("/api/history?mac=02000A-000001&format=csv")],
            capture_output=True, timeout=30)
        self.assertEqual(done.returncode, 0, done.stderr)
        lines = done.stdout.split(b"\r\n")
        self.assertEqual(lines[0], b"mac,ip,vlan,first_seen,last_seen,open")
        self.assertEqual(lines[-1], b"")
        self.assertEqual(len(lines) - 2, GENERATED_ROWS)
        self.assertTrue(lines[-2].startswith(b"02000A-000001,10.9.0.1,,"), lines[-2])


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    options, rest = parser.parse_known_args()
    SERVER = options.server
    hwtest.run_tests([sys.argv[0], *rest])

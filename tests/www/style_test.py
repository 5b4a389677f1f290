"""Renders a host table file through the shipped page assets (style.xsl, style.css, bar.js) in
headless Chromium, served over HTTP on loopback as the service's web server would, and checks
what a user sees: the header, the command links, one row per station with its action links,
the changed-address marker, host names shown as text, and rows sorted by a clicked header."""

import html.parser
import json
import os
import select
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import xml.etree.ElementTree as ElementTree
from functools import partial
from http.server import SimpleHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

sys.dont_write_bytecode = True  # keep the source tree clean when ctest runs us
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "e2e"))
import hwtest  # noqa: E402

ASSETS = Path(__file__).resolve().parent.parent.parent / "resources" / "www"
CHROMIUM = shutil.which("chromium")
DEADLINE_SECONDS = 15.0

# Three stations as the service saves them: ISO-8859-1, the stylesheet instruction, one node
# per station. The second changed its address; the third's vendor is outside ASCII and its host
# name (from the network) holds markup, which must reach the page as text.
TABLE = """<?xml version="1.0" encoding="ISO-8859-1"?>
<?xml-stylesheet type="text/xsl" href="style.xsl"?>
<root app="Hostwarden 0.1.0.0" time="12/16/26 13:05:09">
  <node>
    <MAC>00A0C9-14C829</MAC>
    <Vendor>Intel</Vendor>
    <IP>192.168.1.10</IP>
    <HostName>printer</HostName>
    <LastSeen>01/02/27 12:00:00</LastSeen>
  </node>
  <node>
    <MAC>001122-334455</MAC>
    <Vendor>Cisco</Vendor>
    <IP>10.0.0.1(D)</IP>
    <HostName>gw</HostName>
    <LastSeen>12/15/26 08:00:00</LastSeen>
  </node>
  <node>
    <MAC>AABBCC-DDEEFF</MAC>
    <Vendor>Caf\u00e9</Vendor>
    <IP>192.168.1.9</IP>
    <HostName>&lt;b&gt;x&lt;/b&gt;&amp;amp;</HostName>
    <LastSeen>12/16/26</LastSeen>
  </node>
</root>
"""
MACS = ["00A0C9-14C829", "001122-334455", "AABBCC-DDEEFF"]
MARKUP_HOST = "<b>x</b>&amp;"
COMMAND_PAGES = ["/log", "/config", "/stats", "/speed"]


def chromium_command(profile, *arguments):
    return [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", f"--user-data-dir={profile}",
            "--no-first-run", *arguments]


class DomBuilder(html.parser.HTMLParser):
    """Builds an ElementTree from the serialized DOM that --dump-dom prints."""

    VOID = {"meta", "link", "br", "img", "input", "hr", "col", "source", "wbr"}

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.builder = ElementTree.TreeBuilder()
        self.open = []

    def handle_starttag(self, tag, attrs):
        self.builder.start(tag, {name: value or "" for name, value in attrs})
        if tag in self.VOID:
            self.builder.end(tag)
        else:
            self.open.append(tag)

    def handle_endtag(self, tag):
        if tag not in self.open:
            return  # a void element's end tag, or a stray one
        while True:
            name = self.open.pop()
            self.builder.end(name)
            if name == tag:
                break

    def handle_data(self, data):
        self.builder.data(data)

    def tree(self):
        self.close()
        while self.open:
            self.builder.end(self.open.pop())
        return self.builder.close()


def parse_dom(text):
    builder = DomBuilder()
    builder.feed(text)
    return builder.tree()


def text_of(element):
    return "".join(element.itertext()).strip()


class Site:
    """A temporary program directory holding the shipped assets and the table file, served over
    HTTP on 127.0.0.1 by a thread of its own until the test ends."""

    def __init__(self, cleanup):
        self.dir = Path(tempfile.mkdtemp(prefix="hw-www-"))
        cleanup(shutil.rmtree, self.dir, True)
        for asset in ("style.xsl", "style.css", "bar.js"):
            shutil.copy(ASSETS / asset, self.dir / asset)
        (self.dir / "hostwarden.xml").write_bytes(TABLE.encode("iso-8859-1"))

        handler = partial(QuietHandler, directory=str(self.dir))
        self.server = ThreadingHTTPServer(("127.0.0.1", 0), handler)
        thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        thread.start()
        cleanup(thread.join)
        cleanup(self.server.server_close)
        cleanup(self.server.shutdown)
        self.profile = self.dir / "profile"

    def url(self, path):
        return f"http://127.0.0.1:{self.server.server_address[1]}{path}"

    def dump_dom(self, path):
        done = subprocess.run(chromium_command(self.profile, "--dump-dom", self.url(path)),
                              capture_output=True, text=True, timeout=DEADLINE_SECONDS)
        if done.returncode != 0:
            raise AssertionError(f"chromium exited {done.returncode}: {done.stderr[-2000:]}")
        return parse_dom(done.stdout)


class QuietHandler(SimpleHTTPRequestHandler):
    def log_message(self, format, *args):
        pass


class DevTools:
    """Headless Chromium driven over its DevTools pipe (file descriptors 3 and 4 of the child:
    commands in, answers out, each message ending in a NUL byte), so that the test can click.
    prefix runs it through another command (into a network namespace, for one)."""

    def __init__(self, cleanup, profile, prefix=()):
        to_browser_read, self.to_browser = os.pipe()
        self.from_browser, from_browser_write = os.pipe()
        # The shell puts the two pipe ends where Chromium looks for them.
        self.process = subprocess.Popen(
            ["/bin/sh", "-c", 'exec 3<&"$1" 4>&"$2"; shift 2; exec "$@"', "sh",
             str(to_browser_read), str(from_browser_write),
             *prefix, *chromium_command(profile, "--remote-debugging-pipe", "about:blank")],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            pass_fds=(to_browser_read, from_browser_write))
        os.close(to_browser_read)
        os.close(from_browser_write)
        cleanup(self.close)
        self.next_id = 0
        self.received = b""
        self.session = None

    def close(self):
        os.close(self.to_browser)
        self.process.kill()
        self.process.wait()
        os.close(self.from_browser)

    def call(self, method, **params):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params}
        if self.session:
            message["sessionId"] = self.session
        os.write(self.to_browser, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + DEADLINE_SECONDS
        while True:
            while b"\0" in self.received:
                raw, self.received = self.received.split(b"\0", 1)
                answer = json.loads(raw)
                if answer.get("id") != self.next_id:
                    continue  # an event, or the answer of another session
                if "error" in answer:
                    raise AssertionError(f"{method}: {answer['error']}")
                return answer["result"]
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.from_browser], [], [], left)[0]:
                raise AssertionError(f"no answer to {method} within {DEADLINE_SECONDS} s")
            chunk = os.read(self.from_browser, 65536)
            if not chunk:
                raise AssertionError(f"chromium closed its pipe during {method}")
            self.received += chunk

    def open(self, url):
        target = self.call("Target.createTarget", url=url)["targetId"]
        self.session = self.call("Target.attachToTarget", targetId=target,
                                 flatten=True)["sessionId"]

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", expression=expression, returnByValue=True)
        if "exceptionDetails" in result:
            raise AssertionError(f"{expression}: {result['exceptionDetails']}")
        return result["result"].get("value")

    def wait_for(self, expression, what):
        return hwtest.wait_until(lambda: self.evaluate(expression), what, DEADLINE_SECONDS)

    def click(self, selector):
        """A left click with the mouse in the middle of the element, as a user makes it."""
        box = self.evaluate(f"document.querySelector({json.dumps(selector)})"
                            ".getBoundingClientRect().toJSON()")
        x, y = box["x"] + box["width"] / 2, box["y"] + box["height"] / 2
        for kind in ("mousePressed", "mouseReleased"):
            self.call("Input.dispatchMouseEvent", type=kind, x=x, y=y, button="left",
                      clickCount=1)


ROW_MACS = "[...document.querySelectorAll('#hosts tbody tr td.mac')].map(c => c.textContent)"


class TablePage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.site = Site(cls.addClassCleanup)
        cls.page = cls.site.dump_dom("/hostwarden.xml")

    def rows(self):
        tables = self.page.findall(".//table[@id='hosts']")
        self.assertEqual(len(tables), 1)
        return tables[0].findall("./tbody/tr")

    def test_header_shows_program_save_time_and_command_links(self):
        self.assertEqual(text_of(self.page.find(".//header/h1")), "Hostwarden 0.1.0.0")
        self.assertIn("12/16/26 13:05:09", text_of(self.page.find(".//header")))
        links = [a.get("href") for a in self.page.findall(".//nav/a")]
        self.assertEqual(links, COMMAND_PAGES)
        self.assertEqual(text_of(self.page.find(".//p[@class='count']")), "3 stations")

    def test_one_row_per_station_with_its_action_links(self):
        rows = self.rows()
        self.assertEqual([text_of(row.find("./td")) for row in rows], MACS)
        for row, mac in zip(rows, MACS):
            with self.subTest(mac):
                self.assertEqual(len(row.findall("./td")), 6)
                links = [a.get("href") for a in row.findall(".//a")]
                self.assertEqual(links, [f"/wakeup?mac={mac}", f"/reset?mac={mac}",
                                         f"/delete?mac={mac}"])

    def test_columns_hold_the_station_fields(self):
        headers = [text_of(th) for th in self.page.findall(".//table[@id='hosts']/thead/tr/th")]
        self.assertEqual(headers[:5], ["MAC", "Vendor", "IP", "Host name", "Last seen"])
        cells = [[text_of(td) for td in row.findall("./td")[:5]] for row in self.rows()]
        self.assertEqual(cells, [
            ["00A0C9-14C829", "Intel", "192.168.1.10", "printer", "01/02/27 12:00:00"],
            ["001122-334455", "Cisco", "10.0.0.1(D)", "gw", "12/15/26 08:00:00"],
            # The file's ISO-8859-1 reaches the page intact.
            ["AABBCC-DDEEFF", "Caf\u00e9", "192.168.1.9", MARKUP_HOST, "12/16/26"],
        ])

    def test_changed_address_marker_is_in_its_styled_span(self):
        ip_cells = [row.findall("./td")[2] for row in self.rows()]
        spans = [cell.findall(".//span") for cell in ip_cells]
        self.assertEqual([len(s) for s in spans], [0, 1, 0])
        self.assertEqual(spans[1][0].get("class"), "changed")
        self.assertEqual(text_of(spans[1][0]), "(D)")
        self.assertEqual(ip_cells[1].text, "10.0.0.1")

    def test_host_name_markup_is_shown_as_text(self):
        host = self.rows()[2].findall("./td")[3]
        self.assertEqual(list(host), [], "the host name became markup")
        self.assertEqual(host.text, MARKUP_HOST)
        self.assertEqual(self.page.findall(".//b"), [])

    def test_page_uses_the_shipped_stylesheet_and_sorter(self):
        self.assertIn("style.css", [link.get("href") for link in self.page.findall(".//link")])
        self.assertIn("bar.js", [script.get("src") for script in self.page.findall(".//script")])


# The "/conflicts" page as the service builds it (web/status_pages.cc): 10.0.0.1 passed from
# a station not in the table to the second one.
CONFLICTS = (
    '<html><head><link rel="stylesheet" type="text/css" href="style.css"/></head><body>'
    '<table id="conflicts" class="hosts"><thead><tr><th>IP</th><th>Change</th><th>From MAC</th>'
    '<th>To MAC</th><th>Last</th></tr></thead><tbody>'
    '<tr data-ip="10.0.0.1" data-old-mac="0A0B0C-0D0E0F" data-new-mac="001122-334455">'
    '<td class="ip">10.0.0.1</td><td>moved</td><td class="mac">0A0B0C-0D0E0F</td>'
    '<td class="mac">001122-334455</td><td>12/16/26 08:02:00</td></tr>'
    '</tbody></table></body></html>'
)


class ConflictMarks(unittest.TestCase):
    def test_rows_of_stations_in_conflict_are_marked_from_the_conflicts_page(self):
        site = Site(self.addCleanup)
        (site.dir / "conflicts").write_text(CONFLICTS)
        browser = DevTools(self.addCleanup, site.profile)
        browser.open(site.url("/hostwarden.xml"))
        marked = ("[...document.querySelectorAll('#hosts tr.in-conflict td.mac')]"
                  ".map(c => c.textContent)")
        self.assertEqual(browser.wait_for(f"{marked}.length && {marked}", "a marked row"),
                         [MACS[1]])
        self.assertEqual(browser.evaluate(
            "document.querySelector('#hosts tr.in-conflict a.conflict').title"),
            "moved from 0A0B0C-0D0E0F to 001122-334455")
        self.assertEqual(browser.evaluate(
            "document.querySelector('p.conflicts-note a').textContent"), "1 address in conflict")

    def test_without_a_conflicts_page_nothing_is_marked(self):
        site = Site(self.addCleanup)
        browser = DevTools(self.addCleanup, site.profile)
        browser.open(site.url("/hostwarden.xml"))
        browser.wait_for(f"document.readyState === 'complete' && {ROW_MACS}.length === 3",
                         "the rendered table")
        # The fetch of /conflicts has been answered 404 once the resource timing lists it.
        browser.wait_for("performance.getEntriesByType('resource')"
                         ".some(e => e.name.endsWith('/conflicts') && e.responseEnd > 0)",
                         "the answer to /conflicts")
        self.assertEqual(browser.evaluate("document.querySelectorAll('.in-conflict, "
                                          ".conflicts-note').length"), 0)


class Sorting(unittest.TestCase):
    def setUp(self):
        self.site = Site(self.addCleanup)

    def test_clicking_a_header_sorts_and_a_second_click_reverses(self):
        browser = DevTools(self.addCleanup, self.site.profile)
        browser.open(self.site.url("/hostwarden.xml"))
        browser.wait_for(f"document.readyState === 'complete' && {ROW_MACS}.length === 3",
                         "the rendered table")
        # Addresses by their numbers (192.168.1.9 before .10), times as times (across the turn
        # of the year); a click on a sorted column reverses it.
        cases = [
            ("ip", "#sort=ip", [MACS[1], MACS[2], MACS[0]]),
            ("ip", "#sort=-ip", [MACS[0], MACS[2], MACS[1]]),
            ("seen", "#sort=seen", [MACS[1], MACS[2], MACS[0]]),
            ("host", "#sort=host", [MACS[2], MACS[1], MACS[0]]),
        ]
        for key, hash_text, order in cases:
            with self.subTest(hash_text):
                browser.click(f"#hosts th[data-key='{key}']")
                self.assertEqual(browser.evaluate(ROW_MACS), order)
                self.assertEqual(browser.evaluate("location.hash"), hash_text)

    def test_sort_order_in_the_address_survives_a_reload(self):
        page = self.site.dump_dom("/hostwarden.xml#sort=-seen")
        macs = [text_of(td) for td in page.findall(".//table[@id='hosts']/tbody/tr/td[1]")]
        self.assertEqual(macs, [MACS[0], MACS[2], MACS[1]])


def setUpModule():
    if CHROMIUM is None:
        raise unittest.SkipTest("needs Debian's chromium package (scripts/install-deps)")


if __name__ == "__main__":
    hwtest.run_tests(sys.argv)

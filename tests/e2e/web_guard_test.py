"""What the real binary's web server gives away and what it withstands: only the table and the
page assets are files (the settings, the log, the scripts, the binary and folders are not,
whether config.INI lies in the program directory or links out of it as the package makes it);
requests of doubtful framing are refused and what hides behind them never runs; a flood of
login guesses is throttled while a remembered login goes on working."""

import json
import shutil
import sys
import unittest
from pathlib import Path

sys.dont_write_bytecode = True  # keep the source tree clean when ctest runs us
sys.path.insert(0, str(Path(__file__).resolve().parent))
import hwtest  # noqa: E402
from capture_test import SERVICE_IF, WEB_CONFIG, Watch  # noqa: E402

WWW = Path(__file__).resolve().parent.parent.parent / "resources" / "www"
ASSETS = ("style.xsl", "style.css", "bar.js")
# Marks in the files that must never leave the server.
CONFIG_SECRET = "secret-token-in-config"
SCRIPT_SECRET = "secret-token-in-script"
FOLDER_SECRET = "secret-token-in-folder"
# "admin:open sesame", "admin:wrong"; a yescrypt hash of "open sesame" made with libcrypt.
RIGHT = "Basic YWRtaW46b3BlbiBzZXNhbWU="
WRONG = "Basic YWRtaW46d3Jvbmc="
YESCRYPT = "$y$j9T$KOWR3kEnYk3d/zck29RIP/$/H5K7jZAD.O89Qqkj/G1CMmWiggIZWW8uDfkmnYvzt1"

# Run inside the service's namespace: sends each raw request on a connection of its own (from
# the given loopback address) and reads until the server closes it or 5 s pass. Prints the
# answers as JSON, each as latin-1 text.
RAW_CLIENT = r"""
import json, socket, sys
answers = []
for item in json.loads(sys.argv[1]):
    s = socket.socket()
    s.settimeout(5)
    s.bind((item.get("source", "127.0.0.1"), 0))
    s.connect(("127.0.0.1", 9090))
    s.sendall(item["raw"].encode("latin-1"))
    data = b""
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    except (socket.timeout, ConnectionResetError):
        pass
    s.close()
    answers.append(data.decode("latin-1"))
print(json.dumps(answers))
"""

# Run inside the service's namespace: GUESSERS threads send wrong pairs over keep-alive
# connections from 127.0.0.1 and 127.0.0.2 for SECONDS, while the main thread logs in once
# with the right pair from 127.0.0.3 and then asks again and again with that remembered
# header. Prints JSON: the guessers' statuses and Retry-After values, and the remembered
# login's statuses and times in seconds.
FLOOD_CLIENT = r"""
import collections, json, socket, sys, threading, time
guessers, seconds, right, wrong = int(sys.argv[1]), float(sys.argv[2]), sys.argv[3], sys.argv[4]
lock = threading.Lock()
guess_statuses = collections.Counter()
retry_after = set()
stop = time.monotonic() + seconds

def request(auth):
    return ("GET /log HTTP/1.1\r\nHost: 127.0.0.1:9090\r\nAuthorization: %s\r\n\r\n" % auth).encode()

def answer(f):
    status_line = f.readline()
    if not status_line:
        return None, {}
    headers = {}
    while True:
        line = f.readline().rstrip(b"\r\n")
        if not line:
            break
        name, _, value = line.partition(b":")
        headers[name.strip().lower().decode()] = value.strip().decode()
    f.read(int(headers.get("content-length", "0")))
    return int(status_line.split()[1]), headers

def guess(source):
    while time.monotonic() < stop:
        try:
            s = socket.create_connection(("127.0.0.1", 9090), timeout=10, source_address=(source, 0))
            f = s.makefile("rb")
            while time.monotonic() < stop:
                s.sendall(request(wrong))
                status, headers = answer(f)
                if status is None:
                    break
                with lock:
                    guess_statuses[status] += 1
                    if "retry-after" in headers:
                        retry_after.add(headers["retry-after"])
                if headers.get("connection", "").lower() == "close":
                    break
            s.close()
        except OSError:
            with lock:
                guess_statuses["error"] += 1

threads = [threading.Thread(target=guess, args=("127.0.0.%d" % (1 + i % 2),))
           for i in range(guessers)]
s = socket.create_connection(("127.0.0.1", 9090), timeout=10, source_address=("127.0.0.3", 0))
f = s.makefile("rb")
s.sendall(request(right))
first, _ = answer(f)
for t in threads:
    t.start()
time.sleep(0.2)
statuses, times = [], []
while time.monotonic() < stop:
    began = time.monotonic()
    s.sendall(request(right))
    status, _ = answer(f)
    times.append(time.monotonic() - began)
    statuses.append(status)
    time.sleep(0.01)
for t in threads:
    t.join()
print(json.dumps({"first": first, "statuses": statuses, "times": times,
                  "guesses": {str(k): v for k, v in guess_statuses.items()},
                  "retry_after": sorted(retry_after)}))
"""


def run_client(netns, script, *args, timeout=60):
    done = hwtest.subprocess.run(netns.command(hwtest.PYTHON, "-c", script, *args),
                                 capture_output=True, text=True, timeout=timeout)
    if done.returncode != 0:
        raise AssertionError(done.stderr)
    return json.loads(done.stdout)


def raw_get(path, method="GET", extra=""):
    return f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1:9090\r\nConnection: close\r\n{extra}\r\n"


def status_of(answer):
    return int(answer.split(" ", 2)[1]) if answer.startswith("HTTP/") else None


def body_of(answer):
    return answer.partition("\r\n\r\n")[2]


class ServedFiles(unittest.TestCase):
    def start(self, linked_config):
        program = hwtest.Program(self)
        config = WEB_CONFIG.format(monitor=0, index=0) + f"; {CONFIG_SECRET}\n"
        if linked_config:
            # As the package has it: the settings in /etc, linked from the program directory.
            outside = hwtest.temp_dir(self) / "config.INI"
            outside.write_text(config)
            program.config_path.symlink_to(outside)
        else:
            program.config_path.write_text(config)
        for name in ASSETS:
            shutil.copy(WWW / name, program.dir / name)
        (program.dir / "folder").mkdir()
        (program.dir / "folder" / "style.css").write_text(FOLDER_SECRET)
        # An empty table is not saved: one is there from the start, as after an earlier run.
        (program.dir / "hostwarden.xml").write_text(
            '<?xml version="1.0" encoding="ISO-8859-1"?>\n'
            '<?xml-stylesheet type="text/xsl" href="style.xsl"?>\n<root>\n</root>\n')
        watch = Watch(self, None, program=program)
        (program.dir / "new.cmd").write_text(f"# {SCRIPT_SECRET}\n")
        return watch

    def check_layout(self, linked_config):
        watch = self.start(linked_config)
        program = watch.program
        secrets = [CONFIG_SECRET, SCRIPT_SECRET, FOLDER_SECRET, "\x7fELF", hwtest.BANNER,
                   "http server started"]
        paths = ["/config.INI", "/new.cmd", "/log.txt", "/hostwarden", "/folder", "/folder/",
                 "/folder/style.css", "/../config.INI", "/%2e%2e/config.INI", "/..%2fconfig.INI",
                 "/folder/../config.INI", "/folder/..%5cconfig.INI", "//config.INI",
                 "/%5cconfig.INI", "/CONFIG.INI", "/Style.css", "/config.INI%00",
                 "/config.INI%00.css", "/style.css/../config.INI", "/./config.INI"]
        requests = []
        for path in paths:
            requests.append({"raw": raw_get(path)})
            requests.append({"raw": raw_get(path, extra="Range: bytes=0-999999999\r\n")})
            requests.append({"raw": raw_get(path, method="HEAD")})
        answers = run_client(watch.lan.service, RAW_CLIENT, json.dumps(requests))
        for i, path in enumerate(paths):
            with self.subTest(path=path):
                get, ranged, head = answers[3 * i:3 * i + 3]
                for answer in (get, ranged):
                    self.assertEqual(status_of(answer), 200, answer[:200])
                    self.assertTrue(body_of(answer).startswith("Page not found."), answer[:300])
                self.assertEqual(status_of(head), 500, head[:200])
                for answer in (get, ranged, head):
                    for secret in secrets:
                        self.assertNotIn(secret, answer)
        served = {"/hostwarden.xml": (program.dir / "hostwarden.xml").read_bytes()}
        served.update({f"/{name}": (WWW / name).read_bytes() for name in ASSETS})
        answers = run_client(watch.lan.service, RAW_CLIENT,
                             json.dumps([{"raw": raw_get(path)} for path in served]
                                        + [{"raw": raw_get("/bar.js",
                                                           extra="Range: bytes=10-19\r\n")}]))
        for answer, (path, content) in zip(answers, served.items()):
            with self.subTest(path=path):
                self.assertEqual(status_of(answer), 200, answer[:200])
                if path == "/hostwarden.xml":  # may have been saved again meanwhile
                    self.assertTrue(body_of(answer).startswith("<?xml"), answer[:300])
                else:
                    self.assertEqual(body_of(answer).encode("latin-1"), content)
        self.assertEqual(status_of(answers[-1]), 206)
        self.assertEqual(body_of(answers[-1]).encode("latin-1"), served["/bar.js"][10:20])
        self.assertIn("Content-Range: bytes 10-19/", answers[-1])

    def test_regular_config_in_the_program_directory(self):
        self.check_layout(linked_config=False)

    def test_config_linked_out_of_the_program_directory(self):
        self.check_layout(linked_config=True)


class Framing(unittest.TestCase):
    def test_doubtful_framing_is_refused_and_what_it_hides_never_runs(self):
        watch = Watch(self, WEB_CONFIG.format(monitor=0, index=0))
        # A route to the broadcast, so a wakeup that ran would log its "Sent WOL to" line.
        watch.lan.service.ip("route", "add", "default", "dev", SERVICE_IF)
        hidden = "GET /wakeup?mac=00112233aabb HTTP/1.1\r\nHost: 127.0.0.1:9090\r\n\r\n"
        head = "GET /log HTTP/1.1\r\n"
        host = "Host: 127.0.0.1:9090\r\n"
        cases = [
            ("TE gzip", head + host + "Transfer-Encoding: gzip\r\n\r\n" + hidden, 400),
            ("TE identity", head + host + "Transfer-Encoding: identity\r\n\r\n" + hidden, 400),
            ("TE chunked, identity",
             head + host + "Transfer-Encoding: chunked, identity\r\n\r\n" + hidden, 400),
            ("own Host, then a foreign one", head + host + "Host: evil.example\r\n\r\n" + hidden,
             400),
            ("text after the brackets", head + "Host: [::1]evil.example\r\n\r\n" + hidden, 400),
            ("open bracket", head + "Host: [::1\r\n\r\n" + hidden, 400),
            ("OPTIONS", "OPTIONS / HTTP/1.1\r\n" + host + "\r\n" + hidden, 405),
            ("PUT", "PUT /x HTTP/1.1\r\n" + host + "Content-Length: 3\r\n\r\nabc" + hidden, 405),
            ("unknown method", "FROB / HTTP/1.1\r\n" + host + "\r\n" + hidden, 501),
        ]
        answers = run_client(watch.lan.service, RAW_CLIENT,
                             json.dumps([{"raw": raw} for _, raw, _ in cases]))
        for (name, _, status), answer in zip(cases, answers):
            with self.subTest(name):
                self.assertEqual(status_of(answer), status, answer[:200])
                # One answer, then the close: nothing for the hidden request.
                self.assertEqual(answer.count("HTTP/1.1 "), 1, answer)
                if status == 405:
                    self.assertIn("Allow: GET, HEAD, POST\r\n", answer)
        # The same wakeup asked openly runs and is logged, so its absence above means it never
        # ran.
        status, _ = hwtest.http_get(watch.lan.service, "9090/wakeup?mac=00112233ccdd")
        self.assertEqual(status, 200)
        texts = watch.wait_for_line("Sent WOL to 00112233ccdd")
        self.assertFalse([t for t in texts if "00112233aabb" in t], texts)


class LoginFlood(unittest.TestCase):
    def test_guesses_are_throttled_and_a_remembered_login_goes_on(self):
        config = WEB_CONFIG.format(monitor=0, index=0) + f"user=admin\npassword={YESCRYPT}\n"
        watch = Watch(self, config)
        result = run_client(watch.lan.service, FLOOD_CLIENT, "64", "3", RIGHT, WRONG)
        self.assertEqual(result["first"], 200)
        self.assertTrue(result["statuses"])
        self.assertEqual(set(result["statuses"]), {200}, result["statuses"])
        self.assertGreater(result["guesses"].get("429", 0), 0, result["guesses"])
        self.assertGreater(result["guesses"].get("401", 0), 0, result["guesses"])
        self.assertEqual(set(result["guesses"]) - {"401", "429"}, set(), result["guesses"])
        # Retry-After in whole seconds, at most the first block's minute.
        self.assertTrue(result["retry_after"])
        self.assertTrue(all(0 < int(v) <= 60 for v in result["retry_after"]), result)
        answers = run_client(watch.lan.service, RAW_CLIENT, json.dumps(
            [{"raw": raw_get("/metrics", extra=f"Authorization: {RIGHT}\r\n"),
              "source": "127.0.0.3"}]))
        metrics = body_of(answers[0])
        counts = {}
        for line in metrics.splitlines():
            if line.startswith("hostwarden_web_logins_total{"):
                name, value = line.rsplit(" ", 1)
                counts[name.split('"')[1]] = int(value)
        self.assertEqual(counts["ok"], 1, metrics)
        self.assertGreaterEqual(counts["wrong"], 10, metrics)  # five per guessing address
        self.assertGreaterEqual(counts["throttled"], result["guesses"]["429"], counts)


if __name__ == "__main__":
    hwtest.main()

"""Runs a copy of the hostwarden binary in its own temporary program directory, inside network
namespaces of the test's own, and reads what it leaves behind: log.txt, hostwarden.xml, stdout,
stderr, the exit code, datagrams, mail and script runs."""

import argparse
import datetime
import itertools
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import xml.etree.ElementTree as ElementTree
from pathlib import Path

# Set by the test script from its command line.
BINARY = None
VERSION_TEXT = None
FRAME_INJECT = None

BANNER = "*" * 51
POLL_SECONDS = 0.02
DEADLINE_SECONDS = 10.0

PYTHON = "/usr/bin/python3"
PEERS = Path(__file__).resolve().parent.parent / "peers"
IP = shutil.which("ip") or "/usr/sbin/ip"

# The test LAN: the service's end of the veth pair and its address, and the peer's end.
SERVICE_IF = "hw0"
SERVICE_IP = "10.77.0.1"
PEER_IF = "hw1"
BASE_FILTER = "broadcast or multicast or arp or rarp"

# The C locale's date and time; at midnight the time is left out.
LOG_LINE = re.compile(rb"^(\d+):(\d\d/\d\d/\d\d(?: \d\d:\d\d:\d\d)?):(.*)\r$")


def wait_until(condition, what, timeout=DEADLINE_SECONDS):
    """Polls condition until it returns something true; fails the test at the deadline."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError(f"gave up after {timeout} s waiting for {what}")
        time.sleep(POLL_SECONDS)


def temp_dir(test, name=None):
    """A fresh directory removed after the test; name, when given, is one level below."""
    base = Path(os.path.realpath(tempfile.mkdtemp(prefix="hw-e2e-")))
    test.addCleanup(shutil.rmtree, base, True)
    if name is None:
        return base
    path = base / name
    path.mkdir()
    return path


def helpers_under(folder):
    """Pids of running packet-driver helpers whose device socket lies under folder."""
    prefix = str(folder).rstrip("/") + "/"
    pids = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            argv = (entry / "cmdline").read_bytes().split(b"\0")
        except OSError:
            continue  # gone meanwhile
        for i, arg in enumerate(argv[:-1]):
            if arg == b"--socket" and argv[i + 1].decode(errors="replace").startswith(prefix):
                pids.append(int(entry.name))
    return pids


def run_ip(*args):
    """Runs ip(8); a failure fails the test with ip's own message."""
    result = subprocess.run(
        [IP, *args], capture_output=True, text=True, timeout=DEADLINE_SECONDS
    )
    if result.returncode != 0:
        raise AssertionError(f"ip {' '.join(args)}: {result.stderr.strip()}")


_namespace_numbers = itertools.count(1)


class Netns:
    """A network namespace of the test's own with only loopback, up; deleted at the end of the
    test. Nothing the service does in it can reach the machine's real interfaces."""

    def __init__(self, test):
        skip_unless_root("network namespaces")
        self.test = test
        self.name = f"hw-e2e-{os.getpid()}-{next(_namespace_numbers)}"
        run_ip("netns", "add", self.name)
        test.addCleanup(subprocess.run, [IP, "netns", "del", self.name], capture_output=True)
        self.ip("link", "set", "lo", "up")

    def ip(self, *args):
        run_ip("-n", self.name, *args)

    def command(self, *argv):
        """argv run inside the namespace (ip execs it: the process id stays argv's)."""
        return [IP, "netns", "exec", self.name, *argv]

    def etc_file(self, name, text):
        """Puts text in the namespace's own /etc/<name>, which "ip netns exec" mounts over the
        machine's for the processes it starts from now on."""
        folder = Path("/etc/netns") / self.name
        if not folder.exists():
            folder.mkdir(parents=True)
            self.test.addCleanup(_remove_netns_etc, folder)
        (folder / name).write_text(text)


def _remove_netns_etc(folder):
    shutil.rmtree(folder, ignore_errors=True)
    try:
        folder.parent.rmdir()  # only when no other namespace keeps files there
    except OSError:
        pass


class Lan:
    """Two namespaces joined by a veth pair: the service's, whose end SERVICE_IF carries
    address (SERVICE_IP/24 unless told), and the peer's, whose end PEER_IF has no address and
    sends the test's frames. Both ends are up unless told."""

    def __init__(self, test, address=SERVICE_IP + "/24", peer_up=True):
        self.service = Netns(test)
        self.peer = Netns(test)
        self.address = address
        self.peer_up = peer_up
        self.add_link()

    def add_link(self):
        """Creates the veth pair with the addresses and states the Lan was made with."""
        run_ip("link", "add", SERVICE_IF, "netns", self.service.name, "type", "veth",
               "peer", "name", PEER_IF, "netns", self.peer.name)
        if self.address:
            self.service.ip("addr", "add", self.address, "dev", SERVICE_IF)
        self.service.ip("link", "set", SERVICE_IF, "up")
        if self.peer_up:
            self.peer.ip("link", "set", PEER_IF, "up")

    def remove_link(self):
        """Deletes the veth pair, as when an adapter is unplugged; add_link brings it back."""
        self.service.ip("link", "del", SERVICE_IF)

    def inject(self, *frame, timeout=DEADLINE_SECONDS):
        """Sends frames (frame-inject's arguments) from the peer's end; returns once sent. A
        storm of frames needs more than the usual deadline in a sanitizer build."""
        if FRAME_INJECT is None:
            raise AssertionError("no --frame-inject given")
        result = subprocess.run(
            self.peer.command(FRAME_INJECT, "--interface", PEER_IF, *frame),
            capture_output=True, text=True, timeout=timeout,
        )
        if result.returncode != 0:
            raise AssertionError(f"frame-inject {' '.join(frame)}: {result.stderr.strip()}")


class Peer:
    """A helper script from tests/peers run with Debian's python inside a namespace. It prints
    "PORT n" once it listens and ends when its standard input closes, at the end of the test."""

    def __init__(self, test, netns, script, *args):
        self.stderr_path = temp_dir(test) / "stderr"
        with open(self.stderr_path, "wb") as stderr:
            self.proc = subprocess.Popen(
                netns.command(PYTHON, str(PEERS / script), *map(str, args)),
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=stderr,
            )
        test.addCleanup(self._end)
        ready, _, _ = select.select([self.proc.stdout], [], [], DEADLINE_SECONDS)
        line = self.proc.stdout.readline().decode() if ready else ""
        if not line.startswith("PORT "):
            raise AssertionError(
                f"{script} did not start: {line!r} {self.stderr_path.read_text(errors='replace')}"
            )
        self.port = int(line.split()[1])

    def _end(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(DEADLINE_SECONDS)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(DEADLINE_SECONDS)
        self.proc.stdout.close()


def finished_files(folder):
    """The files a sink has finished writing in folder, oldest first."""
    return sorted(p for p in Path(folder).iterdir() if not p.name.endswith(".tmp"))


class SyslogSink:
    """Datagrams to UDP port 514 of every address of netns, each kept as received."""

    def __init__(self, test, netns):
        self.folder = temp_dir(test)
        Peer(test, netns, "datagram_sink.py", self.folder, "0.0.0.0", 514)

    def datagrams(self):
        return [p.read_bytes().decode("latin-1") for p in finished_files(self.folder)]


class MailSink:
    """Mail to port 25 of 127.0.0.1 in netns, each message as a dict of its decoded fields.
    options go to smtp_sink.py ("--greeting-delay", "1.5")."""

    def __init__(self, test, netns, *options):
        self.folder = temp_dir(test)
        Peer(test, netns, "smtp_sink.py", self.folder, "--address", "127.0.0.1", "--port", 25,
             *options)

    def messages(self):
        return [
            {f.name: f.read_text(encoding="utf-8") for f in message.iterdir()}
            for message in finished_files(self.folder)
        ]


def read_table(path):
    """The nodes of a saved host table as dicts of their elements; None while the file is
    missing or not yet a whole document."""
    try:
        root = ElementTree.parse(path).getroot()
    except (FileNotFoundError, ElementTree.ParseError):
        return None
    if root.tag != "root":
        raise AssertionError(f"root element of {path} is {root.tag!r}")
    return [{child.tag: child.text or "" for child in node} for node in root.findall("node")]


def listed_adapters(texts):
    """The "i->description" lines after "found adapters", checked to be numbered from 0."""
    start = texts.index("found adapters (index->description)") + 1
    listing = []
    for text in texts[start:]:
        match = re.fullmatch(r"(\d+)->(.+)", text)
        if match is None:
            break
        if int(match.group(1)) != len(listing):
            raise AssertionError(f"adapter list out of order at {text!r}: {texts[start:]}")
        listing.append(text)
    return listing


def pcap_listing(test, texts):
    """The adapter list of a mode-0 start in a Lan namespace: only Ethernet interfaces count, so
    the veth end is the one adapter; loopback and libpcap's pseudo-devices ("any", netlink,
    D-Bus) are left out."""
    listing = listed_adapters(texts)
    test.assertEqual(listing, [f"0->{SERVICE_IF}"])
    return listing


def capture_start(program_dir, listing, index=0, name=SERVICE_IF, capture_filter=BASE_FILTER,
                  loaded=(), web_port=None):
    """The log of a start in mode 0 that opens one adapter (or none, index < -1) and runs, with
    the web server on web_port unless it is None."""
    lines = start_block(program_dir) + ["init_", *loaded, "mode_layer=mode_snoop",
                                        "found adapters (index->description)", *listing,
                                        "start_", f"adapter index: {index}"]
    if index >= 0:
        lines += [f"adapter name: {name}", "filter:" + capture_filter]
    if web_port is not None:
        lines.append(f"http server started on {web_port}")
    return lines + ["started"]


HTTP_GET = r"""
import sys, urllib.request, urllib.error
try:
    with urllib.request.urlopen("http://127.0.0.1:%s" % sys.argv[1], timeout=5) as answer:
        status, body = answer.status, answer.read()
except urllib.error.HTTPError as error:
    status, body = error.code, error.read()
sys.stdout.write("%d\n" % status)
sys.stdout.buffer.write(body)
"""


def http_get(netns, port_and_path):
    """GET http://127.0.0.1:PORT/PATH from inside netns: (status, body as text)."""
    result = subprocess.run(
        netns.command(PYTHON, "-c", HTTP_GET, port_and_path),
        capture_output=True, timeout=DEADLINE_SECONDS,
    )
    if result.returncode != 0:
        raise AssertionError(f"GET {port_and_path}: {result.stderr.decode(errors='replace')}")
    status, _, body = result.stdout.partition(b"\n")
    return int(status), body.decode("latin-1")


CAPTURE_STATISTICS = re.compile(
    r"capture statistics (?P<name>\S+): received (?P<received>\d+), dropped (?P<dropped>\d+), "
    r"dropped by the interface (?P<ifdrop>\d+)"
)


def capture_statistics(test, texts, name=SERVICE_IF):
    """The one line of counts the capture on name wrote at stop, as its match; the figures
    depend on what else the namespace carried, such as IPv6 multicast."""
    lines = [text for text in texts if text.startswith(f"capture statistics {name}: ")]
    test.assertEqual(len(lines), 1, texts)
    match = CAPTURE_STATISTICS.fullmatch(lines[0])
    test.assertIsNotNone(match, lines[0])
    return match


# The stop's count of frame events the main loop refused, in a run that lost none.
NONE_REFUSED = "events refused (queue full): 0"


def capture_stop(test, texts, name=SERVICE_IF):
    """The lines of a stop after capturing on name, up to the closing banner."""
    return [capture_statistics(test, texts, name).group(0), NONE_REFUSED, "stopped", BANNER]


def start_block(program_dir):
    """The lines of one configuration read that succeeds."""
    return [
        BANNER,
        "config_",
        "version: " + VERSION_TEXT,
        "CurrentExeDir: " + str(program_dir),
        "localhostname: " + socket.gethostname(),
    ]


class LogLine:
    def __init__(self, tid, when, text):
        self.tid = tid
        self.when = when
        self.text = text

    def __repr__(self):
        return f"LogLine({self.tid}, {self.when}, {self.text!r})"


def parse_log(data):
    """Whole lines only; raises when one breaks the line format."""
    lines = []
    for raw in data.split(b"\n")[:-1]:
        match = LOG_LINE.match(raw)
        if match is None:
            raise AssertionError(f"log line not in the expected format: {raw!r}")
        stamp = match.group(2).decode()
        form = "%m/%d/%y %H:%M:%S" if " " in stamp else "%m/%d/%y"
        when = datetime.datetime.strptime(stamp, form)
        lines.append(LogLine(int(match.group(1)), when, match.group(3).decode()))
    return lines


class Program:
    """One copy of the binary in a temporary program directory, run once or more."""

    def __init__(self, test, config=None, dir_name=None):
        self.test = test
        self.dir = temp_dir(test, dir_name)
        self.exe = self.dir / "hostwarden"
        shutil.copy2(BINARY, self.exe)
        # Output and the working directory live apart from the program directory, so the
        # program directory can only come from the executable's own path.
        self.work = temp_dir(test)
        self.unit_dir = temp_dir(test)
        # The packet driver's helper: its registry and device socket, and the file it runs from.
        self.run_dir = temp_dir(test)
        self.tmp_dir = temp_dir(test)
        self.log_path = self.dir / "log.txt"
        self.config_path = self.dir / "config.INI"
        if config is not None:
            self.config_path.write_text(config)
        self.proc = None
        self.started_at = None

    def env(self, extra=None):
        env = dict(os.environ)
        env.pop("NOTIFY_SOCKET", None)
        env.update(LC_ALL="C", LANG="C")
        # Never the system's unit directory or /run, whatever a test passes.
        env["HOSTWARDEN_UNIT_DIR"] = str(self.unit_dir)
        env["HOSTWARDEN_RUN_DIR"] = str(self.run_dir)
        env["TMPDIR"] = str(self.tmp_dir)
        env.update(extra or {})
        return env

    def run_switches(self, *args):
        """Runs with command-line switches, to completion, in a namespace of its own: a switch
        taken for a service run must not capture on the machine's interfaces."""
        return subprocess.run(
            Netns(self.test).command(str(self.exe), *args),
            env=self.env(),
            cwd=self.work,
            stdin=subprocess.DEVNULL,
            capture_output=True,
            text=True,
            timeout=DEADLINE_SECONDS,
        )

    def start(self, netns, env=None, command=None):
        """Starts the service (or command, which runs it) in the background inside netns; it is
        killed at the end of the test."""
        self.started_at = datetime.datetime.now().replace(microsecond=0)
        # A restart appends to the log of the runs before.
        self._starts_before = self.log_texts().count("started")
        self._stdout = open(self.work / "stdout", "wb")
        self._stderr = open(self.work / "stderr", "wb")
        self.test.addCleanup(self._stdout.close)
        self.test.addCleanup(self._stderr.close)
        self.proc = subprocess.Popen(
            netns.command(*(command or [str(self.exe)])),
            env=self.env(env),
            cwd=self.work,
            stdin=subprocess.DEVNULL,
            stdout=self._stdout,
            stderr=self._stderr,
        )
        self.test.addCleanup(self._end)
        return self

    def start_notified(self, netns):
        """Starts the service in netns with NOTIFY_SOCKET at a socket of the test's own; returns
        that socket's listener, for the service's state reports."""
        notify = DatagramListener(self.test, self.work / "notify")
        self.start(netns, env={"NOTIFY_SOCKET": notify.path})
        return notify

    def _end(self):
        """Stops a service the test left running the way its users do, so that it removes its
        packet driver's helper (a kill would leave the helper running); then fails the test if
        any helper of this program is left, after killing it."""
        if self.proc.poll() is None:
            # A paused service would not stop.
            self.proc.send_signal(signal.SIGCONT)
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(DEADLINE_SECONDS)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(DEADLINE_SECONDS)
        left = helpers_under(self.run_dir)
        for pid in left:
            os.kill(pid, signal.SIGKILL)
        if left:
            raise AssertionError(f"packet driver helpers left running: {left}")

    @property
    def pid(self):
        return self.proc.pid

    def send(self, signo):
        self.proc.send_signal(signo)

    def alive(self):
        return self.proc.poll() is None

    def wait_exit(self):
        """The exit code, once the process ends by itself within the deadline."""
        try:
            return self.proc.wait(DEADLINE_SECONDS)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"still running after {DEADLINE_SECONDS} s") from None

    def stop(self, signo=signal.SIGTERM):
        self.send(signo)
        return self.wait_exit()

    def stderr(self):
        self._stderr.flush()
        return (self.work / "stderr").read_text(errors="replace")

    def stdout(self):
        self._stdout.flush()
        return (self.work / "stdout").read_text(errors="replace")

    def log(self):
        """The complete lines of log.txt so far; none while it is missing or not a file."""
        try:
            return parse_log(self.log_path.read_bytes())
        except (FileNotFoundError, IsADirectoryError):
            return []

    def log_texts(self):
        return [line.text for line in self.log()]

    def final_log(self):
        """The whole log after the process has ended: every byte belongs to a full line."""
        data = self.log_path.read_bytes()
        self.test.assertTrue(data.endswith(b"\r\n"), f"log ends mid-line: {data[-40:]!r}")
        return parse_log(data)

    def wait_for_log_count(self, text, count=1):
        """Waits until text is a whole line of the log count times."""
        return wait_until(
            lambda: self.log_texts().count(text) >= count,
            f"{count} x {text!r} in {self.log_path}",
        )

    def wait_configured(self, count=1):
        """Waits for the end of the count-th configuration banner."""
        self.wait_for_log_count("localhostname: " + socket.gethostname(), count)

    def wait_started(self):
        """Waits until the latest start has logged "started"."""
        self.wait_for_log_count("started", self._starts_before + 1)

    def table(self):
        return read_table(self.dir / "hostwarden.xml")

    def wait_for_table(self, condition, what):
        """The saved table once condition(nodes) holds for it."""

        def table_if_done():
            nodes = self.table()
            return nodes if nodes is not None and condition(nodes) else None

        return wait_until(table_if_done, what)

    def thread_ids(self):
        return {int(name) for name in os.listdir(f"/proc/{self.pid}/task")}

    def state(self):
        """The one-letter scheduler state from /proc/PID/stat."""
        stat = Path(f"/proc/{self.pid}/stat").read_text()
        # The command name may hold blanks and parentheses; the state follows the last ')'.
        return stat[stat.rindex(")") + 2]


class DatagramListener:
    """An AF_UNIX datagram socket bound at path, closed at the end of the test."""

    def __init__(self, test, path):
        self.test = test
        self.path = str(path)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        test.addCleanup(self.sock.close)
        self.sock.bind(self.path)

    def receive(self, timeout=DEADLINE_SECONDS):
        """The next datagram; fails the test when none comes within timeout."""
        self.sock.settimeout(timeout)
        try:
            return self.sock.recv(65536)
        except socket.timeout:
            raise AssertionError(f"no datagram at {self.path} within {timeout} s") from None

    def pending(self):
        """Every datagram already queued, without waiting."""
        messages = []
        self.sock.setblocking(False)
        try:
            while True:
                messages.append(self.sock.recv(65536))
        except BlockingIOError:
            return messages
        finally:
            self.sock.setblocking(True)


def configure(binary, version_text, frame_inject=None):
    global BINARY, VERSION_TEXT, FRAME_INJECT
    for program in (binary, frame_inject):
        if program is not None and not os.access(program, os.X_OK):
            raise SystemExit(f"not an executable: {program}")
    BINARY = binary
    VERSION_TEXT = version_text
    FRAME_INJECT = frame_inject


# What the test scripts exit with when every test was skipped: ctest reports them as skipped
# (SKIP_RETURN_CODE), not as passed.
SKIPPED_EXIT_CODE = 77


def run_tests(argv):
    """Runs the calling script's tests like unittest.main, prints why each skipped test was
    skipped, and exits 0, 1, or SKIPPED_EXIT_CODE when nothing but skips happened."""
    program = unittest.main(argv=argv, exit=False)
    result = program.result
    for test, reason in result.skipped:
        print(f"skipped: {test}: {reason}", file=sys.stderr)
    if not result.wasSuccessful():
        sys.exit(1)
    ran = result.testsRun - len(result.skipped)
    sys.exit(SKIPPED_EXIT_CODE if result.skipped and ran <= 0 else 0)


def main(needs_frame_inject=False):
    """A test script's main(): takes --binary, --version-text and --frame-inject (required only
    where the script sends frames) from the command line and hands the rest to unittest."""
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--binary", required=True)
    parser.add_argument("--version-text", required=True)
    parser.add_argument("--frame-inject", required=needs_frame_inject)
    options, rest = parser.parse_known_args()
    configure(options.binary, options.version_text, options.frame_inject)
    run_tests([sys.argv[0], *rest])


def skip_unless_root(what):
    """Skips the test, or from setUpModule the whole script, unless we are root."""
    if os.geteuid() != 0:
        raise unittest.SkipTest(f"needs root for {what}")

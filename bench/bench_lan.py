"""What the load scripts share: a test LAN of two network namespaces joined by a veth pair, where
to find the built programs, the service started on the LAN, tcpdump beside it and frame-inject
sending at it. Needs root."""

import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
IP = shutil.which("ip") or "/usr/sbin/ip"
SERVICE_IF, PEER_IF = "hw0", "hw1"


def ip(*args, capture=False):
    result = subprocess.run([IP, *args], check=True, capture_output=True, text=True)
    return result.stdout if capture else None


def default_program(*candidates):
    """The first of the paths (relative to the repository) that is an executable."""
    for candidate in candidates:
        path = ROOT / candidate
        if os.access(path, os.X_OK):
            return str(path)
    return None


def add_program_arguments(parser):
    """--binary and --frame-inject, defaulting to the first build that has them."""
    parser.add_argument("--binary", default=default_program(
        "build/bench/service/hostwarden", "build/release/service/hostwarden",
        "build/debug/service/hostwarden"))
    parser.add_argument("--frame-inject", default=default_program(
        "build/bench/tools/frame-inject", "build/release/tools/frame-inject",
        "build/debug/tools/frame-inject"))


class Lan:
    """The service's namespace, whose end SERVICE_IF carries address, and the peer's, joined by
    a veth pair with both ends up; name lookups in the service's namespace use local files
    only, so they are quick. Removed by close()."""

    def __init__(self, prefix, address):
        self.service = f"{prefix}-{os.getpid()}-s"
        self.peer = f"{prefix}-{os.getpid()}-p"
        self.etc = Path("/etc/netns") / self.service
        self.made = []
        for name in (self.service, self.peer):
            ip("netns", "add", name)
            self.made.append(name)
            ip("-n", name, "link", "set", "lo", "up")
        ip("link", "add", SERVICE_IF, "netns", self.service, "type", "veth",
           "peer", "name", PEER_IF, "netns", self.peer)
        ip("-n", self.service, "addr", "add", address, "dev", SERVICE_IF)
        ip("-n", self.service, "link", "set", SERVICE_IF, "up")
        ip("-n", self.peer, "link", "set", PEER_IF, "up")
        self.etc.mkdir(parents=True, exist_ok=True)
        (self.etc / "nsswitch.conf").write_text("hosts: files\n")
        (self.etc / "hosts").write_text("127.0.0.1 localhost\n")

    def command(self, *argv):
        """argv run inside the service's namespace."""
        return [IP, "netns", "exec", self.service, *argv]

    def link_stats(self, namespace, interface):
        data = json.loads(ip("-n", namespace, "-j", "-s", "link", "show", interface,
                             capture=True))
        return data[0]["stats64"]

    def close(self):
        for name in self.made:
            subprocess.run([IP, "netns", "del", name], capture_output=True)
        shutil.rmtree(self.etc, ignore_errors=True)
        try:
            self.etc.parent.rmdir()
        except OSError:
            pass


# The service's side of the test LAN: the real binary, its log, its CPU and memory, and frames
# sent at it.

TICKS = os.sysconf("SC_CLK_TCK")
TCPDUMP = shutil.which("tcpdump") or "/usr/bin/tcpdump"
# The service's own capture filter (capture/mode=0) and ring (16 MiB), for tcpdump beside it.
CAPTURE_FILTER = "broadcast or multicast or arp or rarp"
CAPTURE_BUFFER_KIB = 16384
# Outside the stations' MAC range: once a marker is announced, every frame captured before it
# has been handled, since frames are handled in the order captured.
MARKERS = [("0A-00-00-00-00-01", "0A0000-000001"), ("0A-00-00-00-00-02", "0A0000-000002")]
NEW_ENTRY = "new entry added. ("
SENT = re.compile(r"sent (\d+) frames in ([\d.]+) s")
CAPTURE_STATISTICS = re.compile(
    r"capture statistics (\S+): received (\d+), dropped (\d+), dropped by the interface (\d+)")
REFUSED_EVENTS = re.compile(r"events refused \(queue full\): (\d+)")
START_TIMEOUT = 15.0
MARKER_DEADLINE = 120.0


def cpu_seconds(pid):
    """User and system time of the whole process pid (all its threads), from /proc/PID/stat."""
    stat = Path(f"/proc/{pid}/stat").read_text()
    fields = stat[stat.rindex(")") + 2:].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def thread_cpu(pid):
    """{thread id: seconds on a CPU} of every thread of pid; schedstat counts nanoseconds, the
    clock ticks of stat are the fallback."""
    seconds = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        task = Path(f"/proc/{pid}/task/{tid}")
        try:
            seconds[int(tid)] = int((task / "schedstat").read_text().split()[0]) / 1e9
        except FileNotFoundError:
            try:
                stat = (task / "stat").read_text()
            except FileNotFoundError:
                continue  # the thread ended meanwhile
            fields = stat[stat.rindex(")") + 2:].split()
            seconds[int(tid)] = (int(fields[11]) + int(fields[12])) / TICKS
    return seconds


def resident_mb(pid, field="VmRSS"):
    """The process's resident size in MB (VmRSS), or its peak with field "VmHWM"."""
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1]) / 1024
    return float("nan")


def wait_for(condition, timeout, step=0.02, alive=None):
    """Polls condition until it holds (True) or timeout passes or alive() turns false (False)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        if alive is not None and not alive():
            return False
        time.sleep(step)
    return False


def helper_of(pid):
    """The packet driver's helper: the child of the service that serves a device socket."""
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as stat_file:
                stat = stat_file.read()
            with open(f"/proc/{name}/cmdline", "rb") as cmdline:
                argv = cmdline.read().split(b"\0")
        except OSError:
            continue
        if int(stat[stat.rindex(")") + 2:].split()[1]) == pid and b"--socket" in argv:
            return int(name)
    return None


class Service:
    """The real hostwarden binary, copied into a program directory of its own with config (the
    text of config.INI) and files ({name: text}) beside it, started in the LAN's service
    namespace and waited for until it has logged "started". stop() ends it as its unit does and
    keeps the directory, whose log then holds the lines written at stop; close() removes it."""

    def __init__(self, lan, binary, config, prefix="hw-load-", env=None, files=None,
                 folder=None):
        # folder: an existing program directory (one an earlier service left) instead of a new
        # one; its log is started anew.
        self.dir = Path(folder) if folder else Path(tempfile.mkdtemp(prefix=prefix))
        (self.dir / "log.txt").unlink(missing_ok=True)
        self.exe = self.dir / "hostwarden"
        shutil.copy2(binary, self.exe)
        (self.dir / "config.INI").write_text(config)
        for name, text in (files or {}).items():
            (self.dir / name).write_text(text, encoding="latin-1")
        self.log_path = self.dir / "log.txt"
        self.log_offset = 0
        self.log_lines = []
        environment = dict(os.environ, LC_ALL="C", LANG="C", **(env or {}))
        environment.pop("NOTIFY_SOCKET", None)
        # ip netns exec execs the program: the child's PID is the service's.
        self.proc = subprocess.Popen(
            lan.command(str(self.exe)), env=environment, cwd=self.dir,
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
        )
        if not self.wait(lambda: "started" in self.read_log(), START_TIMEOUT):
            tail = self.log_lines[-5:]
            self.close()
            raise RuntimeError(f"no 'started' in {self.log_path}: {tail}")

    @property
    def pid(self):
        return self.proc.pid

    def read_log(self):
        """The log's texts so far, read on from where the last call stopped."""
        try:
            with open(self.log_path, "rb") as log:
                log.seek(self.log_offset)
                data = log.read()
        except FileNotFoundError:
            return self.log_lines
        whole = data[: data.rfind(b"\n") + 1]
        self.log_offset += len(whole)
        for raw in whole.split(b"\n")[:-1]:
            # thread:date time:text, the time holding two colons of its own
            self.log_lines.append(raw.rstrip(b"\r").decode("latin-1").split(":", 4)[-1])
        return self.log_lines

    def wait(self, condition, timeout, step=0.02):
        return wait_for(condition, timeout, step, alive=lambda: self.proc.poll() is None)

    def saved_nodes(self):
        try:
            return (self.dir / "hostwarden.xml").read_bytes().count(b"<node>")
        except FileNotFoundError:
            return 0

    def learned(self):
        """The MACs of the "new entry added" lines since the start, markers left out."""
        texts = self.read_log()
        begin = texts.index("started") + 1
        markers = {text for _, text in MARKERS}
        return {t.split(") ", 1)[1].split(" ")[0] for t in texts[begin:]
                if t.startswith(NEW_ENTRY)} - markers

    def stop(self):
        """Ends the service with SIGTERM (SIGKILL after 15 s) and reads the rest of its log."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.read_log()

    def capture_counts(self):
        """{interface: (received, dropped, dropped by the interface)} from the lines the
        service wrote at stop, and the events its queue refused (None before the stop)."""
        counts, refused = {}, None
        for text in self.log_lines:
            if match := CAPTURE_STATISTICS.fullmatch(text):
                counts[match.group(1)] = tuple(int(g) for g in match.groups()[1:])
            elif match := REFUSED_EVENTS.fullmatch(text):
                refused = int(match.group(1))
        return counts, refused

    def close(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


class Tcpdump:
    """tcpdump alone on the service's interface with the service's filter and ring: writing the
    raw frames to /dev/null, libpcap with nothing behind it, the yardstick for the service's
    capture; with text=True decoding each frame to a line on its standard output (/dev/null),
    as tcpdump runs by default."""

    def __init__(self, lan, text=False):
        output = () if text else ("-w", "/dev/null")
        self.proc = subprocess.Popen(
            lan.command(TCPDUMP, "-i", SERVICE_IF, "-n", *output,
                        "-B", str(CAPTURE_BUFFER_KIB), CAPTURE_FILTER),
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
            text=True,
        )
        # Written once the capture is open and its filter set; when decoding, after a line on
        # the verbosity.
        line = self.proc.stderr.readline()
        if text and "verbose output suppressed" in line:
            line = self.proc.stderr.readline()
        if "listening on" not in line:
            self.proc.kill()
            self.proc.wait()
            raise RuntimeError(f"tcpdump did not start: {line.strip()}")

    @property
    def pid(self):
        return self.proc.pid

    def settle(self, timeout=10.0):
        """Returns once it has caught up with its ring: its CPU time has stayed the same for
        0.2 s, and the last block of the ring, handed over after tcpdump's 1 s read time-out
        when not full, has had the time to come."""
        last = sum(thread_cpu(self.pid).values())
        end_of_block = time.monotonic() + 1.2
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            time.sleep(0.2)
            now = sum(thread_cpu(self.pid).values())
            if now == last and time.monotonic() >= end_of_block:
                break
            last = now

    def stop(self):
        """Ends it as ^C does; {"captured", "received", "dropped"} from its closing report."""
        self.proc.send_signal(signal.SIGINT)
        report = self.proc.stderr.read()
        self.proc.wait(15)
        counts = {}
        for key, pattern in (("captured", r"(\d+) packets? captured"),
                             ("received", r"(\d+) packets? received by filter"),
                             ("dropped", r"(\d+) packets? dropped by kernel")):
            match = re.search(pattern, report)
            counts[key] = int(match.group(1)) if match else None
        return counts


def inject(frame_inject, lan, *frame):
    """frame-inject's report on standard error, once it has sent the frames from the peer."""
    result = subprocess.run(
        [IP, "netns", "exec", lan.peer, frame_inject, "--interface", PEER_IF, *frame],
        capture_output=True, text=True,
    )
    if result.returncode != 0:
        raise RuntimeError(f"frame-inject: {result.stderr.strip()}")
    return result.stderr


def start_inject(frame_inject, lan, *frame):
    """frame-inject started from the peer; finish_inject waits for it."""
    return subprocess.Popen(
        [IP, "netns", "exec", lan.peer, frame_inject, "--interface", PEER_IF, *frame],
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
    )


def finish_inject(proc):
    """(frames sent, seconds) of a started frame-inject, once it has ended."""
    _, report = proc.communicate()
    if proc.returncode != 0:
        raise RuntimeError(f"frame-inject: {report.strip()}")
    sent = SENT.search(report)
    return int(sent.group(1)), float(sent.group(2))


def send_marker(frame_inject, lan, service, mac, text, since):
    """Seconds from since until the marker station is announced, NaN when it never is. The
    marker goes again every 200 ms, for one of its frames may be lost too."""
    deadline = time.monotonic() + MARKER_DEADLINE
    while time.monotonic() < deadline and service.proc.poll() is None:
        inject(frame_inject, lan, "--arp", "reply", "--src-mac", mac, "--sender-ip", "10.2.0.1")
        # Fine steps: the drain time is read to a few milliseconds.
        if service.wait(lambda: any(text in t for t in service.read_log()[-50:]), 0.2, 0.002):
            return time.monotonic() - since
    return float("nan")

"""Runs a copy of the hostwarden binary in its own temporary program directory and reads
what it leaves behind: log.txt, stdout, stderr, the exit code and datagrams."""

import datetime
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

# Set by the test script from its command line.
BINARY = None
VERSION_TEXT = None

BANNER = "*" * 51
POLL_SECONDS = 0.02
DEADLINE_SECONDS = 10.0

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
        # Never the system's unit directory, whatever a test passes.
        env["HOSTWARDEN_UNIT_DIR"] = str(self.unit_dir)
        env.update(extra or {})
        return env

    def run_switches(self, *args):
        """Runs with command-line switches, to completion."""
        return subprocess.run(
            [str(self.exe), *args],
            env=self.env(),
            cwd=self.work,
            stdin=subprocess.DEVNULL,
            capture_output=True,
            text=True,
            timeout=DEADLINE_SECONDS,
        )

    def start(self, env=None, command=None):
        """Starts the service in the background; it is killed at the end of the test."""
        self.started_at = datetime.datetime.now().replace(microsecond=0)
        self._stdout = open(self.work / "stdout", "wb")
        self._stderr = open(self.work / "stderr", "wb")
        self.test.addCleanup(self._stdout.close)
        self.test.addCleanup(self._stderr.close)
        self.proc = subprocess.Popen(
            command or [str(self.exe)],
            env=self.env(env),
            cwd=self.work,
            stdin=subprocess.DEVNULL,
            stdout=self._stdout,
            stderr=self._stderr,
        )
        self.test.addCleanup(self._kill)
        return self

    def _kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(DEADLINE_SECONDS)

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

    def wait_started(self):
        self.wait_for_log_count("localhostname: " + socket.gethostname())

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


def configure(binary, version_text):
    global BINARY, VERSION_TEXT
    if not os.access(binary, os.X_OK):
        raise SystemExit(f"not an executable: {binary}")
    BINARY = binary
    VERSION_TEXT = version_text


def skip_unless_root(test):
    if os.geteuid() != 0:
        raise unittest.SkipTest("needs root for a private mount namespace")

#!/usr/bin/python3
"""ARP load run for the real hostwarden binary; a measurement, not a test.

Builds a test LAN of its own (two network namespaces joined by a veth pair), starts the service
on the service's end (libpcap capture, web, names, alerts off, the table saved every --save-ms)
and, for each rate, sends --frames ARP requests cycling over --stations distinct senders from
the other end with frame-inject. Then it checks whether every station was learned and where
frames were lost. Each rate runs --runs times with a fresh service and program directory; the
table shows medians.

Where frames go, and what shows their loss from outside the process:
  sender -> veth -> the service's interface      RX counter of the service's end ("at hw0")
  interface -> libpcap's ring (8 MiB) ->         the service's own "capture statistics" line
    reader thread                                  in log.txt at stop (not read here)
  reader thread -> event queue (10 000 events)   not visible: a refused post is released
    -> main thread -> host table                   silently
So the verdict past the last good rate is inferred: a loss before the interface is the kernel's;
otherwise the service thread near a full core during the send is taken as the one that fell
behind (the reader: the capture ring overflowed first; the main thread: the queue refused
posts). The backlog column backs this up: events still queued when the send ended, estimated
from the drain time; it is an upper bound, since a table save due meanwhile counts as backlog
too. A station is missed only when all of its frames are lost (--frames / --stations of them),
so "all learned" stays true long after the first frames are lost; --stations equal to --frames
makes every frame count.

Needs root (namespaces, raw frames) and Debian's python. Example, from the repository:
  cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release
  cmake --build build/bench --target hostwarden frame-inject
  sudo /usr/bin/python3 bench/load_arp.py --frames 100000 --stations 5000 --rates 20000,80000
"""

import argparse
import math
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from bench_lan import IP, PEER_IF, SERVICE_IF, Lan, default_program, ip

STATION_MAC, STATION_IP = "00-50-56-00-00-00", "10.1.0.1"
# Outside the stations' MAC range: once a marker is announced, every frame captured before it
# has been handled, since frames are handled in the order captured. The first one, sent while
# the service is idle, measures the latency of an empty pipeline.
MARKERS = [("0A-00-00-00-00-01", "0A0000-000001"), ("0A-00-00-00-00-02", "0A0000-000002")]
NEW_ENTRY = "new entry added. ("
# With --alerts: syslog goes to a socket in the peer's namespace, and DNS to an address nobody
# answers for (the markers' names come from the hosts file).
SYSLOG_PEER = "10.1.0.253"
SILENT_DNS = "10.1.0.250"
SINK = (
    "import socket, sys\n"
    "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
    "s.bind((sys.argv[1], 514))\n"
    "while True:\n"
    "    s.recv(65536)\n"
)
SENT = re.compile(r"sent (\d+) frames in ([\d.]+) s")
TICKS = os.sysconf("SC_CLK_TCK")
DEADLINE = 120.0


def resident_mb(pid):
    """The process's resident size in MB (VmRSS)."""
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
    return float("nan")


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


class Service:
    def __init__(self, options, lan):
        self.dir = Path(tempfile.mkdtemp(prefix="hw-load-"))
        self.exe = self.dir / "hostwarden"
        shutil.copy2(options.binary, self.exe)
        alerts = (f"dns=1\nsyslog=1\nsyslog_host={SYSLOG_PEER}\n" if options.alerts
                  else "dns=0\nsyslog=0\n")
        (self.dir / "config.INI").write_text(
            f"[options]\n{alerts}script_new=0\n[capture]\nmode=0\nindex=0\n"
            "[mail]\nstart=0\n[web]\nstart=0\n"
        )
        self.log_path = self.dir / "log.txt"
        self.log_offset = 0
        self.log_lines = []
        env = dict(os.environ, LC_ALL="C", LANG="C",
                   HOSTWARDEN_TEST_SAVE_INTERVAL_MS=str(options.save_ms))
        env.pop("NOTIFY_SOCKET", None)
        self.proc = subprocess.Popen(
            lan.command(str(self.exe)), env=env, cwd=self.dir,
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
        )
        if not self.wait(lambda: "started" in self.read_log(), 15.0):
            raise RuntimeError(f"no 'started' in {self.log_path}: {self.log_lines[-5:]}")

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
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if condition():
                return True
            if self.proc.poll() is not None:
                return False
            time.sleep(step)
        return False

    def saved_nodes(self):
        try:
            return (self.dir / "hostwarden.xml").read_bytes().count(b"<node>")
        except FileNotFoundError:
            return 0

    def close(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def inject(options, lan, *frame):
    """frame-inject's report on standard error, once it has sent the frames."""
    result = subprocess.run(
        [IP, "netns", "exec", lan.peer, options.frame_inject, "--interface", PEER_IF, *frame],
        capture_output=True, text=True,
    )
    if result.returncode != 0:
        raise RuntimeError(f"frame-inject: {result.stderr.strip()}")
    return result.stderr


def send_marker(options, lan, service, mac, text, since):
    """Seconds from since until the marker station is announced, NaN when it never is. The
    marker goes again every 200 ms, for one of its frames may be lost too."""
    deadline = time.monotonic() + DEADLINE
    while time.monotonic() < deadline and service.proc.poll() is None:
        inject(options, lan, "--arp", "reply", "--src-mac", mac, "--sender-ip", "10.2.0.1")
        # Fine steps: the drain time is read to a few milliseconds.
        if service.wait(lambda: any(text in t for t in service.read_log()[-50:]), 0.2, 0.002):
            return time.monotonic() - since
    return float("nan")


def one_run(options, lan, rate):
    service = Service(options, lan)
    try:
        idle_latency = send_marker(options, lan, service, *MARKERS[0], time.monotonic())
        at_if = lan.link_stats(lan.service, SERVICE_IF)["rx"]["packets"]
        dropped = lan.link_stats(lan.peer, PEER_IF)["tx"]["dropped"]
        rss_start = resident_mb(service.proc.pid)
        before = thread_cpu(service.proc.pid)
        started = time.monotonic()
        report = inject(options, lan, "--arp", "request", "--src-mac", STATION_MAC,
                           "--sender-ip", STATION_IP, "--stations", str(options.stations),
                           "--count", str(options.frames), "--rate", str(rate))
        send_end = time.monotonic()
        after = thread_cpu(service.proc.pid)
        sent = SENT.search(report)
        sent_frames, send_seconds = int(sent.group(1)), float(sent.group(2))
        at_if = lan.link_stats(lan.service, SERVICE_IF)["rx"]["packets"] - at_if
        dropped = lan.link_stats(lan.peer, PEER_IF)["tx"]["dropped"] - dropped

        drain = send_marker(options, lan, service, *MARKERS[1], send_end)
        marked = not math.isnan(drain)

        markers = {text for _, text in MARKERS}

        def announced():
            texts = service.read_log()
            begin = texts.index("started") + 1
            return texts, begin, {t.split(") ", 1)[1].split(" ")[0] for t in texts[begin:]
                                  if t.startswith(NEW_ENTRY)} - markers

        # Stations whose name lookup waited for the silent name server are announced when it
        # has timed out: give them the resolver's time-out and some.
        if options.alerts:
            service.wait(lambda: len(announced()[2]) >= options.stations, 30.0, 0.1)
        texts, begin, learned = announced()
        others = [t for t in texts[begin:] if not t.startswith(NEW_ENTRY)]
        service.wait(lambda: service.saved_nodes() >= len(learned) + len(markers),
                     options.save_ms / 1000 * 3 + 5)
        saved = service.saved_nodes() - len(markers)
        rss_end = resident_mb(service.proc.pid)

        wall = send_end - started
        pid = service.proc.pid
        main_cpu = after.get(pid, 0) - before.get(pid, 0)
        reader_cpu = max((after[t] - before.get(t, 0) for t in after if t != pid), default=0.0)
        main_rate = at_if / main_cpu if main_cpu > 0 else float("inf")
        return {
            "rate": sent_frames / send_seconds if send_seconds > 0 else float("inf"),
            "at_if": at_if / sent_frames,
            "veth_dropped": dropped,
            "learned": len(learned),
            "saved": saved,
            "drain": drain,
            "idle_latency": idle_latency,
            "reader": reader_cpu / wall,
            "main": main_cpu / wall,
            # What the main thread still had queued when the send ended, at its own pace.
            "backlog": (min(max(drain - idle_latency, 0.0) * main_rate, 10**9) if marked
                        else float("nan")),
            "rss_start": rss_start,
            "bytes_per_station": ((rss_end - rss_start) * 1024 * 1024 / len(learned) if learned
                                  else float("nan")),
            "failures": len(others),
            "failure_sample": others[:3],
        }
    finally:
        service.close()


def verdict(row, stations):
    if row["learned"] >= stations and row["at_if"] >= 0.999:
        return "ok"
    if row["at_if"] < 0.999:
        return "kernel: lost before the service's interface (veth backlog)"
    if row["failures"]:
        return "service logged failures (see below)"
    if row["reader"] >= 0.85 and row["reader"] >= row["main"]:
        return "capture ring: the reader thread could not keep up"
    if row["main"] >= 0.85:
        return "event queue refused posts: the main thread could not keep up"
    return "undetermined: neither thread saturated (CPU shared with the sender?)"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--binary", default=default_program(
        "build/bench/service/hostwarden", "build/release/service/hostwarden",
        "build/debug/service/hostwarden"))
    parser.add_argument("--frame-inject", default=default_program(
        "build/bench/tools/frame-inject", "build/release/tools/frame-inject",
        "build/debug/tools/frame-inject"))
    parser.add_argument("--frames", type=int, default=1_000_000, help="frames per run (N)")
    parser.add_argument("--stations", type=int, default=10_000, help="distinct senders (M)")
    parser.add_argument("--rates", default="50000,100000,200000,400000",
                        help="frames per second to try, comma-separated, rising")
    parser.add_argument("--runs", type=int, default=3, help="runs per rate; medians shown")
    parser.add_argument("--save-ms", type=int, default=1000, help="table save interval")
    parser.add_argument("--alerts", action="store_true",
                        help="log, syslog to a peer and name lookups at a name server that "
                             "never answers, as in a storm on a real LAN")
    options = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("needs root: network namespaces and raw frames")
    if not options.binary or not options.frame_inject:
        sys.exit("build hostwarden and frame-inject first, or give --binary and --frame-inject")
    if not 0 < options.stations <= options.frames:
        sys.exit("--stations must be 1 to --frames")
    rates = [float(r) for r in options.rates.split(",")]

    print(f"binary {options.binary}; {options.frames} frames from {options.stations} stations, "
          f"{options.runs} runs per rate, medians", flush=True)
    lan = Lan("hw-load", "10.1.0.254/16")
    rows = []
    sink = None
    try:
        if options.alerts:
            (lan.etc / "hosts").write_text("127.0.0.1 localhost\n10.2.0.1 marker.lan\n")
            (lan.etc / "nsswitch.conf").write_text("hosts: files dns\n")
            (lan.etc / "resolv.conf").write_text(f"nameserver {SILENT_DNS}\n")
            ip("-n", lan.peer, "addr", "add", SYSLOG_PEER + "/16", "dev", PEER_IF)
            sink = subprocess.Popen([IP, "netns", "exec", lan.peer, sys.executable, "-c", SINK,
                                     SYSLOG_PEER], stdout=subprocess.DEVNULL)
        for rate in rates:
            runs = [one_run(options, lan, rate) for _ in range(options.runs)]
            row = {key: statistics.median(r[key] for r in runs)
                   for key in runs[0] if key != "failure_sample"}
            row["target"] = rate
            row["all_learned"] = sum(r["learned"] >= options.stations for r in runs)
            row["samples"] = [s for r in runs for s in r["failure_sample"]][:3]
            rows.append(row)
            print(f"  {rate:.0f}/s done: learned {row['learned']:.0f}", file=sys.stderr,
                  flush=True)
    finally:
        if sink is not None:
            sink.kill()
            sink.wait()
        lan.close()

    header = ("target/s", "sent/s", "at hw0", "veth drop", "learned", "all?", "saved",
              "idle s", "drain s", "reader", "main", "backlog<=", "RSS MB", "B/station",
              "verdict")
    print(" | ".join(header))
    last_good = None
    for row in rows:
        v = verdict(row, options.stations)
        if v == "ok":
            last_good = row["target"]
        print(" | ".join([
            f"{row['target']:.0f}", f"{row['rate']:.0f}", f"{row['at_if']:.1%}",
            f"{row['veth_dropped']:.0f}", f"{row['learned']:.0f}/{options.stations}",
            f"{row['all_learned']}/{options.runs}", f"{row['saved']:.0f}",
            f"{row['idle_latency']:.3f}", f"{row['drain']:.3f}", f"{row['reader']:.0%}",
            f"{row['main']:.0%}",
            f"{row['backlog']:.0f}", f"{row['rss_start']:.1f}",
            f"{row['bytes_per_station']:.0f}", v,
        ]))
        if row["samples"]:
            print("    log lines besides new entries:", row["samples"])
    print("highest rate with every station learned in every run:",
          "none" if last_good is None else f"{last_good:.0f}/s")
    print("at hw0: frames counted by the service's interface / frames sent; veth drop: frames "
          "the sender's end dropped; saved: nodes in hostwarden.xml; idle s / drain s: time for "
          "a marker station to be announced, sent idle / after the send; reader, main: CPU of "
          "the capture reader thread and of the main thread during the send, as a share of one "
          "core; backlog<=: events still queued when the send ended, estimated from the drain "
          "time at the main thread's pace; RSS MB: resident size before the send; B/station: "
          "its growth once the table is saved, per station learned (the event queue's peak "
          "stays in the allocator, so this is an upper bound)")


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Steady station traffic, alert storms and a long soak for the real hostwarden binary; a
measurement, not a test.

Builds a test LAN of its own (two network namespaces joined by a veth pair) and sends frames
with frame-inject from the peer's end to the service's end (libpcap capture, mode 0, web off).
Stations are ARP senders 00-50-56-00-00-00 + i, 10.64.0.1 + i: apart from the peers' own
addresses, whose neighbour entries a station claiming them would overwrite. Three sub-commands,
each a table of --runs runs with a fresh service and program directory, and their medians:

steady  --frames frames at --rate: half ARP requests cycling over --stations stations, half
        DHCP-like broadcasts from one sender, by two frame-inject at the same time, each at
        half the rate. In one run, one after the other on the same LAN:
        (a) tcpdump alone on the service's interface with the service's filter and ring,
            writing to /dev/null: its CPU (utime+stime, /proc/PID/stat; and its threads'
            schedstat, exact to the nanosecond) from the start of the send until it has caught
            up with its ring;
        (a') the same with tcpdump decoding each frame to a line of text (its default, -n, the
            lines to /dev/null);
        (b) the service alone: its CPU from the start of the send until a marker station sent
            after it is announced, so it includes the drain.
        The CPU figures, the service's ratio to each tcpdump, the frames each saw (tcpdump's "packets captured", the
        service's "capture statistics" line at stop) and whether every station was learned.
alerts  --stations new stations, one frame each, with mail and new.cmd on: mail/server is a
        real SMTP server on the peer (aiosmtpd's own, `python3 -m aiosmtpd -n`, answering at
        once: the service's bounds are what is measured, not a slow server), new.cmd sleeps
        --script-seconds and appends its MAC to ran.txt. Every 20 ms during the send and until
        the service's worker threads have ended and its children exited: its thread count
        (/proc/PID/task) and child processes (/proc/*/stat whose ppid is the service). Shows
        their peaks, whether every station is in log.txt and in the saved table, the mails the
        server got, the new.cmd runs that ended, and the service's "... mails not sent: too
        many at once" and "... new.cmd runs not started: too many at once" counts.
soak    --frames ARP requests cycling over --stations stations at --rate, the table saved
        every 30 s (the default). VmRSS every second: at the start, once every station has
        been announced (the table is full), the peak and the end; frames lost (the capture
        statistics' drops and "events refused (queue full)" at stop) and stations learned.

"at hw0" is the RX counter of the service's end of the veth pair: frames that reached the
interface. The load average is printed before and after each sub-command: the cores are
shared with whatever else runs on the machine.

Needs root (namespaces, raw frames), Debian's python, tcpdump and python3-aiosmtpd
(scripts/install-deps). Example, from the repository:
  cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release
  cmake --build build/bench --target hostwarden frame-inject
  sudo /usr/bin/python3 bench/load_steady.py steady --runs 3 --rate 50000
  sudo /usr/bin/python3 bench/load_steady.py alerts --runs 1
  sudo /usr/bin/python3 bench/load_steady.py soak --runs 1 --rate 50000
"""

import argparse
import math
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

from bench_lan import (IP, MARKERS, NEW_ENTRY, PEER_IF, SERVICE_IF, Lan, Service, Tcpdump,
                       cpu_seconds, add_program_arguments, finish_inject, ip, resident_mb,
                       send_marker, start_inject, thread_cpu, wait_for)

PYTHON = "/usr/bin/python3"
STATION_MAC, STATION_IP = "00-50-56-00-00-00", "10.64.0.1"
SERVICE_ADDRESS = "10.1.0.254/16"
SMTP_PEER = "10.1.0.253"
BASE_CONFIG = "[capture]\nmode=0\nindex=0\n[web]\nstart=0\n"
QUIET_OPTIONS = "[options]\ndns=0\nsyslog=0\nscript_new=0\n[mail]\nstart=0\n"
MAILS_REFUSED = re.compile(r"(\d+) mails not sent: too many at once")
RUNS_REFUSED = re.compile(r"(\d+) new.cmd runs not started: too many at once")
MAC_FIELD = re.compile(rb"<MAC>([^<]*)</MAC>")
DRAIN_DEADLINE = 600.0


def station_macs(stations):
    """The service's spelling of the stations' MACs, as frame-inject numbers them."""
    return {f"005056-{i:06X}" for i in range(stations)}


def saved_macs(service):
    try:
        return {m.decode("latin-1") for m in
                MAC_FIELD.findall((service.dir / "hostwarden.xml").read_bytes())}
    except FileNotFoundError:
        return set()


def load():
    return "load average " + ", ".join(f"{v:.2f}" for v in os.getloadavg())


def at_hw0(lan):
    return lan.link_stats(lan.service, SERVICE_IF)["rx"]["packets"]


def arp_frames(options, count, rate):
    return ("--arp", "request", "--src-mac", STATION_MAC, "--sender-ip", STATION_IP,
            "--stations", str(options.stations), "--count", str(count), "--rate", str(rate))


def print_table(header, rows, formats):
    """One line per run, then the medians of the numeric columns."""
    print(" | ".join(header))
    for number, row in enumerate(rows, 1):
        print(" | ".join([f"run {number}"] + [f(row) for f in formats]))
    medians = {key: statistics.median(r[key] for r in rows) for key in rows[0]
               if all(isinstance(r[key], (int, float)) for r in rows)}
    print(" | ".join(["median"] + [f(medians) for f in formats]))


# steady

def send_steady(options, lan):
    """Both halves at once, each at half the rate; (frames sent, seconds of the slower)."""
    half = options.frames // 2
    injectors = [
        start_inject(options.frame_inject, lan, *arp_frames(options, half, options.rate / 2)),
        start_inject(options.frame_inject, lan, "--broadcast", "--count",
                     str(options.frames - half), "--rate", str(options.rate / 2)),
    ]
    results = [finish_inject(p) for p in injectors]
    return sum(r[0] for r in results), max(r[1] for r in results)


def both_cpu(pid):
    """(utime+stime of /proc/PID/stat, in clock ticks; the sum of its threads' schedstat, in
    nanoseconds), as seconds. The second is exact but leaves out threads that have ended."""
    return cpu_seconds(pid), sum(thread_cpu(pid).values())


def used_since(pid, before):
    return tuple(now - then for now, then in zip(both_cpu(pid), before))


def tcpdump_run(options, lan, text):
    """tcpdump alone on one send: (frames at hw0, CPU s, exact s, its closing counts)."""
    tcpdump = Tcpdump(lan, text=text)
    try:
        before = both_cpu(tcpdump.pid)
        arrived = at_hw0(lan)
        send_steady(options, lan)
        tcpdump_arrived = at_hw0(lan) - arrived
        tcpdump.settle()
        tcpdump_cpu, tcpdump_exact = used_since(tcpdump.pid, before)
    finally:
        tcpdump_counts = tcpdump.stop()
    return tcpdump_arrived, tcpdump_cpu, tcpdump_exact, tcpdump_counts


def steady_run(options, lan):
    tcpdump_arrived, tcpdump_cpu, tcpdump_exact, tcpdump_counts = tcpdump_run(
        options, lan, text=False)
    _, text_cpu, text_exact, text_counts = tcpdump_run(options, lan, text=True)

    service = Service(lan, options.binary, QUIET_OPTIONS + BASE_CONFIG)
    try:
        before = both_cpu(service.pid)
        arrived = at_hw0(lan)
        started = time.monotonic()
        sent, seconds = send_steady(options, lan)
        send_end = time.monotonic()
        service_arrived = at_hw0(lan) - arrived
        drain = send_marker(options.frame_inject, lan, service, *MARKERS[1], send_end)
        service_cpu, service_exact = used_since(service.pid, before)
        learned = service.learned()
        service.stop()
        counts, refused = service.capture_counts()
    finally:
        service.close()
    received, dropped, if_dropped = counts.get(SERVICE_IF, (math.nan,) * 3)
    return {
        "sent": sent,
        "sent_rate": sent / seconds if seconds > 0 else math.inf,
        "tcpdump_at_if": tcpdump_arrived,
        "tcpdump_cpu": tcpdump_cpu,
        "tcpdump_exact": tcpdump_exact,
        "tcpdump_captured": tcpdump_counts["captured"],
        "tcpdump_dropped": tcpdump_counts["dropped"],
        "service_at_if": service_arrived,
        "service_cpu": service_cpu,
        "service_exact": service_exact,
        "drain": drain,
        "wall": time.monotonic() - started,
        "ratio": service_cpu / tcpdump_cpu if tcpdump_cpu > 0 else math.inf,
        "ratio_exact": service_exact / tcpdump_exact if tcpdump_exact > 0 else math.inf,
        "text_exact": text_exact,
        "text_captured": text_counts["captured"],
        "ratio_text": service_exact / text_exact if text_exact > 0 else math.inf,
        "received": received,
        "dropped": dropped + if_dropped,
        "refused": refused if refused is not None else math.nan,
        "learned": len(learned & station_macs(options.stations)),
    }


def steady(options, lan):
    rows = []
    for _ in range(options.runs):
        rows.append(steady_run(options, lan))
        print(f"  run done: ratio {rows[-1]['ratio']:.2f}", file=sys.stderr, flush=True)
    print_table(
        ("", "sent", "sent/s", "tcpdump: at hw0", "CPU s", "exact s", "captured", "dropped",
         "service: at hw0", "CPU s", "exact s", "drain s", "received", "dropped", "refused",
         "learned", "service/tcpdump CPU", "exact", "tcpdump -n text: exact s", "captured",
         "service/text exact"),
        rows,
        [lambda r: f"{r['sent']:.0f}", lambda r: f"{r['sent_rate']:.0f}",
         lambda r: f"{r['tcpdump_at_if']:.0f}", lambda r: f"{r['tcpdump_cpu']:.2f}",
         lambda r: f"{r['tcpdump_exact']:.3f}",
         lambda r: f"{r['tcpdump_captured']:.0f}", lambda r: f"{r['tcpdump_dropped']:.0f}",
         lambda r: f"{r['service_at_if']:.0f}", lambda r: f"{r['service_cpu']:.2f}",
         lambda r: f"{r['service_exact']:.3f}",
         lambda r: f"{r['drain']:.3f}", lambda r: f"{r['received']:.0f}",
         lambda r: f"{r['dropped']:.0f}", lambda r: f"{r['refused']:.0f}",
         lambda r: f"{r['learned']:.0f}/{options.stations}", lambda r: f"{r['ratio']:.1f}",
         lambda r: f"{r['ratio_exact']:.1f}", lambda r: f"{r['text_exact']:.3f}",
         lambda r: f"{r['text_captured']:.0f}", lambda r: f"{r['ratio_text']:.2f}"])
    print("all stations learned in", sum(r["learned"] >= options.stations for r in rows),
          f"of {len(rows)} runs")
    print("at hw0: frames the service's interface received during the send; CPU s: user+system "
          "seconds of the process (/proc/PID/stat, whole clock ticks), tcpdump's until it caught "
          "up, the service's until a marker sent after the send was announced (drain s after "
          "the send's end); exact s: the same from its threads' schedstat, in nanoseconds; "
          "captured / "
          "dropped: tcpdump's packets captured / dropped by kernel; received / dropped: the "
          "service's capture statistics at stop (dropped + dropped by the interface), which "
          "count its marker frames too; refused: events refused (queue full); tcpdump -n text: "
          "tcpdump on a send of its own, decoding each frame to a line on /dev/null")


# alerts

def child_count(pid):
    """Processes whose parent is pid."""
    count = 0
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            stat = Path(f"/proc/{entry}/stat").read_text()
        except OSError:
            continue  # ended meanwhile
        if int(stat[stat.rindex(")") + 2:].split()[1]) == pid:
            count += 1
    return count


def thread_count(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/task"))
    except FileNotFoundError:
        return 0


class Sampler(threading.Thread):
    """The service's thread and child counts every step seconds until stopped: the peaks and
    the last sample."""

    def __init__(self, pid, step=0.02):
        super().__init__(daemon=True)
        self.pid, self.step = pid, step
        self.stopping = threading.Event()
        self.max_threads = self.max_children = self.threads = self.children = 0
        self.samples = 0

    def run(self):
        while not self.stopping.is_set():
            self.threads, self.children = thread_count(self.pid), child_count(self.pid)
            self.max_threads = max(self.max_threads, self.threads)
            self.max_children = max(self.max_children, self.children)
            self.samples += 1
            self.stopping.wait(self.step)

    def stop(self):
        self.stopping.set()
        self.join()


def start_smtp(lan, output_path):
    """aiosmtpd's own server on port 25 of the peer, printing each message into output_path;
    waits until it listens."""
    output = open(output_path, "w")
    proc = subprocess.Popen([IP, "netns", "exec", lan.peer, PYTHON, "-m", "aiosmtpd", "-n",
                             "-l", f"{SMTP_PEER}:25"],
                            stdin=subprocess.DEVNULL, stdout=output, stderr=subprocess.DEVNULL)
    output.close()

    def listening():
        result = subprocess.run([IP, "netns", "exec", lan.peer, "ss", "-Hltn", "sport = :25"],
                                capture_output=True, text=True)
        return bool(result.stdout.strip())

    if not wait_for(listening, 15.0, 0.1, alive=lambda: proc.poll() is None):
        proc.kill()
        proc.wait()
        raise RuntimeError("the SMTP server did not start")
    return proc


def mails_received(output_path):
    try:
        return output_path.read_text(errors="replace").count(
            "---------- MESSAGE FOLLOWS ----------")
    except FileNotFoundError:
        return 0


def alerts_run(options, lan, smtp_output):
    received_before = mails_received(smtp_output)
    config = ("[options]\ndns=0\nsyslog=0\nscript_new=1\n"
              f"[mail]\nstart=1\nserver={SMTP_PEER}\nfrom=hostwarden@bench.lan\n"
              "to=admin@bench.lan\n" + BASE_CONFIG)
    script = f"sleep {options.script_seconds}\necho \"$2\" >> ran.txt\n"
    service = Service(lan, options.binary, config, files={"new.cmd": script},
                      env={"HOSTWARDEN_TEST_SAVE_INTERVAL_MS": str(options.save_ms)})
    try:
        idle_threads = thread_count(service.pid)
        sampler = Sampler(service.pid)
        sampler.start()
        arrived = at_hw0(lan)
        started = time.monotonic()
        report = start_inject(options.frame_inject, lan,
                              *arp_frames(options, options.stations, options.rate))
        sent, seconds = finish_inject(report)
        send_end = time.monotonic()
        arrived = at_hw0(lan) - arrived
        drain = send_marker(options.frame_inject, lan, service, *MARKERS[1], send_end)

        # Drained: the pools' workers have ended (an idle pool holds no thread) and no new.cmd
        # is left, for 0.2 s on end.
        idle_since = [None]

        def drained_for_a_while():
            now = time.monotonic()
            if sampler.threads > idle_threads or sampler.children > 0:
                idle_since[0] = None
            elif idle_since[0] is None:
                idle_since[0] = now
            return idle_since[0] is not None and now - idle_since[0] >= 0.2

        settled = wait_for(drained_for_a_while, DRAIN_DEADLINE, 0.02)
        drained = time.monotonic() - send_end
        sampler.stop()
        expected = station_macs(options.stations)
        learned = service.learned() & expected
        # The saved table is some megabytes: read it twice a second, not at the usual pace.
        service.wait(lambda: len(saved_macs(service) & expected) >= len(learned),
                     options.save_ms / 1000 * 3 + 10, 0.5)
        saved = saved_macs(service) & expected
        texts = service.stop()
        try:
            ran = len((service.dir / "ran.txt").read_text().split())
        except FileNotFoundError:
            ran = 0
        mails = mails_received(smtp_output) - received_before
        mail_lines = [t for t in texts if MAILS_REFUSED.fullmatch(t)]
        run_lines = [t for t in texts if RUNS_REFUSED.fullmatch(t)]
        since_start = texts[texts.index("started") + 1:]
        announced = sum(t.startswith(NEW_ENTRY) for t in since_start)
        others = [t for t in since_start
                  if not t.startswith(NEW_ENTRY) and t not in mail_lines + run_lines]
    finally:
        service.close()
    return {
        "sent": sent,
        "sent_rate": sent / seconds if seconds > 0 else math.inf,
        "at_if": arrived,
        "idle_threads": idle_threads,
        "max_threads": sampler.max_threads,
        "max_children": sampler.max_children,
        "samples": sampler.samples,
        "drain": drain,
        "drained": drained if settled else math.nan,
        "wall": time.monotonic() - started,
        "in_log": len(learned),
        "announced": announced,
        "in_table": len(saved),
        "mails": mails,
        "mails_refused": sum(int(MAILS_REFUSED.fullmatch(t).group(1)) for t in mail_lines),
        "ran": ran,
        "runs_refused": sum(int(RUNS_REFUSED.fullmatch(t).group(1)) for t in run_lines),
        "mail_lines": " / ".join(mail_lines) or "none",
        "run_lines": " / ".join(run_lines) or "none",
        "others": len(others),
        "other_sample": others[:3],
    }


def alerts(options, lan):
    ip("-n", lan.peer, "addr", "add", SMTP_PEER + "/16", "dev", PEER_IF)
    folder = Path(tempfile.mkdtemp(prefix="hw-smtp-"))
    smtp_output = folder / "messages.txt"
    smtp = start_smtp(lan, smtp_output)
    rows = []
    try:
        for _ in range(options.runs):
            rows.append(alerts_run(options, lan, smtp_output))
            print(f"  run done: {rows[-1]['max_threads']} threads at most", file=sys.stderr,
                  flush=True)
    finally:
        smtp.terminate()
        smtp.wait()
        shutil.rmtree(folder, ignore_errors=True)
    samples = [s for r in rows for s in r.pop("other_sample")]
    print_table(
        ("", "sent", "sent/s", "at hw0", "threads idle", "max", "max children", "drain s",
         "drained s", "in log", "in table", "mails got", "mails refused", "new.cmd ended",
         "new.cmd refused", "other lines"),
        rows,
        [lambda r: f"{r['sent']:.0f}", lambda r: f"{r['sent_rate']:.0f}",
         lambda r: f"{r['at_if']:.0f}", lambda r: f"{r['idle_threads']:.0f}",
         lambda r: f"{r['max_threads']:.0f}", lambda r: f"{r['max_children']:.0f}",
         lambda r: f"{r['drain']:.3f}", lambda r: f"{r['drained']:.1f}",
         lambda r: f"{r['in_log']:.0f}/{options.stations}",
         lambda r: f"{r['in_table']:.0f}/{options.stations}", lambda r: f"{r['mails']:.0f}",
         lambda r: f"{r['mails_refused']:.0f}", lambda r: f"{r['ran']:.0f}",
         lambda r: f"{r['runs_refused']:.0f}", lambda r: f"{r['others']:.0f}"])
    for number, row in enumerate(rows, 1):
        print(f"run {number} summary lines: {row['mail_lines']}; {row['run_lines']}")
        print(f"run {number}: mails got + refused = {row['mails'] + row['mails_refused']}, "
              f"new.cmd ended + refused = {row['ran'] + row['runs_refused']}, "
              f"for {row['announced']} new entries in the log ({options.stations} stations, "
              "the marker, and the LAN's own hosts that ARP while mail flows); "
              f"{row['samples']} samples of threads and children")
    if samples:
        print("  other log lines:", samples)
    print("threads idle: the service's threads before the send; max / max children: the peaks "
          "seen every 20 ms from the send until drained; drain s: a marker sent after the send "
          "announced; drained s: from the send's end until the thread count is back to idle "
          "and no child is left; in log / in table: stations announced in log.txt / in the "
          "saved hostwarden.xml; mails got: messages the SMTP server received; new.cmd ended: "
          "lines new.cmd appended; refused: the service's summary lines' counts")


# soak

class RssSampler(threading.Thread):
    """VmRSS every second as (seconds since the start, MB), and the first reading once every
    station has been announced."""

    def __init__(self, service, stations):
        super().__init__(daemon=True)
        self.service, self.stations = service, stations
        self.stopping = threading.Event()
        self.readings = []
        self.full = None  # (seconds since start, MB)
        self.announced = 0
        self.seen_lines = 0
        self.started = time.monotonic()

    def run(self):
        while not self.stopping.is_set():
            try:
                rss = resident_mb(self.service.pid)
            except FileNotFoundError:
                break
            self.readings.append((time.monotonic() - self.started, rss))
            texts = self.service.read_log()
            self.announced += sum(t.startswith(NEW_ENTRY) for t in texts[self.seen_lines:])
            self.seen_lines = len(texts)
            if self.full is None and self.announced >= self.stations:
                self.full = (time.monotonic() - self.started, rss)
            self.stopping.wait(1.0)

    def stop(self):
        self.stopping.set()
        self.join()


def soak_run(options, lan):
    service = Service(lan, options.binary, QUIET_OPTIONS + BASE_CONFIG)
    try:
        rss_start = resident_mb(service.pid)
        sampler = RssSampler(service, options.stations)
        sampler.start()
        arrived = at_hw0(lan)
        started = time.monotonic()
        sent, seconds = finish_inject(start_inject(
            options.frame_inject, lan, *arp_frames(options, options.frames, options.rate)))
        send_end = time.monotonic()
        arrived = at_hw0(lan) - arrived
        drain = send_marker(options.frame_inject, lan, service, *MARKERS[1], send_end)
        sampler.stop()
        rss_end = resident_mb(service.pid)
        rss_hwm = resident_mb(service.pid, "VmHWM")
        learned = service.learned() & station_macs(options.stations)
        saved = saved_macs(service)
        service.stop()
        counts, refused = service.capture_counts()
    finally:
        service.close()
    received, dropped, if_dropped = counts.get(SERVICE_IF, (math.nan,) * 3)
    full_at, rss_full = sampler.full or (math.nan, math.nan)
    return {
        "sent": sent,
        "sent_rate": sent / seconds if seconds > 0 else math.inf,
        "at_if": arrived,
        "wall": send_end - started,
        "drain": drain,
        "rss_start": rss_start,
        "full_at": full_at,
        "rss_full": rss_full,
        "rss_max": max([rss for _, rss in sampler.readings] + [rss_start, rss_end]),
        "max_at": max(sampler.readings, key=lambda reading: reading[1])[0],
        "series": sampler.readings,
        "hwm": rss_hwm,
        "rss_end": rss_end,
        "received": received,
        "capture_dropped": dropped + if_dropped,
        "refused": refused if refused is not None else math.nan,
        "lost": dropped + if_dropped + (refused or 0),
        "learned": len(learned),
        "saved": len(saved),
    }


def soak(options, lan):
    rows = []
    for _ in range(options.runs):
        rows.append(soak_run(options, lan))
        print(f"  run done: RSS max {rows[-1]['rss_max']:.1f} MB", file=sys.stderr, flush=True)
    series = [row.pop("series") for row in rows]
    print_table(
        ("", "sent", "sent/s", "send s", "at hw0", "RSS MB start", "full at s", "full",
         "max", "max at s", "end", "VmHWM", "received", "capture dropped", "refused", "lost",
         "learned", "last save"),
        rows,
        [lambda r: f"{r['sent']:.0f}", lambda r: f"{r['sent_rate']:.0f}",
         lambda r: f"{r['wall']:.1f}", lambda r: f"{r['at_if']:.0f}",
         lambda r: f"{r['rss_start']:.1f}", lambda r: f"{r['full_at']:.0f}",
         lambda r: f"{r['rss_full']:.1f}", lambda r: f"{r['rss_max']:.1f}",
         lambda r: f"{r['max_at']:.0f}", lambda r: f"{r['rss_end']:.1f}",
         lambda r: f"{r['hwm']:.1f}", lambda r: f"{r['received']:.0f}",
         lambda r: f"{r['capture_dropped']:.0f}", lambda r: f"{r['refused']:.0f}",
         lambda r: f"{r['lost']:.0f}", lambda r: f"{r['learned']:.0f}/{options.stations}",
         lambda r: f"{r['saved']:.0f}"])
    for number, readings in enumerate(series, 1):
        # Every 5th reading, with the highest since the one before, to place the peaks.
        print(f"run {number} RSS MB, every 5th reading (highest of the 5 up to it): " + " ".join(
            f"{readings[i][0]:.0f}s:{readings[i][1]:.1f}"
            f"({max(rss for _, rss in readings[max(i - 4, 0):i + 1]):.1f})"
            for i in range(0, len(readings), 5)))
    print("RSS: VmRSS at start, once every station was announced (full at: seconds after the "
          "send began, read every second), the peak of the per-second readings (max at: when) "
          "and after the drain; VmHWM: the kernel's peak of VmRSS at the end; received / "
          "capture dropped: the capture statistics at stop (dropped + dropped by the "
          "interface); refused: events refused (queue full); lost: both; last save: nodes in "
          "hostwarden.xml, saved every 30 s")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    add_program_arguments(parser)
    parser.add_argument("--runs", type=int, default=3, help="runs; medians shown")
    commands = parser.add_subparsers(dest="command", required=True)
    command = commands.add_parser("steady", help="tcpdump and the service on the same send")
    command.add_argument("--frames", type=int, default=1_000_000)
    command.add_argument("--stations", type=int, default=10_000)
    command.add_argument("--rate", type=float, default=50_000, help="frames/s in total")
    command = commands.add_parser("alerts", help="new stations with mail and new.cmd on")
    command.add_argument("--stations", type=int, default=100_000)
    command.add_argument("--rate", type=float, default=20_000, help="frames/s")
    command.add_argument("--script-seconds", type=float, default=0.2,
                         help="how long new.cmd sleeps")
    command.add_argument("--save-ms", type=int, default=5000, help="table save interval")
    command = commands.add_parser("soak", help="a long send, memory every second")
    command.add_argument("--frames", type=int, default=10_000_000)
    command.add_argument("--stations", type=int, default=100_000)
    command.add_argument("--rate", type=float, default=50_000, help="frames/s")
    # Accepted after the sub-command too.
    for sub in commands.choices.values():
        sub.add_argument("--runs", type=int, default=argparse.SUPPRESS)
    options = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("needs root: network namespaces and raw frames")
    if not options.binary or not options.frame_inject:
        sys.exit("build hostwarden and frame-inject first, or give --binary and --frame-inject")

    print(f"binary {options.binary}; {options.command}: "
          + ", ".join(f"{k} {v}" for k, v in sorted(vars(options).items())
                      if k not in ("binary", "frame_inject", "command"))
          + f"; {os.cpu_count()} CPUs, {load()}", flush=True)
    lan = Lan("hw-steady", SERVICE_ADDRESS)
    try:
        {"steady": steady, "alerts": alerts, "soak": soak}[options.command](options, lan)
    finally:
        lan.close()
    print(f"after: {load()}")


if __name__ == "__main__":
    main()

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
  interface -> libpcap's ring (16 MiB) ->         the service's own "capture statistics" line
    reader thread                                  in log.txt at stop (not read here)
  reader thread -> event queue (131 072 events)  "events refused (queue full)" in log.txt at
    -> main thread -> host table                   stop (not read here)
So the verdict past the last good rate is inferred: a loss before the interface is the kernel's;
otherwise the service thread near a full core during the send is taken as the one that fell
behind (the reader: the capture ring overflowed first; the main thread: the queue refused
posts). The backlog column backs this up: events still queued when the send ended, estimated
from the drain time; it is an upper bound, since a table save due meanwhile counts as backlog
too. A station is missed only when all of its frames are lost (--frames / --stations of them),
so "all learned" stays true long after the first frames are lost; --stations equal to --frames
makes every frame count. With --with-tcpdump each run is followed by the same send with tcpdump
alone on the service's interface (the service's filter and ring, writing to /dev/null), whose
captured and dropped counts show what libpcap alone keeps at that rate. --modes 0,3 runs every
rate through libpcap (capture/mode 0) and through the packet driver's helper (mode 3), one run
of each in turn; the CPU column then counts the service and its helper together.

Needs root (namespaces, raw frames) and Debian's python. Example, from the repository:
  cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release
  cmake --build build/bench --target hostwarden frame-inject
  sudo /usr/bin/python3 bench/load_arp.py --frames 100000 --stations 5000 --rates 20000,80000
  sudo /usr/bin/python3 bench/load_arp.py --frames 120000 --stations 120000 \
      --rates 20000,50000,100000,200000 --runs 3 --with-tcpdump
  sudo /usr/bin/python3 bench/load_arp.py --frames 120000 --stations 120000 \
      --rates 50000,100000,200000 --modes 0,3
"""

import argparse
import math
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from bench_lan import (IP, MARKERS, NEW_ENTRY, PEER_IF, SENT, SERVICE_IF, Lan, Service, Tcpdump,
                       cpu_seconds, add_program_arguments, inject, ip, resident_mb, send_marker,
                       thread_cpu)

STATION_MAC, STATION_IP = "00-50-56-00-00-00", "10.1.0.1"
# The first marker, sent while the service is idle, measures the latency of an empty pipeline.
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


def start_service(options, lan, mode):
    alerts = (f"dns=1\nsyslog=1\nsyslog_host={SYSLOG_PEER}\n" if options.alerts
              else "dns=0\nsyslog=0\n")
    # The packet driver's helper gets a registry and socket of the run's own, never /run's.
    run_dir = tempfile.mkdtemp(prefix="hw-load-run-")
    service = Service(lan, options.binary,
                      f"[options]\n{alerts}script_new=0\n[capture]\nmode={mode}\nindex=0\n"
                      "[mail]\nstart=0\n[web]\nstart=0\n",
                      env={"HOSTWARDEN_TEST_SAVE_INTERVAL_MS": str(options.save_ms),
                           "HOSTWARDEN_RUN_DIR": run_dir})
    service.run_dir = run_dir
    return service


def children(pid):
    """The process ids whose parent is pid (the packet driver's helper, in mode 3)."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            stat = Path(f"/proc/{name}/stat").read_text()
        except (FileNotFoundError, ProcessLookupError):
            continue
        if int(stat[stat.rindex(")") + 2:].split()[1]) == pid:
            found.append(int(name))
    return found


def process_cpu(pids):
    """CPU seconds of each process so far; one that has ended counts as 0."""
    seconds = {}
    for pid in pids:
        try:
            seconds[pid] = cpu_seconds(pid)
        except (FileNotFoundError, ProcessLookupError):
            seconds[pid] = 0.0
    return seconds


def send_stations(options, lan, rate):
    return inject(options.frame_inject, lan, "--arp", "request", "--src-mac", STATION_MAC,
                  "--sender-ip", STATION_IP, "--stations", str(options.stations),
                  "--count", str(options.frames), "--rate", str(rate))


def tcpdump_run(options, lan, rate):
    """The same send with tcpdump alone on the service's interface: what it captured and what
    the kernel dropped for it."""
    tcpdump = Tcpdump(lan)
    try:
        send_stations(options, lan, rate)
        tcpdump.settle()
    finally:
        counts = tcpdump.stop()
    return {"tcpdump_captured": counts["captured"], "tcpdump_dropped": counts["dropped"]}


def one_run(options, lan, rate, mode):
    service = start_service(options, lan, mode)
    try:
        idle_latency = send_marker(options.frame_inject, lan, service, *MARKERS[0],
                                   time.monotonic())
        at_if = lan.link_stats(lan.service, SERVICE_IF)["rx"]["packets"]
        dropped = lan.link_stats(lan.peer, PEER_IF)["tx"]["dropped"]
        rss_start = resident_mb(service.proc.pid)
        processes = [service.proc.pid, *children(service.proc.pid)]
        before = thread_cpu(service.proc.pid)
        before_processes = process_cpu(processes)
        started = time.monotonic()
        report = send_stations(options, lan, rate)
        send_end = time.monotonic()
        after = thread_cpu(service.proc.pid)
        sent = SENT.search(report)
        sent_frames, send_seconds = int(sent.group(1)), float(sent.group(2))
        at_if = lan.link_stats(lan.service, SERVICE_IF)["rx"]["packets"] - at_if
        dropped = lan.link_stats(lan.peer, PEER_IF)["tx"]["dropped"] - dropped

        drain = send_marker(options.frame_inject, lan, service, *MARKERS[1], send_end)
        marked = not math.isnan(drain)
        # Everything the send cost: the work still queued at its end is done by now.
        after_processes = process_cpu(processes)

        # Stations whose name lookup waited for the silent name server are announced when it
        # has timed out: give them the resolver's time-out and some.
        if options.alerts:
            service.wait(lambda: len(service.learned()) >= options.stations, 30.0, 0.1)
        learned = service.learned()
        texts = service.read_log()
        others = [t for t in texts[texts.index("started") + 1:] if not t.startswith(NEW_ENTRY)]
        service.wait(lambda: service.saved_nodes() >= len(learned) + len(MARKERS),
                     options.save_ms / 1000 * 3 + 5)
        saved = service.saved_nodes() - len(MARKERS)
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
            # The service and its helper, per frame that reached the interface, from the start of
            # the send until the marker after it was announced.
            "cpu_us_per_frame": (sum(after_processes.values()) - sum(before_processes.values()))
            / max(at_if, 1) * 1e6,
            "rss_start": rss_start,
            "bytes_per_station": ((rss_end - rss_start) * 1024 * 1024 / len(learned) if learned
                                  else float("nan")),
            "failures": len(others),
            "failure_sample": others[:3],
        }
    finally:
        service.close()
        shutil.rmtree(service.run_dir, ignore_errors=True)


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
    add_program_arguments(parser)
    parser.add_argument("--frames", type=int, default=1_000_000, help="frames per run (N)")
    parser.add_argument("--stations", type=int, default=10_000, help="distinct senders (M)")
    parser.add_argument("--rates", default="50000,100000,200000,400000",
                        help="frames per second to try, comma-separated, rising")
    parser.add_argument("--runs", type=int, default=3, help="runs per rate; medians shown")
    parser.add_argument("--save-ms", type=int, default=1000, help="table save interval")
    parser.add_argument("--alerts", action="store_true",
                        help="log, syslog to a peer and name lookups at a name server that "
                             "never answers, as in a storm on a real LAN")
    parser.add_argument("--modes", default="0",
                        help="capture modes to run each rate in, comma-separated: 0 libpcap, "
                             "3 the packet driver's helper")
    parser.add_argument("--with-tcpdump", action="store_true",
                        help="after each run, the same send with tcpdump alone on the "
                             "service's interface (its filter and ring); its captured and "
                             "dropped counts beside each rate")
    options = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("needs root: network namespaces and raw frames")
    if not options.binary or not options.frame_inject:
        sys.exit("build hostwarden and frame-inject first, or give --binary and --frame-inject")
    if not 0 < options.stations <= options.frames:
        sys.exit("--stations must be 1 to --frames")
    rates = [float(r) for r in options.rates.split(",")]
    modes = [int(m) for m in options.modes.split(",")]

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
            runs = {mode: [] for mode in modes}
            for _ in range(options.runs):
                for mode in modes:  # in turn, so a change in the machine's load hits each
                    run = one_run(options, lan, rate, mode)
                    if options.with_tcpdump:
                        run.update(tcpdump_run(options, lan, rate))
                    runs[mode].append(run)
            for mode in modes:
                row = {key: statistics.median(r[key] for r in runs[mode])
                       for key in runs[mode][0] if key != "failure_sample"}
                row["target"] = rate
                row["mode"] = mode
                row["all_learned"] = sum(r["learned"] >= options.stations for r in runs[mode])
                row["samples"] = [s for r in runs[mode] for s in r["failure_sample"]][:3]
                rows.append(row)
                print(f"  mode {mode}, {rate:.0f}/s done: learned {row['learned']:.0f}",
                      file=sys.stderr, flush=True)
    finally:
        if sink is not None:
            sink.kill()
            sink.wait()
        lan.close()

    header = ("mode", "target/s", "sent/s", "at hw0", "veth drop", "learned", "all?", "saved",
              "idle s", "drain s", "reader", "main", "backlog<=", "µs/frame", "RSS MB",
              "B/station", "verdict")
    if options.with_tcpdump:
        header = header[:-1] + ("tcpdump capt/drop",) + header[-1:]
    print(" | ".join(header))
    last_good = {mode: None for mode in modes}
    for row in rows:
        v = verdict(row, options.stations)
        if v == "ok":
            last_good[row["mode"]] = row["target"]
        print(" | ".join([
            f"{row['mode']}", f"{row['target']:.0f}", f"{row['rate']:.0f}", f"{row['at_if']:.1%}",
            f"{row['veth_dropped']:.0f}", f"{row['learned']:.0f}/{options.stations}",
            f"{row['all_learned']}/{options.runs}", f"{row['saved']:.0f}",
            f"{row['idle_latency']:.3f}", f"{row['drain']:.3f}", f"{row['reader']:.0%}",
            f"{row['main']:.0%}",
            f"{row['backlog']:.0f}", f"{row['cpu_us_per_frame']:.2f}", f"{row['rss_start']:.1f}",
            f"{row['bytes_per_station']:.0f}",
            *([f"{row['tcpdump_captured']:.0f}/{row['tcpdump_dropped']:.0f}"]
              if options.with_tcpdump else []),
            v,
        ]))
        if row["samples"]:
            print("    log lines besides new entries:", row["samples"])
    for mode in modes:
        print(f"mode {mode}: highest rate with every station learned in every run:",
              "none" if last_good[mode] is None else f"{last_good[mode]:.0f}/s")
    print("at hw0: frames counted by the service's interface / frames sent; veth drop: frames "
          "the sender's end dropped; saved: nodes in hostwarden.xml; idle s / drain s: time for "
          "a marker station to be announced, sent idle / after the send; reader, main: CPU of "
          "the capture reader thread and of the main thread during the send, as a share of one "
          "core; backlog<=: events still queued when the send ended, estimated from the drain "
          "time at the main thread's pace; µs/frame: CPU of the service and its helper per frame "
          "at hw0, from the send's start until the drain marker; RSS MB: resident size before the send; B/station: "
          "its growth once the table is saved, per station learned (the event queue's peak "
          "stays in the allocator, so this is an upper bound)"
          + ("; tcpdump capt/drop: the same send with tcpdump alone (the service's filter, "
             "16 MiB ring, to /dev/null): its packets captured / dropped by kernel"
             if options.with_tcpdump else ""))


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Mixed-traffic run for the real hostwarden binary; a measurement, not a test.

Builds a test LAN of its own (two network namespaces joined by a veth pair) and replays, for
each run, the same traffic at four watchers one after the other: the service in capture mode 0
(libpcap with its kernel filter), the service in mode 3 (the packet driver's helper, with the
kernel filter it is given), and tcpdump with the same filter, once writing the frames to
/dev/null and once printing a line per frame (its default) to /dev/null. The traffic
is --rate frames a second for --seconds: most are UDP unicast between two other stations, and
--arp-share of them are ARP requests from new stations (one frame each), sent by two injectors
side by side.

Reported per watcher: the CPU time over the replay window only (from the first frame sent
until the last new station was learned, start-up excluded), the helper's included in mode 3,
the stations learned, and the frames the capture received (passed its filter) as its stop line
or tcpdump's report counts them. Medians of --runs runs; the ratios are of the medians.

Needs root (namespaces, raw frames), Debian's python and tcpdump. Example, from the repository:
  cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release
  cmake --build build/bench --target hostwarden frame-inject
  sudo /usr/bin/python3 bench/load_mixed.py --runs 3
"""

import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time

from bench_lan import (Lan, Service, Tcpdump, add_program_arguments, finish_inject, helper_of,
                       start_inject, thread_cpu)

STATION_MAC, STATION_IP = "00-50-56-00-00-00", "10.1.0.1"
LEARN_DEADLINE = 30.0


def process_cpu(pid):
    """Seconds on a CPU of pid's threads, to the nanosecond: the replays cost a few clock ticks."""
    return sum(thread_cpu(pid).values())


def injectors(options, lan):
    """The two injectors of one replay, started together."""
    arp_rate = max(1, round(options.rate * options.arp_share))
    unicast_rate = options.rate - arp_rate
    stations = arp_rate * options.seconds
    unicast = start_inject(options.frame_inject, lan, "--count",
                           str(unicast_rate * options.seconds), "--rate", str(unicast_rate),
                           "--unicast", "--src-mac", "02-00-00-00-00-31", "--dst-mac",
                           "02-00-00-00-00-32")
    arp = start_inject(options.frame_inject, lan, "--count", str(stations), "--rate",
                       str(arp_rate), "--arp", "request", "--src-mac", STATION_MAC,
                       "--sender-ip", STATION_IP, "--stations", str(stations))
    return stations, (unicast, arp)


def replay_service(options, lan, mode):
    run_dir = tempfile.mkdtemp(prefix="hw-mixed-run-")
    service = Service(lan, options.binary,
                      f"[options]\ndns=0\nsyslog=0\nscript_new=0\n[capture]\nmode={mode}\n"
                      "index=0\n[mail]\nstart=0\n[web]\nstart=0\n",
                      env={"HOSTWARDEN_RUN_DIR": run_dir})
    try:
        helper = helper_of(service.pid) if mode == 3 else None
        if mode == 3 and helper is None:
            raise RuntimeError("no packet driver helper found")

        def cpu():
            return process_cpu(service.pid) + (process_cpu(helper) if helper else 0.0)

        time.sleep(0.5)  # the start's own work done
        before = cpu()
        stations, procs = injectors(options, lan)
        for proc in procs:
            finish_inject(proc)
        service.wait(lambda: len(service.learned()) >= stations, LEARN_DEADLINE)
        used = cpu() - before
        learned = len(service.learned())
        lines = service.stop()
        notes = [t for t in lines if t.startswith("kernel filter not")]
        counts, _ = service.capture_counts()
        return {"cpu": used, "learned": learned, "stations": stations, "notes": notes,
                "received": sum(c[0] for c in counts.values())}
    finally:
        service.close()
        shutil.rmtree(run_dir, ignore_errors=True)


def replay_tcpdump(options, lan, text=False):
    dump = Tcpdump(lan, text=text)
    try:
        before = process_cpu(dump.pid)
        stations, procs = injectors(options, lan)
        for proc in procs:
            finish_inject(proc)
        dump.settle()
        used = process_cpu(dump.pid) - before
    finally:
        counts = dump.stop()
    return {"cpu": used, "learned": None, "stations": stations, "received": counts["received"]}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    add_program_arguments(parser)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--rate", type=int, default=100_000, help="frames a second in all")
    parser.add_argument("--seconds", type=int, default=10, help="length of each replay")
    parser.add_argument("--arp-share", type=float, default=0.01,
                        help="share of the frames that are ARP from new stations")
    options = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("needs root: network namespaces")
    if not options.binary or not options.frame_inject:
        sys.exit("build hostwarden and frame-inject first, or give --binary and --frame-inject")

    print(f"binary {options.binary}; {options.rate} frames/s for {options.seconds} s, "
          f"{options.arp_share:.1%} ARP from new stations; {os.cpu_count()} CPUs", flush=True)
    watchers = ("mode 0", "mode 3", "tcpdump", "tcpdump text")
    results = {w: [] for w in watchers}
    lan = Lan("hw-mixed", "10.77.0.1/24")
    try:
        for run in range(options.runs):
            results["mode 0"].append(replay_service(options, lan, 0))
            results["mode 3"].append(replay_service(options, lan, 3))
            results["tcpdump"].append(replay_tcpdump(options, lan))
            results["tcpdump text"].append(replay_tcpdump(options, lan, text=True))
            print(f"  run {run + 1} done", file=sys.stderr, flush=True)
    finally:
        lan.close()

    print("| watcher | CPU s per run | median CPU s | stations learned per run | frames received "
          "per run |")
    print("|---|---|---|---|---|")
    medians = {}
    for w in watchers:
        runs = results[w]
        medians[w] = statistics.median(r["cpu"] for r in runs)
        learned = ", ".join("-" if r["learned"] is None else f"{r['learned']}/{r['stations']}"
                            for r in runs)
        per_run = ", ".join(f"{r['cpu']:.3f}" for r in runs)
        received = ", ".join(str(r["received"]) for r in runs)
        print(f"| {w} | {per_run} | {medians[w]:.3f} | {learned} | {received} |")
    for w in ("mode 0", "mode 3"):
        for r in results[w]:
            for note in r["notes"]:
                print(f"{w}: {note}")

    def ratio(a, b):
        return f"{medians[a] / medians[b]:.2f}" if medians[b] > 0 else "n/a"
    print(f"mode 3 / mode 0: {ratio('mode 3', 'mode 0')}; "
          f"mode 0 / tcpdump: {ratio('mode 0', 'tcpdump')}; "
          f"mode 0 / tcpdump text: {ratio('mode 0', 'tcpdump text')}")


if __name__ == "__main__":
    main()

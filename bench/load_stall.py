#!/usr/bin/python3
"""Stall run for the real hostwarden binary; a measurement, not a test.

Builds a test LAN of its own (two network namespaces joined by a veth pair) and, for each
capture mode and each stall, starts the service on the service's end, sends --rate new stations
a second (every ARP request from a sender not seen before) for --seconds, and stops the service
with SIGSTOP for the stall's length one second into the send, as a debugger, a swapped-out
machine or a paused VM would. Then it counts what was learned and reads the service's own
"capture statistics" line at stop.

Where the stations go: each one sent either reached the interface (the "at hw0" column counts
them) or the veth dropped it; each one at the interface was learned or lost, and a loss must
show in the stop line's dropped counts. "accounted" is learned + dropped + dropped by the
interface + events refused against the stations sent (or those at hw0, when the veth lost
some): 100% means no station vanished without a count. In mode 3 the packet driver's helper
keeps reading while the service is stopped, so only its queue bounds (or the kernel's ring
behind it) can lose frames; in mode 0 libpcap's ring (16 MiB) takes the stall alone. RSS is
the helper's peak resident size (mode 3), which its queue's cost shows in.

Needs root (namespaces, raw frames) and Debian's python. Example, from the repository:
  cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release
  cmake --build build/bench --target hostwarden frame-inject
  sudo /usr/bin/python3 bench/load_stall.py --stalls 5,20 --modes 0,3
"""

import argparse
import os
import shutil
import signal
import sys
import tempfile
import threading
import time

from bench_lan import (MARKERS, SENT, SERVICE_IF, Lan, Service, add_program_arguments, helper_of,
                       inject, resident_mb, send_marker)

STATION_MAC, STATION_IP = "00-50-56-00-00-00", "10.1.0.1"


def one_run(options, lan, mode, stall):
    run_dir = tempfile.mkdtemp(prefix="hw-stall-run-")
    service = Service(lan, options.binary,
                      f"[options]\ndns=0\nsyslog=0\nscript_new=0\n[capture]\nmode={mode}\n"
                      "index=0\n[mail]\nstart=0\n[web]\nstart=0\n",
                      env={"HOSTWARDEN_RUN_DIR": run_dir})
    helper = helper_of(service.proc.pid) if mode == 3 else None
    peak = {"rss": 0.0}
    stop_sampling = threading.Event()

    def sample():
        while helper is not None and not stop_sampling.wait(0.1):
            try:
                peak["rss"] = max(peak["rss"], resident_mb(helper))
            except OSError:
                return

    sampler = threading.Thread(target=sample)
    sampler.start()
    try:
        send_marker(options.frame_inject, lan, service, *MARKERS[0], time.monotonic())
        at_if = lan.link_stats(lan.service, SERVICE_IF)["rx"]["packets"]
        stations = int(options.rate * options.seconds)
        stopped = threading.Timer(1.0, os.kill, (service.proc.pid, signal.SIGSTOP))
        resumed = threading.Timer(1.0 + stall, os.kill, (service.proc.pid, signal.SIGCONT))
        stopped.start()
        resumed.start()
        report = inject(options.frame_inject, lan, "--arp", "request", "--src-mac", STATION_MAC,
                        "--sender-ip", STATION_IP, "--stations", str(stations),
                        "--count", str(stations), "--rate", str(options.rate))
        resumed.join()
        at_if = lan.link_stats(lan.service, SERVICE_IF)["rx"]["packets"] - at_if
        send_marker(options.frame_inject, lan, service, *MARKERS[1], time.monotonic())
        learned = len(service.learned())
        service.stop()
        counts, refused = service.capture_counts()
        received, dropped, by_interface = counts.get(SERVICE_IF, (0, 0, 0))
        return {"mode": mode, "stall": stall, "sent": int(SENT.search(report).group(1)),
                "at_if": at_if, "learned": learned, "received": received, "dropped": dropped,
                "by_interface": by_interface, "refused": refused or 0,
                "helper_rss": peak["rss"]}
    finally:
        stop_sampling.set()
        sampler.join()
        service.close()
        shutil.rmtree(run_dir, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    add_program_arguments(parser)
    parser.add_argument("--rate", type=int, default=2000, help="new stations a second")
    parser.add_argument("--stalls", default="5,20", help="SIGSTOP lengths in seconds")
    parser.add_argument("--seconds", type=float, default=0.0,
                        help="length of the send (default: the longest stall + 6 s)")
    parser.add_argument("--modes", default="0,3", help="capture modes, comma-separated")
    options = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("needs root: network namespaces and raw frames")
    if not options.binary or not options.frame_inject:
        sys.exit("build hostwarden and frame-inject first, or give --binary and --frame-inject")
    stalls = [float(s) for s in options.stalls.split(",")]
    if options.seconds <= 0:
        options.seconds = max(stalls) + 6
    modes = [int(m) for m in options.modes.split(",")]

    print(f"binary {options.binary}; {options.rate} new stations/s for {options.seconds:.0f} s, "
          "the service stopped 1 s in", flush=True)
    lan = Lan("hw-stall", "10.1.0.254/16")
    rows = []
    try:
        for stall in stalls:
            for mode in modes:
                rows.append(one_run(options, lan, mode, stall))
                print(f"  mode {mode}, stall {stall:.0f} s done", file=sys.stderr, flush=True)
    finally:
        lan.close()

    print(" | ".join(("mode", "stall s", "sent", "at hw0", "learned", "received", "dropped",
                      "by if", "refused", "accounted", "helper RSS MB", "verdict")))
    for r in rows:
        accounted = r["learned"] + r["dropped"] + r["by_interface"] + r["refused"]
        complete = r["learned"] >= r["sent"]
        print(" | ".join([
            f"{r['mode']}", f"{r['stall']:.0f}", f"{r['sent']}", f"{r['at_if']}",
            f"{r['learned']}", f"{r['received']}", f"{r['dropped']}", f"{r['by_interface']}",
            f"{r['refused']}", f"{accounted / max(min(r['sent'], r['at_if']), 1):.1%}",
            f"{r['helper_rss']:.1f}" if r["mode"] == 3 else "-",
            "all learned" if complete else
            ("loss counted" if accounted >= min(r["sent"], r["at_if"]) else "loss NOT counted"),
        ]))
    print("at hw0: station frames the service's interface received during the send; "
          "received, dropped, by if: the service's stop line; refused: events its queue "
          "refused; accounted: (learned + dropped + dropped by the interface + refused) / the "
          "stations sent (or at hw0, when fewer arrived); helper RSS MB: the helper's peak resident size")


if __name__ == "__main__":
    main()

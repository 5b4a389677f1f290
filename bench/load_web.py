#!/usr/bin/python3
"""HTTP load run for the real hostwarden binary's web server; a measurement, not a test.

Builds a test LAN of its own (two network namespaces joined by a veth pair), writes a host
table of --stations stations into a fresh program directory as hostwarden.xml, and starts the
service on the service's end (libpcap capture, mode 0, web on port 9090, names and alerts off).
Then:
  - memory: VmRSS (and VmHWM, the peak) of the service idle, then with --idle connections
    held open that send nothing, read from /proc/PID/status (namespaces do not hide PIDs);
  - throughput: Debian's wrk, run inside the service's namespace against 127.0.0.1:9090, for
    each path and each connection count (a path written "html:/..." is asked for with a
    browser's Accept header, so "/" gives the server-made station page, not the file): requests/s, the 99th percentile latency, answers
    other than 2xx/3xx (the 404s of a missing file count as answered)
    and wrk's socket errors, with the service's CPU over the run as a share of one core. wrk
    leaves answers slower than --timeout out of its latencies (they show as timeouts), so the
    default is long: 500 connections sharing the download of a large table need seconds each.
With --sightings R, frame-inject sends R ARP frames a second from the table's stations in turn
during each wrk run, so that last-seen times change under the load as on a busy segment.
wrk and the server share the machine's cores, so the figures are those of both together.

Needs root (namespaces), Debian's python and wrk (scripts/install-deps). Example, from the
repository:
  cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release
  cmake --build build/bench --target hostwarden frame-inject
  sudo /usr/bin/python3 bench/load_web.py --duration 10
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import time
from pathlib import Path

from bench_lan import Lan, Service, add_program_arguments, cpu_seconds, start_inject

PYTHON = "/usr/bin/python3"
PORT = 9090
DEADLINE = 30.0

BROWSER_ACCEPT = ("text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,"
                  "image/webp,image/apng,*/*;q=0.8")

# The size of the body of http://127.0.0.1:PORT + argv[1], asked for with the Accept argv[2].
BODY_SIZE = r"""
import sys, urllib.request
request = urllib.request.Request("http://127.0.0.1:%d" + sys.argv[1],
                                 headers={"Accept": sys.argv[2]})
with urllib.request.urlopen(request, timeout=30) as answer:
    print(len(answer.read()))
""" % PORT

# Holds argv[1] connections to 127.0.0.1:PORT open, sending nothing, until stdin closes.
HOLD_IDLE = r"""
import socket, sys
held = [socket.create_connection(("127.0.0.1", %d), timeout=10) for _ in range(int(sys.argv[1]))]
print("OPEN", len(held), flush=True)
sys.stdin.read()
""" % PORT


def host_table(stations):
    """A saved table of stations VMware stations with names, as the service writes one."""
    parts = ['<?xml version="1.0" encoding="ISO-8859-1"?>\n'
             '<?xml-stylesheet type="text/xsl" href="style.xsl"?>\n'
             '<root app="Hostwarden 0.1.0.0" time="12/16/26 13:05:09">']
    for n in range(1, stations + 1):
        parts.append(f"<node><MAC>005056-{n >> 16:02X}{n & 0xFFFF:04X}</MAC>"
                     f"<Vendor>VMware, Inc.</Vendor>"
                     f"<IP>10.{1 + (n >> 16)}.{(n >> 8) & 255}.{n & 255}</IP>"
                     f"<HostName>h{n}</HostName><LastSeen>12/16/26 12:00:00</LastSeen></node>")
    parts.append("</root>")
    return "".join(parts)


def status(pid):
    """VmRSS, VmHWM and the parts of VmRSS (RssAnon, RssFile, RssShmem) of pid in KiB."""
    fields = {}
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        key, _, value = line.partition(":")
        if key in ("VmRSS", "VmHWM", "RssAnon", "RssFile", "RssShmem"):
            fields[key] = int(value.split()[0])
    return fields


def open_descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def wait(condition, what, timeout=DEADLINE, step=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(step)
    raise RuntimeError(f"gave up after {timeout} s waiting for {what}")


def start_service(options, lan):
    """The service on a table of --stations stations, web on PORT."""
    return Service(lan, options.binary,
                   "[options]\ndns=0\nsyslog=0\nscript_new=0\n[capture]\nmode=0\nindex=0\n"
                   f"[mail]\nstart=0\n[web]\nstart=1\nport={PORT}\n",
                   prefix="hw-web-", files={"hostwarden.xml": host_table(options.stations)})


def settled_status(pid):
    """The memory figures once two readings 0.2 s apart agree (or after 5 s)."""
    last = status(pid)
    for _ in range(25):
        time.sleep(0.2)
        now = status(pid)
        if now == last:
            break
        last = now
    return last


def idle_memory(options, lan, service):
    before = settled_status(service.pid)
    descriptors = open_descriptors(service.pid)
    holder = subprocess.Popen(lan.command(PYTHON, "-c", HOLD_IDLE, str(options.idle)),
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        line = holder.stdout.readline()
        if not line.startswith("OPEN"):
            raise RuntimeError(f"idle connections not opened: {line!r}")
        # Accepted by the service, not only queued by the kernel: each holds a descriptor.
        wait(lambda: open_descriptors(service.pid) - descriptors >= options.idle,
             f"{options.idle} connections accepted")
        held = settled_status(service.pid)
    finally:
        holder.stdin.close()
        holder.wait(DEADLINE)
    return before, held


LATENCY_99 = re.compile(r"^\s*99%\s+([\d.]+)(us|ms|s)\s*$", re.M)
UNIT = {"us": 1e-3, "ms": 1.0, "s": 1e3}


def start_sightings(options, lan):
    """With --sightings, frame-inject sending ARP requests from the table's stations in turn,
    so that their last-seen times move all through a wrk run; None without."""
    if options.sightings <= 0:
        return None
    return start_inject(options.frame_inject, lan, "--count",
                        str(options.sightings * (options.duration + 10)), "--rate",
                        str(options.sightings), "--arp", "request", "--src-mac",
                        "00-50-56-00-00-01", "--sender-ip", "10.1.0.1", "--stations",
                        str(options.stations))


def stop_sightings(proc):
    if proc is not None:
        proc.terminate()
        proc.wait(DEADLINE)


def wrk(options, lan, service, path, connections):
    sightings = start_sightings(options, lan)
    try:
        return run_wrk(options, lan, service, path, connections)
    finally:
        stop_sightings(sightings)


def run_wrk(options, lan, service, path, connections):
    cpu = cpu_seconds(service.pid)
    started = time.monotonic()
    target, header = path, []
    if path.startswith("html:"):
        target, header = path[len("html:"):], ["-H", f"Accept: {BROWSER_ACCEPT}"]
    result = subprocess.run(
        lan.command(options.wrk, "-t", "2", "-c", str(connections), "-d", f"{options.duration}s",
                    "--timeout", f"{options.timeout}s", "--latency", *header,
                    f"http://127.0.0.1:{PORT}{target}"),
        capture_output=True, text=True, timeout=options.duration + DEADLINE,
    )
    wall = time.monotonic() - started
    cpu = cpu_seconds(service.pid) - cpu
    if result.returncode != 0:
        raise RuntimeError(f"wrk {path} -c {connections}: {result.stderr.strip()}")
    text = result.stdout
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1))
    p99 = LATENCY_99.search(text)
    other = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", text)
    errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)",
                       text)
    total = int(re.search(r"(\d+) requests in", text).group(1))
    # Answers later than --timeout are counted but left out of the latency figures.
    timeouts = int(errors.group(4)) if errors else 0
    return {
        "path": path,
        "connections": connections,
        "requests": total,
        "rate": rate,
        "p99_ms": (float(p99.group(1)) * UNIT[p99.group(2)] if p99 and timeouts < total
                   else float("nan")),
        "other": int(other.group(1)) if other else 0,
        "errors": "/".join(errors.groups()) if errors else "0/0/0/0",
        "cpu": cpu / wall,
        "raw": text,
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    add_program_arguments(parser)
    parser.add_argument("--wrk", default=shutil.which("wrk") or "/usr/bin/wrk")
    parser.add_argument("--stations", type=int, default=10_000, help="stations in the table")
    parser.add_argument("--paths", default="/,html:/,html:/?sort=-ip&page=7,"
                        "html:/?q=h12&sort=name,/api/stations?per=200,/speed,/nope.txt",
                        help="comma-separated")
    parser.add_argument("--connections", default="10,500", help="wrk -c values, comma-separated")
    parser.add_argument("--duration", type=int, default=10, help="seconds per wrk run")
    parser.add_argument("--timeout", type=int, default=30,
                        help="seconds before wrk counts an answer as a timeout")
    parser.add_argument("--idle", type=int, default=500, help="idle connections held open")
    parser.add_argument("--sightings", type=int, default=0,
                        help="ARP frames per second from the table's stations during each wrk "
                        "run, so that the table changes under the load (0: none)")
    parser.add_argument("--verbose", action="store_true", help="print wrk's own output too")
    options = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("needs root: network namespaces")
    if not options.binary:
        sys.exit("build hostwarden first, or give --binary")
    if options.sightings > 0 and not options.frame_inject:
        sys.exit("build frame-inject first, or give --frame-inject")
    if not os.access(options.wrk, os.X_OK):
        sys.exit("needs wrk: apt-get install wrk (scripts/install-deps)")
    connection_counts = [int(c) for c in options.connections.split(",")]

    print(f"binary {options.binary}; {options.stations} stations; {os.cpu_count()} CPUs shared "
          f"by wrk (2 threads) and the service; {options.sightings} sightings/s", flush=True)
    lan = Lan("hw-web", "10.77.0.1/24")
    service = None
    rows = []
    try:
        service = start_service(options, lan)
        size = (service.dir / "hostwarden.xml").stat().st_size
        print(f"hostwarden.xml: {size} bytes", flush=True)
        for page in ("/", "/?sort=-ip&page=7", "/?q=h12&sort=name", "/api/stations"):
            body = subprocess.run(lan.command(PYTHON, "-c", BODY_SIZE, page, BROWSER_ACCEPT),
                                  capture_output=True, text=True, timeout=DEADLINE, check=True)
            print(f"{page} as a browser asks: {body.stdout.strip()} bytes", flush=True)
        before, held = idle_memory(options, lan, service)
        for path in options.paths.split(","):
            for connections in connection_counts:
                row = wrk(options, lan, service, path, connections)
                rows.append(row)
                if options.verbose:
                    print(row["raw"], flush=True)
                print(f"  {path} -c {connections} done", file=sys.stderr, flush=True)
        after = status(service.pid)
        if service.proc.poll() is not None:
            raise RuntimeError(f"the service ended with {service.proc.returncode}")
    finally:
        if service is not None:
            service.close()
        lan.close()

    print("| path | -c | requests | requests/s | p99 ms | non-2xx/3xx | socket errors "
          "c/r/w/t | service CPU |")
    print("|---|---|---|---|---|---|---|---|")
    for row in rows:
        print(f"| {row['path']} | {row['connections']} | {row['requests']} | {row['rate']:.0f} "
              f"| {row['p99_ms']:.2f} | {row['other']} | {row['errors']} | {row['cpu']:.0%} |")
    print(f"VmRSS idle: {before['VmRSS']} KiB; with {options.idle} idle connections: "
          f"{held['VmRSS']} KiB (+{held['VmRSS'] - before['VmRSS']} KiB, "
          f"{(held['VmRSS'] - before['VmRSS']) / options.idle:.1f} KiB each); after the wrk "
          f"runs: {after['VmRSS']} KiB, peak (VmHWM) {after['VmHWM']} KiB")
    print("VmRSS parts idle: " + ", ".join(f"{k} {before[k]} KiB"
                                           for k in ("RssAnon", "RssFile", "RssShmem")))
    print("service CPU: user+system time over the wrk run's wall time, as a share of one core")


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""The real hostwarden binary's web server under a login flood, and under slow Range clients; a
measurement, not a test. Builds a test LAN of its own and starts the service with a web
password (a yescrypt hash, tens of milliseconds to check) and a host table of --stations
stations. Then:
  - logins: --guessers connections send wrong pairs as fast as they are answered, from two
    loopback addresses, for --duration seconds, while one client that logged in before asks
    again and again with its remembered header; prints the guessers' answers and the p50, p99
    and largest time of the remembered login;
  - ranges: --range-clients clients ask for "Range: bytes=0-999999999" of hostwarden.xml (the
    largest file served) and read nothing for a while; prints the service's VmRSS before and
    with them.
Needs root (namespaces). Example, from the repository:
  cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release
  cmake --build build/bench --target hostwarden
  sudo /usr/bin/python3 bench/load_login.py
"""

import argparse
import importlib.util
import json
import statistics
import subprocess
import sys
import time
from pathlib import Path

from bench_lan import Lan, Service, add_program_arguments, resident_mb
from load_web import host_table

sys.dont_write_bytecode = True
HERE = Path(__file__).resolve().parent
PYTHON = "/usr/bin/python3"
PORT = 9090
# "admin:open sesame", "admin:wrong"; a yescrypt hash of "open sesame".
RIGHT = "Basic YWRtaW46b3BlbiBzZXNhbWU="
WRONG = "Basic YWRtaW46d3Jvbmc="
YESCRYPT = "$y$j9T$KOWR3kEnYk3d/zck29RIP/$/H5K7jZAD.O89Qqkj/G1CMmWiggIZWW8uDfkmnYvzt1"

# Holds argv[1] connections that each ask for the whole file as a range and read nothing, until
# stdin closes. A small receive buffer keeps the server's answer waiting on the server's side.
SLOW_RANGES = r"""
import socket, sys
held = []
for _ in range(int(sys.argv[1])):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", %d))
    s.sendall(b"GET /hostwarden.xml HTTP/1.1\r\nHost: 127.0.0.1\r\n"
              b"Authorization: %s\r\nRange: bytes=0-999999999\r\n\r\n")
    held.append(s)
print("OPEN", len(held), flush=True)
sys.stdin.read()
""" % (PORT, RIGHT)


def flood_client():
    """The flood client of the end-to-end test, so both measure the same thing."""
    path = HERE.parent / "tests" / "e2e" / "web_guard_test.py"
    sys.path.insert(0, str(path.parent))
    spec = importlib.util.spec_from_file_location("web_guard_test", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.FLOOD_CLIENT


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    add_program_arguments(parser)
    parser.add_argument("--guessers", type=int, default=64)
    parser.add_argument("--duration", type=float, default=10.0)
    parser.add_argument("--range-clients", type=int, default=8)
    parser.add_argument("--stations", type=int, default=50000)
    options = parser.parse_args()
    if not options.binary:
        sys.exit("build hostwarden first, or give --binary")

    lan = Lan("hw-login", "10.77.0.1/24")
    service = None
    try:
        service = Service(lan, options.binary,
                          "[options]\ndns=0\nsyslog=0\nscript_new=0\n[capture]\nmode=0\nindex=0\n"
                          f"[mail]\nstart=0\n[web]\nstart=1\nport={PORT}\nuser=admin\n"
                          f"password={YESCRYPT}\n",
                          prefix="hw-login-", files={"hostwarden.xml": host_table(options.stations)})
        done = subprocess.run(
            lan.command(PYTHON, "-c", flood_client(), str(options.guessers),
                        str(options.duration), RIGHT, WRONG),
            capture_output=True, text=True, timeout=options.duration + 120, check=True)
        flood = json.loads(done.stdout)
        times_ms = [t * 1000 for t in flood["times"]]
        print(f"binary {options.binary}; {options.guessers} guessing connections for "
              f"{options.duration:g} s")
        print(f"guessers' answers: {flood['guesses']}; Retry-After seen: {flood['retry_after']}")
        print(f"remembered login: {len(times_ms)} requests, statuses "
              f"{sorted(set(flood['statuses']))}; p50 {statistics.median(times_ms):.2f} ms, "
              f"p99 {percentile(times_ms, 0.99):.2f} ms, max {max(times_ms):.2f} ms")

        size = (service.dir / "hostwarden.xml").stat().st_size
        before = resident_mb(service.pid)
        holder = subprocess.Popen(lan.command(PYTHON, "-c", SLOW_RANGES,
                                              str(options.range_clients)),
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            holder.stdout.readline()
            time.sleep(2)  # the server has read every request and filled the socket buffers
            held = resident_mb(service.pid)
        finally:
            holder.stdin.close()
            holder.wait(timeout=30)
        print(f"{options.range_clients} slow Range clients on hostwarden.xml ({size} bytes): "
              f"VmRSS {before:.1f} MB before, {held:.1f} MB with them "
              f"(+{held - before:.1f} MB)")
    finally:
        if service is not None:
            service.close()
        lan.close()


if __name__ == "__main__":
    main()

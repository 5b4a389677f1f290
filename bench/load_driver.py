#!/usr/bin/python3
"""Frame load through the packet driver's helper, whole path; a measurement, not a test.

Builds a test LAN of its own (two network namespaces joined by a veth pair), starts ndis5pkt
with its device socket in a temporary folder, binds a handle to the service's end, sets the
promiscuous filter and keeps one 65 536-byte read pending, as the service's reader does. tcpdump
(libpcap) captures on the same interface in the same run. frame-inject then sends --frames ARP
requests at full speed from the other end. Reported per run: the frames each path got, the
helper's frames per second (first to last frame) and frames per read, the helper's own
FramesIndicated / FramesDropped, and tcpdump's "captured" and "dropped by kernel" counts.
The ratio is the helper's frames over tcpdump's; the goal is at least 1.0, with no loss.

Needs root, Debian's python and tcpdump (scripts/install-deps). Example, from the repository:
  cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release
  cmake --build build/bench --target ndis5pkt frame-inject
  sudo /usr/bin/python3 bench/load_driver.py --frames 1000000 --runs 3
"""

import argparse
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

from bench_lan import IP, PEER_IF, SERVICE_IF, Lan, default_program

READ, CONTROL, CANCEL = 1, 3, 4
IOCTL_BIND, IOCTL_GET_STATISTICS, IOCTL_SET_OID = 0x80002000, 0x80002008, 0x80002014
OID_GEN_CURRENT_PACKET_FILTER, PROMISCUOUS = 0x0001010E, 0x20
SOURCE = bytes.fromhex("020000000042")  # frame-inject's --src-mac below


class Handle:
    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(str(path))
        self.ids = 0

    def send(self, kind, code=0, data=b"", output_length=0):
        self.ids += 1
        self.sock.sendall(struct.pack("<IIIIQ", kind, code, len(data), output_length, self.ids)
                          + data)

    def exactly(self, size):
        parts, got = [], 0
        while got < size:
            chunk = self.sock.recv(size - got)
            if not chunk:
                raise RuntimeError("the helper closed the connection")
            parts.append(chunk)
            got += len(chunk)
        return b"".join(parts)

    def reply(self):
        status, length, _ = struct.unpack("<IIQ", self.exactly(16))
        return status, self.exactly(length)

    def call(self, kind, code=0, data=b"", output_length=0):
        self.send(kind, code, data, output_length)
        return self.reply()


def count_ours(data):
    """The records of a read that came from the injector."""
    ours, at = 0, 0
    while at < len(data):
        (length,) = struct.unpack_from("<I", data, at)
        if data[at + 10:at + 16] == SOURCE:
            ours += 1
        at += 4 + length
    return ours


def run_once(args, lan, folder):
    path = folder / "ndis5pkt"
    helper = subprocess.Popen(lan.command(args.helper, "--socket", str(path)),
                              stderr=subprocess.PIPE, text=True)
    while not path.exists():
        if helper.poll() is not None:
            raise RuntimeError("ndis5pkt: " + helper.stderr.read())
        time.sleep(0.01)
    handle = Handle(path)
    status, _ = handle.call(CONTROL, IOCTL_BIND, f"\\Device\\{SERVICE_IF}".encode() + b"\0")
    assert status == 0, hex(status)
    status, _ = handle.call(CONTROL, IOCTL_SET_OID,
                            struct.pack("<II", OID_GEN_CURRENT_PACKET_FILTER, PROMISCUOUS))
    assert status == 0, hex(status)

    tcpdump = subprocess.Popen(lan.command("tcpdump", "-n", "-i", SERVICE_IF, "-w", "/dev/null",
                                           "ether", "src", "02:00:00:00:00:42"),
                               stderr=subprocess.PIPE, text=True)
    while "listening on" not in (tcpdump.stderr.readline() or "listening on"):
        pass

    got = {"frames": 0, "reads": 0, "first": None, "last": None}

    def reader():
        while got["frames"] < args.frames:
            handle.send(READ, output_length=65536)
            status, data = handle.reply()
            if status != 0:
                return
            ours = count_ours(data)
            if ours:
                now = time.monotonic()
                got["first"] = got["first"] or now
                got["last"] = now
                got["frames"] += ours
                got["reads"] += 1

    thread = threading.Thread(target=reader, daemon=True)
    thread.start()
    subprocess.run([IP, "netns", "exec", lan.peer, args.frame_inject, "--interface", PEER_IF,
                    "--count", str(args.frames), "--arp", "request",
                    "--src-mac", "02-00-00-00-00-42"], check=True)
    thread.join(args.drain)
    if thread.is_alive():
        # Frames were lost: end the read still pending, then the cancel's own reply.
        handle.send(CANCEL)
        thread.join()
        handle.reply()
    time.sleep(0.5)
    tcpdump.send_signal(signal.SIGINT)
    _, pcap_err = tcpdump.communicate(timeout=30)
    status, stats = handle.call(CONTROL, IOCTL_GET_STATISTICS, output_length=16)
    assert status == 0, hex(status)
    indicated, dropped = struct.unpack("<QQ", stats)
    helper.send_signal(signal.SIGTERM)
    helper.wait(30)
    captured = int(re.search(r"(\d+) packets captured", pcap_err).group(1))
    kernel_dropped = int(re.search(r"(\d+) packets dropped by kernel", pcap_err).group(1))
    elapsed = (got["last"] - got["first"]) if got["first"] else 0
    return {
        "helper": got["frames"],
        "per_second": got["frames"] / elapsed if elapsed else 0,
        "per_read": got["frames"] / got["reads"] if got["reads"] else 0,
        "indicated": indicated,
        "dropped": dropped,
        "pcap": captured,
        "pcap_dropped": kernel_dropped,
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--helper", default=default_program("build/bench/driver/ndis5pkt"))
    parser.add_argument("--frame-inject",
                        default=default_program("build/bench/tools/frame-inject"))
    parser.add_argument("--frames", type=int, default=1_000_000)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--drain", type=float, default=10.0, help="seconds to wait after the send")
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("needs root (network namespaces, raw sockets)")
    if not args.helper or not args.frame_inject:
        sys.exit("build ndis5pkt and frame-inject first (see --help)")

    print("| run | helper frames | helper frames/s | frames per read | indicated / dropped "
          "| tcpdump frames | tcpdump dropped | ratio |")
    print("|---|---|---|---|---|---|---|---|")
    for run in range(1, args.runs + 1):
        lan = Lan("hwdrv", "10.77.0.1/24")
        try:
            with tempfile.TemporaryDirectory() as folder:
                r = run_once(args, lan, Path(folder))
        finally:
            lan.close()
        ratio = r["helper"] / r["pcap"] if r["pcap"] else float("nan")
        print(f"| {run} | {r['helper']} | {r['per_second']:.0f} | {r['per_read']:.1f} "
              f"| {r['indicated']} / {r['dropped']} | {r['pcap']} | {r['pcap_dropped']} "
              f"| {ratio:.3f} |", flush=True)
    print(f"{args.frames} frames injected per run")


if __name__ == "__main__":
    main()

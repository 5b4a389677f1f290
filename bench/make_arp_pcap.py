#!/usr/bin/python3
"""Writes a pcap file of ARP requests for pcap-pipeline; standard library only.

Frame i comes from station i % STATIONS, so the first STATIONS ARP frames each bring a new
station and the rest refresh known ones. Station s has MAC 02-00 followed by s + 1 as four
big-endian bytes (locally administered, so no vendor matches, and never the prefix 00-00-00
that is no sighting) and IP 10.0.0.0 + s + 1. With --mixed every other frame is a broadcast
that matches no rule (a UDP datagram to 255.255.255.255, ports cycling over DHCP, NetBIOS and
a discovery port), so half the frames are ARP. Every frame is 60 bytes, the Ethernet minimum
without the FCS; timestamps start at --start and step --step-us microseconds.

Example:
  /usr/bin/python3 bench/make_arp_pcap.py --frames 1000000 --stations 10000 arp.pcap
"""

import argparse
import struct
import sys

FRAME_BYTES = 60
BROADCAST = b"\xff" * 6
GATEWAY_IP = bytes([10, 255, 255, 254])
# Destination ports of the background datagrams: DHCP server, NetBIOS name, SSDP.
BACKGROUND_PORTS = (67, 137, 1900)
# Records are written in batches of this many, to keep memory flat for large files.
BATCH = 65536
# Every station keeps an address inside 10.0.0.0/8.
MAX_STATIONS = (1 << 24) - 2


def station_mac(station):
    return b"\x02\x00" + struct.pack(">I", station + 1)


def station_ip(station):
    return struct.pack(">I", (10 << 24) + station + 1)


def arp_request(station):
    mac = station_mac(station)
    frame = (BROADCAST + mac + b"\x08\x06"
             + struct.pack(">HHBBH", 1, 0x0800, 6, 4, 1)  # Ethernet/IPv4, 6 + 4 bytes, request
             + mac + station_ip(station) + b"\x00" * 6 + GATEWAY_IP)
    return frame.ljust(FRAME_BYTES, b"\x00")


def ipv4_checksum(header):
    total = sum(struct.unpack(">10H", header))
    while total > 0xFFFF:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def udp_broadcast(station, port):
    payload = b"\x00" * (FRAME_BYTES - 14 - 20 - 8)
    udp = struct.pack(">HHHH", port, port, 8 + len(payload), 0) + payload
    header = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 64, 17, 0,
                         station_ip(station), b"\xff" * 4)
    header = header[:10] + struct.pack(">H", ipv4_checksum(header)) + header[12:]
    return BROADCAST + station_mac(station) + b"\x08\x00" + header + udp


def frames(count, stations, mixed):
    arp_sent = 0
    for i in range(count):
        if mixed and i % 2 == 1:
            yield udp_broadcast(i // 2 % stations, BACKGROUND_PORTS[i // 2 % len(BACKGROUND_PORTS)])
        else:
            yield arp_request(arp_sent % stations)
            arp_sent += 1


def write_pcap(out, count, stations, mixed, start, step_us):
    # Version 2.4, no time zone offset, snap length 65535, link type 1 (Ethernet).
    out.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
    batch = []
    for i, frame in enumerate(frames(count, stations, mixed)):
        at_us = start * 1_000_000 + i * step_us
        batch.append(struct.pack("<IIII", at_us // 1_000_000, at_us % 1_000_000, len(frame),
                                 len(frame)))
        batch.append(frame)
        if len(batch) >= 2 * BATCH:
            out.write(b"".join(batch))
            batch.clear()
    out.write(b"".join(batch))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--frames", type=int, required=True, help="frames in the file")
    parser.add_argument("--stations", type=int, required=True, help="distinct ARP senders")
    parser.add_argument("--mixed", action="store_true",
                        help="every other frame a broadcast that matches no rule")
    parser.add_argument("--start", type=int, default=1_700_000_000,
                        help="first timestamp, seconds since 1970")
    parser.add_argument("--step-us", type=int, default=10, help="microseconds between frames")
    parser.add_argument("output", help="the pcap file to write")
    args = parser.parse_args()
    if args.frames < 0 or not 1 <= args.stations <= MAX_STATIONS or args.step_us < 0:
        parser.error(f"need --frames >= 0, 1 <= --stations <= {MAX_STATIONS}, --step-us >= 0")
    with open(args.output, "wb") as out:
        write_pcap(out, args.frames, args.stations, args.mixed, args.start, args.step_us)
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""Smoke runs of pcap-pipeline on small files from make_arp_pcap.py: the figures it reports and
the log lines the pipeline wrote. Usage: pcap_pipeline_test.py --binary PATH --generator PATH"""

import argparse
import ipaddress
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

BINARY = None
GENERATOR = None
TIMEOUT_SECONDS = 60


def station_mac(station):
    # make_arp_pcap.py: 02-00 and then station + 1 in four bytes, written as the log writes it.
    digits = "0200%08X" % (station + 1)
    return digits[:6] + "-" + digits[6:]


def station_ip(station):
    return str(ipaddress.IPv4Address("10.0.0.0") + station + 1)


def figures(stdout):
    result = {}
    for line in stdout.splitlines():
        key, _, value = line.partition(": ")
        result[key] = value
    return result


class PcapPipelineTest(unittest.TestCase):
    def setUp(self):
        self.dir = Path(tempfile.mkdtemp(prefix="pcap-pipeline-test-"))
        self.addCleanup(subprocess.run, ["rm", "-rf", str(self.dir)], check=False)

    def make_pcap(self, frames, stations, *extra):
        path = self.dir / "arp.pcap"
        subprocess.run([sys.executable, GENERATOR, "--frames", str(frames), "--stations",
                        str(stations), *extra, str(path)], check=True, timeout=TIMEOUT_SECONDS)
        return path

    def run_tool(self, *args):
        done = subprocess.run([BINARY, *map(str, args)], capture_output=True, text=True,
                              timeout=TIMEOUT_SECONDS)
        self.assertEqual(done.returncode, 0, done.stderr)
        return figures(done.stdout)

    def test_lossless_learns_every_station_and_logs_each_once(self):
        pcap = self.make_pcap(1000, 100)
        program_dir = self.dir / "program"
        out = self.run_tool("--lossless", "--log", program_dir, pcap)
        self.assertEqual(out["frames"], "1000")
        self.assertEqual(out["arp_events"], "1000")
        self.assertEqual(out["stations"], "100")
        self.assertEqual(out["refused"], "0")
        log = (program_dir / "log.txt").read_text(encoding="latin-1")
        lead = "new entry added."
        added = [line[line.index(lead):] for line in log.splitlines() if lead in line]
        self.assertEqual(added, ["new entry added. (%d) %s - %s"
                                 % (s + 1, station_mac(s), station_ip(s)) for s in range(100)])

    def test_lossless_loses_nothing_past_the_queue_bound(self):
        # Every frame a new station, thirty times a queue of 1000 events: the main thread,
        # writing a log line per station, falls behind the reader, which must wait for it.
        pcap = self.make_pcap(30000, 30000)
        out = self.run_tool("--lossless", "--queue", "1000", pcap)
        self.assertEqual(out["arp_events"], "30000")
        self.assertEqual(out["stations"], "30000")
        self.assertEqual(out["refused"], "0")

    def test_mixed_file_posts_only_the_arp_half(self):
        pcap = self.make_pcap(2000, 100, "--mixed")
        out = self.run_tool(pcap)
        self.assertEqual(out["frames"], "2000")
        self.assertEqual(out["arp_events"], "1000")
        self.assertEqual(out["stations"], "100")
        # 2000 frames cannot fill the service's queue.
        self.assertEqual(out["refused"], "0")

    def test_pcap_only_reads_every_frame(self):
        pcap = self.make_pcap(1000, 100, "--mixed")
        out = self.run_tool("--pcap-only", pcap)
        self.assertEqual(out["frames"], "1000")
        self.assertEqual(out["bytes"], str(1000 * 60))

    def test_unreadable_file_fails_with_a_message(self):
        done = subprocess.run([BINARY, self.dir / "missing.pcap"], capture_output=True,
                              text=True, timeout=TIMEOUT_SECONDS)
        self.assertEqual(done.returncode, 1)
        self.assertIn("missing.pcap", done.stderr)


def main():
    global BINARY, GENERATOR
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--generator", required=True)
    args, rest = parser.parse_known_args()
    BINARY, GENERATOR = args.binary, args.generator
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()

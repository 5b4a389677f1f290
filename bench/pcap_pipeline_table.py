#!/usr/bin/python3
"""Runs pcap-pipeline over files of one size and several station counts; prints medians.

For each station count it writes a file with make_arp_pcap.py (kept in --dir, reused when
present), then runs pcap-pipeline --runs times in each of the modes asked for and
pcap-pipeline --pcap-only --runs times, one right after the other, and prints a table of
the medians. A measurement, not a test. Example, from the repository:
  cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release
  cmake --build build/bench --target pcap-pipeline
  /usr/bin/python3 bench/pcap_pipeline_table.py --binary build/bench/bench/pcap-pipeline \\
      --frames 1000000 --stations 1000,10000,100000
"""

import argparse
import statistics
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent


def figures(stdout):
    result = {}
    for line in stdout.splitlines():
        key, _, value = line.partition(": ")
        result[key] = value
    return result


def run(binary, *args):
    done = subprocess.run([binary, *map(str, args)], capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(f"{binary} {' '.join(map(str, args))} failed: {done.stderr.strip()}")
    return figures(done.stdout)


def median(runs, key):
    return statistics.median(float(r[key]) for r in runs)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", required=True, help="the pcap-pipeline executable")
    parser.add_argument("--frames", type=int, default=1_000_000)
    parser.add_argument("--stations", default="1000,10000,100000",
                        help="comma-separated station counts, one file each")
    parser.add_argument("--mixed", action="store_true", help="half the frames no ARP")
    parser.add_argument("--modes", default="default,lossless",
                        help="comma-separated: default, lossless")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--dir", default="/tmp/pcap-pipeline-files", help="where files go")
    args = parser.parse_args()

    Path(args.dir).mkdir(parents=True, exist_ok=True)
    rows = []
    for stations in (int(s) for s in args.stations.split(",")):
        name = f"arp_{args.frames}_{stations}{'_mixed' if args.mixed else ''}.pcap"
        pcap = Path(args.dir) / name
        if not pcap.exists():
            subprocess.run([sys.executable, HERE / "make_arp_pcap.py", "--frames",
                            str(args.frames), "--stations", str(stations),
                            *(["--mixed"] if args.mixed else []), str(pcap)], check=True)
        pcap_only = [run(args.binary, "--pcap-only", pcap) for _ in range(args.runs)]
        for mode in args.modes.split(","):
            flags = ["--lossless"] if mode == "lossless" else []
            runs = [run(args.binary, *flags, pcap) for _ in range(args.runs)]
            rows.append((stations, mode, runs, pcap_only))

    print(f"{args.frames} frames{' (half ARP)' if args.mixed else ''}, medians of {args.runs}")
    print("| stations | mode | ns/frame | main CPU ns/frame | main CPU us/new station"
          " | reader CPU ns/frame | refused | learned | max RSS MiB | pcap-only ns/frame |")
    print("|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|")
    for stations, mode, runs, pcap_only in rows:
        print(f"| {stations} | {mode} | {median(runs, 'ns_per_frame'):.0f}"
              f" | {median(runs, 'main_cpu_ns_per_frame'):.0f}"
              f" | {median(runs, 'main_cpu_ns_per_station') / 1000:.1f}"
              f" | {median(runs, 'reader_cpu_ns_per_frame'):.0f}"
              f" | {median(runs, 'refused'):.0f} | {median(runs, 'stations'):.0f}"
              f" | {median(runs, 'max_rss_kib') / 1024:.0f}"
              f" | {median(pcap_only, 'ns_per_frame'):.1f} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())

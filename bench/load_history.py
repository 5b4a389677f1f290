#!/usr/bin/python3
"""What the history store (history.sqlite) costs the real hostwarden binary; a measurement, not
a test.

Builds a test LAN of its own (two network namespaces joined by a veth pair, as load_steady.py)
and sends ARP frames with frame-inject from the peer's end. Stations are ARP senders
00-50-56-00-00-00 + i, 10.64.0.1 + i. Program directories go under --folder (default /var/tmp),
on a real disk: /proc/PID/io counts no writes to a tmpfs. Three sub-commands, each a table:

steady  --frames ARP requests cycling over --stations stations at --rate, to a fresh service with
        [history] start=0, then to another with start=1, each once every station has been
        learned (one frame each, a marker announced and the writer's second passed): the
        service's CPU (utime+stime, /proc/PID/stat, and its threads' schedstat) from the start
        of the send until a marker sent after it is announced and 2 s more (the store writes a
        second after a sighting at most), and the ratio on/off. Then, on the same service, --window seconds of sightings
        of the same stations at --window-rate (every station already learned and its holding
        written): the bytes it wrote (write_bytes of /proc/PID/io) a second, with history off
        and on, and the difference, which is the store's. The table's own 30-second save is in
        both figures.
storm   --stations new stations, one ARP request each, at frame-inject's ceiling (no --rate),
        once in capture mode 0 (libpcap) and once in mode 3 (the packet driver's helper): the
        stations announced in log.txt and, after the stop, those with a row in `holding`.
store   a store of --holdings holdings (several per station, over a year) and --events events,
        made in the service's own schema (the service creates the file, is stopped, and the
        rows are added with Python's sqlite3 module, indexes in place, as the service would
        have added them): the file's size and the bytes per holding of the holding table and
        its two indexes (the dbstat virtual table). Then the service starts on that folder with
        its web server, and, from the service's namespace over one keep-alive connection,
        --queries random "who had A at T" (/api/history?ip=A&at=T, T inside a holding of A) and
        "a station's holdings" (/api/history?mac=M) requests: their latencies (p50, p99, max).
        Last, a CSV export streamed to a reader that counts its rows, with the service's VmRSS
        every 50 ms: its growth over the export: every holding (/api/history?format=csv), every
        event (/api/events?format=csv) and the largest station's holdings.

Needs root (namespaces, raw frames) and Debian's python. Example, from the repository:
  cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DHW_BUILD_BENCH=OFF
  ninja -C build/bench hostwarden frame-inject
  sudo /usr/bin/python3 bench/load_history.py steady
  sudo /usr/bin/python3 bench/load_history.py storm
  sudo /usr/bin/python3 bench/load_history.py store
"""

import argparse
import json
import math
import os
import random
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

from bench_lan import (MARKERS, SERVICE_IF, Lan, Service, add_program_arguments, cpu_seconds,
                       finish_inject, resident_mb, send_marker, start_inject, thread_cpu)

PYTHON = "/usr/bin/python3"
STATION_MAC, STATION_IP = "00-50-56-00-00-00", "10.64.0.1"
SERVICE_ADDRESS = "10.1.0.254/16"
PORT = 9090
QUIET = "[options]\ndns=0\nsyslog=0\nscript_new=0\n[mail]\nstart=0\n"
# The writer flushes a second after a sighting at most; this covers it.
WRITER_SETTLE = 2.0


def load():
    return "load average " + ", ".join(f"{v:.2f}" for v in os.getloadavg())


def config(mode=0, history=1, web=0, extra=""):
    return (QUIET + f"[capture]\nmode={mode}\nindex=0\n[web]\nstart={web}\nport={PORT}\n"
            f"[history]\nstart={history}\n{extra}")


def station_macs(stations):
    """The service's spelling of the stations' MACs, as frame-inject numbers them."""
    return {f"005056-{i:06X}" for i in range(stations)}


def arp_frames(stations, count, rate=None):
    frames = ["--arp", "request", "--src-mac", STATION_MAC, "--sender-ip", STATION_IP,
              "--stations", str(stations), "--count", str(count)]
    return frames + (["--rate", str(rate)] if rate else [])


def written_bytes(pid):
    for line in Path(f"/proc/{pid}/io").read_text().splitlines():
        if line.startswith("write_bytes:"):
            return int(line.split()[1])
    return 0


def both_cpu(pid):
    return cpu_seconds(pid), sum(thread_cpu(pid).values())


def holding_macs(folder):
    """The MACs with a row in the stopped service's holding table."""
    db = sqlite3.connect(Path(folder) / "history.sqlite")
    try:
        return {mac for (mac,) in db.execute("SELECT DISTINCT mac FROM holding")}
    finally:
        db.close()


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, math.ceil(fraction * len(ordered)) - 1)]


# steady

def steady_service(options, lan, history):
    service = Service(lan, options.binary, config(history=history), folder=tempfile.mkdtemp(
        prefix="hw-history-", dir=options.folder))
    try:
        # Steady: every station learned, announced and its holding written before the count.
        finish_inject(start_inject(options.frame_inject, lan,
                                   *arp_frames(options.stations, options.stations, options.rate)))
        send_marker(options.frame_inject, lan, service, *MARKERS[0], time.monotonic())
        time.sleep(WRITER_SETTLE)
        before = both_cpu(service.pid)
        started = time.monotonic()
        sent, seconds = finish_inject(start_inject(
            options.frame_inject, lan,
            *arp_frames(options.stations, options.frames, options.rate)))
        drain = send_marker(options.frame_inject, lan, service, *MARKERS[1], time.monotonic())
        time.sleep(WRITER_SETTLE)
        cpu, exact = (now - then for now, then in zip(both_cpu(service.pid), before))
        learned = len(service.learned() & station_macs(options.stations))

        # The window: every station learned and its holding written; sightings go on.
        window_frames = int(options.window * options.window_rate)
        sender = start_inject(options.frame_inject, lan,
                              *arp_frames(options.stations, window_frames, options.window_rate))
        time.sleep(options.settle)
        bytes_before, window_start = written_bytes(service.pid), time.monotonic()
        window_cpu_before = cpu_seconds(service.pid)
        time.sleep(max(options.window - options.settle - 1, 1))
        window = time.monotonic() - window_start
        window_bytes = written_bytes(service.pid) - bytes_before
        window_cpu = cpu_seconds(service.pid) - window_cpu_before
        finish_inject(sender)
        service.stop()
        counts, refused = service.capture_counts()
        holdings = len(holding_macs(service.dir) & station_macs(options.stations)) if history \
            else 0
        history_lines = [t for t in service.log_lines if t.startswith("history")]
    finally:
        service.close()
    received, dropped, if_dropped = counts.get(SERVICE_IF, (math.nan,) * 3)
    return {"sent": sent, "rate": sent / seconds if seconds else math.inf,
            "wall": time.monotonic() - started, "drain": drain, "cpu": cpu, "exact": exact,
            "learned": learned, "dropped": dropped + if_dropped, "refused": refused or 0,
            "window": window, "write_bps": window_bytes / window, "window_cpu": window_cpu,
            "holdings": holdings, "history_lines": history_lines}


def steady(options, lan):
    rows = []
    for run in range(options.runs):
        pair = {history: steady_service(options, lan, history) for history in (0, 1)}
        rows.append(pair)
        print(f"  run {run + 1} done: CPU on/off {pair[1]['exact'] / pair[0]['exact']:.2f}",
              file=sys.stderr, flush=True)
    print("run | history | sent | sent/s | CPU s | exact s | drain s | learned | holdings | "
          "dropped | refused | window s | written KB/s | window CPU s")
    for run, pair in enumerate(rows, 1):
        for history in (0, 1):
            r = pair[history]
            print(f"{run} | {'on' if history else 'off'} | {r['sent']} | {r['rate']:.0f} | "
                  f"{r['cpu']:.2f} | {r['exact']:.3f} | {r['drain']:.3f} | "
                  f"{r['learned']}/{options.stations} | "
                  f"{r['holdings'] if history else '-'} | {r['dropped']} | {r['refused']} | "
                  f"{r['window']:.0f} | {r['write_bps'] / 1024:.1f} | {r['window_cpu']:.2f}")
            for line in r["history_lines"]:
                print(f"    log: {line}")
    ratios = [p[1]["exact"] / p[0]["exact"] for p in rows]
    ratios_ticks = [p[1]["cpu"] / p[0]["cpu"] for p in rows]
    extra = [(p[1]["write_bps"] - p[0]["write_bps"]) / 1024 for p in rows]
    per_frame = [(p[1]["exact"] - p[0]["exact"]) / options.frames * 1e9 for p in rows]
    window_ratios = [p[1]["window_cpu"] / p[0]["window_cpu"] for p in rows
                     if p[0]["window_cpu"] > 0]
    print(f"the history's CPU per frame sent: {', '.join(f'{n:.0f}' for n in per_frame)} ns; "
          f"window CPU on/off: {', '.join(f'{r:.2f}' for r in window_ratios)}")
    print(f"CPU on/off (schedstat): {', '.join(f'{r:.3f}' for r in ratios)}; median "
          f"{statistics.median(ratios):.3f} (target <= 1.10); from stat ticks: "
          f"{', '.join(f'{r:.3f}' for r in ratios_ticks)}")
    print(f"the store's writes (on - off): {', '.join(f'{e:.1f}' for e in extra)} KB/s; "
          "with history on: " + ", ".join(f"{p[1]['write_bps'] / 1024:.1f}" for p in rows) + " "
          "KB/s (target <= 64)")
    print(f"CPU: user+system of the service from the send's start until a marker sent after it "
          f"was announced and {WRITER_SETTLE:.0f} s more; window: {options.window:.0f} s of "
          f"{options.window_rate:.0f} frames/s over the same stations, measured from "
          f"{options.settle:.0f} s in; written: write_bytes of /proc/PID/io over it; holdings: "
          "stations with a row in holding after the stop")


# storm

def storm(options, lan):
    rows = []
    expected = station_macs(options.stations)
    for mode in (0, 3):
        run_dir = tempfile.mkdtemp(prefix="hw-history-run-")
        service = Service(lan, options.binary, config(mode=mode),
                          folder=tempfile.mkdtemp(prefix="hw-history-", dir=options.folder),
                          env={"HOSTWARDEN_RUN_DIR": run_dir})
        try:
            arrived = lan.link_stats(lan.service, SERVICE_IF)["rx"]["packets"]
            sent, seconds = finish_inject(start_inject(
                options.frame_inject, lan, *arp_frames(options.stations, options.stations)))
            arrived = lan.link_stats(lan.service, SERVICE_IF)["rx"]["packets"] - arrived
            send_end = time.monotonic()
            drain = send_marker(options.frame_inject, lan, service, *MARKERS[1], send_end)
            learned = len(service.learned() & expected)
            stop_start = time.monotonic()
            service.stop()
            stop_seconds = time.monotonic() - stop_start
            counts, refused = service.capture_counts()
            held = len(holding_macs(service.dir) & expected)
            history_lines = [t for t in service.log_lines if t.startswith("history")]
        finally:
            service.close()
            shutil.rmtree(run_dir, ignore_errors=True)
        received, dropped, if_dropped = counts.get(SERVICE_IF, (math.nan,) * 3)
        rows.append((mode, sent, sent / seconds if seconds else math.inf, arrived, drain,
                     learned, held, dropped + if_dropped, refused or 0, stop_seconds,
                     history_lines))
        print(f"  mode {mode} done", file=sys.stderr, flush=True)
    print("mode | sent | sent/s | at hw0 | drain s | learned | in holding | dropped | refused | "
          "stop s")
    for mode, sent, rate, arrived, drain, learned, held, dropped, refused, stop_s, lines in rows:
        print(f"{mode} | {sent} | {rate:.0f} | {arrived} | {drain:.2f} | "
              f"{learned}/{options.stations} | {held}/{options.stations} | {dropped} | "
              f"{refused} | {stop_s:.1f}")
        for line in lines:
            print(f"    log: {line}")
    print("learned: stations announced in log.txt; in holding: stations with a row in the "
          "holding table after the stop; dropped: capture drops in the stop line; refused: "
          "events refused (queue full); stop s: SIGTERM to exit")


# store

# Vendors' prefixes of a plausible office LAN.
OUIS = [0x00505600, 0x3C22FB, 0xF4D488, 0x001B21, 0xA4BB6D, 0x9C5C8E, 0x28D244, 0x00155D,
        0xB827EB, 0xDCA632, 0x70B3D5, 0x8C8590, 0xE4B97A, 0x000C29, 0x001E06, 0xACDE48]
KINDS = [("changed", 40), ("flipflop", 30), ("new", 10), ("conflict", 10), ("sweep", 5),
         ("link", 5)]
YEAR = 365 * 86_400


def make_stations(rng, count):
    macs = set()
    while len(macs) < count:
        macs.add((rng.choice(OUIS) << 24 | rng.getrandbits(24)) & 0xFFFFFFFFFFFF)
    return [f"{m >> 24:06X}-{m & 0xFFFFFF:06X}" for m in macs]


def pool_ip(rng):
    # A /16 of DHCP pools: 65 536 addresses shared over a year.
    return f"10.20.{rng.getrandbits(8)}.{rng.getrandbits(8)}"


def make_holdings(rng, macs, total, now, open_count):
    """Every station's holdings in time order, several each, ids given in order of
    first_seen as the store gives them; the last holding of open_count stations open."""
    per = [1] * len(macs)
    for _ in range(total - len(macs)):
        per[rng.randrange(len(macs))] += 1
    rows = []
    last = {}
    opened = set(rng.sample(range(len(macs)), open_count))
    for index, mac in enumerate(macs):
        ip = pool_ip(rng)
        count = per[index]
        # The station's time on the LAN: a stretch of the year ending now for the open ones.
        start = now - rng.randrange(86_400, YEAR)
        span = (now - start) / count
        for k in range(count):
            if k and rng.random() < 0.3:
                ip = pool_ip(rng)  # a new lease
            first = int(start + k * span + rng.random() * span * 0.2)
            last_seen = first + int(rng.random() * span * 0.7) + 60
            is_open = index in opened and k == count - 1
            if is_open:
                last_seen = now - rng.randrange(600)
            rows.append([first, mac, ip, last_seen, 1 if is_open else 0])
        last[mac] = rows[-1][3]
    rows.sort(key=lambda r: r[0])
    return rows, last


def event_rows(rng, macs, count, now):
    start = now - YEAR
    kinds = [k for k, weight in KINDS for _ in range(weight)]
    for i in range(count):
        at = start + i * YEAR // count
        kind = kinds[rng.getrandbits(16) % len(kinds)]
        mac = macs[rng.getrandbits(32) % len(macs)]
        ip = pool_ip(rng)
        if kind == "changed":
            text = f"address changed: {mac} from {pool_ip(rng)} to {ip}"
        elif kind == "flipflop":
            text = f"flip flop: {ip} moved from {macs[rng.getrandbits(32) % len(macs)]} to {mac}"
        elif kind == "new":
            text = f"new entry added. ({mac}) {mac} {ip}"
        elif kind == "conflict":
            text = f"address conflict: {ip} claimed by {mac}"
        elif kind == "sweep":
            text = f"address sweep from {mac} ({ip}): 64 addresses in 10 s"
        else:
            text = "link up on hw0"
            mac = ip = ""
        yield at, kind, mac, ip, text


def fill_store(path, options, rng):
    """The rows, added to the service's own file; returns the sample for the queries."""
    now = int(time.time())
    stations = max(1, options.holdings // options.per_station)
    macs = make_stations(rng, stations)
    holdings, last = make_holdings(rng, macs, options.holdings, now, min(10_000, stations))
    db = sqlite3.connect(path, isolation_level=None)
    db.execute("PRAGMA journal_mode = OFF")
    db.execute("PRAGMA synchronous = OFF")
    db.execute("PRAGMA cache_size = -2000000")
    started = time.monotonic()
    db.execute("BEGIN")
    db.executemany("INSERT INTO holding(id, mac, ip, vlan, first_seen, last_seen, open) "
                   "VALUES(?, ?, ?, 0, ?, ?, ?)",
                   ((i, mac, ip, first, last_seen, is_open)
                    for i, (first, mac, ip, last_seen, is_open) in enumerate(holdings, 1)))
    first_seen = {}
    for first, mac, _, _, _ in holdings:
        first_seen.setdefault(mac, first)
    db.executemany("INSERT INTO station(mac, first_seen, last_seen) VALUES(?, ?, ?)",
                   sorted((mac, first_seen[mac], last[mac]) for mac in macs))
    days = {}
    for first, mac, _, last_seen, _ in holdings:
        for day in range(first // 86_400, last_seen // 86_400 + 1):
            days.setdefault(day, [0, 0])[0] += 1
    for mac, first in first_seen.items():
        days.setdefault(first // 86_400, [0, 0])[1] += 1
    db.executemany("INSERT INTO day(day, stations, new_stations) VALUES(?, ?, ?)",
                   sorted((day * 86_400, s, n) for day, (s, n) in days.items()))
    db.executemany("INSERT OR IGNORE INTO name(mac, source, name, first_seen, last_seen) "
                   "VALUES(?, 'dhcp', ?, ?, ?)",
                   ((mac, f"host-{mac[7:].lower()}", first_seen[mac], last[mac])
                    for mac in macs[::2]))
    db.execute("COMMIT")
    holding_seconds = time.monotonic() - started
    print(f"  {len(holdings)} holdings of {stations} stations in {holding_seconds:.0f} s",
          file=sys.stderr, flush=True)
    rows = event_rows(rng, macs, options.events, now)
    batch = 1_000_000
    for done in range(0, options.events, batch):
        db.execute("BEGIN")
        db.executemany("INSERT INTO event(time, kind, mac, ip, text) VALUES(?, ?, ?, ?, ?)",
                       (next(rows) for _ in range(min(batch, options.events - done))))
        db.execute("COMMIT")
        print(f"  {done + batch} events, {time.monotonic() - started:.0f} s", file=sys.stderr,
              flush=True)
    db.execute("PRAGMA journal_mode = WAL")
    db.close()
    by_station = {}
    for first, mac, ip, last_seen, _ in holdings:
        by_station[mac] = by_station.get(mac, 0) + 1
    return {"holdings": holdings, "macs": macs, "stations": stations, "now": now,
            "busiest": max(by_station, key=by_station.get),
            "busiest_count": max(by_station.values()),
            "fill_seconds": time.monotonic() - started}


def store_sizes(path):
    """(file bytes, {table or index: bytes}) from dbstat."""
    db = sqlite3.connect(path)
    try:
        sizes = {}
        for name in ("holding", "holding_ip", "holding_mac", "event", "event_time", "event_mac",
                     "event_ip", "station", "station_first_seen", "name", "day"):
            sizes[name] = db.execute("SELECT coalesce(sum(pgsize), 0) FROM dbstat WHERE name = ?",
                                     (name,)).fetchone()[0]
        counts = {table: db.execute(f"SELECT count(*) FROM {table}").fetchone()[0]
                  for table in ("holding", "event", "station", "name")}
    finally:
        db.close()
    return Path(path).stat().st_size, sizes, counts


# Requests every line of argv[1] (paths) on one keep-alive connection; prints a JSON list of
# [seconds, status, holdings in the answer] per request.
QUERIES = r"""
import http.client, json, sys, time
paths = open(sys.argv[1]).read().split()
connection = http.client.HTTPConnection("127.0.0.1", %d, timeout=30)
results = []
for path in paths:
    for attempt in (0, 1):
        try:
            started = time.perf_counter()
            connection.request("GET", path)
            answer = connection.getresponse()
            body = answer.read()
            seconds = time.perf_counter() - started
            break
        except (http.client.HTTPException, OSError):
            connection.close()
            connection = http.client.HTTPConnection("127.0.0.1", %d, timeout=30)
    rows = len(json.loads(body)["holdings"]) if answer.status == 200 else -1
    results.append([seconds, answer.status, rows])
print(json.dumps(results))
""" % (PORT, PORT)

# Reads http://127.0.0.1:PORT + argv[1] as it streams; prints its status, lines, bytes, seconds.
EXPORT = r"""
import http.client, json, sys, time
connection = http.client.HTTPConnection("127.0.0.1", %d, timeout=120)
started = time.perf_counter()
connection.request("GET", sys.argv[1])
answer = connection.getresponse()
lines = size = 0
while chunk := answer.read(1 << 20):
    lines += chunk.count(b"\n")
    size += len(chunk)
print(json.dumps([answer.status, lines, size, time.perf_counter() - started]))
""" % PORT


class RssSampler(threading.Thread):
    def __init__(self, pid, step=0.05):
        super().__init__(daemon=True)
        self.pid, self.step = pid, step
        self.stopping = threading.Event()
        self.readings = []

    def run(self):
        while not self.stopping.is_set():
            try:
                self.readings.append(resident_mb(self.pid))
            except FileNotFoundError:
                break
            self.stopping.wait(self.step)

    def stop(self):
        self.stopping.set()
        self.join()


def export(lan, service, path):
    """(status, lines, bytes, seconds, RSS before MB, peak MB, samples) of one streamed export."""
    before = resident_mb(service.pid)
    sampler = RssSampler(service.pid)
    sampler.start()
    try:
        result = subprocess.run(lan.command(PYTHON, "-c", EXPORT, path), capture_output=True,
                                text=True, check=True)
    finally:
        sampler.stop()
    status, lines, size, seconds = json.loads(result.stdout)
    return status, lines, size, seconds, before, max(sampler.readings + [before]), \
        len(sampler.readings)


def query_paths(rng, sample, count):
    """count "who had A at T" paths, T inside a holding of A, and count station paths."""
    holdings, macs = sample["holdings"], sample["macs"]
    at_paths, mac_paths = [], []
    for _ in range(count):
        first, _, ip, last_seen, _ = holdings[rng.randrange(len(holdings))]
        at_paths.append(f"/api/history?ip={ip}&at={rng.randint(first, last_seen)}")
        mac_paths.append(f"/api/history?mac={macs[rng.randrange(len(macs))]}")
    return at_paths, mac_paths


def run_queries(lan, paths, folder):
    path_file = Path(folder) / "paths.txt"
    path_file.write_text("\n".join(paths))
    result = subprocess.run(lan.command(PYTHON, "-c", QUERIES, str(path_file)),
                            capture_output=True, text=True, check=True)
    return json.loads(result.stdout)


def store(options, lan):
    rng = random.Random(options.seed)
    folder = tempfile.mkdtemp(prefix="hw-history-store-", dir=options.folder)
    extra = "max_mb=65536\n"
    try:
        # The service makes the file: the schema is its own.
        first = Service(lan, options.binary, config(extra=extra), folder=folder)
        first.stop()
        path = str(Path(folder) / "history.sqlite")
        sample = fill_store(path, options, rng)
        size, sizes, counts = store_sizes(path)
        holding_bytes = sizes["holding"] + sizes["holding_ip"] + sizes["holding_mac"]
        print(f"store: {counts['holding']} holdings of {sample['stations']} stations, "
              f"{counts['event']} events, {counts['name']} names, filled in "
              f"{sample['fill_seconds']:.0f} s; file {size / 2**20:.0f} MiB")
        print("part | MiB | bytes per row")
        for name, value in sizes.items():
            rows = counts["event"] if name.startswith("event") else \
                counts["station"] if name.startswith("station") else \
                counts["name"] if name == "name" else counts["holding"]
            print(f"{name} | {value / 2**20:.1f} | "
                  f"{value / rows if rows and name != 'day' else math.nan:.1f}")
        print(f"bytes per holding, table and its indexes: {holding_bytes / counts['holding']:.1f} "
              "(target <= 150)")

        opened = time.monotonic()
        service = Service(lan, options.binary, config(web=1, extra=extra), folder=folder)
        try:
            rss_start = resident_mb(service.pid)
            warm = run_queries(lan, query_paths(rng, sample, 50)[0], folder)
            if any(status != 200 for _, status, _ in warm):
                raise RuntimeError(f"the API did not answer: {warm[:3]}")
            print(f"start on this store until the API answered: {time.monotonic() - opened:.1f} s")
            at_paths, mac_paths = query_paths(rng, sample, options.queries)
            print("query | requests | p50 ms | p99 ms | max ms | answers with rows | "
                  "not 200 (target p99 <= 10 ms)")
            for name, paths in (("who had A at T", at_paths), ("a station's holdings",
                                                                mac_paths)):
                results = run_queries(lan, paths, folder)
                seconds = [s * 1000 for s, _, _ in results]
                print(f"{name} | {len(results)} | {percentile(seconds, 0.5):.2f} | "
                      f"{percentile(seconds, 0.99):.2f} | {max(seconds):.2f} | "
                      f"{sum(rows > 0 for _, _, rows in results)} | "
                      f"{sum(status != 200 for _, status, _ in results)}")
            print("export | status | rows | MiB | s | rows/s | VmRSS before MiB | peak MiB | "
                  "growth MiB (target <= 16) | samples")
            for name, url in (("all holdings (csv)", "/api/history?format=csv"),
                              ("all events (csv)", "/api/events?format=csv"),
                              (f"station {sample['busiest']} ({sample['busiest_count']} "
                               "holdings, csv)",
                               f"/api/history?mac={sample['busiest']}&format=csv")):
                status, lines, size_bytes, seconds, before, peak, samples = export(
                    lan, service, url)
                print(f"{name} | {status} | {lines - 1} | {size_bytes / 2**20:.0f} | "
                      f"{seconds:.1f} | {(lines - 1) / seconds:.0f} | {before:.1f} | "
                      f"{peak:.1f} | {peak - before:.1f} | {samples}")
            print(f"service VmRSS at start {rss_start:.1f} MiB, at the end "
                  f"{resident_mb(service.pid):.1f} MiB")
            service.stop()
            lines = [t for t in service.log_lines if t.startswith("history")]
            for line in lines:
                print(f"    log: {line}")
        finally:
            service.stop()
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    print("latencies: each request's time from send to the whole answer read, on one "
          "keep-alive connection from the service's namespace; rows: the holdings in the JSON "
          "answer; VmRSS sampled every 50 ms during the export")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    add_program_arguments(parser)
    parser.add_argument("--folder", default="/var/tmp",
                        help="where program directories go (a real disk)")
    commands = parser.add_subparsers(dest="command", required=True)
    command = commands.add_parser("steady", help="CPU and disk writes, history off and on")
    command.add_argument("--frames", type=int, default=1_000_000)
    command.add_argument("--stations", type=int, default=10_000)
    command.add_argument("--rate", type=float, default=50_000, help="frames/s")
    command.add_argument("--window", type=float, default=180, help="seconds of steady sightings")
    command.add_argument("--window-rate", type=float, default=2000, help="frames/s")
    command.add_argument("--settle", type=float, default=5, help="seconds before the window")
    command.add_argument("--runs", type=int, default=1)
    command = commands.add_parser("storm", help="new stations at the injector's ceiling")
    command.add_argument("--stations", type=int, default=120_000)
    command = commands.add_parser("store", help="a big store: size, queries, export")
    command.add_argument("--holdings", type=int, default=1_000_000)
    command.add_argument("--per-station", type=int, default=5, help="holdings per station")
    command.add_argument("--events", type=int, default=10_000_000)
    command.add_argument("--queries", type=int, default=1000)
    command.add_argument("--seed", type=int, default=1)
    options = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("needs root: network namespaces and raw frames")
    if not options.binary or not options.frame_inject:
        sys.exit("build hostwarden and frame-inject first, or give --binary and --frame-inject")

    print(f"binary {options.binary}; {options.command}: "
          + ", ".join(f"{k} {v}" for k, v in sorted(vars(options).items())
                      if k not in ("binary", "frame_inject", "command"))
          + f"; {os.cpu_count()} CPUs, {load()}", flush=True)
    lan = Lan("hw-history", SERVICE_ADDRESS)
    try:
        {"steady": steady, "storm": storm, "store": store}[options.command](options, lan)
    finally:
        lan.close()
    print(f"after: {load()}")


if __name__ == "__main__":
    main()

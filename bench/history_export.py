"""The resident memory of an export: history-page-server (tests/www) over a fake store of N
made-up holdings, read whole by curl as CSV or NDJSON; prints the rows, bytes, time and the
server's resident set before and at its peak. An export holds one page of rows at a time, so
the growth stays flat however many rows there are.

  /usr/bin/python3 bench/history_export.py build/tests/history-page-server [rows] [csv|ndjson]
"""

import subprocess
import sys
import time
from pathlib import Path

ASSETS = Path(__file__).resolve().parent.parent / "resources" / "www"


def memory(pid):
    figures = {}
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        key, _, value = line.partition(":")
        if key in ("VmRSS", "VmHWM"):
            figures[key] = int(value.split()[0])
    return figures


def main():
    server_path = sys.argv[1]
    rows = int(sys.argv[2]) if len(sys.argv) > 2 else 1_000_000
    kind = sys.argv[3] if len(sys.argv) > 3 else "csv"
    server = subprocess.Popen([server_path, str(ASSETS), str(rows)], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    try:
        base = f"http://127.0.0.1:{int(server.stdout.readline())}"
        # The threads and a page made once, so that only the export's growth is counted.
        subprocess.run(["curl", "-sS", "-o", "/dev/null", f"{base}/history"], check=True)
        before = memory(server.pid)
        start = time.monotonic()
        curl = subprocess.Popen(["curl", "-sS", f"{base}/api/history?mac=02000A-000001&format={kind}"],
                                stdout=subprocess.PIPE)
        lines = size = 0
        for line in curl.stdout:
            lines += 1
            size += len(line)
        curl.wait()
        after = memory(server.pid)
        print(f"{kind}: {lines} lines, {size} bytes in {time.monotonic() - start:.1f} s; "
              f"resident {before['VmRSS']} KiB before, peak {after['VmHWM']} KiB "
              f"(+{after['VmHWM'] - before['VmRSS']} KiB)")
    finally:
        server.stdin.close()  # its signal to end
        server.wait()
        server.stdout.close()


if __name__ == "__main__":
    main()

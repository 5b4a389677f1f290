#!/usr/bin/python3
"""Runs last in the end-to-end suite: fails when a process the suite started is still running.

The suite's tests run with HW_E2E_SUITE set to the build directory; every process they start
(the service, its packet driver's helper, the helpers the driver tests run) inherits it. A
service killed without its stop leaves its helper running, parented to init, which is what this
catches. Each one found is named and killed, so that it does not outlive the run."""

import os
import signal
import sys
from pathlib import Path


def main():
    marker = b"HW_E2E_SUITE=" + os.fsencode(sys.argv[1]) + b"\0"
    left = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit() or int(entry.name) == os.getpid():
            continue
        try:
            environ = (entry / "environ").read_bytes() + b"\0"
            argv = (entry / "cmdline").read_bytes().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue  # gone meanwhile, or a kernel thread
        if (b"\0" + environ).find(b"\0" + marker) >= 0:
            left.append((int(entry.name), argv.strip()))
    for pid, argv in left:
        print(f"left running by the end-to-end suite: pid {pid}: {argv}", file=sys.stderr)
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    sys.exit(1 if left else 0)


if __name__ == "__main__":
    main()

"""smtp_sink.py's server on a fixed address and port instead of a free loopback port, for a
client whose SMTP port cannot be chosen (port 25 inside a test's network namespace). Writes each
message as smtp_sink.py does. Prints "PORT <n>" once it listens; runs until its standard input
closes.

usage: smtp_sink_at.py FOLDER ADDRESS PORT"""

import os
import sys

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from aiosmtpd.controller import Controller  # noqa: E402
from smtp_sink import Sink  # noqa: E402


def main():
    folder, address, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
    controller = Controller(Sink(folder), hostname=address, port=port)
    controller.start()
    print(f"PORT {controller.port}", flush=True)
    sys.stdin.read()
    controller.stop()


if __name__ == "__main__":
    main()

"""A UDP listener for tests, standing in for a syslog host: binds the address and port given on
the command line and writes each datagram it receives, as received, to its own numbered file in
the folder given (0001, 0002, ...). Prints "PORT <n>" once it listens; runs until its standard
input closes.

usage: datagram_sink.py FOLDER ADDRESS PORT"""

import os
import select
import socket
import sys


def main():
    folder, address, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((address, port))
    print(f"PORT {sock.getsockname()[1]}", flush=True)
    count = 0
    while True:
        ready, _, _ = select.select([sock, sys.stdin], [], [])
        if sys.stdin in ready and not sys.stdin.buffer.read1(4096):
            break
        if sock in ready:
            data = sock.recv(65536)
            count += 1
            name = os.path.join(folder, f"{count:04d}")
            with open(name + ".tmp", "wb") as out:
                out.write(data)
            os.rename(name + ".tmp", name)  # readers never see half a datagram
    sock.close()


if __name__ == "__main__":
    main()

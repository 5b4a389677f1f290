#!/usr/bin/python3
"""The packet driver's helper, ndis5pkt, run for real inside a test network namespace and
spoken to over its device socket as the service speaks to it: bind to the veth, set the
packet filter, read injected frames as records, write a frame that reaches the peer, read the
statistics; and its start-up refusals."""

import os
import signal
import socket
import struct
import subprocess
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import hwtest  # noqa: E402
from hwtest import PEER_IF, SERVICE_IF, Lan, wait_until  # noqa: E402

HELPER = None

IOCTL_BIND = 0x80002000
IOCTL_UNBIND = 0x80002004
IOCTL_GET_STATISTICS = 0x80002008
IOCTL_SET_OID = 0x80002014
OID_GEN_CURRENT_PACKET_FILTER = 0x0001010E
PROMISCUOUS = 0x20
READ, WRITE, CONTROL = 1, 2, 3
STATUS_SUCCESS = 0

# One frame seen at the peer: waits for an Ethernet frame of EtherType 0x88b5 (local
# experimental) on the interface and prints it as hex.
CATCH_FRAME = r"""
import socket, sys
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x88b5))
s.bind((sys.argv[1], 0))
s.settimeout(10)
print("READY", flush=True)
print(s.recv(65536).hex(), flush=True)
"""


class Device:
    """One handle of the driver's device: a connection to its socket."""

    def __init__(self, test, path):
        # The socket lives in the file system, so it is reached from any network namespace.
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(hwtest.DEADLINE_SECONDS)
        self.sock.connect(str(path))
        test.addCleanup(self.sock.close)
        self.next_id = 0

    def send(self, kind, code=0, data=b"", output_length=0):
        self.next_id += 1
        self.sock.sendall(struct.pack("<IIIIQ", kind, code, len(data), output_length,
                                      self.next_id) + data)
        return self.next_id

    def _exactly(self, size):
        data = b""
        while len(data) < size:
            chunk = self.sock.recv(size - len(data))
            if not chunk:
                raise AssertionError("the helper closed the connection")
            data += chunk
        return data

    def reply(self):
        status, length, request_id = struct.unpack("<IIQ", self._exactly(16))
        return request_id, status, self._exactly(length)

    def call(self, kind, code=0, data=b"", output_length=0):
        request_id = self.send(kind, code, data, output_length)
        answer_id, status, output = self.reply()
        if answer_id != request_id:
            raise AssertionError(f"reply {answer_id} to request {request_id}")
        return status, output


def end_process(proc):
    proc.kill()
    proc.wait(hwtest.DEADLINE_SECONDS)
    proc.stdout.close()


def records(data):
    """The frames of a read's output, each a length field and that many bytes."""
    frames = []
    while data:
        (length,) = struct.unpack_from("<I", data)
        frames.append(data[4:4 + length])
        data = data[4 + length:]
    return frames


def inject_bytes(*frame):
    result = subprocess.run([hwtest.FRAME_INJECT, "--print", *frame], capture_output=True,
                            text=True, check=True)
    return [bytes.fromhex(line) for line in result.stdout.split()]


class Helper:
    """ndis5pkt running in netns with its device socket in a folder of the test's own."""

    def __init__(self, test, netns, path):
        self.path = path
        self.stderr_path = hwtest.temp_dir(test) / "stderr"
        with open(self.stderr_path, "wb") as stderr:
            self.proc = subprocess.Popen(netns.command(HELPER, "--socket", str(path)),
                                         stderr=stderr)
        test.addCleanup(self._kill)

    def wait_listening(self):
        wait_until(lambda: self.path.exists() or self.proc.poll() is not None,
                   "the helper's socket")

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        return self.proc.wait(hwtest.DEADLINE_SECONDS)

    def stderr(self):
        return self.stderr_path.read_text(errors="replace")

    def _kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(hwtest.DEADLINE_SECONDS)


class PacketDriver(unittest.TestCase):
    def test_bound_handle_reads_the_wire_and_writes_to_it(self):
        lan = Lan(self)
        path = hwtest.temp_dir(self) / "ndis5pkt"
        helper = Helper(self, lan.service, path)
        helper.wait_listening()
        device = Device(self, path)

        name = f"\\Device\\{SERVICE_IF}".encode() + b"\0"
        self.assertEqual(device.call(CONTROL, IOCTL_BIND, name), (STATUS_SUCCESS, b""))
        self.assertEqual(
            device.call(CONTROL, IOCTL_SET_OID,
                        struct.pack("<II", OID_GEN_CURRENT_PACKET_FILTER, PROMISCUOUS)),
            (STATUS_SUCCESS, b""))

        # A read pends until frames come; a burst fills one read.
        read_id = device.send(READ, output_length=65536)
        frame = ("--arp", "request", "--src-mac", "00-50-56-00-00-10", "--stations", "3")
        sent = inject_bytes("--count", "3", *frame)
        lan.inject("--count", "3", *frame)
        got = []
        while len(got) < 3:
            answer_id, status, output = device.reply()
            self.assertEqual((answer_id, status), (read_id, STATUS_SUCCESS))
            # IPv6 neighbour and listener messages of the link may come along.
            got += [r for r in records(output) if r[12:14] == b"\x08\x06"]
            if len(got) < 3:
                read_id = device.send(READ, output_length=65536)
        self.assertEqual(got, sent)

        # A written frame goes out unchanged.
        catcher = subprocess.Popen(lan.peer.command(hwtest.PYTHON, "-c", CATCH_FRAME, PEER_IF),
                                   stdout=subprocess.PIPE, text=True)
        self.addCleanup(end_process, catcher)
        self.assertEqual(catcher.stdout.readline().strip(), "READY")
        out = bytes.fromhex("ffffffffffff 020000000099 88b5".replace(" ", "")) + bytes(range(46))
        status, _ = device.call(WRITE, data=out)
        self.assertEqual(status, STATUS_SUCCESS)
        self.assertEqual(bytes.fromhex(catcher.stdout.readline().strip()), out)

        status, statistics = device.call(CONTROL, IOCTL_GET_STATISTICS, output_length=16)
        self.assertEqual(status, STATUS_SUCCESS)
        indicated, dropped = struct.unpack("<QQ", statistics)
        self.assertGreaterEqual(indicated, 3)
        self.assertEqual(dropped, 0)
        self.assertEqual(device.call(CONTROL, IOCTL_UNBIND), (STATUS_SUCCESS, b""))

        self.assertEqual(helper.stop(), 0)
        self.assertFalse(path.exists())
        self.assertEqual(helper.stderr(), "")

    def test_start_fails_clearly_where_it_cannot_listen(self):
        lan = Lan(self)
        folder = hwtest.temp_dir(self)
        first = Helper(self, lan.service, folder / "ndis5pkt")
        first.wait_listening()
        taken = Helper(self, lan.service, folder / "ndis5pkt")
        self.assertEqual(taken.proc.wait(hwtest.DEADLINE_SECONDS), 1)
        self.assertEqual(
            taken.stderr(),
            f"ndis5pkt: {folder / 'ndis5pkt'}: another helper is listening there: "
            "Address already in use\n")
        missing = Helper(self, lan.service, folder / "no" / "ndis5pkt")
        self.assertEqual(missing.proc.wait(hwtest.DEADLINE_SECONDS), 1)
        self.assertTrue(missing.stderr().startswith(
            f"ndis5pkt: {folder / 'no' / 'ndis5pkt'}: cannot listen: "), missing.stderr())
        self.assertEqual(first.stop(), 0)


def main():
    global HELPER
    args = list(sys.argv[1:])
    if "--helper" in args:
        at = args.index("--helper")
        HELPER = args[at + 1]
        del args[at:at + 2]
    sys.argv[1:] = args
    hwtest.main(needs_frame_inject=True)


def setUpModule():
    hwtest.skip_unless_root("network namespaces and raw sockets")


if __name__ == "__main__":
    main()

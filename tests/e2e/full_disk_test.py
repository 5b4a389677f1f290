"""Runs the real hostwarden binary with its program directory on a small tmpfs of the test's
own, in a private mount namespace, and fills that disk to the last byte while the service
captures: the saved host table and the activity log must come through whole."""

import ctypes
import errno
import os
import re
import select
import shutil
import struct
import subprocess
import sys
import time
import unittest

sys.dont_write_bytecode = True  # keep the source tree clean when ctest runs us
import capture_test  # noqa: E402
import hwtest  # noqa: E402
from hwtest import DEADLINE_SECONDS, Program  # noqa: E402

LIBC = ctypes.CDLL(None, use_errno=True)
CLONE_NEWNS = 0x00020000
MS_REC = 0x4000
MS_PRIVATE = 1 << 18
IN_DELETE = 0x00000200
IN_NONBLOCK = 0o4000
TEMPORARY = re.compile(r"hostwarden\.xml\.tmp-[0-9a-f]{8}")


def enter_private_mount_namespace():
    """From here on this process's mounts are its own; they go when it ends."""
    if (LIBC.unshare(CLONE_NEWNS) != 0
            or LIBC.mount(None, b"/", None, MS_REC | MS_PRIVATE, None) != 0):
        raise unittest.SkipTest(
            f"private mount namespace refused: {os.strerror(ctypes.get_errno())}")


def mount_tmpfs(test, folder, size_bytes):
    subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size_bytes}", "tmpfs", str(folder)],
                   check=True, timeout=DEADLINE_SECONDS)
    test.addCleanup(subprocess.run, ["umount", str(folder)], timeout=DEADLINE_SECONDS)


def fill_up(folder):
    """Writes zeros to folder/filler until the file system takes no byte more."""
    block = bytes(64 * 1024)
    with open(folder / "filler", "wb", buffering=0) as filler:
        while True:
            try:
                filler.write(block)
            except OSError as error:
                if error.errno != errno.ENOSPC:
                    raise
                return


class Deletions:
    """Names of the files deleted from a folder, as inotify reports them. A save that fails
    deletes its temporary file; one that works renames it, which is no deletion."""

    def __init__(self, test, folder):
        self.fd = LIBC.inotify_init1(IN_NONBLOCK)
        if self.fd < 0:
            raise AssertionError(f"inotify_init1: {os.strerror(ctypes.get_errno())}")
        test.addCleanup(os.close, self.fd)
        if LIBC.inotify_add_watch(self.fd, str(folder).encode(), IN_DELETE) < 0:
            raise AssertionError(f"inotify_add_watch: {os.strerror(ctypes.get_errno())}")
        self.names = []

    def wait_for(self, count, pattern, what):
        """The deleted names matching pattern once there are count of them."""
        deadline = time.monotonic() + DEADLINE_SECONDS
        while len([n for n in self.names if pattern.fullmatch(n)]) < count:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.fd], [], [], left)[0]:
                raise AssertionError(f"gave up waiting for {what}; deleted: {self.names}")
            data = os.read(self.fd, 65536)
            offset = 0
            while offset < len(data):
                _, _, _, length = struct.unpack_from("iIII", data, offset)
                name = data[offset + 16:offset + 16 + length].rstrip(b"\0").decode()
                self.names.append(name)
                offset += 16 + length
        return [n for n in self.names if pattern.fullmatch(n)]


# The history's lines would blur the count of lost log lines; it has a test of its own below.
NO_HISTORY_CONFIG = capture_test.BASE_CONFIG + "[history]\nstart=0\n"


def program_on_tmpfs(test, config):
    """A Program whose directory is a tmpfs with room for the binary and 2 MiB more; the mount
    hides what Program put there."""
    program = Program(test, config)
    mount_tmpfs(test, program.dir, os.path.getsize(hwtest.BINARY) + 2 * 1024 * 1024)
    shutil.copy2(hwtest.BINARY, program.exe)
    program.config_path.write_text(config)
    return program


class FullDisk(unittest.TestCase):
    def test_full_disk_keeps_the_last_table_and_counts_the_lost_log_lines(self):
        program = program_on_tmpfs(self, NO_HISTORY_CONFIG)
        watch = capture_test.Watch(self, None, program=program)
        watch.lan.inject(*capture_test.arp("request", "00-50-56-00-01-00", "10.77.0.20",
                                           stations=3, count=3))
        program.wait_for_table(lambda nodes: len(nodes) == 3, "3 nodes")
        saved = (program.dir / "hostwarden.xml").read_bytes()
        deletions = Deletions(self, program.dir)

        fill_up(program.dir)
        # 200 new stations while the disk is full: their log lines need more than the last
        # page of log.txt has left.
        watch.lan.inject(*capture_test.arp("request", "00-50-56-00-02-00", "10.77.1.1",
                                           stations=200, count=200))
        failed = deletions.wait_for(2, TEMPORARY, "two failed saves")
        self.assertEqual((program.dir / "hostwarden.xml").read_bytes(), saved)
        self.assertEqual(sorted(p.name for p in program.dir.iterdir() if
                                TEMPORARY.fullmatch(p.name)), [], failed)
        self.assertTrue(program.alive())

        (program.dir / "filler").unlink()
        nodes = program.wait_for_table(lambda nodes: len(nodes) == 203, "203 nodes")
        self.assertEqual(len({node["MAC"] for node in nodes}), 203)
        self.assertEqual([p.name for p in program.dir.iterdir() if TEMPORARY.fullmatch(p.name)],
                         [])

        # Every line in the file is whole (program.log() checks each); what is missing is
        # counted: the new stations' lines and the save's failure line, unless the last page
        # of log.txt took them.
        lost = hwtest.wait_until(
            lambda: [t for t in program.log_texts() if t.endswith(" log lines lost: No space "
                                                                  "left on device")],
            "the count of lost lines")
        texts = program.log_texts()
        lost = [t for t in texts if t.endswith(" log lines lost: No space left on device")]
        failure = [t for t in texts if t.startswith("array_to_xml exception: ")]
        self.assertLessEqual(len(failure), 1, texts)
        new_lines = [t for t in texts if t.startswith("new entry added. (")]
        # A slow run writes in smaller batches, some of which the last page still takes: each
        # write that works again counts the lines lost since the one before.
        self.assertEqual(sum(int(t.split()[0]) for t in lost),
                         203 - len(new_lines) + 1 - len(failure), texts)
        again = [t for t in texts if t.startswith("hostwarden.xml saved again after ")]
        self.assertEqual(len(again), 1, texts)
        self.assertGreaterEqual(int(again[0].split()[4]), len(failed), again)

        final = watch.stop()
        self.assertEqual(final[-2:], ["stopped", hwtest.BANNER])

    def test_the_history_keeps_what_a_full_disk_refused_and_writes_it_when_space_returns(self):
        sqlite3 = shutil.which("sqlite3")
        if sqlite3 is None:
            self.skipTest("needs Debian's sqlite3 client (scripts/install-deps)")
        program = program_on_tmpfs(self, capture_test.BASE_CONFIG.replace(
            "[web]\nstart=0\n", "[web]\nstart=1\nport=9090\n"))
        store = program.dir / "history.sqlite"
        watch = capture_test.Watch(self, None, program=program)
        watch.lan.inject(*capture_test.arp("request", "00-50-56-00-01-00", "10.77.0.20",
                                           stations=3, count=3))
        program.wait_for_table(lambda nodes: len(nodes) == 3, "3 nodes")

        def holdings():
            done = subprocess.run([sqlite3, "-readonly", str(store),
                                   "SELECT count(*) FROM holding"],
                                  capture_output=True, text=True, timeout=DEADLINE_SECONDS)
            return int(done.stdout) if done.returncode == 0 else None

        def write_errors():
            # The failure's log line may itself find no room: the metric always counts.
            status, body = hwtest.http_get(watch.lan.service, "9090/metrics")
            found = re.search(r"^hostwarden_history_write_errors_total (\d+)$", body, re.M)
            return int(found.group(1)) if status == 200 and found else 0

        hwtest.wait_until(lambda: holdings() == 3 or None, "3 holdings")

        fill_up(program.dir)
        # More stations than the pages the file and its log have left can take.
        watch.lan.inject(*capture_test.arp("request", "00-50-56-00-02-00", "10.77.1.1",
                                           stations=2000, count=2000))
        hwtest.wait_until(lambda: write_errors() > 0 or None, "a failed history write")
        self.assertTrue(program.alive())

        (program.dir / "filler").unlink()
        again = hwtest.wait_until(
            lambda: [t for t in program.log_texts() if t.startswith("history written again: ")],
            "the history written again")
        self.assertEqual(len(again), 1, again)
        self.assertEqual(watch.stop()[-2:], ["stopped", hwtest.BANNER])
        self.assertEqual(holdings(), 2003)
        done = subprocess.run([sqlite3, "-readonly", str(store), "PRAGMA integrity_check"],
                              capture_output=True, text=True, timeout=DEADLINE_SECONDS)
        self.assertEqual(done.stdout.strip(), "ok")


def setUpModule():
    hwtest.skip_unless_root("network namespaces and a mount namespace")
    enter_private_mount_namespace()


if __name__ == "__main__":
    hwtest.main(needs_frame_inject=True)

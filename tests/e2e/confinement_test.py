"""Runs the real binary as the unit runs it, with setpriv standing in for systemd: an
unprivileged user holding only CAP_NET_RAW and CAP_NET_ADMIN as ambient capabilities, no new
privileges, its run-time files in $RUNTIME_DIRECTORY and a program directory set up as the
package sets it up. It must capture in both modes, save its table, write its log and hand
exactly those capabilities to the packet driver's helper."""

import itertools
import json
import os
import pwd
import stat
import subprocess
import sys
import unittest
from pathlib import Path

sys.dont_write_bytecode = True  # keep the source tree clean when ctest runs us
import hwtest  # noqa: E402
from hwtest import Lan, Program, wait_until  # noqa: E402

# CAP_NET_ADMIN is bit 12, CAP_NET_RAW bit 13.
NET_CAPS = (1 << 12) | (1 << 13)
CAP_NAMES = "net_raw,+net_admin"
_user_numbers = itertools.count(1)


class SystemUser:
    """A system user and group of the test's own, removed at the end of the test (after the
    processes that ran as it, whose clean-ups were added later and run first)."""

    def __init__(self, test):
        self.name = f"hw-e2e-{os.getpid()}-{next(_user_numbers)}"
        subprocess.run(["useradd", "--system", "--user-group", "--no-create-home", "--no-log-init",
                        "--home-dir", "/nonexistent", "--shell", "/usr/sbin/nologin", self.name],
                       check=True, capture_output=True, timeout=hwtest.DEADLINE_SECONDS)
        test.addCleanup(subprocess.run, ["userdel", self.name], capture_output=True)
        entry = pwd.getpwnam(self.name)
        self.uid, self.gid = entry.pw_uid, entry.pw_gid


class ConfinedProgram(Program):
    """The program directory as the package leaves it (root:GROUP 1775, config.INI root:GROUP
    0640); $RUNTIME_DIRECTORY as systemd makes it for RuntimeDirectory= (the user's, 0755) in
    place of HOSTWARDEN_RUN_DIR; a temporary directory of the user's own, as PrivateTmp= gives."""

    def __init__(self, test, config, user):
        super().__init__(test, config)
        self.user = user
        os.chown(self.dir, 0, user.gid)
        os.chmod(self.dir, 0o1775)
        os.chown(self.config_path, 0, user.gid)
        os.chmod(self.config_path, 0o640)
        for folder, mode in ((self.run_dir, 0o755), (self.tmp_dir, 0o700)):
            os.chown(folder, user.uid, user.gid)
            os.chmod(folder, mode)

    def env(self, extra=None):
        env = super().env(extra)
        del env["HOSTWARDEN_RUN_DIR"]
        env["RUNTIME_DIRECTORY"] = str(self.run_dir)
        return env

    def start_confined(self, netns):
        setpriv = ["setpriv", f"--reuid={self.user.uid}", f"--regid={self.user.gid}",
                   "--clear-groups", f"--inh-caps=-all,+{CAP_NAMES}",
                   f"--ambient-caps=-all,+{CAP_NAMES}", f"--bounding-set=-all,+{CAP_NAMES}",
                   "--no-new-privs", "--", str(self.exe)]
        return self.start(netns, env={"HOSTWARDEN_TEST_SAVE_INTERVAL_MS": "300"},
                          command=setpriv)


def process_status(pid):
    """The fields of /proc/PID/status that say who a process is and what it may do."""
    fields = dict(line.split(":", 1) for line in
                  Path(f"/proc/{pid}/status").read_text().splitlines())
    return {
        "uid": fields["Uid"].split(),
        "gid": fields["Gid"].split(),
        "groups": fields["Groups"].split(),
        **{name: int(fields[name], 16) for name in ("CapInh", "CapPrm", "CapEff", "CapBnd",
                                                     "CapAmb")},
        "no_new_privs": fields["NoNewPrivs"].strip(),
    }


def registry_entry(program):
    """The helper's entry in the registry under $RUNTIME_DIRECTORY, once it is there."""
    path = program.run_dir / "services" / "ndis5pkt"
    if not path.is_file():
        return None
    return dict(line.partition("=")[::2] for line in path.read_text().splitlines()
                if not line.startswith("argument="))


class Confined(unittest.TestCase):
    def check_confined(self, pid, user):
        status = process_status(pid)
        self.assertEqual(status, {
            "uid": [str(user.uid)] * 4, "gid": [str(user.gid)] * 4, "groups": [],
            "CapInh": NET_CAPS, "CapPrm": NET_CAPS, "CapEff": NET_CAPS, "CapBnd": NET_CAPS,
            "CapAmb": NET_CAPS, "no_new_privs": "1",
        })

    def test_captures_and_writes_its_files_with_only_the_raw_capture_capabilities(self):
        for mode in (0, 3):
            with self.subTest(mode=mode):
                user = SystemUser(self)
                program = ConfinedProgram(self, f"[options]\ndns=0\n[capture]\nmode={mode}\n",
                                          user)
                lan = Lan(self)
                program.start_confined(lan.service)
                program.wait_started()
                self.check_confined(program.pid, user)
                if mode == 3:
                    entry = wait_until(lambda: registry_entry(program), "the helper's entry")
                    self.assertEqual(Path(entry["image"]).parent, program.tmp_dir)
                    self.check_confined(int(entry["pid"]), user)
                    self.assertTrue(stat.S_ISSOCK(os.stat(program.run_dir / "ndis5pkt").st_mode))

                lan.inject("--arp", "request", "--src-mac", "00-50-56-00-07-00",
                           "--sender-ip", "10.77.0.70", "--stations", "3", "--count", "3")
                nodes = program.wait_for_table(lambda n: len(n) == 3, "3 stations saved")
                self.assertEqual(sorted(n["IP"] for n in nodes),
                                 ["10.77.0.70", "10.77.0.71", "10.77.0.72"])
                status, body = hwtest.http_get(lan.service, "9090/api/stations?sort=ip")
                self.assertEqual(status, 200, body)
                self.assertEqual([s["ip"] for s in json.loads(body)["stations"]],
                                 ["10.77.0.70", "10.77.0.71", "10.77.0.72"])

                self.assertEqual(program.stop(), 0, program.stderr())
                texts = [line.text for line in program.final_log()]
                self.assertIn("started", texts)
                self.assertEqual(texts[-2:], ["stopped", hwtest.BANNER])
                for name in ("hostwarden.xml", "log.txt"):
                    info = os.stat(program.dir / name)
                    self.assertEqual((info.st_uid, info.st_gid), (user.uid, user.gid), name)


def setUpModule():
    hwtest.skip_unless_root("network namespaces, a system user and setpriv")


if __name__ == "__main__":
    hwtest.main(needs_frame_inject=True)

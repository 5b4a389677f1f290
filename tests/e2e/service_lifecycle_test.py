"""Starts, controls and stops the real hostwarden binary and checks what an administrator sees:
log.txt, the exit code, stdout and stderr, the unit file, systemd and syslog datagrams. Every run
happens inside network namespaces of the test's own; one that should keep running gets a veth
pair, since the service stops at start on a machine without a running interface."""

import datetime
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import unittest
from pathlib import Path

sys.dont_write_bytecode = True  # keep the source tree clean when ctest runs us
import hwtest  # noqa: E402
from hwtest import (  # noqa: E402
    BANNER,
    BASE_FILTER,
    DatagramListener,
    Lan,
    NONE_REFUSED,
    Netns,
    Program,
    capture_start,
    capture_stop,
    start_block,
)


def config_error_lines(program):
    """What a configuration read writes before it fails on a value."""
    return start_block(program.dir)[:4]


def started_lines(test, program, texts, **capture):
    """What a start that captures (or not) with capture's settings logs, the adapter list being
    the one the service found in the namespace."""
    return capture_start(program.dir, hwtest.pcap_listing(test, texts), **capture)


def start_ready(test):
    """A Program on a test LAN once it has reported ready, and the listener of its reports."""
    program = Program(test)
    notify = program.start_notified(Lan(test).service)
    test.assertEqual(notify.receive(), b"READY=1")
    return program, notify


class StartAndStop(unittest.TestCase):
    def test_runs_until_stop_signal_and_logs_start_and_stop(self):
        cases = [
            # Without config.INI every setting is zero: libpcap on adapter 0.
            ("no config.INI, SIGTERM", None, signal.SIGTERM, {}),
            ("no capture, SIGINT", "[capture]\nmode=0\nindex=-2\n", signal.SIGINT,
             {"index": -2, "web_port": 9090}),
            ("valid values", "[options]\nsyslog=0\n[capture]\nmode=0\nhsrp=1\n[web]\nstart=0\n",
             signal.SIGTERM, {"capture_filter": BASE_FILTER + " or (udp and port 1985)"}),
        ]
        for name, config, signo, capture in cases:
            with self.subTest(name):
                lan = Lan(self)
                program = Program(self, config).start(lan.service)
                program.wait_started()
                service_tid = program.log()[0].tid
                self.assertIn(service_tid, program.thread_ids())

                self.assertEqual(program.stop(signo), 0)
                ended = datetime.datetime.now()
                lines = program.final_log()
                texts = [line.text for line in lines]
                # A capture that was open writes its counts at stop.
                stop = ([NONE_REFUSED, "stopped", BANNER] if capture.get("index", 0) < 0
                        else capture_stop(self, texts))
                self.assertEqual(texts, started_lines(self, program, texts, **capture) + stop)
                self.assertEqual({line.tid for line in lines}, {service_tid})
                for line in lines:
                    self.assertTrue(program.started_at <= line.when <= ended, line)

    def test_notify_socket_gets_each_state_change(self):
        program = Program(self)
        # The socket's path reaches it across the network namespace.
        notify = program.start_notified(Lan(self).service)

        self.assertEqual(notify.receive(), b"READY=1")
        # Ready means started: the configuration has been read and capture is on by then.
        texts = program.log_texts()
        self.assertEqual(texts, started_lines(self, program, texts))
        program.send(signal.SIGTSTP)
        self.assertEqual(notify.receive(), b"STATUS=Paused")
        program.send(signal.SIGCONT)
        self.assertEqual(notify.receive(), b"STATUS=Running")
        program.send(signal.SIGTERM)
        self.assertEqual(notify.receive(), b"STOPPING=1")

        self.assertEqual(program.wait_exit(), 0)
        self.assertEqual(notify.pending(), [])

    def test_start_that_stops_by_itself_never_reports_ready(self):
        program = Program(self)
        # Loopback only: the service finds itself offline.
        notify = program.start_notified(Netns(self))
        self.assertEqual(notify.receive(), b"STOPPING=1")
        self.assertEqual(program.wait_exit(), 1)
        self.assertEqual(program.stderr(), "hostwarden: IsOnline: False...Stopping\n")
        self.assertEqual(notify.pending(), [])

    def test_pause_keeps_the_process_running(self):
        program, notify = start_ready(self)

        program.send(signal.SIGTSTP)
        self.assertEqual(notify.receive(), b"STATUS=Paused")
        # 'T' would mean the kernel stopped the whole process instead.
        self.assertNotIn(program.state(), ("T", "t"))
        self.assertTrue(program.alive())

    def test_stop_while_paused(self):
        program, notify = start_ready(self)
        program.send(signal.SIGTSTP)
        self.assertEqual(notify.receive(), b"STATUS=Paused")

        self.assertEqual(program.stop(signal.SIGTERM), 0)
        texts = [line.text for line in program.final_log()]
        self.assertEqual(texts, started_lines(self, program, texts) + capture_stop(self, texts))


class StartFailures(unittest.TestCase):
    BAD_VALUES = [
        ("boolean as a word", "[options]\nsyslog=yes\n",
         "options/syslog: 'yes' is not a valid boolean value"),
        ("empty boolean", "[options]\nsyslog=\n",
         "options/syslog: '' is not a valid boolean value"),
        ("integer with a letter", "[capture]\nmode=2x\n",
         "capture/mode: '2x' is not a valid integer value"),
    ]

    def test_bad_value_ends_the_service(self):
        for name, config, message in self.BAD_VALUES:
            with self.subTest(name):
                program = Program(self, config).start(Netns(self))
                # No signal: the process ends by itself.
                code = program.wait_exit()
                self.assertGreater(code, 0)
                self.assertIn("Service failed on execute: " + message, program.stderr())
                self.assertEqual(
                    [line.text for line in program.final_log()], config_error_lines(program)
                )

    def test_bad_value_goes_to_syslog(self):
        hwtest.skip_unless_root("a private mount namespace")
        for tool in ("unshare", "mount"):
            if shutil.which(tool) is None:
                self.skipTest(f"{tool} is not installed")
        config, message = self.BAD_VALUES[0][1:]
        program = Program(self, config)
        # Stands in for /dev inside the namespace: /dev/null and our own /dev/log.
        dev = hwtest.temp_dir(self, "dev")
        (dev / "null").touch()
        syslog = DatagramListener(self, dev / "log")
        setup_failed = 97
        script = (
            'mount --bind /dev/null "$1/null" && mount --bind "$1" /dev || exit %d; exec "$2"'
            % setup_failed
        )
        program.start(
            Netns(self),
            command=["unshare", "--mount", "--propagation", "private",
                     "sh", "-c", script, "sh", str(dev), str(program.exe)]
        )
        code = program.wait_exit()
        stderr = program.stderr()
        if code == setup_failed or stderr.startswith("unshare:"):
            self.skipTest(f"no private mount namespace here: {stderr.strip()}")

        self.assertGreater(code, 0)
        datagram = syslog.receive().decode(errors="replace")
        # <27> is facility daemon (3) * 8 + priority err (3).
        self.assertRegex(
            datagram,
            r"^<27>.*\bhostwarden(\[\d+\])?: "
            + re.escape("Service failed on execute: " + message)
            + r"\n?$",
        )

    def test_config_that_is_a_directory_ends_the_service(self):
        program = Program(self)
        program.config_path.mkdir()
        program.start(Netns(self))
        code = program.wait_exit()
        self.assertGreater(code, 0)  # an exit, not a crash
        stderr = program.stderr()
        self.assertIn(str(program.config_path), stderr)
        self.assertIn("it is a directory", stderr)
        self.assertEqual([line.text for line in program.final_log()], config_error_lines(program))

    def test_log_that_is_a_directory_ends_the_service(self):
        program = Program(self)
        program.log_path.mkdir()
        program.start(Netns(self))
        code = program.wait_exit()
        self.assertGreater(code, 0)
        self.assertIn("Service failed on execute: I/O error 21", program.stderr())  # EISDIR


class Reload(unittest.TestCase):
    def test_sighup_reads_the_config_again(self):
        program = Program(self, "[options]\nsyslog=0\n[capture]\nmode=0\n")
        program.start(Lan(self).service)
        program.wait_started()
        program.send(signal.SIGHUP)
        program.wait_configured(2)
        self.assertTrue(program.alive())

        self.assertEqual(program.stop(), 0)
        lines = program.final_log()
        texts = [line.text for line in lines]
        started = started_lines(self, program, texts, web_port=9090)
        block = start_block(program.dir)
        self.assertEqual(texts, started + block + capture_stop(self, texts))
        reread = lines[len(started):len(started) + len(block)]
        self.assertEqual(len({line.tid for line in reread}), 1, reread)

    def test_sighup_with_bad_config_logs_the_error_and_keeps_running(self):
        program = Program(self, "[capture]\nmode=0\nindex=-2\n").start(Lan(self).service)
        program.wait_started()
        with open(program.config_path, "a") as config:
            config.write("[options]\nsyslog=yes\n")
        program.send(signal.SIGHUP)
        error = "ReadConfig exception: options/syslog: 'yes' is not a valid boolean value"
        program.wait_for_log_count(error)
        self.assertTrue(program.alive())

        self.assertEqual(program.stop(), 0)
        texts = [line.text for line in program.final_log()]
        self.assertEqual(
            texts,
            started_lines(self, program, texts, index=-2, web_port=9090)
            + config_error_lines(program)
            + [error, NONE_REFUSED, "stopped", BANNER],
        )

    def test_unwritable_log_loses_lines_but_not_the_service(self):
        program, notify = start_ready(self)

        program.log_path.unlink()
        program.log_path.mkdir()
        program.send(signal.SIGHUP)
        # Signals are taken one at a time, lowest number first, so the pause report comes only
        # once the reload has run into the unwritable log.
        program.send(signal.SIGTSTP)
        self.assertEqual(notify.receive(), b"STATUS=Paused")
        self.assertTrue(program.alive())
        program.send(signal.SIGCONT)
        self.assertEqual(notify.receive(), b"STATUS=Running")

        program.log_path.rmdir()
        program.send(signal.SIGHUP)
        program.wait_configured()
        self.assertEqual(program.stop(), 0)
        texts = [line.text for line in program.final_log()]
        # The new file starts with the count of what the failed reload lost: its banner and
        # the line reporting the failure.
        self.assertEqual(texts, ["2 log lines lost: Is a directory"] + start_block(program.dir)
                         + capture_stop(self, texts))


def parse_unit(text):
    """{section: [(key, value), ...]} of a systemd unit file."""
    sections = {}
    current = None
    for line in text.splitlines():
        if not line.strip() or line.startswith(("#", ";")):
            continue
        if line.startswith("["):
            current = sections.setdefault(line.strip()[1:-1], [])
        else:
            key, _, value = line.partition("=")
            current.append((key.strip(), value.strip()))
    return sections


class Switches(unittest.TestCase):
    def unit_file(self, program):
        return program.unit_dir / "hostwarden.service"

    def test_unknown_switch_exits_with_usage(self):
        for switch in ("/foo", "bar", "--install"):
            with self.subTest(switch):
                program = Program(self)
                result = program.run_switches(switch)
                self.assertEqual(result.returncode, 2)
                self.assertIn("unknown switch", result.stderr)
                self.assertIn("usage:", result.stderr)
                self.assertFalse(program.log_path.exists())
                self.assertEqual(os.listdir(program.unit_dir), [])

    def test_install_writes_the_unit_file(self):
        for switch in ("/INSTALL", "-install", "/Install"):
            with self.subTest(switch):
                program = Program(self)
                result = program.run_switches(switch)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout.strip(), "Service installed successfully")
                unit = parse_unit(self.unit_file(program).read_text())
                self.assertIn(("Description", "Hostwarden"), unit["Unit"])
                self.assertIn(("Wants", "network-online.target"), unit["Unit"])
                self.assertIn(("After", "network-online.target"), unit["Unit"])
                self.assertIn(("Type", "notify"), unit["Service"])
                self.assertIn(("ExecStart", f'"{program.exe}"'), unit["Service"])
                self.assertIn(("WantedBy", "multi-user.target"), unit["Install"])
                self.assertFalse(program.log_path.exists())

    def test_exec_start_takes_the_path_literally(self):
        # systemd expands '%' and '$' unless doubled, and C escapes inside quotes.
        cases = [
            ("blank and percent", "with blank 50%", "with blank 50%%"),
            ("dollar", "cost$HOME", "cost$$HOME"),
            ("backslash", "back\\nslash", "back\\\\nslash"),
            ("double quote", 'say"hi', 'say\\"hi'),
        ]
        for name, dir_name, written in cases:
            with self.subTest(name):
                program = Program(self, dir_name=dir_name)
                result = program.run_switches("/INSTALL")
                self.assertEqual(result.returncode, 0, result.stderr)
                unit = parse_unit(self.unit_file(program).read_text())
                expected = f'"{program.dir.parent / written / "hostwarden"}"'
                self.assertIn(("ExecStart", expected), unit["Service"])

    def test_uninstall_removes_the_unit_file_once(self):
        program = Program(self)
        self.assertEqual(program.run_switches("/INSTALL").returncode, 0)
        result = program.run_switches("/UNINSTALL")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.strip(), "Service uninstalled successfully")
        self.assertFalse(self.unit_file(program).exists())

        again = program.run_switches("/UNINSTALL")
        self.assertEqual(again.returncode, 1)
        self.assertEqual(again.stdout, "")

    def test_silent_prints_nothing(self):
        program = Program(self)
        installed = program.run_switches("/INSTALL", "/SILENT")
        self.assertEqual((installed.returncode, installed.stdout), (0, ""))
        self.assertTrue(self.unit_file(program).is_file())
        removed = program.run_switches("-uninstall", "-silent")
        self.assertEqual((removed.returncode, removed.stdout), (0, ""))
        self.assertFalse(self.unit_file(program).exists())

    def private_system(self):
        """A copy of /etc, for the user INSTALL creates, and an empty folder to hide systemd's
        run-time marker under; both for a private mount namespace (see install_privately)."""
        hwtest.skip_unless_root("a private mount namespace")
        if shutil.which("unshare") is None or not Path("/etc/systemd/system").is_dir():
            self.skipTest("needs unshare and /etc/systemd/system")
        etc = hwtest.temp_dir(self, "etc")
        shutil.copytree("/etc", etc, symlinks=True, dirs_exist_ok=True)
        return etc, hwtest.temp_dir(self)

    def install_privately(self, program, etc, run_systemd, path=None, switch="/INSTALL"):
        """Runs /INSTALL (or switch) for the system's unit folder in a mount namespace where
        /etc is the copy etc and /run/systemd the folder run_systemd, so that neither the
        machine's users nor its units change."""
        setup_failed = 97
        script = (
            'mount --bind "$1" /etc || exit %d; '
            'if [ -e /run/systemd ]; then mount --bind "$2" /run/systemd || exit %d; '
            'elif [ -e "$2/system" ]; then mount -t tmpfs tmpfs /run && '
            'mkdir -p /run/systemd/system || exit %d; fi; '
            'exec "$3" "$4"' % (setup_failed, setup_failed, setup_failed)
        )
        env = program.env()
        del env["HOSTWARDEN_UNIT_DIR"]
        if path is not None:
            env["PATH"] = f"{path}:{env['PATH']}"
        result = subprocess.run(
            ["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh",
             str(etc), str(run_systemd), str(program.exe), switch],
            env=env, cwd=program.work, stdin=subprocess.DEVNULL, capture_output=True, text=True,
            timeout=hwtest.DEADLINE_SECONDS,
        )
        if result.returncode == setup_failed or result.stderr.startswith("unshare:"):
            self.skipTest(f"no private mount namespace here: {result.stderr.strip()}")
        return result

    def test_install_without_a_running_systemd_says_what_it_did_not_do(self):
        program = Program(self)
        etc, no_systemd = self.private_system()
        result = self.install_privately(program, etc, no_systemd)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stdout, "")
        self.assertEqual(
            result.stderr,
            "Service failed to install with error: wrote /etc/systemd/system/hostwarden.service, "
            "but systemd is not running, so it was not enabled (systemctl daemon-reload and "
            "systemctl enable hostwarden.service need a running systemd)\n",
        )
        # The unit file is written all the same, ready to be enabled.
        unit = parse_unit((etc / "systemd/system/hostwarden.service").read_text())
        self.assertIn(("ExecStart", f'"{program.exe}"'), unit["Service"])

    def test_install_creates_the_service_user_and_readies_the_program_directory(self):
        program = Program(self, "[web]\npassword=secret\n")
        # A table an earlier run as root saved.
        (program.dir / "hostwarden.xml").write_text("<root/>")
        etc, run_systemd = self.private_system()
        (run_systemd / "system").mkdir()
        # systemctl as a stub that notes its arguments: systemd is not PID 1 here.
        bin_dir = hwtest.temp_dir(self)
        calls = bin_dir / "calls"
        (bin_dir / "systemctl").write_text(f'#!/bin/sh\necho "$*" >> {calls}\n')
        (bin_dir / "systemctl").chmod(0o755)

        def users():
            return [line.split(":") for line in (etc / "passwd").read_text().splitlines()]

        before = len(users())
        for run in ("first", "again"):
            with self.subTest(run):
                calls.unlink(missing_ok=True)
                result = self.install_privately(program, etc, run_systemd, path=bin_dir)
                self.assertEqual((result.returncode, result.stderr), (0, ""))
                self.assertEqual(result.stdout.strip(), "Service installed successfully")
                self.assertEqual(calls.read_text().splitlines(),
                                 ["daemon-reload", "enable hostwarden.service"])
                # One user, made once: name, home, shell, and a group of its own.
                made = [u for u in users() if u[0] == "hostwarden"]
                self.assertEqual(len(users()), before + 1)
                self.assertEqual([(u[5], u[6]) for u in made],
                                 [("/nonexistent", "/usr/sbin/nologin")])
                uid = int(made[0][2])
                gid = int(made[0][3])
                groups = [g.split(":") for g in (etc / "group").read_text().splitlines()]
                self.assertIn(gid, [int(g[2]) for g in groups if g[0] == "hostwarden"])
                unit = parse_unit((etc / "systemd/system/hostwarden.service").read_text())
                self.assertIn(("User", "hostwarden"), unit["Service"])
                self.assertIn(("ReadWritePaths", f'"{program.dir}"'), unit["Service"])
                # owner, group, mode
                expected = {
                    ".": (0, gid, 0o1775),
                    "log.txt": (uid, gid, 0o640),
                    "hostwarden.xml": (uid, gid, 0o644),
                    "config.INI": (0, gid, 0o640),
                    "hostwarden": (0, 0, 0o755),
                }
                for name, owners in expected.items():
                    info = os.lstat(program.dir / name)
                    self.assertEqual((info.st_uid, info.st_gid, stat.S_IMODE(info.st_mode)),
                                     owners, name)

    def systemctl_stub(self):
        """A folder with systemctl as a stub that notes its arguments in the file calls there:
        systemd is not PID 1 here."""
        bin_dir = hwtest.temp_dir(self)
        (bin_dir / "systemctl").write_text(f'#!/bin/sh\necho "$*" >> {bin_dir / "calls"}\n')
        (bin_dir / "systemctl").chmod(0o755)
        return bin_dir

    def test_install_refuses_a_folder_that_holds_other_programs(self):
        # A bin folder on root's PATH: made writable by the service, it could plant systemctl.
        program = Program(self, "[web]\nport=9090\n")
        for name in ("bar.js", "hostwarden.xml.tmp-0a1b2c3d", "systemctl", "zz-other"):
            (program.dir / name).write_text("")
        os.chmod(program.dir, 0o755)
        etc, run_systemd = self.private_system()
        (run_systemd / "system").mkdir()
        bin_dir = self.systemctl_stub()
        result = self.install_privately(program, etc, run_systemd, path=bin_dir)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(
            result.stderr,
            f"Service failed to install with error: {program.dir} holds 'systemctl', which is "
            "not Hostwarden's: give it a folder of its own\n",
        )
        # Nothing changed: no unit, no user, no call, the folder as it was.
        self.assertFalse((etc / "systemd/system/hostwarden.service").exists())
        self.assertNotIn("hostwarden:", (etc / "passwd").read_text())
        self.assertFalse((bin_dir / "calls").exists())
        info = os.lstat(program.dir)
        self.assertEqual((info.st_uid, info.st_gid, stat.S_IMODE(info.st_mode)), (0, 0, 0o755))
        self.assertFalse((program.dir / "hostwarden.install").exists())

    def test_uninstall_puts_back_the_folders_owner_and_mode(self):
        program = Program(self, "[web]\nport=9090\n")
        # A group of neither root nor hostwarden, and a mode of the admin's own.
        os.chown(program.dir, 0, 4)
        os.chmod(program.dir, 0o750)
        etc, run_systemd = self.private_system()
        (run_systemd / "system").mkdir()
        bin_dir = self.systemctl_stub()

        def owners():
            info = os.lstat(program.dir)
            return info.st_uid, info.st_gid, stat.S_IMODE(info.st_mode)

        for run in ("first", "again"):
            with self.subTest(run):
                result = self.install_privately(program, etc, run_systemd, path=bin_dir)
                self.assertEqual((result.returncode, result.stderr), (0, ""))
                self.assertEqual(owners()[2], 0o1775)
                self.assertNotEqual(owners()[1], 4)
        # The second install kept the first one's record of the folder as it was.
        self.assertEqual((program.dir / "hostwarden.install").read_text(), "0 4 0750\n")
        record = os.lstat(program.dir / "hostwarden.install")
        self.assertEqual((record.st_uid, stat.S_IMODE(record.st_mode)), (0, 0o644))

        result = self.install_privately(program, etc, run_systemd, path=bin_dir,
                                        switch="/UNINSTALL")
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assertEqual(result.stdout.strip(), "Service uninstalled successfully")
        self.assertEqual(owners(), (0, 4, 0o750))
        self.assertFalse((program.dir / "hostwarden.install").exists())
        self.assertFalse((etc / "systemd/system/hostwarden.service").exists())

    def test_install_never_follows_a_link_at_the_settings(self):
        program = Program(self)
        outside = hwtest.temp_dir(self) / "outside"
        outside.write_text("root's own\n")
        os.chmod(outside, 0o600)
        program.config_path.symlink_to(outside)
        etc, run_systemd = self.private_system()
        (run_systemd / "system").mkdir()
        result = self.install_privately(program, etc, run_systemd, path=self.systemctl_stub())
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assertTrue(program.config_path.is_symlink())
        info = os.lstat(outside)
        self.assertEqual((info.st_uid, info.st_gid, stat.S_IMODE(info.st_mode)), (0, 0, 0o600))

    def test_install_and_uninstall_together_are_refused(self):
        program = Program(self)
        result = program.run_switches("/INSTALL", "/UNINSTALL")
        self.assertEqual(result.returncode, 2)
        self.assertEqual(os.listdir(program.unit_dir), [])


def setUpModule():
    # Every run of the binary happens inside network namespaces of the test's own.
    hwtest.skip_unless_root("network namespaces")


if __name__ == "__main__":
    hwtest.main()

"""Feeds real frames to the real hostwarden binary through a veth pair between two network
namespaces of the test's own, and checks what a user sees: log lines, the saved host table,
syslog datagrams, mail and new.cmd runs; and how a start that cannot capture ends."""

import ipaddress
import os
import re
import signal
import socket
import subprocess
import sys
import time
import unittest
from pathlib import Path

sys.dont_write_bytecode = True  # keep the source tree clean when ctest runs us
import hwtest  # noqa: E402
from hwtest import (  # noqa: E402
    BANNER,
    BASE_FILTER,
    PEER_IF,
    SERVICE_IF,
    SERVICE_IP,
    Lan,
    MailSink,
    NONE_REFUSED,
    Netns,
    Peer,
    Program,
    SyslogSink,
    capture_start,
    capture_stop,
    finished_files,
    listed_adapters,
    read_table,
    start_block,
    wait_until,
)

# IEEE registers 00-50-56 to this vendor; the embedded list is a copy of that registry.
VMWARE = "VMware, Inc."
ALL_NOTICES_FILTER = (
    BASE_FILTER + " or (udp and port 1985) or stp or ether dst 01:00:0C:CC:CC:CC"
)
# The service's own address is on the route to syslog_host, so it is the datagram's host field.
SYSLOG = re.compile(
    r"<135>[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d " + re.escape(SERVICE_IP) + r" (?P<text>.*)"
)
LAST_SEEN = re.compile(r"\d\d/\d\d/\d\d( \d\d:\d\d:\d\d)?")  # the C locale's, as in the log
# One file per run, written whole: the argument count, then each argument on its own line.
NEW_CMD = 'f="runs/$$"\nprintf \'%s\\n\' "$#" "$@" > "$f.tmp" && mv "$f.tmp" "$f"\n'
NAMES = "127.0.0.1 localhost\n10.77.0.20 pc20.lan pc20\n"

# Capture on adapter 0, the veth end, with every notice's filter term; no web server.
CAPTURE_CONFIG = """[capture]
mode=0
index=0
hsrp=1
stp=1
cdp=1
[web]
start=0
"""
BASE_CONFIG = "[options]\ndns=0\n" + CAPTURE_CONFIG
ALERTS_CONFIG = f"""[options]
dns=1
syslog=1
syslog_host={SERVICE_IP}
script_new=1
[mail]
start=1
from=hostwarden@lan.test
to=admin@lan.test,ops@lan.test
server=127.0.0.1
""" + CAPTURE_CONFIG


def mac_text(mac, plus=0):
    """The service's form of mac + plus: 12 upper-case hex digits, '-' after the sixth."""
    value = int(mac.replace("-", "").replace(":", ""), 16) + plus
    digits = f"{value:012X}"
    return digits[:6] + "-" + digits[6:]


def ip_plus(ip, plus):
    return ip if ip == "0.0.0.0" else str(ipaddress.IPv4Address(ip) + plus)


def arp(kind, mac, ip=None, stations=1, count=1):
    """frame-inject's arguments for count ARP frames of kind cycling over stations senders."""
    args = ["--arp", kind, "--src-mac", mac, "--stations", str(stations), "--count", str(count)]
    return args + (["--sender-ip", ip] if ip else [])


def new_entry(count, mac, ip):
    return f"new entry added. ({count}) {mac} - {ip}"


def new_entries(texts):
    return [text for text in texts if text.startswith("new entry added.")]


class Watch:
    """A running service on a test LAN with the given config.INI, in the test's CAPTURE_MODE
    (0 unless the test class says otherwise). Name lookups in its namespace use NAMES only, so
    they are quick and their answers known."""

    def __init__(self, test, config, lan=None, program=None, alerts=False, names="files",
                 env=None, mail_options=()):
        self.test = test
        mode = getattr(test, "CAPTURE_MODE", 0)
        if config is not None and mode != 0:
            config = config.replace("[capture]\nmode=0\n", f"[capture]\nmode={mode}\n")
        self.lan = lan or Lan(test)
        self.lan.service.etc_file("hosts", NAMES)
        self.lan.service.etc_file("nsswitch.conf", f"hosts: {names}\n")
        if alerts:
            self.syslog = SyslogSink(test, self.lan.service)
            self.mail = MailSink(test, self.lan.service, *mail_options)
        self.program = program or Program(test, config)
        (self.program.dir / "new.cmd").write_text(NEW_CMD)
        (self.program.dir / "runs").mkdir(exist_ok=True)
        if env is None:
            env = {"HOSTWARDEN_TEST_SAVE_INTERVAL_MS": "300"}
        self.program.start(self.lan.service, env=env)
        self.program.wait_started()

    def wait_for_line(self, text):
        self.program.wait_for_log_count(text)
        return self.program.log_texts()

    def script_runs(self):
        runs = []
        for path in finished_files(self.program.dir / "runs"):
            count, *args = path.read_text().split("\n")[:-1]
            self.test.assertEqual(int(count), len(args), args)
            runs.append(args)
        return runs

    def stop(self):
        self.test.assertEqual(self.program.stop(), 0)
        return [line.text for line in self.program.final_log()]


def wait_for_count(what, read, count):
    """read()'s items once there are count of them."""

    def items_if_done():
        items = read()
        return items if len(items) >= count else None

    return wait_until(items_if_done, f"{count} {what}")


class NewStations(unittest.TestCase):
    def test_each_kind_of_arp_frame_adds_its_senders_once(self):
        # Each kind sends every one of its three stations twice; the second sighting is silent.
        kinds = [
            ("request", "00-50-56-00-01-00", "10.77.0.20"),
            ("reply", "00-50-56-00-02-00", "10.77.0.30"),
            ("probe", "00-50-56-00-03-00", None),  # sender 0.0.0.0
            ("rarp", "00-50-56-00-04-00", None),  # sender 0.0.0.0
        ]
        watch = Watch(self, BASE_CONFIG)
        expected_lines = []
        expected_nodes = []
        for kind, mac, ip in kinds:
            with self.subTest(kind):
                watch.lan.inject(*arp(kind, mac, ip, stations=3, count=6))
                for i in range(3):
                    station = (mac_text(mac, i), ip_plus(ip or "0.0.0.0", i))
                    expected_nodes.append(station)
                    expected_lines.append(new_entry(len(expected_nodes), *station))
                texts = watch.wait_for_line(expected_lines[-1])
                self.assertEqual(new_entries(texts), expected_lines)
        # Frames are handled in the order captured: once this one is in, every repeat is.
        marker = ("005056-0000FF", "10.77.0.99")
        watch.lan.inject(*arp("reply", "00-50-56-00-00-FF", marker[1]))
        expected_nodes.append(marker)
        expected_lines.append(new_entry(len(expected_nodes), *marker))
        texts = watch.wait_for_line(expected_lines[-1])
        self.assertEqual(new_entries(texts), expected_lines)

        nodes = watch.program.wait_for_table(
            lambda nodes: len(nodes) == len(expected_nodes), f"{len(expected_nodes)} nodes"
        )
        self.assertEqual([(n["MAC"], n["IP"]) for n in nodes], expected_nodes)
        for node in nodes:
            self.assertEqual(node["Vendor"], VMWARE, node)
            self.assertRegex(node["LastSeen"], LAST_SEEN)
            self.assertEqual(set(node), {"MAC", "Vendor", "IP", "HostName", "LastSeen"})

    def test_new_station_reaches_every_alert_channel_once(self):
        watch = Watch(self, ALERTS_CONFIG, alerts=True)
        # Two stations seen twice each, then a third, of no registered vendor, as the last frame.
        watch.lan.inject(*arp("request", "00-50-56-00-00-10", "10.77.0.20", stations=2, count=4))
        watch.lan.inject(*arp("reply", "02-00-00-00-00-30", "10.77.0.40"))
        stations = [
            # MAC, IP, vendor, the name NAMES gives it (aliases after the name, ';' between them)
            ("005056-000010", "10.77.0.20", VMWARE, "pc20.lan;pc20"),
            ("005056-000011", "10.77.0.21", VMWARE, "unknown ip"),
            ("020000-000030", "10.77.0.40", " ", "unknown ip"),
        ]
        # Each is announced once its name is looked up, which may finish in any order; the
        # number is its place in the table, in the order they were seen.
        announced = wait_for_count(
            "announcements", lambda: new_entries(watch.program.log_texts()), 3)
        self.assertCountEqual(
            announced, [new_entry(i + 1, mac, ip) for i, (mac, ip, *_) in enumerate(stations)])

        datagrams = wait_for_count("syslog datagrams", watch.syslog.datagrams, 3)
        self.assertCountEqual(
            [SYSLOG.fullmatch(d).group("text") if SYSLOG.fullmatch(d) else d for d in datagrams],
            [f"new entry added: {mac} ({vendor})  _ {ip} ({name})"
             for mac, ip, vendor, name in stations],
        )

        # Mail and scripts run on threads and processes of their own: any order.
        mails = wait_for_count("mails", watch.mail.messages, 3)
        runs = wait_for_count("new.cmd runs", watch.script_runs, 3)
        self.assertEqual(len(mails), 3)
        self.assertEqual(len(runs), 3)
        by_ip = {}
        for mail in mails:
            match = re.search(r"^IP Address:(.*)$", mail["body"], re.M)
            self.assertIsNotNone(match, mail["body"])
            by_ip[match.group(1).strip()] = mail
        for mac, ip, vendor, name in stations:
            with self.subTest(ip):
                mail = by_ip[ip]
                self.assertEqual(mail["subject"], f"Hostwarden@{socket.gethostname()} [New Host]")
                self.assertEqual(mail["mail_from"], "hostwarden@lan.test")
                self.assertEqual(mail["rcpt_tos"].split("\n"), ["admin@lan.test", "ops@lan.test"])
                self.assertTrue(mail["body"].startswith("Detected new host at "), mail["body"])
                body_lines = [line.rstrip("\r") for line in mail["body"].split("\n")]
                for line in (f"Hostname:{name}", f"Ethernet Address:{mac}",
                             f"Ethernet Vendor:{vendor}"):
                    self.assertIn(line, body_lines)
                run = [args for args in runs if args[0] == ip]
                self.assertEqual(len(run), 1, runs)
                self.assertEqual(run[0][1:3], [mac, vendor])
                self.assertRegex(run[0][3], LAST_SEEN)
                self.assertEqual(run[0][4], name)

        nodes = watch.program.wait_for_table(lambda nodes: len(nodes) == 3, "3 nodes")
        self.assertEqual(
            [(n["MAC"], n["IP"], n["Vendor"], n["HostName"]) for n in nodes], stations
        )
        # Nothing came late for the repeats.
        self.assertEqual(len(watch.syslog.datagrams()), 3)
        self.assertEqual(len(watch.mail.messages()), 3)
        self.assertEqual(len(watch.script_runs()), 3)


# conflict.cmd of the conflict test: one file per run, as NEW_CMD writes them.
CONFLICT_CMD = NEW_CMD.replace("runs/", "conflict-runs/")
CONFLICT_CONFIG = ALERTS_CONFIG.replace("dns=1\n", "dns=0\nconflict=1\n").replace(
    "[web]\nstart=0\n", "[web]\nstart=1\nport=9090\n")


class AddressConflicts(unittest.TestCase):
    def test_spoofed_replies_raise_one_conflict_on_every_channel(self):
        lan = Lan(self)
        program = Program(self, CONFLICT_CONFIG)
        (program.dir / "conflict.cmd").write_text(CONFLICT_CMD)
        (program.dir / "conflict-runs").mkdir()
        watch = Watch(self, None, lan=lan, program=program, alerts=True)
        holder, spoofer = "00-50-56-00-00-10", "02-00-00-00-00-30"
        holder_text, spoofer_text = mac_text(holder), mac_text(spoofer)
        # The holder answers for 10.77.0.20 and another station for the service's own address;
        # then a third sends 1000 replies for 10.77.0.20, and one for the service's address.
        watch.lan.inject(*arp("reply", holder, "10.77.0.20"))
        watch.lan.inject(*arp("reply", "00-50-56-00-00-11", SERVICE_IP))
        watch.lan.inject(*arp("reply", spoofer, "10.77.0.20", count=1000))
        watch.lan.inject(*arp("reply", spoofer, SERVICE_IP))
        # Frames are handled in the order captured: once this station is in, every spoof is.
        watch.lan.inject(*arp("reply", "00-50-56-00-00-FF", "10.77.0.99"))
        watch.wait_for_line(new_entry(4, "005056-0000FF", "10.77.0.99"))

        text = f"address conflict: 10.77.0.20 moved from {holder_text} to {spoofer_text}"
        conflicts = [t for t in watch.program.log_texts() if t.startswith("address conflict")]
        self.assertEqual(conflicts, [text])

        # Four stations announced and one conflict: five datagrams and five mails.
        datagrams = wait_for_count("syslog datagrams", watch.syslog.datagrams, 5)
        texts = [SYSLOG.fullmatch(d).group("text") if SYSLOG.fullmatch(d) else d
                 for d in datagrams]
        self.assertEqual([t for t in texts if t.startswith("address conflict")], [text])
        mails = wait_for_count("mails", watch.mail.messages, 5)
        tagged = [m for m in mails if m["subject"].endswith(" [Address Conflict]")]
        self.assertEqual(len(tagged), 1, [m["subject"] for m in mails])
        self.assertEqual(tagged[0]["subject"],
                         f"Hostwarden@{socket.gethostname()} [Address Conflict]")
        body_lines = [line.rstrip("\r") for line in tagged[0]["body"].split("\n")]
        self.assertTrue(body_lines[0].startswith("Detected address conflict at "), body_lines)
        for line in ("IP Address:10.77.0.20", "Change:moved",
                     f"Previous Ethernet Address:{holder_text}",
                     f"Previous Ethernet Vendor:{VMWARE}",
                     f"New Ethernet Address:{spoofer_text}", "New Ethernet Vendor: "):
            self.assertIn(line, body_lines)
        self.assertTrue(body_lines[-1].startswith("All hosts here http://"), body_lines)

        runs = wait_for_count("conflict.cmd runs",
                              lambda: finished_files(program.dir / "conflict-runs"), 1)
        self.assertEqual(runs[0].read_text().split("\n")[:-1],
                         ["3", "10.77.0.20", holder_text, spoofer_text])

        status, page = page_get(watch, "/conflicts")
        self.assertEqual(status, 200)
        self.assertIn(f'<tr data-ip="10.77.0.20" data-old-mac="{holder_text}" '
                      f'data-new-mac="{spoofer_text}">', page)
        self.assertNotIn(f'data-ip="{SERVICE_IP}"', page)

        texts = watch.stop()
        self.assertEqual([t for t in texts if t.startswith("address conflict")], [text])
        self.assertEqual(len(finished_files(program.dir / "conflict-runs")), 1)
        self.assertEqual(len(watch.mail.messages()), 5)
        self.assertEqual(len(watch.syslog.datagrams()), 5)

    def test_a_sweep_is_alerted_once_and_blinds_no_one(self):
        lan = Lan(self)
        program = Program(self, CONFLICT_CONFIG.replace(
            "conflict=1\n", "conflict=1\nconflict_per_station=20\n"))
        watch = Watch(self, None, lan=lan, program=program, alerts=True)
        sweeper, holder, spoofer = "02-AB-00-00-00-01", "00-50-56-00-00-10", "02-00-00-00-00-30"
        # One station claims 30 addresses, past its quota of 20; then two others are in
        # conflict at an address first claimed after the sweep.
        for i in range(1, 31):
            watch.lan.inject(*arp("reply", sweeper, f"10.77.1.{i}"))
        watch.lan.inject(*arp("reply", holder, "10.77.0.20"))
        watch.lan.inject(*arp("reply", spoofer, "10.77.0.20"))
        watch.lan.inject(*arp("reply", "00-50-56-00-00-FF", "10.77.0.99"))
        watch.wait_for_line(new_entry(4, "005056-0000FF", "10.77.0.99"))

        sweep = f"address sweep: {mac_text(sweeper)} claimed 21 addresses in 60 minutes"
        conflict = (f"address conflict: 10.77.0.20 moved from {mac_text(holder)} to "
                    f"{mac_text(spoofer)}")
        texts = watch.program.log_texts()
        self.assertEqual([t for t in texts if t.startswith("address sweep")], [sweep])
        self.assertEqual([t for t in texts if t.startswith("address conflict")], [conflict])
        # Four stations announced, the sweep and the conflict.
        datagrams = wait_for_count("syslog datagrams", watch.syslog.datagrams, 6)
        self.assertIn(sweep, [SYSLOG.fullmatch(d).group("text") if SYSLOG.fullmatch(d) else d
                              for d in datagrams])
        mails = wait_for_count("mails", watch.mail.messages, 6)
        tagged = [m for m in mails if m["subject"].endswith(" [Address Sweep]")]
        self.assertEqual(len(tagged), 1, [m["subject"] for m in mails])
        body_lines = [line.rstrip("\r") for line in tagged[0]["body"].split("\n")]
        self.assertTrue(body_lines[0].startswith("Detected address sweep at "), body_lines)
        for line in (f"Ethernet Address:{mac_text(sweeper)}", "Addresses Claimed:21",
                     "Window:60 minutes", "Latest IP Address:10.77.1.21"):
            self.assertIn(line, body_lines)

        texts = watch.stop()
        self.assertEqual([t for t in texts if t.startswith("address sweep")], [sweep])
        self.assertFalse([t for t in texts if "not watched for conflicts" in t])


class Notices(unittest.TestCase):
    NOTICES = [
        ("HSRP active advert",
         ["--hsrp", "--state", "3", "--opcode", "3", "--src-ip", "10.77.0.9",
          "--src-mac", "00-00-0C-07-AC-01"],
         "HSRP Advertise from 00000C-07AC01 - 10.77.0.9, State ->Active", " [HSRP Advertise]"),
        ("STP topology change",
         ["--stp", "--flags", "0x01", "--bridge", "8000.00-1A-2B-3C-4D-5E", "--port", "0x8002"],
         "STP Notification Change from Bridge-ID 001A2B-3C4D5E at Port-ID 0x8002",
         " [STP Notification Change]"),
        ("CDP announcement", ["--cdp", "--src-mac", "00-00-0C-12-34-56"],
         "CDP Notification from 00000C-123456", " [CDP Notification]"),
    ]

    def test_each_notice_reaches_log_syslog_and_mail_once_per_frame(self):
        watch = Watch(self, ALERTS_CONFIG, alerts=True)
        if getattr(self, "CAPTURE_MODE", 0) == 0:
            self.assertIn("filter:" + ALL_NOTICES_FILTER, watch.program.log_texts())
        expected = []
        for name, frame, text, _ in self.NOTICES:
            with self.subTest(name):
                watch.lan.inject(*frame)
                expected.append(text)
                texts = watch.wait_for_line(text)
                notices = [t for t in texts if t in expected]
                self.assertEqual(notices, expected)

        datagrams = wait_for_count("syslog datagrams", watch.syslog.datagrams, 3)
        self.assertEqual(
            [SYSLOG.fullmatch(d).group("text") if SYSLOG.fullmatch(d) else d for d in datagrams],
            expected,
        )
        mails = wait_for_count("mails", watch.mail.messages, 3)
        subject = f"Hostwarden@{socket.gethostname()}"
        self.assertCountEqual(
            [mail["subject"] for mail in mails], [subject + tag for *_, tag in self.NOTICES]
        )
        texts = watch.stop()
        self.assertEqual([t for t in texts if t in expected], expected)
        self.assertEqual(new_entries(texts), [])

    def test_filter_switches_pass_notices_sent_to_another_station(self):
        # Frames to a unicast address are neither broadcast nor multicast: only the switch's own
        # filter term lets them through.
        other = ["--dst-mac", "02-00-00-00-00-99"]
        frames = [
            ("hsrp", self.NOTICES[0][1] + other, self.NOTICES[0][2]),
            ("stp", self.NOTICES[1][1] + other, self.NOTICES[1][2]),
        ]
        for switch_on in (True, False):
            with self.subTest(switches_on=switch_on):
                flag = "1" if switch_on else "0"
                config = BASE_CONFIG.replace("hsrp=1", "hsrp=" + flag)
                config = config.replace("stp=1", "stp=" + flag)
                watch = Watch(self, config)
                for _, frame, _ in frames:
                    watch.lan.inject(*frame)
                marker = new_entry(1, "005056-0000FF", "10.77.0.99")
                watch.lan.inject(*arp("reply", "00-50-56-00-00-FF", "10.77.0.99"))
                texts = watch.wait_for_line(marker)
                for switch, _, text in frames:
                    self.assertEqual(text in texts, switch_on, switch)


class NewStationsThroughThePacketDriver(NewStations):
    CAPTURE_MODE = 3


class NoticesThroughThePacketDriver(unittest.TestCase):
    """The packet driver has no capture filter: each notice frame still gives one notice."""

    CAPTURE_MODE = 3
    NOTICES = Notices.NOTICES
    test_each_notice_reaches_log_syslog_and_mail_once_per_frame = (
        Notices.test_each_notice_reaches_log_syslog_and_mail_once_per_frame)


class Restart(unittest.TestCase):
    def test_restart_reloads_the_table_and_announces_only_new_stations(self):
        program = Program(self, BASE_CONFIG)
        lan = Lan(self)
        first = Watch(self, None, lan=lan, program=program)
        lan.inject(*arp("request", "00-50-56-00-00-10", "10.77.0.20", stations=3, count=3))
        known = [(mac_text("00-50-56-00-00-10", i), f"10.77.0.{20 + i}") for i in range(3)]
        first.wait_for_line(new_entry(3, *known[2]))
        program.wait_for_table(lambda nodes: len(nodes) == 3, "3 nodes")
        texts = first.stop()
        self.assertEqual(
            texts,
            capture_start(program.dir, hwtest.pcap_listing(self, texts),
                          capture_filter=ALL_NOTICES_FILTER)
            + [new_entry(i + 1, *station) for i, station in enumerate(known)]
            + capture_stop(self, texts),
        )
        # Every frame sent was counted, and none was lost.
        counts = hwtest.capture_statistics(self, texts)
        self.assertGreaterEqual(int(counts["received"]), 3)
        self.assertEqual(int(counts["dropped"]), 0)

        second = Watch(self, None, lan=lan, program=program)
        lan.inject(*arp("request", "00-50-56-00-00-10", "10.77.0.20", stations=3, count=3))
        lan.inject(*arp("reply", "00-50-56-00-00-30", "10.77.0.40"))
        added = new_entry(4, "005056-000030", "10.77.0.40")
        second.wait_for_line(added)
        nodes = program.wait_for_table(lambda nodes: len(nodes) == 4, "4 nodes")
        self.assertEqual(
            [(n["MAC"], n["IP"]) for n in nodes], known + [("005056-000030", "10.77.0.40")]
        )
        run = second.stop()[len(texts):]
        self.assertEqual(
            run,
            capture_start(program.dir, hwtest.pcap_listing(self, run),
                          capture_filter=ALL_NOTICES_FILTER,
                          loaded=["array_from_xml: 3 entries loaded."])
            + [added]
            + capture_stop(self, run),
        )


class InterfaceComesBack(unittest.TestCase):
    def test_capture_resumes_when_the_interface_is_created_again(self):
        watch = Watch(self, BASE_CONFIG)
        first = ("005056-000010", "10.77.0.20")
        watch.lan.inject(*arp("request", "00-50-56-00-00-10", first[1]))
        watch.wait_for_line(new_entry(1, *first))

        # Unplugged and plugged in again: the same name and address, a new interface.
        watch.lan.remove_link()
        lost = f"Snoop Error: {SERVICE_IF}: The interface disappeared"  # libpcap's text
        watch.wait_for_line(lost)
        watch.lan.add_link()
        resumed = f"capture resumed on {SERVICE_IF}"
        watch.wait_for_line(resumed)
        second = ("005056-000020", "10.77.0.30")
        watch.lan.inject(*arp("request", "00-50-56-00-00-20", second[1]))
        watch.wait_for_line(new_entry(2, *second))
        nodes = watch.program.wait_for_table(lambda nodes: len(nodes) == 2, "2 nodes")
        self.assertEqual([(n["MAC"], n["IP"]) for n in nodes], [first, second])

        texts = watch.stop()
        begin = texts.index("started") + 1
        self.assertEqual(
            texts[begin:],
            [new_entry(1, *first), lost, resumed, new_entry(2, *second)]
            + capture_stop(self, texts),
        )
        # The counts span both interfaces.
        counts = hwtest.capture_statistics(self, texts)
        self.assertGreaterEqual(int(counts["received"]), 2)
        self.assertEqual(int(counts["dropped"]), 0)


class WebInterface(unittest.TestCase):
    CONFIG = "[options]\ndns=1\n[capture]\nmode=0\nindex=0\n[web]\nstart=1\nport=9090\n"

    def test_pages_show_the_table_and_the_log_and_change_the_table(self):
        watch = Watch(self, self.CONFIG)
        get = lambda path: hwtest.http_get(watch.lan.service, "9090" + path)  # noqa: E731
        watch.lan.inject(*arp("request", "00-50-56-00-00-10", "10.77.0.20"))
        watch.wait_for_line(new_entry(1, "005056-000010", "10.77.0.20"))
        watch.program.wait_for_table(lambda nodes: len(nodes) == 1, "1 node")
        self.assertIn("http server started on 9090", watch.program.log_texts())

        status, table = get("/")
        self.assertEqual(status, 200)
        self.assertIn("<MAC>005056-000010</MAC>", table)
        self.assertIn("<HostName>pc20.lan;pc20</HostName>", table)

        status, log = get("/log")
        self.assertEqual(status, 200)
        self.assertTrue(log.startswith('<html><body><head><link rel="stylesheet"'), log)
        self.assertIn(":new entry added. (1) 005056-000010 - 10.77.0.20<br>", log)
        self.assertNotIn("\r\n", log)

        # Request text comes back as text, never as markup.
        status, page = get("/wakeup?mac=%3Cscript%3E")
        self.assertEqual(status, 200)
        self.assertTrue(
            page.startswith("Sending wakeup call to &lt;script&gt;<br>Result:False<br><a href="),
            page)

        self.assertEqual(get("/reset?mac=00:50:56:00:00:10")[1].split("<a")[0],
                         "Result:False<br>")
        self.assertEqual(get("/delete?mac=005056-000010")[1].split("<a")[0], "Result:True<br>")
        watch.wait_for_line("005056-000010 deleted")
        wait_until(lambda: watch.program.table() == [], "a save without the deleted station")
        self.assertEqual(get("/delete?mac=005056-000010")[1].split("<a")[0], "Result:False<br>")

        self.assertTrue(get("/Log")[1].startswith("Page not found.<br><a href="))

    def test_other_sites_cannot_press_the_buttons(self):
        """With curl, as an administrator would: a password on every page, and neither another
        site's page nor a rebound name can delete a station."""
        config = self.CONFIG + "user=admin\npassword=\"open sesame\"\n"
        watch = Watch(self, config)
        watch.lan.inject(*arp("request", "00-50-56-00-00-10", "10.77.0.20"))
        watch.wait_for_line(new_entry(1, "005056-000010", "10.77.0.20"))
        watch.program.wait_for_table(lambda nodes: len(nodes) == 1, "1 node")

        def curl(path, *options):
            result = subprocess.run(
                watch.lan.service.command(
                    "curl", "-sS", "--max-time", "10", "-w", "\n%{http_code}", *options,
                    "http://127.0.0.1:9090" + path),
                capture_output=True, timeout=hwtest.DEADLINE_SECONDS)
            self.assertEqual(result.returncode, 0, result.stderr)
            body, _, status = result.stdout.decode("latin-1").rpartition("\n")
            return int(status), body

        login = ("-u", "admin:open sesame")
        self.assertEqual(curl("/")[0], 401)
        self.assertEqual(curl("/log", "-u", "admin:wrong")[0], 401)
        self.assertEqual(curl("/", *login, "-H", "Host: evil.example:9090")[0], 403)
        self.assertEqual(curl("/delete?mac=005056-000010", *login,
                              "-H", "Sec-Fetch-Site: cross-site")[0], 403)
        self.assertEqual(curl("/delete?mac=005056-000010", *login,
                              "-H", "Origin: http://evil.example")[0], 403)
        status, table = curl("/", *login)
        self.assertEqual(status, 200)
        self.assertIn("<MAC>005056-000010</MAC>", table)

        status, config_page = curl("/config", *login)
        self.assertEqual(status, 200)
        self.assertIn("password=********<br>", config_page)
        self.assertNotIn("sesame", config_page)

        status, page = curl("/delete?mac=005056-000010", *login,
                            "-H", "Sec-Fetch-Site: same-origin")
        self.assertEqual((status, page.split("<a")[0]), (200, "Result:True<br>"))
        texts = watch.wait_for_line("005056-000010 deleted")
        for line in ("web: a password is set but the server is not behind TLS; use a reverse "
                     "proxy for HTTPS",
                     "web: refused login from 127.0.0.1",
                     "web: refused Host evil.example:9090 from 127.0.0.1",
                     "web: refused cross-site /delete from 127.0.0.1"):
            self.assertIn(line, texts)
        self.assertEqual(sum("deleted" in text for text in texts), 1, texts)
        self.assertFalse(any("sesame" in text for text in texts), texts)


def wait_for_match(program, pattern, what):
    """The log's texts once a line matches pattern."""

    def texts_if_matched():
        texts = program.log_texts()
        return texts if any(pattern.fullmatch(text) for text in texts) else None

    return wait_until(texts_if_matched, what)


def lan_with_silent_name_server(test):
    """A test LAN whose service asks a name server that takes every query and answers none;
    the folder its queries land in."""
    lan = Lan(test)
    lan.peer.ip("addr", "add", "10.77.0.30/24", "dev", PEER_IF)
    queries = hwtest.temp_dir(test)
    Peer(test, lan.peer, "datagram_sink.py", queries, "10.77.0.30", 53)
    lan.service.etc_file("resolv.conf", "nameserver 10.77.0.30\noptions timeout:3 attempts:1\n")
    return lan, queries


class SilentResolver(unittest.TestCase):
    def test_a_lookup_that_hangs_holds_up_no_other_station(self):
        lan, queries = lan_with_silent_name_server(self)
        watch = Watch(self, "[options]\ndns=1\n" + CAPTURE_CONFIG, lan=lan, names="files dns")

        # 10.77.0.50 is in no hosts file: its lookup waits for the silent server. 10.77.0.20 is
        # in the namespace's hosts file and is announced meanwhile.
        lan.inject(*arp("request", "00-50-56-00-00-50", "10.77.0.50"))
        wait_until(lambda: finished_files(queries), "a query at the silent name server")
        lan.inject(*arp("request", "00-50-56-00-00-20", "10.77.0.20"))
        named = re.compile(r"new entry added\. \(\d+\) 005056-000020 - 10\.77\.0\.20")
        hanging = re.compile(r"new entry added\. \(\d+\) 005056-000050 - 10\.77\.0\.50")
        texts = wait_for_match(watch.program, named, "the station named from the hosts file")
        self.assertFalse([text for text in texts if hanging.fullmatch(text)], texts)

        # The silent lookup ends as "unknown ip", and then that station is announced too.
        wait_for_match(watch.program, hanging, "the station whose lookup timed out")
        expected = {"005056-000050": "unknown ip", "005056-000020": "pc20.lan;pc20"}
        watch.program.wait_for_table(
            lambda nodes: expected.items() <= {n["MAC"]: n["HostName"] for n in nodes}.items(),
            "both stations saved with their names")
        watch.stop()


class StopWithLookupsPending(unittest.TestCase):
    STATIONS = 240

    def test_every_station_is_announced_and_saved_before_stopped(self):
        lan, queries = lan_with_silent_name_server(self)
        # The 30-second save, as a user has it: only the stop can save these stations.
        watch = Watch(self, "[options]\ndns=1\n" + CAPTURE_CONFIG, lan=lan, names="files dns",
                      env={})
        lan.inject(*arp("request", "00-50-56-01-00-00", "10.77.1.0", stations=self.STATIONS,
                        count=self.STATIONS))
        wait_until(lambda: finished_files(queries), "a query at the silent name server")
        time.sleep(1)
        texts = watch.stop()

        # The name server's and the service's own ARP are on the wire too.
        def injected(stations):
            return [station for station in stations if station.startswith("005056-01")]

        stopped = texts.index("stopped")
        announced = [text.split(") ", 1)[1] for text in new_entries(texts[:stopped])]
        expected = [f"{mac_text('00-50-56-01-00-00', i)} - {ip_plus('10.77.1.0', i)}"
                    for i in range(self.STATIONS)]
        self.assertCountEqual(injected(announced), expected)
        self.assertEqual(new_entries(texts[stopped:]), [])
        self.assertEqual(texts[-1], BANNER)
        nodes = read_table(watch.program.dir / "hostwarden.xml")
        self.assertCountEqual(injected([f"{n['MAC']} - {n['IP']}" for n in nodes]), expected)
        # A lookup the stop cut short leaves the name empty, for the next start to ask again.
        self.assertEqual({n["HostName"] for n in nodes if n["MAC"].startswith("005056-01")},
                         {""})


class StopWithMailsPending(unittest.TestCase):
    def test_mails_and_scripts_accepted_before_the_stop_go_out(self):
        # A server that pauses before its greeting: four sessions at once take three rounds.
        watch = Watch(self, ALERTS_CONFIG, alerts=True, mail_options=("--greeting-delay", "1.5"))
        stations = 12
        watch.lan.inject(*arp("request", "00-50-56-02-00-00", "10.77.2.0", stations=stations,
                              count=stations))
        wait_until(lambda: len([t for t in new_entries(watch.program.log_texts())
                                if " 005056-02" in t]) == stations, "the stations announced")
        texts = watch.stop()
        self.assertEqual([t for t in texts if "not sent" in t or "not started" in t], [])
        # The service's own address may be announced too; only the injected stations count.
        mails = [m for m in watch.mail.messages() if "Address:005056-02" in m["body"]]
        self.assertEqual(len(mails), stations)
        runs = [args for args in watch.script_runs() if args[1].startswith("005056-02")]
        self.assertEqual(len(runs), stations)


def route_netlink_sockets(pid):
    """How many NETLINK_ROUTE sockets the process holds open now."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue  # closed meanwhile
        if target.startswith("socket:["):
            inodes.add(target[len("socket:["):-1])
    with open(f"/proc/{pid}/net/netlink") as table:
        rows = [line.split() for line in table.readlines()[1:]]
    return sum(1 for row in rows if row[1] == "0" and row[-1] in inodes)


def connection_lines(texts):
    return [text for text in texts if text.startswith("Connection ")]


class ConnectionState(unittest.TestCase):
    CONFIG = ALERTS_CONFIG.replace("[options]\n", "[options]\nsensnetwork=1\n")

    def test_link_going_down_and_up_reaches_every_channel_once(self):
        watch = Watch(self, self.CONFIG, alerts=True)
        self.assertEqual(route_netlink_sockets(watch.program.pid), 1)
        with open(f"/proc/{watch.program.pid}/root/sys/class/net/{SERVICE_IF}/speed") as f:
            mbits = int(f.read())
        lan = watch.lan
        lan.peer.ip("link", "set", PEER_IF, "down")
        watch.wait_for_line(f"Connection Lost: {SERVICE_IF}")
        # Neither an address nor a flag is a change of connection.
        lan.service.ip("addr", "add", "10.77.0.99/24", "dev", SERVICE_IF)
        lan.service.ip("link", "set", SERVICE_IF, "promisc", "on")
        lan.peer.ip("link", "set", PEER_IF, "up")
        made = f"Connection Made: {SERVICE_IF} - Speed: {mbits} / {mbits}"
        texts = watch.wait_for_line(made)
        self.assertEqual(connection_lines(texts), [f"Connection Lost: {SERVICE_IF}", made])

        datagrams = wait_for_count("syslog datagrams", watch.syslog.datagrams, 2)
        self.assertEqual([SYSLOG.fullmatch(d).group("text") for d in datagrams],
                         [f"Connection Lost: {SERVICE_IF}", f"Connection Made: {SERVICE_IF}"])
        mails = wait_for_count("mails", watch.mail.messages, 2)
        prefix = f"Hostwarden@{socket.gethostname()}"
        footer = f"All hosts here http://{socket.gethostname()}:9090/"
        self.assertCountEqual(
            [(mail["subject"], mail["body"].splitlines()) for mail in mails],
            [("Hostwarden@" + prefix + " [Connection Status]",
              [f"Connection Lost: {SERVICE_IF}", "", footer]),
             (prefix + " [Connection Status]", [f"Connection Made: {SERVICE_IF}", "", footer])])
        # An adapter taken away while connected has lost its connection; its return is one.
        lan.remove_link()
        watch.program.wait_for_log_count(f"Connection Lost: {SERVICE_IF}", 2)
        lan.add_link()
        watch.program.wait_for_log_count(made, 2)
        texts = watch.stop()
        self.assertEqual(connection_lines(texts), [f"Connection Lost: {SERVICE_IF}", made] * 2)

    def test_switched_off_nothing_listens(self):
        watch = Watch(self, BASE_CONFIG)
        self.assertEqual(route_netlink_sockets(watch.program.pid), 0)
        watch.lan.peer.ip("link", "set", PEER_IF, "down")
        watch.lan.peer.ip("link", "set", PEER_IF, "up")
        watch.lan.inject(*arp("request", "00-50-56-00-00-10", "10.77.0.20"))
        texts = watch.wait_for_line(new_entry(1, "005056-000010", "10.77.0.20"))
        self.assertEqual(connection_lines(texts), [])

    def test_paused_service_reports_after_it_continues(self):
        lan = Lan(self)
        program = Program(self, BASE_CONFIG.replace("[options]\n", "[options]\nsensnetwork=1\n"))
        notify = program.start_notified(lan.service)
        self.assertEqual(notify.receive(), b"READY=1")
        program.send(signal.SIGTSTP)
        self.assertEqual(notify.receive(), b"STATUS=Paused")
        # The kernel reports a carrier change after a short delay, and a flap quicker than
        # that as no change at all: each state is waited for.
        operstate = Path(f"/proc/{program.pid}/root/sys/class/net/{SERVICE_IF}/operstate")
        for state in ("down", "up"):
            lan.peer.ip("link", "set", PEER_IF, state)
            wait_until(lambda: (operstate.read_text().strip() == "up") == (state == "up"),
                       f"{SERVICE_IF} {state}")
        time.sleep(1)  # time enough for a notice that would not wait
        self.assertEqual(connection_lines(program.log_texts()), [])
        program.send(signal.SIGCONT)
        self.assertEqual(notify.receive(), b"STATUS=Running")
        lost = f"Connection Lost: {SERVICE_IF}"
        held = wait_for_count("held notices", lambda: connection_lines(program.log_texts()), 2)
        self.assertEqual(held[0], lost)
        self.assertTrue(held[1].startswith(f"Connection Made: {SERVICE_IF} - Speed: "), held)
        self.assertEqual(program.stop(), 0)


WEB_CONFIG = """[options]
dns=0
monitor={monitor}
[capture]
mode=0
index={index}
[web]
start=1
port=9090
"""


def magic_packet(mac_hex):
    return b"\xff" * 6 + bytes.fromhex(mac_hex) * 16


def page_get(watch, path):
    """GET path from the service's web server: (status, page)."""
    return hwtest.http_get(watch.lan.service, "9090" + path)


class WakeOnLan(unittest.TestCase):
    def test_each_accepted_form_broadcasts_the_magic_packet(self):
        lan = Lan(self)
        lan.peer.ip("addr", "add", "10.77.0.30/24", "dev", PEER_IF)
        received = hwtest.temp_dir(self)
        Peer(self, lan.peer, "datagram_sink.py", received, "0.0.0.0", 7)
        watch = Watch(self, WEB_CONFIG.format(monitor=0, index=0), lan=lan)

        def wakeup(mac):
            status, page = page_get(watch, "/wakeup?mac=" + mac)
            self.assertEqual(status, 200)
            return page.split("<a href=")[0]

        # No route yet to the limited broadcast: the send fails and the log names the step.
        self.assertEqual(wakeup("00:11:22:33:44:55"),
                         "Sending wakeup call to 00:11:22:33:44:55<br>Result:False<br>")
        texts = watch.wait_for_line("wakeup:sendto failed: Network is unreachable")
        self.assertNotIn("Sent WOL to 001122334455", texts)

        lan.service.ip("route", "add", "default", "dev", SERVICE_IF)
        for mac in ("0011223344", "", "00112233445G"):
            self.assertEqual(wakeup(mac), f"Sending wakeup call to {mac}<br>Result:False<br>")
        forms = [
            ("00:11:22:33:44:55", "001122334455"),
            ("00-11-22-33-44-55", "001122334455"),
            ("001122-334455", "001122334455"),
            ("0011.2233.4455", "001122334455"),
            ("00%2011%2022%2033%2044%2055", "001122334455"),  # blanks
            ("aa:bb:cc:dd:ee:ff", "aabbccddeeff"),
            ("AABBCCDDEEFF", "aabbccddeeff"),
            ("0a1b2c3d4e5f6071", "0a1b2c3d4e5f"),  # digits after the twelfth are ignored
        ]
        for count, (form, mac_hex) in enumerate(forms, start=1):
            with self.subTest(form):
                self.assertTrue(wakeup(form).endswith("<br>Result:True<br>"))
                # Datagrams arrive in order: one sent for a refused text would come first.
                datagrams = wait_for_count("datagrams", lambda: finished_files(received), count)
                self.assertEqual(len(datagrams), count)
                self.assertEqual(datagrams[-1].read_bytes(), magic_packet(mac_hex))
        # Request text never starts a log line of its own.
        wakeup("001122334455%0D%0Aforged")
        watch.wait_for_line("Sent WOL to 001122334455??forged")
        texts = watch.stop()
        self.assertIn("wakeup:'' is not a valid hexadecimal number", texts)
        self.assertIn("wakeup:'5G' is not a valid hexadecimal number", texts)
        self.assertNotIn("Sent WOL to 00112233445G", texts)
        self.assertEqual(texts.count("Sent WOL to 001122334455"), 5)


# The counter files of an interface, by name, as the kernel of netns shows them.
READ_COUNTERS = r"""
import os, sys
folder = "/sys/class/net/%s/statistics" % sys.argv[1]
for name in sorted(os.listdir(folder)):
    print(name, open(os.path.join(folder, name)).read().strip())
print("speed", open("/sys/class/net/%s/speed" % sys.argv[1]).read().strip())
"""

# Each counter line of "/stats" and the kernel counter that answers it; None: Linux has none.
STATS_LINES = [
    ("XMIT_OK", "tx_packets"), ("RCV_OK", "rx_packets"), ("XMIT_ERROR", "tx_errors"),
    ("RCV_ERROR", "rx_errors"), ("RCV_NO_BUFFER", "rx_missed_errors"),
    ("DIRECTED_FRAMES_XMIT", None), ("MULTICAST_FRAMES_XMIT", None),
    ("BROADCAST_FRAMES_XMIT", None), ("DIRECTED_FRAMES_RCV", None),
    ("MULTICAST_FRAMES_RCV", "multicast"), ("BROADCAST_FRAMES_RCV", None),
    ("RCV_CRC_ERROR", "rx_crc_errors"), ("TRANSMIT_QUEUE_LENGTH", None),
    ("RCV_ERROR_ALIGNMENT", "rx_frame_errors"), ("XMIT_ONE_COLLISION", None),
    ("XMIT_MORE_COLLISIONS", None), ("XMIT_DEFERRED", None),
    ("XMIT_MAX_COLLISIONS", "tx_aborted_errors"), ("RCV_OVERRUN", "rx_over_errors"),
    ("XMIT_UNDERRUN", "tx_fifo_errors"), ("XMIT_HEARTBEAT_FAILURE", "tx_heartbeat_errors"),
    ("XMIT_TIMES_CRS_LOST", "tx_carrier_errors"), ("XMIT_LATE_COLLISIONS", "tx_window_errors"),
]


class StatusPages(unittest.TestCase):
    def kernel_counters(self, netns):
        result = subprocess.run(netns.command(hwtest.PYTHON, "-c", READ_COUNTERS, SERVICE_IF),
                                capture_output=True, text=True, timeout=hwtest.DEADLINE_SECONDS)
        self.assertEqual(result.returncode, 0, result.stderr)
        return {name: int(value) for name, value in
                (line.split() for line in result.stdout.splitlines())}

    def test_pages_show_the_kernel_counters_and_the_run_figures(self):
        watch = Watch(self, WEB_CONFIG.format(monitor=1, index=0))
        watch.lan.inject(*arp("request", "00-50-56-00-00-10", "10.77.0.20", count=5))
        watch.wait_for_line(new_entry(1, "005056-000010", "10.77.0.20"))

        before = self.kernel_counters(watch.lan.service)
        status, stats = page_get(watch, "/stats")
        after = self.kernel_counters(watch.lan.service)
        self.assertEqual(status, 200)
        lines = stats.split("\r\n")
        self.assertEqual(lines[1], f"->DeviceID:{SERVICE_IF}<br><BR>")
        shown = dict(line[:-len("<br>")].split("=", 1) for line in lines if "=" in line
                     and not line.startswith("<html>"))
        self.assertEqual(list(shown), [label for label, _ in STATS_LINES])
        for label, counter in STATS_LINES:
            with self.subTest(label):
                if counter is None:
                    self.assertEqual(shown[label], "not supported")
                else:
                    self.assertLessEqual(before[counter], int(shown[label]))
                    self.assertLessEqual(int(shown[label]), after[counter])
        self.assertGreaterEqual(int(shown["RCV_OK"]), 5)

        # The monitor reads the link speed within a second or two (a veth says 10000 Mbit/s).
        speed_line = f"Interface Speed (MBits): {before['speed']}<BR>"

        def speed_page_with_speed():
            page = page_get(watch, "/speed")[1]
            return page if speed_line in page else None

        page = wait_until(speed_page_with_speed, "the link speed on /speed")
        for line in (f"DeviceID:{SERVICE_IF}<BR><BR>",
                     "Last 24 hours ARP Frame Count:5<BR>",
                     "Last 24 hours New Host Count:1<BR>",
                     "Events refused (queue full): 0<BR>"):
            self.assertIn(line, page)
        for pattern in (r"Last Server Boot Time:\d\d/\d\d/\d\d \d\d:\d\d:\d\d<br>",
                        r"WorksetSize \(KB\):[1-9]\d*<br>PagedPool \(KB\):[1-9]\d*<br>",
                        rf"Capture {SERVICE_IF}: received (\d+), dropped 0, "
                        r"dropped by the interface 0<BR>"):
            self.assertRegex(page, pattern)
        received = int(re.search(r"Capture \S+: received (\d+)", page).group(1))
        self.assertGreaterEqual(received, 5)
        texts = watch.stop()
        self.assertEqual(texts[-4:], capture_stop(self, texts))

    def test_without_an_adapter_no_figure_is_known(self):
        watch = Watch(self, WEB_CONFIG.format(monitor=0, index=-2))
        status, stats = page_get(watch, "/stats")
        self.assertEqual(status, 200)
        self.assertIn("\r\n->DeviceID:<br><BR>\r\n", stats)
        self.assertEqual(stats.count("=not supported<br>\r\n"), len(STATS_LINES))
        status, page = page_get(watch, "/speed")
        self.assertEqual(status, 200)
        self.assertIn("DeviceID:<BR><BR>Interface Speed (MBits): 0<BR>", page)
        self.assertNotIn("Capture ", page)


# GET /log from SERVICE_IP:9090 with source address argv[1]: the status line, or "closed" when
# the connection ends (or is reset) before the first byte.
GET_FROM = r"""
import socket, sys
answer = b""
try:
    with socket.create_connection(("%s", 9090), timeout=5, source_address=(sys.argv[1], 0)) as s:
        s.sendall(b"GET /log HTTP/1.1\r\nHost: %s:9090\r\nConnection: close\r\n\r\n")
        while chunk := s.recv(65536):
            answer += chunk
except (ConnectionResetError, BrokenPipeError):
    pass
print(answer.split(b"\r\n")[0].decode() if answer else "closed")
""" % (SERVICE_IP, SERVICE_IP)


class WebAllowList(unittest.TestCase):
    def test_only_listed_peers_are_served(self):
        lan = Lan(self)
        for address in ("10.77.0.20/24", "10.77.0.30/24"):
            lan.peer.ip("addr", "add", address, "dev", PEER_IF)
        Watch(self, "[options]\ndns=0\n[capture]\nmode=0\nindex=0\n"
                    "[web]\nstart=1\nport=9090\nallow=10.77.0.20\n", lan=lan)

        def get_from(source):
            result = subprocess.run(lan.peer.command(hwtest.PYTHON, "-c", GET_FROM, source),
                                    capture_output=True, text=True,
                                    timeout=hwtest.DEADLINE_SECONDS)
            self.assertEqual(result.returncode, 0, result.stderr)
            return result.stdout.strip()

        self.assertEqual(get_from("10.77.0.20"), "HTTP/1.1 200 OK")
        self.assertEqual(get_from("10.77.0.30"), "closed")


class WebPort(unittest.TestCase):
    def test_port_is_taken_as_sixteen_bits(self):
        # 75626 - 65536 = 10090: the server listens there; the log line keeps the setting.
        watch = Watch(self, "[options]\ndns=0\n[capture]\nmode=0\nindex=0\n[web]\nport=75626\n")
        self.assertIn("http server started on 75626", watch.program.log_texts())
        status, page = hwtest.http_get(watch.lan.service, "10090/Log")
        self.assertEqual(status, 200)
        self.assertTrue(page.startswith("Page not found.<br>"), page)


def more_adapters(test):
    """The test LAN's service namespace with two more Ethernet interfaces, hw2 and hw3; their
    names in interface-index order (as ip lists them) go to test.by_index."""
    netns = Lan(test).service
    netns.ip("link", "add", "hw2", "type", "veth", "peer", "name", "hw3")
    listing = subprocess.run([hwtest.IP, "-n", netns.name, "-o", "link"], capture_output=True,
                             text=True, check=True).stdout
    indexed = [line.split(":")[:2] for line in listing.splitlines()]
    test.by_index = [name.strip().split("@")[0] for _, name in
                     sorted(indexed, key=lambda pair: int(pair[0]))
                     if name.strip() != "lo"]
    return netns


def registry_entries(program):
    """{name: {key: value, "argument": [values]}} of the packet driver's service registry."""
    folder = program.run_dir / "hostwarden" / "services"
    entries = {}
    for path in sorted(folder.iterdir()) if folder.is_dir() else []:
        if path.name.startswith("."):  # an entry being written
            continue
        fields = {"argument": []}
        for line in path.read_text().splitlines():
            key, _, value = line.partition("=")
            if key == "argument":
                fields["argument"].append(value)
            else:
                fields[key] = value
        entries[path.name] = fields
    return entries


def process_runs(pid):
    """Whether pid is a process that has not ended (a zombie has)."""
    try:
        return Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, ProcessLookupError):
        return False


def inject_until_line(watch, frame, text):
    """Sends frame until text is in the log: frames sent while the capture is being bound again
    are lost, as on a real LAN."""
    def sent_and_seen():
        if text in watch.program.log_texts():
            return True
        watch.lan.inject(*frame)
        return False

    wait_until(sent_and_seen, text)


def kill_if_still_there(pid, image):
    """Ends a helper a test stopped (SIGSTOP) if the service left it behind."""
    try:
        if process_runs(pid) and os.readlink(f"/proc/{pid}/exe") == image:
            os.kill(pid, signal.SIGKILL)
    except (FileNotFoundError, ProcessLookupError):
        pass


class PacketDriver(unittest.TestCase):
    """Capture through the packet driver's helper, which the service installs for the run."""

    CAPTURE_MODE = 3
    HELPER_ENDED = "packet driver helper ended; starting it again"
    HELPER_HUNG = "packet driver helper did not answer in time; starting it again"
    # Generous: a stop waits at most one request's time limit (5 s) for a hung helper.
    STOP_BOUND_SECONDS = 20

    def stopped_helper(self, program):
        """The running helper, stopped with SIGSTOP as a hung one would be: (pid, entry)."""
        entry = self.helper(program)
        pid = int(entry["pid"])
        self.addCleanup(kill_if_still_there, pid, entry["image"])
        os.kill(pid, signal.SIGSTOP)
        return pid

    def stop_within_bound(self, program):
        """SIGTERM; the exit code once the service has ended, which must be within the bound."""
        program.send(signal.SIGTERM)
        try:
            return program.proc.wait(self.STOP_BOUND_SECONDS)
        except subprocess.TimeoutExpired:
            raise AssertionError(
                f"still running {self.STOP_BOUND_SECONDS} s after SIGTERM") from None

    def helper(self, program):
        """The running helper's registry entry."""
        entries = wait_until(lambda: registry_entries(program), "the helper's registry entry")
        self.assertEqual(list(entries), ["ndis5pkt"])
        return entries["ndis5pkt"]

    def test_default_configuration_installs_the_helper_for_the_run(self):
        # An empty config.INI: packet driver, adapter 0, promiscuous.
        watch = Watch(self, "")
        entry = self.helper(watch.program)
        image = Path(entry["image"])
        self.assertEqual(
            {k: entry[k] for k in ("name", "display_name", "type", "start", "error_control")},
            {"name": "ndis5pkt", "display_name": "ndis5pkt", "type": "1", "start": "3",
             "error_control": "1"})
        self.assertEqual(image.parent, watch.program.tmp_dir)
        self.assertRegex(image.name, r"~[0-9A-F]+\.sys")
        self.assertEqual(entry["argument"],
                         ["--socket", str(watch.program.run_dir / "ndis5pkt")])
        pid = int(entry["pid"])
        self.assertTrue(process_runs(pid))
        self.assertEqual(os.readlink(f"/proc/{pid}/exe"), str(image))

        # A frame sent to another station: promiscuous capture sees it.
        watch.lan.inject(*arp("reply", "00-50-56-00-00-10", "10.77.0.20"),
                         "--dst-mac", "02-00-00-00-00-99")
        watch.wait_for_line(new_entry(1, "005056-000010", "10.77.0.20"))
        texts = watch.stop()
        begin = texts.index("mode_layer=mode_ndis5pkt")
        self.assertEqual(texts[begin + 1:texts.index("started") + 1],
                         ["found adapters (index->description)", f"0->{SERVICE_IF}",
                          "start_", "adapter index: 0", f"adapter name: {SERVICE_IF}",
                          "http server started on 9090", "started"])
        # Stopped, the helper is gone with its entry and its file.
        self.assertFalse(process_runs(pid))
        self.assertEqual(registry_entries(watch.program), {})
        self.assertEqual(list(watch.program.tmp_dir.iterdir()), [])

    def test_without_promiscuous_mode_frames_to_other_stations_are_not_seen(self):
        for promisc in (1, 0):
            with self.subTest(promisc=promisc):
                watch = Watch(self, f"[options]\ndns=0\n[capture]\nmode=3\npromisc={promisc}\n")
                watch.lan.inject(*arp("reply", "00-50-56-00-00-10", "10.77.0.20"),
                                 "--dst-mac", "02-00-00-00-00-99")
                # Broadcast, after it: once this one is in, the one before has been seen or not.
                watch.lan.inject(*arp("request", "00-50-56-00-00-FF", "10.77.0.99"))
                texts = watch.wait_for_line(
                    new_entry(2 if promisc else 1, "005056-0000FF", "10.77.0.99"))
                self.assertEqual(new_entry(1, "005056-000010", "10.77.0.20") in texts,
                                 promisc == 1)
                watch.stop()

    def test_frames_the_service_does_not_want_never_leave_the_helpers_socket(self):
        watch = Watch(self, BASE_CONFIG)
        unicast = 5000
        # Between two other stations, then one new station's ARP request.
        watch.lan.inject("--count", str(unicast), "--unicast", "--src-mac", "02-00-00-00-00-31",
                         "--dst-mac", "02-00-00-00-00-32")
        watch.lan.inject(*arp("request", "00-50-56-00-00-10", "10.77.0.20"))
        watch.wait_for_line(new_entry(1, "005056-000010", "10.77.0.20"))
        texts = watch.stop()
        self.assertFalse([t for t in texts if t.startswith("kernel filter not")], texts)
        # Received counts every frame the helper indicated: the ARP request and what else the
        # namespace multicast (IPv6 neighbour discovery), none of the unicast frames.
        received = int(hwtest.capture_statistics(self, texts).group(2))
        self.assertGreaterEqual(received, 1)
        self.assertLess(received, 100, texts)

    def test_helper_that_dies_is_started_again(self):
        watch = Watch(self, BASE_CONFIG)
        first = int(self.helper(watch.program)["pid"])
        watch.lan.inject(*arp("request", "00-50-56-00-00-10", "10.77.0.20"))
        watch.wait_for_line(new_entry(1, "005056-000010", "10.77.0.20"))

        os.kill(first, signal.SIGKILL)
        watch.wait_for_line(self.HELPER_ENDED)
        inject_until_line(watch, arp("request", "00-50-56-00-00-20", "10.77.0.30"),
                          new_entry(2, "005056-000020", "10.77.0.30"))
        second = int(self.helper(watch.program)["pid"])
        self.assertNotEqual(second, first)
        self.assertTrue(process_runs(second))

        texts = watch.stop()
        self.assertEqual(texts.count(self.HELPER_ENDED), 1)
        self.assertEqual(registry_entries(watch.program), {})
        self.assertEqual(list(watch.program.tmp_dir.iterdir()), [])

    def test_helper_that_stops_answering_is_killed_and_replaced(self):
        watch = Watch(self, BASE_CONFIG)
        watch.lan.inject(*arp("request", "00-50-56-00-00-10", "10.77.0.20"))
        watch.wait_for_line(new_entry(1, "005056-000010", "10.77.0.20"))

        first = self.stopped_helper(watch.program)
        # The link is idle and nothing else asks: the reader's own check finds it.
        wait_until(lambda: self.HELPER_HUNG in watch.program.log_texts(),
                   "the hung helper to be found", timeout=30)
        wait_until(lambda: not process_runs(first), "the hung helper to be killed")
        inject_until_line(watch, arp("request", "00-50-56-00-00-20", "10.77.0.30"),
                          new_entry(2, "005056-000020", "10.77.0.30"))
        second = int(self.helper(watch.program)["pid"])
        self.assertNotEqual(second, first)

        self.assertEqual(self.stop_within_bound(watch.program), 0)
        texts = [line.text for line in watch.program.final_log()]
        self.assertEqual(texts.count(self.HELPER_HUNG), 1)
        self.assertNotIn(self.HELPER_ENDED, texts)
        self.assertEqual(texts[-len(capture_stop(self, texts)):], capture_stop(self, texts))
        self.assertFalse(process_runs(second))
        self.assertEqual(registry_entries(watch.program), {})
        self.assertEqual(list(watch.program.tmp_dir.iterdir()), [])

    def test_stop_does_not_wait_on_a_helper_that_stopped_answering(self):
        watch = Watch(self, BASE_CONFIG)
        stopped = self.stopped_helper(watch.program)
        self.assertEqual(self.stop_within_bound(watch.program), 0)
        texts = [line.text for line in watch.program.final_log()]
        self.assertEqual(texts[-2:], ["stopped", BANNER])
        self.assertFalse(process_runs(stopped))
        self.assertEqual(registry_entries(watch.program), {})
        self.assertEqual(list(watch.program.tmp_dir.iterdir()), [])

    def test_helper_left_by_a_killed_service_is_replaced(self):
        lan = Lan(self)
        program = Program(self, BASE_CONFIG.replace("mode=0", "mode=3"))
        Watch(self, None, lan=lan, program=program)
        old = self.helper(program)
        old_pid = int(old["pid"])
        program.send(signal.SIGKILL)
        self.assertEqual(program.wait_exit(), -signal.SIGKILL)
        self.assertTrue(process_runs(old_pid))  # nothing stopped it

        watch = Watch(self, None, lan=lan, program=program)
        wait_until(lambda: not process_runs(old_pid), "the old helper to be stopped")
        new = self.helper(program)
        self.assertNotEqual(new["image"], old["image"])
        watch.lan.inject(*arp("request", "00-50-56-00-00-10", "10.77.0.20"))
        watch.wait_for_line(new_entry(1, "005056-000010", "10.77.0.20"))
        self.assertFalse(Path(old["image"]).exists())
        watch.stop()
        self.assertEqual(registry_entries(program), {})
        self.assertEqual(list(program.tmp_dir.iterdir()), [])

    def test_second_service_on_the_run_directory_leaves_the_first_alone(self):
        lan = Lan(self)
        first = Watch(self, BASE_CONFIG, lan=lan)
        helper = self.helper(first.program)
        second = Program(self, BASE_CONFIG.replace("mode=0", "mode=3"))
        second.run_dir = first.program.run_dir
        second.start(lan.service)
        self.assertEqual(second.wait_exit(), 1)
        refusal = (f"start_ exception: another Hostwarden owns the packet driver in "
                   f"{first.program.run_dir} (pid {first.program.pid})")
        self.assertIn(refusal, [line.text for line in second.final_log()])
        self.assertEqual(list(second.tmp_dir.iterdir()), [])

        # The first one's helper runs on, undisturbed, and the first one still learns.
        self.assertEqual(self.helper(first.program), helper)
        self.assertTrue(process_runs(int(helper["pid"])))
        first.lan.inject(*arp("request", "00-50-56-00-00-10", "10.77.0.20"))
        texts = first.wait_for_line(new_entry(1, "005056-000010", "10.77.0.20"))
        self.assertNotIn(self.HELPER_ENDED, texts)
        first.stop()
        self.assertEqual(registry_entries(first.program), {})


class StartOutcomes(unittest.TestCase):
    def test_start_that_cannot_capture_stops_by_itself(self):
        offline = ["init_", "IsOnline: False...Stopping"]
        cases = [
            # name, network, config.INI, what follows the configuration block
            ("only loopback", Netns, "[capture]\nmode=0\n", lambda texts: offline),
            ("address on a link without carrier", lambda t: Lan(t, peer_up=False).service,
             "[capture]\nmode=0\n", lambda texts: offline),
            ("running link without address", lambda t: Lan(t, address=None).service,
             "[capture]\nmode=0\n", lambda texts: offline),
            ("layer 3 capture (mode 1)", lambda t: Lan(t).service, "[capture]\nmode=1\n",
             lambda texts: ["init_", "You need to use a layer 2 capture mode...Stopping"]),
            ("no capture (mode 2)", lambda t: Lan(t).service, "[capture]\nmode=2\n",
             lambda texts: ["init_", "no adapters found"]),
            # Virtual interfaces only: in index order, each shown by its name.
            ("packet driver on a number past the list", more_adapters, "[capture]\nindex=5\n",
             lambda texts: ["init_", "mode_layer=mode_ndis5pkt",
                            "found adapters (index->description)",
                            *[f"{i}->{name}" for i, name in enumerate(self.by_index)],
                            "start_", "adapter index: 5",
                            "start_ exception: List index out of bounds (5)"]),
            ("adapter index past the list", lambda t: Lan(t).service,
             "[capture]\nmode=0\nindex=99\n",
             lambda texts: ["init_", "mode_layer=mode_snoop",
                            "found adapters (index->description)", *listed_adapters(texts),
                            "start_", "adapter index: 99", "adapter name: ",
                            "filter:" + BASE_FILTER, "Snoop Error: Invalid AdapterName"]),
        ]
        for name, network, config, after_block in cases:
            with self.subTest(name):
                program = Program(self, config)
                notify = program.start_notified(network(self))
                # A failed start, not a clean stop: status 1 and the reason on stderr.
                self.assertEqual(program.wait_exit(), 1)
                texts = [line.text for line in program.final_log()]
                self.assertEqual(
                    texts,
                    start_block(program.dir)
                    + after_block(texts)
                    + [NONE_REFUSED, "stopped", BANNER],
                )
                self.assertEqual(program.stderr(), f"hostwarden: {after_block(texts)[-1]}\n")
                # Never ready: the stop came before the start was done.
                self.assertEqual(notify.pending(), [b"STOPPING=1"])
                # No packet driver's helper is left behind.
                self.assertEqual(registry_entries(program), {})
                self.assertEqual(list(program.tmp_dir.iterdir()), [])


def setUpModule():
    # Every run of the binary happens inside network namespaces of the test's own.
    hwtest.skip_unless_root("network namespaces")


if __name__ == "__main__":
    hwtest.main(needs_frame_inject=True)

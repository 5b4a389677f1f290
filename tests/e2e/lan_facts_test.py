"""What the real binary learns beyond ARP when asked to ([options] dhcp, ipv6, vlan), from real
clients in the test's namespaces: busybox udhcpc's DHCP discover, the peer kernel's IPv6
duplicate-address detection, and 802.1Q-tagged ARP; and that with the keys off the same traffic
changes nothing. Each case runs through libpcap and through the packet driver."""

import json
import shutil
import subprocess
import sys
import unittest
import xml.etree.ElementTree as ElementTree
from pathlib import Path

sys.dont_write_bytecode = True  # keep the source tree clean when ctest runs us
sys.path.insert(0, str(Path(__file__).resolve().parent))
import hwtest  # noqa: E402
from capture_test import (  # noqa: E402
    SYSLOG,
    VMWARE,
    Watch,
    arp,
    mac_text,
    new_entries,
    new_entry,
)
from hwtest import PEER_IF, SERVICE_IF, SERVICE_IP, Lan, SyslogSink, wait_until  # noqa: E402
from quiet_alerts_test import watch_get  # noqa: E402

BUSYBOX = shutil.which("busybox")
SYSCTL = shutil.which("sysctl") or "/usr/sbin/sysctl"

# The peer's own card and the address its kernel ARPs from.
PEER_MAC = "00-50-56-00-00-42"
PEER_IP = "10.77.0.42"
DHCP_NAME = "laptop7"
UDHCPC_CLASS = "udhcp 1.35.0"  # what Debian 12's busybox sends as option 60 unless told
# Addresses the peer's kernel probes for, as added with ip(8) and in RFC 5952 form.
GLOBALS = [("2001:db8::42", "2001:db8::42"), ("2001:db8:0:0:1:0:0:42", "2001:db8::1:0:0:42")]
MAX_IPV6 = 8
# Frames are handled in the order captured: once this station is in, every frame before it is.
MARKER = ("00-50-56-00-00-FF", "10.77.0.99")
PLAIN_ELEMENTS = {"MAC", "Vendor", "IP", "HostName", "LastSeen"}


def config(*keys, **values):
    """Capture on the veth end with the web server on, no reverse DNS, and in [options] keys
    set to 1 and values as given."""
    options = {"dns": 0, **{key: 1 for key in keys}, **values}
    return ("[options]\n" + "".join(f"{key}={value}\n" for key, value in options.items())
            + "[capture]\nmode=0\nindex=0\n[web]\nstart=1\nport=9090\n")


def peer_lan(test):
    """A Lan whose peer end has PEER_MAC and IPv6 switched off: the service must be running
    before the peer's kernel makes its first IPv6 address (the service stops at once on a link
    without carrier, so the link itself must be up before)."""
    lan = Lan(test, peer_up=False)
    lan.peer.ip("link", "set", PEER_IF, "address", PEER_MAC.replace("-", ":"))
    peer_run(test, lan, SYSCTL, "-qw", f"net.ipv6.conf.{PEER_IF}.disable_ipv6=1")
    lan.peer.ip("link", "set", PEER_IF, "up")
    return lan


def enable_ipv6(test, lan):
    """The peer's kernel makes its link-local address and probes for it, as for every address
    added from now on."""
    for key, value in (("accept_dad", 1), ("dad_transmits", 1), ("disable_ipv6", 0)):
        peer_run(test, lan, SYSCTL, "-qw", f"net.ipv6.conf.{PEER_IF}.{key}={value}")


def peer_run(test, lan, *argv):
    result = subprocess.run(lan.peer.command(*argv), capture_output=True, text=True,
                            timeout=hwtest.DEADLINE_SECONDS)
    test.assertEqual(result.returncode, 0, f"{argv}: {result.stdout}{result.stderr}")
    return result


def dhcp_discover(test, lan, name):
    """busybox udhcpc on the peer's end asks for a lease as name; with no server on the LAN it
    broadcasts its discover and gives up."""
    if BUSYBOX is None:
        test.skipTest("needs Debian's busybox (scripts/install-deps)")
    result = subprocess.run(
        lan.peer.command(BUSYBOX, "udhcpc", "-i", PEER_IF, "-x", f"hostname:{name}",
                         "-n", "-q", "-t", "1", "-T", "1", "-s", "/bin/true"),
        capture_output=True, text=True, timeout=hwtest.DEADLINE_SECONDS)
    test.assertIn("broadcasting discover", result.stderr, result)
    test.assertIn("no lease", result.stderr, result)


# A datagram to the service's address: the peer's kernel asks for its MAC with ARP first.
SEND_DATAGRAM = """
import socket, sys
socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto(b"x", (sys.argv[1], 9))
"""


def peer_arps(test, lan, ip):
    """The peer takes ip and its kernel sends an ARP request for the service's address."""
    lan.peer.ip("addr", "add", ip + "/24", "dev", PEER_IF)
    peer_run(test, lan, hwtest.PYTHON, "-c", SEND_DATAGRAM, SERVICE_IP)


def service_mac(test, lan):
    """The service's own card, which answers the peer's ARP: the service sees its own reply."""
    shown = subprocess.run(lan.service.command("cat", f"/sys/class/net/{SERVICE_IF}/address"),
                           capture_output=True, text=True, timeout=hwtest.DEADLINE_SECONDS)
    test.assertEqual(shown.returncode, 0, shown.stderr)
    return shown.stdout.strip()


def peer_ipv6(test, lan):
    """The peer's IPv6 addresses as ip(8) shows them, once none is still being probed."""

    def settled():
        shown = peer_run(test, lan, hwtest.IP, "-6", "-o", "addr", "show", "dev", PEER_IF).stdout
        if "tentative" in shown:
            return None
        return [line.split()[3].split("/")[0] for line in shown.splitlines()] or None

    return wait_until(settled, "the peer's IPv6 addresses past duplicate-address detection")


def link_local(addresses):
    (address,) = [a for a in addresses if a.startswith("fe80:")]
    return address


def stations(test, watch):
    answer = json.loads(watch_get(test, watch, "/api/stations"))
    return {station["mac"]: station for station in answer["stations"]}


def wait_for_station(test, watch, mac, condition, what):
    def station_if_done():
        station = stations(test, watch).get(mac_text(mac))
        return station if station is not None and condition(station) else None

    return wait_until(station_if_done, f"{mac_text(mac)} in /api/stations with {what}")


def saved_nodes(program):
    """The saved table's nodes as elements; None while the file is missing or half written."""
    try:
        return ElementTree.parse(program.dir / "hostwarden.xml").getroot().findall("node")
    except (FileNotFoundError, ElementTree.ParseError):
        return None


def wait_for_node(program, mac, condition, what):
    def node_if_done():
        for node in saved_nodes(program) or []:
            if node.findtext("MAC") == mac_text(mac) and condition(node):
                return node
        return None

    return wait_until(node_if_done, f"{mac_text(mac)} saved with {what}")


def mark(watch):
    """Sends the marker's ARP and waits until it is announced: every earlier frame is handled."""
    watch.lan.inject(*arp("reply", MARKER[0], MARKER[1]))
    wanted = f" {mac_text(MARKER[0])} - {MARKER[1]}"
    wait_until(lambda: any(t.endswith(wanted) for t in new_entries(watch.program.log_texts())),
               "the marker station's announcement")
    return new_entries(watch.program.log_texts())


def alert_texts(syslog):
    return [m.group("text") for m in map(SYSLOG.fullmatch, syslog.datagrams()) if m]


def announcement_of(texts, mac):
    lines = [t for t in new_entries(texts) if f") {mac_text(mac)} - " in t]
    return lines[0] if len(lines) == 1 else None


def setUpModule():
    hwtest.skip_unless_root("network namespaces")


class LanFacts(unittest.TestCase):
    def test_dhcp_name_waits_for_the_stations_arp_and_names_it(self):
        lan = peer_lan(self)
        syslog = SyslogSink(self, lan.service)
        watch = Watch(self, config("dhcp", "syslog", syslog_host=SERVICE_IP), lan=lan)
        dhcp_discover(self, lan, DHCP_NAME)
        mark(watch)
        self.assertNotIn(mac_text(PEER_MAC), stations(self, watch), "DHCP alone made a station")

        peer_arps(self, lan, PEER_IP)
        line = wait_until(lambda: announcement_of(watch.program.log_texts(), PEER_MAC),
                          "the peer's announcement")
        self.assertEqual(line, new_entry(2, mac_text(PEER_MAC), PEER_IP))
        # The held name is the station's from its first alert on.
        alert = f"new entry added: {mac_text(PEER_MAC)} ({VMWARE})  _ {PEER_IP} ({DHCP_NAME})"
        wait_until(lambda: alert in alert_texts(syslog), f"the syslog alert {alert!r}")
        station = wait_for_station(self, watch, PEER_MAC, lambda s: s.get("dhcp_name"),
                                   "a DHCP name")
        self.assertEqual(
            (station["ip"], station["dhcp_name"], station["name"], station.get("vendor_class")),
            (PEER_IP, DHCP_NAME, DHCP_NAME, UDHCPC_CLASS))
        # Notes such as the vendor class may follow the name in its cell.
        self.assertRegex(watch_get(self, watch, "/", accept="text/html"),
                         f'<td class="host">{DHCP_NAME}(<br>|</td>)')
        node = wait_for_node(watch.program, PEER_MAC, lambda n: n.find("DhcpName") is not None,
                             "<DhcpName>")
        self.assertEqual((node.findtext("DhcpName"), node.findtext("VendorClass")),
                         (DHCP_NAME, UDHCPC_CLASS))
        self.assertEqual(node.findtext("IP"), PEER_IP)

    def test_ipv6_probes_alone_make_a_station_with_its_addresses(self):
        lan = peer_lan(self)
        watch = Watch(self, config("ipv6"), lan=lan)
        enable_ipv6(self, lan)
        for address, _ in GLOBALS:
            lan.peer.ip("-6", "addr", "add", address + "/64", "dev", PEER_IF)
        expected = {link_local(peer_ipv6(self, lan))} | {shown for _, shown in GLOBALS}

        station = wait_for_station(
            self, watch, PEER_MAC,
            lambda s: {a["address"] for a in s.get("ipv6") or []} == expected,
            f"IPv6 addresses {sorted(expected)}")
        self.assertEqual(station["ip"], "")
        for address in station["ipv6"]:
            self.assertTrue(address["last_seen"], address)
        # Announced with whichever address the kernel probed for first.
        line = announcement_of(watch.program.log_texts(), PEER_MAC)
        self.assertIsNotNone(line, new_entries(watch.program.log_texts()))
        self.assertRegex(line, r"^new entry added\. \(\d+\) ")
        self.assertIn(line.rsplit(" - ", 1)[1], expected)
        node = wait_for_node(watch.program, PEER_MAC, lambda n: len(n.findall("IPv6")) == 3,
                             "three <IPv6>")
        self.assertEqual({e.text for e in node.findall("IPv6")}, expected)
        for element in node.findall("IPv6"):
            self.assertTrue(element.get("LastSeen"), ElementTree.tostring(element))
        self.assertEqual(node.findtext("IP") or "", "")

        # Past the limit the station keeps MAX_IPV6 of the addresses it was seen with.
        more = [f"2001:db8::1:{i:x}" for i in range(MAX_IPV6)]
        for address in more:
            lan.peer.ip("-6", "addr", "add", address + "/64", "dev", PEER_IF)
        peer_ipv6(self, lan)
        mark(watch)
        kept = {a["address"] for a in stations(self, watch)[mac_text(PEER_MAC)]["ipv6"]}
        self.assertEqual(len(kept), MAX_IPV6, kept)
        self.assertLessEqual(kept, expected | set(more))

        # Its first ARP fills the empty IP: no address change, no second announcement.
        peer_arps(self, lan, PEER_IP)
        station = wait_for_station(self, watch, PEER_MAC, lambda s: s["ip"], "an IPv4 address")
        self.assertEqual((station["ip"], station["changed"]), (PEER_IP, False))
        mark(watch)
        self.assertEqual(announcement_of(watch.program.log_texts(), PEER_MAC), line)

    def test_vlan_is_recorded_and_keeps_apart_one_address_on_two_vlans(self):
        # (case, address, the two claimants' VLANs, whether the second raises a conflict)
        cases = [
            ("two VLANs", "10.77.0.20", (10, 20), False),
            ("one VLAN", "10.77.0.21", (10, 10), True),
            ("untagged", "10.77.0.22", (None, None), True),
        ]
        watch = Watch(self, config("vlan", "conflict"))
        expected_lines, expected_conflicts, claimants = [], [], []
        for i, (_, ip, vlans, _) in enumerate(cases):
            for mac, vlan in zip((f"00-50-56-00-01-0{i}", f"02-00-00-00-01-0{i}"), vlans):
                watch.lan.inject(*arp("reply", mac, ip), *(["--vlan", str(vlan)] if vlan else []))
                claimants.append((mac, vlan))
                expected_lines.append(new_entry(len(claimants), mac_text(mac), ip))
        for i, (_, ip, _, conflict) in enumerate(cases):
            if conflict:
                expected_conflicts.append(f"address conflict: {ip} moved from "
                                          f"{mac_text(f'00-50-56-00-01-0{i}')} to "
                                          f"{mac_text(f'02-00-00-00-01-0{i}')}")
        texts = mark(watch)
        self.assertEqual(texts[:-1], expected_lines)
        self.assertEqual([t for t in watch.program.log_texts() if t.startswith("address conflict")],
                         expected_conflicts)

        listed = stations(self, watch)
        for mac, vlan in claimants:
            with self.subTest(mac=mac, vlan=vlan):
                self.assertEqual(listed[mac_text(mac)].get("vlan") or None, vlan)
        nodes = wait_until(lambda: saved_nodes(watch.program)
                           if len(saved_nodes(watch.program) or []) == len(claimants) + 1
                           else None, "every station saved")
        saved = {n.findtext("MAC"): n.findtext("Vlan") for n in nodes}
        self.assertEqual(saved, {mac_text(MARKER[0]): None,
                                 **{mac_text(mac): vlan and str(vlan) for mac, vlan in claimants}})

    def test_vlan_sub_interface_of_a_real_client(self):
        lan = peer_lan(self)
        made = subprocess.run(
            lan.peer.command(hwtest.IP, "link", "add", "link", PEER_IF, "name", f"{PEER_IF}.10",
                             "type", "vlan", "id", "10"),
            capture_output=True, text=True, timeout=hwtest.DEADLINE_SECONDS)
        if made.returncode != 0:
            self.skipTest(f"no 802.1Q sub-interface on this kernel: {made.stderr.strip()}")
        watch = Watch(self, config("vlan"), lan=lan)
        lan.peer.ip("addr", "add", "10.77.10.42/24", "dev", f"{PEER_IF}.10")
        lan.peer.ip("link", "set", f"{PEER_IF}.10", "up")
        peer_run(self, lan, hwtest.PYTHON, "-c", SEND_DATAGRAM, "10.77.10.1")
        station = wait_for_station(self, watch, PEER_MAC, lambda s: s.get("vlan"), "a VLAN")
        self.assertEqual((station["ip"], station["vlan"]), ("10.77.10.42", 10))

    def test_switched_off_the_same_traffic_changes_nothing(self):
        lan = peer_lan(self)
        watch = Watch(self, config("conflict"), lan=lan)
        enable_ipv6(self, lan)
        lan.peer.ip("-6", "addr", "add", GLOBALS[0][0] + "/64", "dev", PEER_IF)
        dhcp_discover(self, lan, DHCP_NAME)
        watch.lan.inject(*arp("reply", "00-50-56-00-01-00", "10.77.0.20"), "--vlan", "10")
        peer_ipv6(self, lan)
        peer_arps(self, lan, PEER_IP)
        texts = mark(watch)
        self.assertEqual(texts, [new_entry(1, mac_text(PEER_MAC), PEER_IP),
                                 new_entry(2, mac_text(service_mac(self, lan)), SERVICE_IP),
                                 new_entry(3, mac_text(MARKER[0]), MARKER[1])])

        station = stations(self, watch)[mac_text(PEER_MAC)]
        self.assertEqual(station["name"], "")
        self.assertEqual(set(station) & {"dhcp_name", "vendor_class", "ipv6", "vlan", "router"},
                         set(), station)
        nodes = wait_until(lambda: saved_nodes(watch.program)
                           if len(saved_nodes(watch.program) or []) == len(texts) else None,
                           "every station saved")
        for node in nodes:
            self.assertEqual({child.tag for child in node}, PLAIN_ELEMENTS,
                             ElementTree.tostring(node))


class LanFactsThroughThePacketDriver(LanFacts):
    CAPTURE_MODE = 3


if __name__ == "__main__":
    hwtest.main(needs_frame_inject=True)

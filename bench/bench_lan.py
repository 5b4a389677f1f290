"""What the load scripts share: a test LAN of two network namespaces joined by a veth pair, and
where to find the built programs. Needs root."""

import json
import os
import shutil
import subprocess
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
IP = shutil.which("ip") or "/usr/sbin/ip"
SERVICE_IF, PEER_IF = "hw0", "hw1"


def ip(*args, capture=False):
    result = subprocess.run([IP, *args], check=True, capture_output=True, text=True)
    return result.stdout if capture else None


def default_program(*candidates):
    """The first of the paths (relative to the repository) that is an executable."""
    for candidate in candidates:
        path = ROOT / candidate
        if os.access(path, os.X_OK):
            return str(path)
    return None


class Lan:
    """The service's namespace, whose end SERVICE_IF carries address, and the peer's, joined by
    a veth pair with both ends up; name lookups in the service's namespace use local files
    only, so they are quick. Removed by close()."""

    def __init__(self, prefix, address):
        self.service = f"{prefix}-{os.getpid()}-s"
        self.peer = f"{prefix}-{os.getpid()}-p"
        self.etc = Path("/etc/netns") / self.service
        self.made = []
        for name in (self.service, self.peer):
            ip("netns", "add", name)
            self.made.append(name)
            ip("-n", name, "link", "set", "lo", "up")
        ip("link", "add", SERVICE_IF, "netns", self.service, "type", "veth",
           "peer", "name", PEER_IF, "netns", self.peer)
        ip("-n", self.service, "addr", "add", address, "dev", SERVICE_IF)
        ip("-n", self.service, "link", "set", SERVICE_IF, "up")
        ip("-n", self.peer, "link", "set", PEER_IF, "up")
        self.etc.mkdir(parents=True, exist_ok=True)
        (self.etc / "nsswitch.conf").write_text("hosts: files\n")
        (self.etc / "hosts").write_text("127.0.0.1 localhost\n")

    def command(self, *argv):
        """argv run inside the service's namespace."""
        return [IP, "netns", "exec", self.service, *argv]

    def link_stats(self, namespace, interface):
        data = json.loads(ip("-n", namespace, "-j", "-s", "link", "show", interface,
                             capture=True))
        return data[0]["stats64"]

    def close(self):
        for name in self.made:
            subprocess.run([IP, "netns", "del", name], capture_output=True)
        shutil.rmtree(self.etc, ignore_errors=True)
        try:
            self.etc.parent.rmdir()
        except OSError:
            pass

"""Two nodes joined by a real narrow link: a veth pair between this process's namespace and a
network namespace of its own, at a given MTU, the far node a process inside the namespace
(tests/python/mtu/mtu_peer.py). A "capped" link has jumbo MTU on both ends but drops, with
nftables inside the namespace, every IP packet over 1,500 bytes and every fragment: a path
whose kernel knows nothing of its narrow hop, as behind a firewall that drops fragments. Each
link is torn down with its namespace (the veth pair goes with it), also when a test fails."""

import json
import os
import shutil
import subprocess
import sys
import threading

import pytest

import vyx

PSK = "ab" * 32
HERE = os.path.dirname(os.path.abspath(__file__))


def _run(*args, check=True):
    return subprocess.run(args, check=check, capture_output=True, text=True)


def _can_make_namespaces():
    return os.geteuid() == 0 and shutil.which("ip") is not None


class Link:
    """A veth pair to namespace `ns` at MTU `mtu`; our end is `near`, the far end `far`."""

    def __init__(self, tag, mtu, cap=None):
        n = os.getpid() % 200 + 20
        self.ns = f"vyxmtu{os.getpid()}{tag}"
        self.veth = f"vm{os.getpid() % 100000}{tag}"[:15]
        subnet = {"a": 1, "b": 2, "c": 3, "d": 4}[tag]
        self.near, self.far = f"10.{n}.{subnet}.1", f"10.{n}.{subnet}.2"
        _run("ip", "netns", "add", self.ns)
        try:
            _run("ip", "link", "add", self.veth, "mtu", str(mtu), "type", "veth", "peer", "name", "far0",
                 "mtu", str(mtu), "netns", self.ns)
            _run("ip", "addr", "add", f"{self.near}/24", "dev", self.veth)
            _run("ip", "link", "set", self.veth, "up")
            _run("ip", "-n", self.ns, "addr", "add", f"{self.far}/24", "dev", "far0")
            _run("ip", "-n", self.ns, "link", "set", "far0", "up")
            _run("ip", "-n", self.ns, "link", "set", "lo", "up")
            # A veth pair carries a segmented send across whole, as one packet of up to 64 KiB;
            # a wire carries its datagrams. One segment a packet makes the kernel cut it before
            # the device, so that what crosses is what a wire would carry.
            _run("ip", "link", "set", "dev", self.veth, "gso_max_segs", "1")
            _run("ip", "-n", self.ns, "link", "set", "dev", "far0", "gso_max_segs", "1")
            # Every IP packet over 1,500 bytes either way is counted where it comes off the
            # link (the far end's input before routing, our end's ingress); on a capped link it
            # is dropped there, and so is every fragment.
            drop = f"ip frag-off & 0x3fff != 0 drop\n ip length > {cap} drop" if cap else ""
            rules = (f"table ip mtu {{\n chain big {{\n counter\n }}\n"
                     f" chain pre {{\n type filter hook prerouting priority -300\n ip length > 1500 jump big\n {drop}\n }}\n}}\n")
            subprocess.run(["ip", "netns", "exec", self.ns, "nft", "-f", "-"], input=rules, text=True, check=True,
                           capture_output=True)
            self.near_table = f"vyxmtu{os.getpid()}{tag}"
            rules = (f"table netdev {self.near_table} {{\n chain big {{\n counter\n }}\n"
                     f" chain in {{\n type filter hook ingress device {self.veth} priority -300\n"
                     f" meta protocol ip ip length > 1500 jump big\n"
                     + (f" meta protocol ip ip frag-off & 0x3fff != 0 drop\n meta protocol ip ip length > {cap} drop\n"
                        if cap else "")
                     + " }\n}\n")
            subprocess.run(["nft", "-f", "-"], input=rules, text=True, check=True, capture_output=True)
        except BaseException:
            self.close()
            raise

    def big_packets(self):
        """IP packets over 1,500 bytes that came or went through the namespace so far."""
        into = _run("ip", "netns", "exec", self.ns, "nft", "list", "chain", "ip", "mtu", "big").stdout
        out = _run("nft", "list", "chain", "netdev", self.near_table, "big").stdout
        return sum(int(listing.split("packets")[1].split()[0]) for listing in (into, out))

    def close(self):
        if getattr(self, "near_table", None):
            _run("nft", "delete", "table", "netdev", self.near_table, check=False)
        _run("ip", "netns", "del", self.ns, check=False)


class FarNode:
    """The node inside the namespace, driven line by line."""

    def __init__(self, link, path_mtu=0):
        env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
        self.proc = subprocess.Popen(
            ["ip", "netns", "exec", link.ns, sys.executable, os.path.join(HERE, "mtu_peer.py"), f"{link.far}:0",
             str(path_mtu)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
        hello = self.read()
        self.node_id, self.public_key, self.addr = hello["node_id"], hello["public_key"], hello["addr"]

    def send(self, **cmd):
        self.proc.stdin.write(json.dumps(cmd) + "\n")
        self.proc.stdin.flush()

    def read(self):
        line = self.proc.stdout.readline()
        assert line, "the far node ended"
        return json.loads(line)

    def ask(self, **cmd):
        self.send(**cmd)
        return self.read()

    def close(self):
        try:
            self.send(op="quit")
            self.proc.wait(10)
        except Exception:  # noqa: BLE001 - it is killed below
            pass
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


# name: (tag, veth MTU, datagram cap in the namespace, path_mtu configured on both nodes)
LINKS = {
    "mtu1500": ("a", 1500, None, 0),
    "mtu1280": ("b", 1280, None, 0),
    "capped": ("c", 9000, 1500, 1500),
    "jumbo": ("d", 9000, None, 0),
}


@pytest.fixture(scope="module", params=list(LINKS))
def bare_link(request):
    """One link of LINKS with nothing on it yet, and the path MTU to configure on both ends."""
    if not _can_make_namespaces():
        pytest.skip("needs root and iproute2 to make network namespaces")
    tag, mtu, cap, path_mtu = LINKS[request.param]
    link = Link(tag, mtu, cap)
    link.name, link.path_mtu = request.param, path_mtu
    try:
        yield link
    finally:
        link.close()


@pytest.fixture(scope="module")
def narrow(bare_link):
    """(link, near node, far node) over one link of LINKS, connected and started."""
    link, path_mtu = bare_link, bare_link.path_mtu
    far = near = None
    try:
        far = FarNode(link, path_mtu)
        near = vyx.VyxMesh(f"{link.near}:0", PSK, **({"path_mtu": path_mtu} if path_mtu else {}))
        far.send(op="accept", node_id=near.node_id)
        near.connect(far.addr, far.public_key, far.node_id)
        assert far.read() == {"ok": True}
        near.start()
        yield link, near, far
    finally:
        if near is not None:
            near.shutdown()
        if far is not None:
            far.close()

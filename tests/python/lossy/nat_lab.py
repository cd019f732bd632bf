"""Two homes behind NAT routers and a public rendezvous node, over an impaired wide network.

    pub (rendezvous)  10.92.0.2 --- wan --- 10.92.k.2 site k's router --- 192.168.1.2 site k's host

The "wan" namespace routes between the public namespace and the routers; each site's host has
the same private address behind its router, as two homes do. A cone router masquerades keeping
the source port and lets in only what answers a mapping (a home router's port-restricted cone);
a full-cone one also forwards every outside port to its host; a symmetric one picks a random
port for every new destination.

The wan impairs what it forwards with nftables: a share dropped, and no IP packet over `mtu`
bytes, nor any fragment, carried (a path that drops fragments without a word: no ICMP comes
back). A relayed packet crosses the wan twice. (No delay: netem is not in every kernel the tier
runs on; the impairing relay of lossy_lab delays, without NATs.)

What a test does to it mid-transfer: flush a router's mappings (the next packet from the host
gets a new public port, as after a router restart), take a router's outside link down and up,
silence the public namespace (a machine gone), and count what the wan forwarded between the two
homes directly (a punched path in use), what the public namespace sent to them (relayed), and
what it dropped for size. Namespaces are named as lossy_lab's are; close() removes them."""

import contextlib
import time

from lossy_lab import Peer, _Namespaces, _run

PUB_IP = "10.92.0.2"
HOST_IP = "192.168.1.2"
CONE, FULL_CONE, SYMMETRIC = "cone", "full-cone", "symmetric"


def site_ip(k):
    return f"10.92.{k}.2"


def wan_rules(loss, mtu):
    per_mille = round(loss * 1000)
    lose = f"    numgen random mod 1000 < {per_mille} counter name lost drop\n" if per_mille else ""
    # The wan sees both ends' public addresses: what goes straight between the homes, and what a
    # public node sends them.
    homes = "{ " + ", ".join(site_ip(k) for k in (1, 2)) + " }"
    return ("table ip vyxwan {\n  counter lost {}\n  counter oversize {}\n  counter fragment {}\n"
            "  counter direct {}\n  counter relayed {}\n"
            "  chain forward {\n    type filter hook forward priority 0; policy accept;\n"
            "    ip frag-off & 0x3fff != 0 counter name fragment drop\n"
            f"    ip length > {mtu} counter name oversize drop\n"
            f"{lose}"
            f"    ip saddr {homes} ip daddr {homes} counter name direct\n"
            f"    ip saddr {PUB_IP} ip daddr {homes} counter name relayed\n"
            "  }\n}\n")


def nat_rules(kind):
    rules = ("table ip vyxnat {\n  chain post {\n    type nat hook postrouting priority 100;\n"
             f'    oifname "wan0" masquerade{" random" if kind == SYMMETRIC else ""}\n  }}\n')
    if kind == FULL_CONE:  # every outside port forwarded to the host
        rules += ('  chain pre {\n    type nat hook prerouting priority -100;\n'
                  f'    iifname "wan0" udp dport 1024-65535 dnat to {HOST_IP}\n  }}\n')
    return rules + "}\n"


class NatLab(_Namespaces):
    def __init__(self, kinds=(CONE, CONE), loss=0.0, mtu=1280):
        super().__init__()
        self.kinds, self.loss, self.mtu = list(kinds), loss, mtu
        try:
            self.wan, self.pub = self.add("wan"), self.add("pub")
            self.routers = [self.add(f"nat{k}") for k in (1, 2)]
            self.hosts = [self.add(f"host{k}") for k in (1, 2)]
            _run(["ip", "-n", self.wan, "link", "add", "pub", "type", "veth", "peer", "name", "eth0", "netns", self.pub])
            wan = ["link set lo up", "link set pub up", "addr add 10.92.0.1/24 dev pub"]
            _run(["ip", "-n", self.pub, "-b", "-"],
                 "link set lo up\nlink set eth0 up\naddr add 10.92.0.2/24 dev eth0\nroute add default via 10.92.0.1\n")
            for k, (router, host) in enumerate(zip(self.routers, self.hosts), start=1):
                _run(["ip", "-n", self.wan, "link", "add", f"s{k}", "type", "veth", "peer", "name", "wan0", "netns", router])
                _run(["ip", "-n", router, "link", "add", "lan0", "type", "veth", "peer", "name", "eth0", "netns", host])
                wan += [f"link set s{k} up", f"addr add 10.92.{k}.1/24 dev s{k}"]
                _run(["ip", "-n", router, "-b", "-"], f"link set lo up\nlink set wan0 up\naddr add {site_ip(k)}/24 dev wan0\n"
                     f"route add default via 10.92.{k}.1\nlink set lan0 up\naddr add 192.168.1.1/24 dev lan0\n")
                _run(["ip", "-n", host, "-b", "-"], f"link set lo up\nlink set eth0 up\naddr add {HOST_IP}/24 dev eth0\n"
                     "route add default via 192.168.1.1\n")
                _run(["ip", "netns", "exec", router, "sysctl", "-qw", "net.ipv4.ip_forward=1"])
                _run(["ip", "netns", "exec", router, "nft", "-f", "-"], nat_rules(self.kinds[k - 1]))
            _run(["ip", "-n", self.wan, "-b", "-"], "\n".join(wan) + "\n")
            # A node's segmented sends (UDP GSO) cross a veth as one buffer; the devices into the
            # wan cut them into their datagrams, as a real interface does, so that the wan judges
            # and drops each datagram on its own.
            _run(["ip", "-n", self.pub, "link", "set", "dev", "eth0", "gso_max_segs", "1"])
            for router in self.routers:
                _run(["ip", "-n", router, "link", "set", "dev", "wan0", "gso_max_segs", "1"])
            _run(["ip", "netns", "exec", self.wan, "sysctl", "-qw", "net.ipv4.ip_forward=1"])
            _run(["ip", "netns", "exec", self.wan, "nft", "-f", "-"], wan_rules(0.0, mtu))
        except Exception:
            self.close()
            raise

    def impair(self):
        """Starts dropping `loss` of what the wan forwards (the lab drops nothing before, so that
        the nodes' first handshakes, which a node not started answers once, all arrive)."""
        _run(["ip", "netns", "exec", self.wan, "nft", "delete", "table", "ip", "vyxwan"])
        _run(["ip", "netns", "exec", self.wan, "nft", "-f", "-"], wan_rules(self.loss, self.mtu))

    def counter(self, name):
        out = _run(["ip", "netns", "exec", self.wan, "nft", "list", "counter", "ip", "vyxwan", name])
        return int(out.split("packets ")[1].split()[0])

    def counts(self):
        return {n: self.counter(n) for n in ("lost", "oversize", "fragment", "direct", "relayed")}

    def flush_mappings(self, k):
        """Site k's router forgets every mapping and gives the host a new public port: its NAT
        table deleted and added again (a cone one now mapping into ports 20000-29999, which no
        ephemeral port is, so every port changes), and its public address taken away and given
        back, which makes the kernel drop every mapping masqueraded through it."""
        router, kind = self.routers[k - 1], self.kinds[k - 1]
        _run(["ip", "netns", "exec", router, "nft", "delete", "table", "ip", "vyxnat"])
        _run(["ip", "netns", "exec", router, "nft", "-f", "-"],
             nat_rules(kind).replace('oifname "wan0" masquerade\n', 'oifname "wan0" meta l4proto udp masquerade to :20000-29999\n'))
        _run(["ip", "-n", router, "-b", "-"], f"addr del {site_ip(k)}/24 dev wan0\n"
             f"addr add {site_ip(k)}/24 dev wan0\nroute add default via 10.92.{k}.1\n")

    def silence_public(self):
        """The public namespace answers nothing from now on, as a machine that is gone: no
        port-unreachable for the ports of its nodes once they are killed."""
        _run(["ip", "netns", "exec", self.pub, "nft", "-f", "-"],
             "table ip vyxgone {\n  chain out {\n    type filter hook output priority 0;\n"
             "    icmp type destination-unreachable drop\n  }\n}\n")

    def link(self, k, up):
        """Site k's outside link down (its mappings go with it) or up again."""
        router = self.routers[k - 1]
        _run(["ip", "-n", router, "link", "set", "wan0", "up" if up else "down"])
        if up:
            _run(["ip", "-n", router, "route", "replace", "default", "via", f"10.92.{k}.1"])

    @contextlib.contextmanager
    def unheard(self, k, *publics):
        """While it lasts the wan drops what site k sends to the public nodes `publics` (Peers):
        they hear none of the home's heartbeats, as when those are lost on the way."""
        ports = ", ".join(p.addr.rsplit(":", 1)[1] for p in publics)
        _run(["ip", "netns", "exec", self.wan, "nft", "-f", "-"],
             "table ip vyxunheard {\n  chain forward {\n    type filter hook forward priority -10;\n"
             f"    ip saddr {site_ip(k)} ip daddr {PUB_IP} udp dport {{ {ports} }} drop\n  }}\n}}\n")
        try:
            yield
        finally:
            _run(["ip", "netns", "exec", self.wan, "nft", "delete", "table", "ip", "vyxunheard"])

    def lose_first(self, k, udp_length):
        """The wan drops the first datagram of `udp_length` bytes (UDP header included) that a
        public node sends to site k from now on, and no later one."""
        _run(["ip", "netns", "exec", self.wan, "nft", "-f", "-"],
             "table ip vyxfirst {\n  chain forward {\n    type filter hook forward priority -10;\n"
             f"    ip saddr {PUB_IP} ip daddr {site_ip(k)} udp length {udp_length} quota until {udp_length + 40} bytes"
             " counter name lost drop\n  }\n  counter lost {}\n}\n")

    def lost_first(self):
        """How many datagrams lose_first dropped."""
        out = _run(["ip", "netns", "exec", self.wan, "nft", "list", "counter", "ip", "vyxfirst", "lost"])
        return int(out.split("packets ")[1].split()[0])

    def peer(self, where, name, **mesh_kw):
        """A node process: where is "pub" or a site number."""
        if where == "pub":
            return Peer(self.pub, f"{PUB_IP}:0", name, **mesh_kw)
        return Peer(self.hosts[where - 1], f"{HOST_IP}:0", name, **mesh_kw)


class Homes:
    """A NatLab with its nodes: the rendezvous node `rv` and a `helper` in the public namespace,
    `a` and `b` in the two homes, each home's node connected to both public ones (as a user's
    laptop dials them), every node started, the wan impaired; each home's node classified its
    NAT from the two observers and announced it. Without `helper_stays` the helper leaves then
    (shut down), and rv is the only node between the homes. close() ends the nodes and removes
    the namespaces."""

    def __init__(self, kinds, loss, helper_stays=True, **mesh_kw):
        self.lab, self.peers = NatLab(kinds, loss=loss), []
        try:
            mesh_kw = {"path_mtu": self.lab.mtu, **mesh_kw}
            self.rv, self.helper = self._peer("pub", "rv", mesh_kw), self._peer("pub", "helper", mesh_kw)
            self.a, self.b = self._peer(1, "a", mesh_kw), self._peer(2, "b", mesh_kw)
            for home in (self.a, self.b):
                for public in (self.rv, self.helper):
                    self._pair(public, home)
            for p in self.peers:
                p("start")
            self.lab.impair()
            for home in (self.a, self.b):
                # A probe or its answer lost leaves the class unknown: the sweep is run again.
                for _ in range(5):
                    if home("reclassify")["nat"] != "unknown":
                        break
                home("announce", tags=["home"])
            time.sleep(1)  # the announcements reach every node
            if not helper_stays:
                self.helper.close()
                self.peers.remove(self.helper)
                time.sleep(0.5)  # its closing packets are in
        except BaseException:
            self.close()
            raise

    @staticmethod
    def _pair(public, home):
        public.send("accept", peer=home.node_id)
        home.send("connect", addr=public.addr, key=public.key, peer=public.node_id)
        public.result(30, "accept")
        home.result(30, "connect")

    def _peer(self, where, name, mesh_kw):
        p = self.lab.peer(where, name, **mesh_kw)
        self.peers.append(p)
        return p

    def connect_direct(self, bound=60):
        """a's NAT-aware connect to b through rv: (seconds, a's traversal counters that moved)."""
        seconds = self.a("connect_direct", bound, peer=self.b.node_id, key=self.b.key, coordinator=self.rv.node_id)
        return seconds, {k: v for k, v in self.a("traversal_stats").items() if v}

    def close(self):
        for p in self.peers:
            p.close()
        self.peers = []
        self.lab.close()

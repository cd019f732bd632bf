"""Network namespaces for the scale runs: one namespace per node, each with an interface on a
shared bridge that lives in a namespace of its own, and, for a node behind a NAT, a router
namespace between its host and the bridge (a cone NAT keeps the source port and forwards every
inbound port; a symmetric NAT picks a random port per destination and lets only replies in).

Addresses, with S = 200 + pid % 50 so that two runs (and the unit tests' NAT lab, 100-199) do
not collide: node i's public address is 10.S.X.Y/16 with X.Y = i + 2; a NATed node's own
address is 172.16.0.2/24 behind its router, whose public side takes the node's public address.
Namespaces are named "vyxsc-<pid>-..."; close() removes them (and with them every interface),
and a new lab first removes those of runs whose process is gone."""

import os
import signal
import subprocess

PREFIX = "vyxsc-"
OPEN, CONE, SYMMETRIC = "open", "cone", "symmetric"


def _run(args, stdin=None):
    p = subprocess.run(args, input=stdin, capture_output=True, text=True)
    if p.returncode != 0:
        raise RuntimeError(f"{' '.join(args)}: {p.stderr.strip() or p.stdout.strip()}")


def _batch(lines, netns=None):
    if lines:
        _run(["ip"] + (["-n", netns] if netns else []) + ["-b", "-"], "\n".join(lines) + "\n")


def remove_stale():
    """Namespaces of earlier runs whose process has gone (a crash, a kill)."""
    try:
        names = os.listdir("/run/netns")
    except FileNotFoundError:
        return
    for name in names:
        if not name.startswith(PREFIX):
            continue
        try:
            pid = int(name[len(PREFIX):].split("-", 1)[0])
        except ValueError:
            continue
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            subprocess.run(["ip", "netns", "del", name], capture_output=True)
        except PermissionError:
            pass


class Lab:
    """`kinds[i]` is node i's place: OPEN on the bridge, or CONE / SYMMETRIC behind a NAT."""

    def __init__(self, kinds):
        if os.geteuid() != 0:
            raise PermissionError("the scale runs need root for network namespaces")
        remove_stale()
        self.pid = os.getpid()
        self.s = 200 + self.pid % 50
        self.kinds = list(kinds)
        self.made = []
        lan = self.lan = self._name("lan")
        self.hosts = [self._name(f"h{i}") for i in range(len(kinds))]
        self.public_ips = [f"10.{self.s}.{(i + 2) // 256}.{(i + 2) % 256}" for i in range(len(kinds))]
        try:
            root = [f"netns add {lan}"]
            for i, kind in enumerate(self.kinds):
                root.append(f"netns add {self.hosts[i]}")
                if kind == OPEN:
                    root.append(f"link add eth0 netns {self.hosts[i]} type veth peer name v{i} netns {lan}")
                else:
                    router = self._name(f"r{i}")
                    root.append(f"netns add {router}")
                    root.append(f"link add wan0 netns {router} type veth peer name v{i} netns {lan}")
                    root.append(f"link add lan0 netns {router} type veth peer name eth0 netns {self.hosts[i]}")
            self.made = [lan] + self.hosts + [self._name(f"r{i}") for i, k in enumerate(self.kinds) if k != OPEN]
            _batch(root)
            bridge = ["link set lo up", "link add br0 type bridge", "link set br0 up"]
            for i in range(len(kinds)):
                bridge += [f"link set v{i} master br0", f"link set v{i} up"]
            _batch(bridge, lan)
            for i, kind in enumerate(self.kinds):
                if kind == OPEN:
                    _batch(["link set lo up", "link set eth0 up", f"addr add {self.public_ips[i]}/16 dev eth0"],
                           self.hosts[i])
                else:
                    self._nat_site(i, kind)
        except Exception:
            self.close()
            raise

    def _name(self, what):
        return f"{PREFIX}{self.pid}-{what}"

    def _nat_site(self, i, kind):
        router, host = self._name(f"r{i}"), self.hosts[i]
        _batch(["link set lo up", "link set wan0 up", f"addr add {self.public_ips[i]}/16 dev wan0",
                "link set lan0 up", "addr add 172.16.0.1/24 dev lan0"], router)
        _batch(["link set lo up", "link set eth0 up", "addr add 172.16.0.2/24 dev eth0",
                "route add default via 172.16.0.1"], host)
        rules = ("table ip nat {\n chain post {\n  type nat hook postrouting priority 100;\n"
                 f'  oifname "wan0" masquerade{" random" if kind == SYMMETRIC else ""}\n }}\n')
        if kind == CONE:
            rules += (' chain pre {\n  type nat hook prerouting priority -100;\n'
                      '  iifname "wan0" udp dport 1024-65535 dnat to 172.16.0.2\n }\n')
        rules += "}\n"
        _run(["ip", "netns", "exec", router, "sh", "-c",
              "sysctl -qw net.ipv4.ip_forward=1 && nft -f - && "
              "(sysctl -qw net.netfilter.nf_conntrack_udp_timeout=600 || true) && "
              "(sysctl -qw net.netfilter.nf_conntrack_udp_timeout_stream=600 || true)"], rules)

    def bind_address(self, i):
        """The address node i binds: its public address, or its address behind the NAT."""
        return self.public_ips[i] if self.kinds[i] == OPEN else "172.16.0.2"

    def close(self):
        for name in reversed(self.made):
            subprocess.run(["ip", "netns", "del", name], capture_output=True)
        self.made = []


def ensure_cleanup_on_signals(lab):
    def handler(signum, frame):
        lab.close()
        raise SystemExit(128 + signum)
    signal.signal(signal.SIGTERM, handler)
    signal.signal(signal.SIGINT, handler)

"""Impaired links between node processes, for the lossy tier and its figures (bench/lossy_figures.py).

Three kinds of link, each made fresh and removed by close() (the pytest fixtures call it in a
finaliser, so a failing test removes what it made too):

- RelayLink: both nodes on loopback, the dialling node's datagrams and the answers passing
  through vyx_impair_relay (drop, delay with jitter, duplication, a datagram size cap);
- VethLink: two network namespaces joined by a veth pair of a given MTU, each namespace
  dropping a share of the IP packets it receives (nftables `numgen random`), TCP and UDP alike;
- BridgeLab: n namespaces on one bridge of a given MTU, with the same drops, for small meshes;
- RoutedLink: two IPv6 namespaces with a third routing between them, whose far link may be
  narrower than the near one: the router answers a datagram too large for it with ICMPv6
  "packet too big", as a hop on the way does (IPv6 routers never fragment).

Relay and veth links come in both families: an IPv6 one ("relay6-", "veth6-") carries the same
traffic between ::1 or fd90::1 and fd90::2 (addresses added without duplicate detection, so that
they are usable at once).

Namespaces are named "vyxls-<pid>-<n>-..."; a new lab first removes those whose process is gone.
A Peer is one node in a process of its own (node_peer.py), inside a namespace where the link
is one, driven one JSON line at a time; every command has a bound, and a command that outlives
it fails with the bound, the command, and the end of the peer's error output."""

import itertools
import json
import os
import select
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PREFIX = "vyxls-"
PSK = "6c" * 32
_serial = itertools.count()


def _run(args, stdin=None):
    p = subprocess.run(args, input=stdin, capture_output=True, text=True)
    if p.returncode != 0:
        raise RuntimeError(f"{' '.join(args)}: {p.stderr.strip() or p.stdout.strip()}")
    return p.stdout


def have_namespaces():
    return os.geteuid() == 0 and subprocess.run(["ip", "netns", "list"], capture_output=True).returncode == 0


def remove_stale():
    try:
        names = os.listdir("/run/netns")
    except FileNotFoundError:
        return
    for name in names:
        if not name.startswith(PREFIX):
            continue
        try:
            pid = int(name[len(PREFIX):].split("-", 1)[0])
            os.kill(pid, 0)
        except ValueError:
            continue
        except ProcessLookupError:
            subprocess.run(["ip", "netns", "del", name], capture_output=True)
        except PermissionError:
            pass


def relay_program():
    path = os.environ.get("VYX_IMPAIR_RELAY")
    if path and os.access(path, os.X_OK):
        return path
    for build in ("build",):
        cand = os.path.join(HERE, "..", "..", "..", build, "tests", "lossy", "vyx_impair_relay")
        if os.access(cand, os.X_OK):
            return os.path.abspath(cand)
    raise FileNotFoundError("vyx_impair_relay not built (VYX_IMPAIR_RELAY names it)")


def drop_rules(loss):
    """nftables rules dropping `loss` (0 to 1) of the IP packets a namespace receives."""
    per_mille = round(loss * 1000)
    rule = f"    meta l4proto {{ udp, tcp }} numgen random mod 1000 < {per_mille} counter drop\n" if per_mille else ""
    return ("table inet vyxloss {\n  chain input {\n    type filter hook input priority 0; policy accept;\n"
            f"{rule}  }}\n}}\n")


def dropped_packets(ns):
    """Packets the namespace's drop rule has dropped so far."""
    out = subprocess.run(["ip", "netns", "exec", ns, "nft", "list", "table", "inet", "vyxloss"],
                         capture_output=True, text=True).stdout
    for word in out.split("counter packets ")[1:]:
        return int(word.split()[0])
    return 0


class Relay:
    """vyx_impair_relay in front of `target` ("ip:port"); `port` is where the client sends."""

    def __init__(self, target, drop=0.0, dup=0.0, delay_ms=0.0, jitter_ms=0.0, max_datagram=0, seed=1, held=False,
                 rate_mbit=0.0, queue_bytes=64 << 10, rate_mbit_to_target=0.0):
        args = [relay_program(), "--target", target, "--drop", str(drop), "--dup", str(dup),
                "--delay-ms", str(delay_ms), "--jitter-ms", str(jitter_ms),
                "--max-datagram", str(max_datagram), "--seed", str(seed)] + (["--held"] if held else [])
        if rate_mbit:
            args += ["--rate-mbit", str(rate_mbit), "--queue-bytes", str(queue_bytes)]
        if rate_mbit_to_target:
            args += ["--rate-mbit-to-target", str(rate_mbit_to_target)]
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().split()
        if len(line) != 2 or line[0] != "port":
            self.proc.kill()
            raise RuntimeError(f"relay did not start: {line}")
        self.port = int(line[1])
        self.counts = None

    def impair(self):
        """Starts impairing (a relay made with held=True carries everything untouched before)."""
        self.proc.stdin.write("go\n")
        self.proc.stdin.flush()

    def set_cap(self, max_datagram):
        """Drops every datagram over `max_datagram` bytes from now on (0: none), without a word."""
        self.proc.stdin.write(f"cap {max_datagram}\n")
        self.proc.stdin.flush()

    def cut(self, on=True):
        """Drops every datagram both ways from now on (on=False: carries them again)."""
        self.proc.stdin.write("cut\n" if on else "mend\n")
        self.proc.stdin.flush()

    def lose(self, count=1):
        """Drops the next `count` datagrams towards the client, impairing or not."""
        self.proc.stdin.write(f"lose {count}\n")
        self.proc.stdin.flush()

    def lose_kind(self, subprotocol, count):
        """Drops the next `count` datagrams towards the target of `subprotocol`, impairing or not."""
        self.proc.stdin.write(f"lose-kind {subprotocol:04x} {count}\n")
        self.proc.stdin.flush()

    def counts_now(self):
        if self.proc.poll() is not None:
            return self.counts
        self.proc.stdin.write("counts\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())

    def close(self):
        if self.proc.poll() is None:
            try:
                out, _ = self.proc.communicate(timeout=10)  # closes its input: the relay reports and ends
                self.counts = json.loads(out) if out.strip() else None
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.counts


# A process apart from the nodes sleeps 20 ms at a time and writes down each wake-up more than
# 50 ms late: the machine's own stalls (every processor taken by other programs, memory short),
# in which no node could have told its caller anything either. A node's lateness is judged
# beyond them; the nodes cannot hide theirs here, as the watch shares none of their locks.
STALL_WATCH = """
import sys, time
out = open(sys.argv[1], "w", buffering=1)
while True:
    t = time.monotonic(); time.sleep(0.02); late = time.monotonic() - t - 0.02
    if late > 0.05: out.write("%.3f %.3f\\n" % (time.time(), late))
"""


def read_stalls(path):
    """The stalls a watch writing to `path` saw, as (from, to) wall-clock instants."""
    try:
        with open(path) as f:
            rows = [line.split() for line in f]
    except OSError:
        return []
    return [(float(t) - float(late), float(t)) for t, late in (r for r in rows if len(r) == 2)]


def stalled_within(spans, start, end):
    """Seconds of the stalls `spans` within [start, end]."""
    return sum(max(0.0, min(b, end) - max(a, start)) for a, b in spans)


class StallWatch:
    """The watch above, writing to `path` until close()."""

    def __init__(self, path):
        self.path = path
        self.proc = subprocess.Popen([sys.executable, "-c", STALL_WATCH, path])

    def within(self, start, end):
        return stalled_within(read_stalls(self.path), start, end)

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


# The tier's watch while it runs (conftest.py starts it); None elsewhere.
watch = None


def machine_stalled(start, end):
    """Seconds the machine stalled within [start, end] (wall clock), as far as a watch saw."""
    return watch.within(start, end) if watch else 0.0


# How long a node waits for the acknowledgement of a channel membership request. It sends the
# request again meanwhile, after 100 ms, then gaps twice as long up to a second (eight copies),
# and the publisher answers each copy as it answered the first.
MEMBERSHIP_WAIT_S = 5.0


def subscribe(member, publisher, name, bound=20):
    """`member` subscribes to channel `name` at node `publisher`. A request left unanswered (the
    node's "membership ack timeout") while the machine stalled for half of the node's wait or
    more is made once more: the copies that the rest of the wait held fail together at 3 % loss
    about once in a thousand, so the timeout says nothing of the nodes. Any other failure
    stands, and a timeout with less of a stall stands with the stall it saw."""
    t0 = time.time()
    try:
        return member("channel_subscribe", bound, publisher=publisher, name=name)
    except PeerFailed as e:
        if "membership ack timeout" not in str(e):
            raise
        ended = time.time()
        time.sleep(0.2)  # a stall that ended with the wait is written down within the watch's next wake-ups
        stalled = machine_stalled(t0, ended)
        if stalled < MEMBERSHIP_WAIT_S / 2:
            e.add_note(f"the machine stalled {stalled:.2f} s of the {ended - t0:.2f} s this took")
            raise
    return member("channel_subscribe", bound, publisher=publisher, name=name)


class BoundExceeded(AssertionError):
    pass


class PeerFailed(AssertionError):
    pass


class Peer:
    """One node in a process of its own (in namespace `ns`, or this one when None), bound to `bind`."""

    def __init__(self, ns=None, bind="127.0.0.1:0", name="peer", **mesh_kw):
        self.name = name
        self.ns = ns
        self.err = tempfile.TemporaryFile(mode="w+")
        cmd = [sys.executable, os.path.join(HERE, "node_peer.py"), json.dumps({"bind": bind, "psk": PSK, **mesh_kw})]
        if ns:
            cmd = ["ip", "netns", "exec", ns] + cmd
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.err,
                                     text=True, start_new_session=True)
        info = self.result(30, "start")
        self.node_id, self.addr, self.key = info["node_id"], info["addr"], info["key"]

    def stderr_tail(self, lines=15):
        self.err.flush()
        self.err.seek(0)
        return "".join(self.err.readlines()[-lines:])

    def send(self, op, **args):
        self.proc.stdin.write(json.dumps({"op": op, **args}) + "\n")
        self.proc.stdin.flush()

    def result(self, bound, op="?"):
        """The answer of the command sent last; BoundExceeded when none comes within `bound` s."""
        ready, _, _ = select.select([self.proc.stdout], [], [], bound)
        if not ready:
            raise BoundExceeded(f"{self.name}: {op} gave no answer within its bound of {bound:.0f} s"
                                f"\n{self.stderr_tail()}")
        line = self.proc.stdout.readline()
        if not line:
            raise PeerFailed(f"{self.name}: process ended during {op} (rc {self.proc.poll()})\n{self.stderr_tail()}")
        answer = json.loads(line)
        if "error" in answer:
            raise PeerFailed(f"{self.name}: {op}: {answer['error']}")
        return answer["value"]

    def __call__(self, op, bound=30, **args):
        self.send(op, **args)
        return self.result(bound, op)

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
                self.proc.wait(5)
            except (subprocess.TimeoutExpired, BrokenPipeError, OSError):
                try:
                    os.killpg(self.proc.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                self.proc.wait()
        self.proc.stdout.close()
        self.err.close()


def connect(server, client, addr=None, bound=30):
    """client dials server (at `addr`, its own address by default); each started once its side is
    done (the server as soon as it answered, so that it is running while the client may still be
    retrying)."""
    server.send("accept", peer=client.node_id)
    client.send("connect", addr=addr or server.addr, key=server.key, peer=server.node_id)
    seen = server.result(bound, "accept")
    server("start")
    client.result(bound, "connect")
    client("start")
    return seen


class _Namespaces:
    def __init__(self):
        if not have_namespaces():
            raise PermissionError("network namespaces need root")
        remove_stale()
        self.tag = f"{PREFIX}{os.getpid()}-{next(_serial)}"
        self.made = []

    def add(self, what):
        name = f"{self.tag}-{what}"
        _run(["ip", "netns", "add", name])
        self.made.append(name)
        return name

    def close(self):
        for name in reversed(self.made):
            subprocess.run(["ip", "netns", "del", name], capture_output=True)
        self.made = []


def host_port(ip, port=0):
    """"ip:port", with an IPv6 address in brackets."""
    return f"[{ip}]:{port}" if ":" in ip else f"{ip}:{port}"


class VethLink(_Namespaces):
    """Namespaces `a` (10.90.0.1, or fd90::1 with `ipv6`) and `b` (10.90.0.2, fd90::2) joined by a
    veth pair of MTU `mtu`. With `rate_mbit`, each end sends through a token bucket of that rate
    in front of a 64 KiB queue (`tc tbf`, TCP and UDP alike), `b`'s at `up_mbit` when given (an
    asymmetric line)."""

    def __init__(self, mtu=1500, loss=0.0, held=False, rate_mbit=0, up_mbit=0, ipv6=False):
        super().__init__()
        self.loss, self.impaired = loss, False
        self.rates = {}
        try:
            self.a, self.b = self.add("a"), self.add("b")
            self.ips = {self.a: "fd90::1", self.b: "fd90::2"} if ipv6 else {self.a: "10.90.0.1", self.b: "10.90.0.2"}
            _run(["ip", "-n", self.a, "link", "add", "eth0", "mtu", str(mtu), "type", "veth",
                  "peer", "name", "eth0", "netns", self.b, "mtu", str(mtu)])
            for ns, ip in self.ips.items():
                addr = f"{ip}/64 dev eth0 nodad" if ipv6 else f"{ip}/24 dev eth0"
                _run(["ip", "-n", ns, "-b", "-"], f"link set lo up\nlink set eth0 up\naddr add {addr}\n")
            if rate_mbit:
                self.rates = {self.a: rate_mbit, self.b: up_mbit or rate_mbit}
            if not held:
                self.impair()
        except Exception:
            self.close()
            raise

    def impair(self):
        if not self.impaired:
            for ns in (self.a, self.b):
                _run(["ip", "netns", "exec", ns, "nft", "-f", "-"], drop_rules(self.loss))
            for ns, mbit in self.rates.items():
                _run(["tc", "-n", ns, "qdisc", "replace", "dev", "eth0", "root", "tbf", "rate", f"{mbit}mbit",
                      "burst", "16kb", "limit", "64kb"])
            self.impaired = True

    def clear(self):
        """Stops dropping (until the next impair())."""
        if self.impaired:
            for ns in (self.a, self.b):
                _run(["ip", "netns", "exec", ns, "nft", "delete", "table", "inet", "vyxloss"])
            self.impaired = False

    def set_mtu(self, mtu):
        """Sets the MTU of both ends of the link, as a route change or a tunnel does mid-session."""
        for ns in (self.a, self.b):
            _run(["ip", "-n", ns, "link", "set", "eth0", "mtu", str(mtu)])

    def dropped(self):
        return sum(dropped_packets(ns) for ns in (self.a, self.b))

    def bind(self, ns):
        """Where a node in `ns` binds: its address, a port of its choosing."""
        return host_port(self.ips[ns])


class RoutedLink(VethLink):
    """IPv6 namespaces `a` (fd91:a::1) and `b` (fd91:b::1) with `r` routing between them: a-r a
    link of MTU `mtu`, r-b one of `far_mtu`. Datagrams from `a` larger than the far link reach
    `r` whole and go no further: `r` answers each with ICMPv6 "packet too big" naming the far
    MTU, and `a`'s kernel keeps that as its path MTU toward `b`. Both ends drop `loss`."""

    def __init__(self, mtu=1500, far_mtu=1500, loss=0.0, held=False):
        _Namespaces.__init__(self)
        self.loss, self.impaired, self.rates = loss, False, {}
        try:
            self.a, self.r, self.b = self.add("a"), self.add("r"), self.add("b")
            # No duplicate detection on the links' own (link-local) addresses either: the router
            # answers neighbour solicitations from them, and until their detection ended the
            # first datagrams each way were lost (a handshake then took its first resend, 2 s).
            for ns in (self.a, self.r, self.b):
                _run(["ip", "netns", "exec", ns, "sysctl", "-qw", "net.ipv6.conf.default.accept_dad=0",
                      "net.ipv6.conf.all.accept_dad=0"])
            self.ips = {self.a: "fd91:a::1", self.b: "fd91:b::1"}
            _run(["ip", "-n", self.a, "link", "add", "eth0", "mtu", str(mtu), "type", "veth",
                  "peer", "name", "ea", "netns", self.r, "mtu", str(mtu)])
            _run(["ip", "-n", self.b, "link", "add", "eth0", "mtu", str(far_mtu), "type", "veth",
                  "peer", "name", "eb", "netns", self.r, "mtu", str(far_mtu)])
            _run(["ip", "netns", "exec", self.r, "sysctl", "-qw", "net.ipv6.conf.all.forwarding=1"])
            _run(["ip", "-n", self.r, "-b", "-"], "link set lo up\nlink set ea up\nlink set eb up\n"
                 "addr add fd91:a::2/64 dev ea nodad\naddr add fd91:b::2/64 dev eb nodad\n")
            for ns, ip, via, far in ((self.a, "fd91:a::1", "fd91:a::2", "fd91:b::/64"),
                                     (self.b, "fd91:b::1", "fd91:b::2", "fd91:a::/64")):
                _run(["ip", "-n", ns, "-b", "-"], f"link set lo up\nlink set eth0 up\n"
                     f"addr add {ip}/64 dev eth0 nodad\nroute add {far} via {via} dev eth0\n")
            if not held:
                self.impair()
        except Exception:
            self.close()
            raise

    def set_far_mtu(self, mtu):
        """Narrows (or widens) the router's link toward `b`, both of its ends, mid-session."""
        _run(["ip", "-n", self.r, "link", "set", "eb", "mtu", str(mtu)])
        _run(["ip", "-n", self.b, "link", "set", "eth0", "mtu", str(mtu)])

    def set_mtu(self, mtu):
        self.set_far_mtu(mtu)

    def too_big_sent(self):
        """ICMPv6 "packet too big" messages the router has sent so far."""
        out = _run(["ip", "netns", "exec", self.r, "cat", "/proc/net/snmp6"])
        for line in out.splitlines():
            if line.startswith("Icmp6OutPktTooBigs"):
                return int(line.split()[1])
        return 0


class BridgeLab(_Namespaces):
    """`n` namespaces h0..h{n-1} (10.91.0.{i+2}) on one bridge of MTU `mtu`, each dropping `loss`."""

    def __init__(self, n, mtu=1500, loss=0.0):
        super().__init__()
        try:
            lan = self.add("lan")
            _run(["ip", "-n", lan, "-b", "-"], "link set lo up\nlink add br0 type bridge\n"
                 f"link set br0 mtu {mtu}\nlink set br0 up\n")
            self.hosts, self.ips = [], []
            for i in range(n):
                h = self.add(f"h{i}")
                ip = f"10.91.0.{i + 2}"
                _run(["ip", "-n", h, "link", "add", "eth0", "mtu", str(mtu), "type", "veth",
                      "peer", "name", f"v{i}", "netns", lan, "mtu", str(mtu)])
                _run(["ip", "-n", lan, "-b", "-"], f"link set v{i} master br0\nlink set v{i} up\n")
                _run(["ip", "-n", h, "-b", "-"], f"link set lo up\nlink set eth0 up\naddr add {ip}/24 dev eth0\n")
                _run(["ip", "netns", "exec", h, "nft", "-f", "-"], drop_rules(loss))
                self.hosts.append(h)
                self.ips.append(ip)
        except Exception:
            self.close()
            raise


# The links of the tier. Relay links need no root; veth links need namespaces.
IPV6_RELAYS = {"relay6-3%", "fragdrop6-1280-1%"}
RELAY_LINKS = {
    "relay-clean": dict(),
    # drop each way, delay 20 ms +- 5 ms (reorders), duplicate 1%
    "relay-clean": dict(),
    "relay-1%": dict(drop=0.01, dup=0.01, delay_ms=20, jitter_ms=5),
    "relay-3%": dict(drop=0.03, dup=0.01, delay_ms=20, jitter_ms=5),
    "relay-10%": dict(drop=0.10, dup=0.01, delay_ms=20, jitter_ms=5),
    # a narrow path: a 20 Mbit/s hop with a router's 64 KiB drop-tail queue in front of it, 20 ms
    # each way, a 1,500-byte MTU whose fragments are dropped; whatever a sender puts on it past
    # the hop's rate waits in the queue and, once that is full, is lost
    "narrow-20": dict(rate_mbit=20, queue_bytes=64 << 10, delay_ms=20, max_datagram=1500 - 28),
    # the same with the client's uplink at 1 Mbit/s (an asymmetric line: what the client sends
    # back, its acknowledgements among it, has a twentieth of the room)
    "narrow-20-up1": dict(rate_mbit=20, rate_mbit_to_target=1, queue_bytes=64 << 10, delay_ms=20,
                          max_datagram=1500 - 28),
    # a slow path (a round trip of half a second, as over a geostationary satellite)
    "relay-slow": dict(delay_ms=250),
    # paths that drop IP fragments: no datagram over the MTU's UDP payload arrives
    "fragdrop-1500": dict(max_datagram=1500 - 28),
    "fragdrop-1280": dict(max_datagram=1280 - 28),
    "fragdrop-1500-3%": dict(max_datagram=1500 - 28, drop=0.03, dup=0.01, delay_ms=20, jitter_ms=5),
    "fragdrop-1280-1%": dict(max_datagram=1280 - 28, drop=0.01, dup=0.01, delay_ms=20, jitter_ms=5),
    "fragdrop-1280-3%": dict(max_datagram=1280 - 28, drop=0.03, dup=0.01, delay_ms=20, jitter_ms=5),
    "fragdrop-1280-10%": dict(max_datagram=1280 - 28, drop=0.10, dup=0.01, delay_ms=20, jitter_ms=5),
    # over ::1: the same impairments, and IPv6's minimum path (1,280 bytes, a 40-byte IP header)
    # whose datagrams past its 1,232-byte payload are lost
    "relay6-3%": dict(drop=0.03, dup=0.01, delay_ms=20, jitter_ms=5),
    "fragdrop6-1280-1%": dict(max_datagram=1280 - 48, drop=0.01, dup=0.01, delay_ms=20, jitter_ms=5),
    # the same path without loss or duplication: only its jitter reorders
    "fragdrop-1500-jitter": dict(max_datagram=1500 - 28, delay_ms=20, jitter_ms=5),
}
# A path that drops fragments where the kernel cannot see it is set up as users set it up: with
# the path's MTU in the nodes' `path_mtu`.
PATH_MTU = {"fragdrop-1500": 1500, "fragdrop-1280": 1280, "fragdrop-1500-3%": 1500, "fragdrop-1280-1%": 1280, "fragdrop-1280-3%": 1280,
            "fragdrop-1280-10%": 1280, "fragdrop6-1280-1%": 1280,
            "fragdrop-1500-jitter": 1500, "narrow-20": 1500,
            "narrow-20-up1": 1500}
VETH_LINKS = {
    "veth9000": dict(mtu=9000, loss=0.0),
    "veth9000-3%": dict(mtu=9000, loss=0.03),
    "veth1500": dict(mtu=1500, loss=0.0),
    "veth1500-1%": dict(mtu=1500, loss=0.01),
    "veth1500-3%": dict(mtu=1500, loss=0.03),
    "veth1280": dict(mtu=1280, loss=0.0),
    "veth1280-1%": dict(mtu=1280, loss=0.01),
    "veth6-1500": dict(mtu=1500, loss=0.0, ipv6=True),
    "veth6-1500-1%": dict(mtu=1500, loss=0.01, ipv6=True),
    "veth6-1500-3%": dict(mtu=1500, loss=0.03, ipv6=True),
    "veth6-1280": dict(mtu=1280, loss=0.0, ipv6=True),
    "veth6-1280-1%": dict(mtu=1280, loss=0.01, ipv6=True),
    "veth6-1280-3%": dict(mtu=1280, loss=0.03, ipv6=True),
    # a 20 Mbit/s line, and one whose uplink (the client's end) is 1 Mbit/s
    "veth1500-20mbit": dict(mtu=1500, loss=0.0, rate_mbit=20),
    "veth1500-20mbit-up1": dict(mtu=1500, loss=0.0, rate_mbit=20, up_mbit=1),
}


class Pair:
    """Two connected, started node processes over one link: `server` answers, `client` dials.
    The link is impaired from the first datagram with impair_handshake, else once the session is up.
    `link` is a namespace link the caller made held (a RoutedLink): the pair then owns and closes it."""

    def __init__(self, link_name, seed=1, impair_handshake=False, link=None, **mesh_kw):
        self.name = link_name
        self.relay = self.veth = None
        self.peers = []
        if link_name in PATH_MTU:
            mesh_kw = {"path_mtu": PATH_MTU[link_name], **mesh_kw}
        try:
            if link is None and link_name in RELAY_LINKS:
                loopback = "::1" if link_name in IPV6_RELAYS else "127.0.0.1"
                self.server = self._peer(None, host_port(loopback), "server", mesh_kw)
                self.relay = Relay(self.server.addr, seed=seed, held=not impair_handshake, **RELAY_LINKS[link_name])
                self.client = self._peer(None, host_port(loopback), "client", mesh_kw)
                dial = host_port(loopback, self.relay.port)
            else:
                self.veth = link or VethLink(**VETH_LINKS[link_name], held=not impair_handshake)
                self.server = self._peer(self.veth.a, self.veth.bind(self.veth.a), "server", mesh_kw)
                self.client = self._peer(self.veth.b, self.veth.bind(self.veth.b), "client", mesh_kw)
                dial = self.server.addr
            self.dial = dial  # the server's address as the client knows it
            started = time.monotonic()
            self.server_saw = connect(self.server, self.client, dial)
            self.handshake_s = time.monotonic() - started
            (self.relay or self.veth).impair()
        except BaseException as e:
            e.add_note(f"link {link_name}: {self.impairment()}")  # before close() removes it
            self.close()
            raise

    def _peer(self, ns, bind, name, mesh_kw):
        p = Peer(ns, bind, name, **mesh_kw)
        self.peers.append(p)
        return p

    def impairment(self):
        """What the link did: the relay's counters or the namespaces' drop counts."""
        try:
            if self.relay:
                return self.relay.counts_now()
            return {"dropped": self.veth.dropped()} if self.veth else None
        except (OSError, ValueError, RuntimeError) as e:
            return f"not known ({e})"

    def close(self):
        for p in self.peers:
            p.close()
        self.peers = []
        if self.relay:
            self.relay.close()
        if self.veth:
            self.veth.close()


def third_orchestrator(pair, **mesh_kw):
    """A third node on loopback, dialled by client and server (their own path stays the link's):
    the client lets it order migrations of its daemons."""
    orchestrator = Peer(None, "127.0.0.1:0", "orchestrator", **mesh_kw)
    pair.peers.append(orchestrator)
    for node in (pair.server, pair.client):
        orchestrator.send("accept", peer=node.node_id)
        node("connect", addr=orchestrator.addr, key=orchestrator.key, peer=orchestrator.node_id)
        orchestrator.result(30, "accept")
    orchestrator("start")
    orchestrator("daemon_allow", orchestrators=[])
    pair.client("daemon_allow", orchestrators=[orchestrator.node_id])
    return orchestrator


class Fanout:
    """A publisher and `k` members over one kind of link, each member a process of its own that
    the publisher dials (so that one started again is dialled as the first was): through a relay
    of its own on a relay link, across one bridge of the link's MTU and loss (BridgeLab) on a veth
    link. The link is impaired once every member is connected."""

    def __init__(self, link_name, k, seed=1, member_kw=None, **mesh_kw):
        self.name, self.seed = link_name, seed
        self.relays, self.peers, self.members, self.lab, self.ready = [], [], [], None, False
        self.member_kw = member_kw or {}
        if link_name in PATH_MTU:
            mesh_kw = {"path_mtu": PATH_MTU[link_name], **mesh_kw}
        self.mesh_kw = mesh_kw
        try:
            if link_name in RELAY_LINKS:
                self.publisher = self._peer(None, "127.0.0.1:0", "publisher")
            else:
                shape = VETH_LINKS[link_name]
                self.lab = BridgeLab(k + 1, mtu=shape["mtu"], loss=0.0)
                self.publisher = self._peer(self.lab.hosts[0], f"{self.lab.ips[0]}:0", "publisher")
            self.publisher("start")
            for i in range(k):
                self.members.append(self.join(i))
            for r in self.relays:
                r.impair()
            if self.lab and VETH_LINKS[link_name]["loss"]:
                for ns in self.lab.hosts:
                    _run(["ip", "netns", "exec", ns, "nft", "-f", "-"], drop_rules(VETH_LINKS[link_name]["loss"]))
            self.ready = True
        except BaseException as e:
            e.add_note(f"link {link_name}: {self.impairment()}")
            self.close()
            raise

    def _peer(self, ns, bind, name, **extra):
        p = Peer(ns, bind, name, **{**self.mesh_kw, **extra})
        self.peers.append(p)
        return p

    def join(self, i, bound=30):
        """Member i started (again: under its identity when member_kw gives it one), dialled by the
        publisher, started; a relay made once the link is up impairs from its first datagram."""
        if self.lab:
            m = self._peer(self.lab.hosts[i + 1], f"{self.lab.ips[i + 1]}:0", f"m{i}", **self.member_kw.get(i, {}))
            dial = m.addr
        else:
            m = self._peer(None, "127.0.0.1:0", f"m{i}", **self.member_kw.get(i, {}))
            relay = Relay(m.addr, seed=self.seed + len(self.relays), held=not self.ready, **RELAY_LINKS[self.name])
            self.relays.append(relay)
            dial = f"127.0.0.1:{relay.port}"
        m.send("accept", peer=self.publisher.node_id)
        self.publisher("connect", bound, addr=dial, key=m.key, peer=m.node_id)
        m.result(bound, "accept")
        m("start")
        return m

    def impairment(self):
        try:
            if self.relays:
                return [r.counts_now() for r in self.relays]
            return {"dropped": sum(dropped_packets(ns) for ns in self.lab.hosts)} if self.lab else None
        except (OSError, ValueError, RuntimeError) as e:
            return f"not known ({e})"

    def close(self):
        for p in self.peers:
            p.close()
        self.peers = []
        for r in self.relays:
            r.close()
        if self.lab:
            self.lab.close()

"""A scripted "aggregator.registry" and "fold.query" server for client tests: a real vRPC
server on a loopback mesh node whose replies come from a script, encoded in the compact
binary form the clients decode. Requests are recorded (decoded) so tests can check what was
sent. Usable from any test that needs a registry or fold-query target.

    with ScriptedAggregator() as agg:          # two started, connected nodes
        agg.registry.push(Reply.groups([group("g1")]))
        RegistryClient(agg.caller).list(agg.target)
"""

import collections
import threading

import vyx

PSK = "ab" * 32


# --- the compact binary encoding -------------------------------------------------------------


def varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def string(s):
    raw = s.encode() if isinstance(s, str) else s
    return varint(len(raw)) + raw


def option(value, encode):
    return b"\x00" if value is None else b"\x01" + encode(value)


def read_varint(data, i):
    shift = n = 0
    while True:
        b = data[i]
        i += 1
        n |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return n, i


def read_string(data, i):
    n, i = read_varint(data, i)
    return data[i:i + n].decode(), i + n


# --- registry replies ------------------------------------------------------------------------


def replica(generation=1, healthy=True, diagnostic=None, placement=None):
    return (varint(generation) + (b"\x01" if healthy else b"\x00") + option(diagnostic, string)
            + option(placement, varint))


def group(name, seed=bytes(range(8)), subnet=0, fold_kinds=(), replicas=()):
    return (string(name) + bytes(seed) + varint(subnet) + varint(len(fold_kinds))
            + b"".join(varint(k) for k in fold_kinds) + varint(len(replicas)) + b"".join(replicas))


REGISTRY_ERRORS = ["DecodeFailed", "UnknownTemplate", "DuplicateGroupName", "SpawnRejected", "SpawnNotSupported",
                   "UnknownGroup", "ScaleRejected", "ScaleNotSupported", "Unauthorized"]
TEXTLESS = {"SpawnNotSupported", "ScaleNotSupported", "Unauthorized"}


class Reply:
    """Encoded RegistryResponse and FoldQueryResponse bodies."""

    @staticmethod
    def groups(groups):
        return varint(0) + varint(len(groups)) + b"".join(groups)

    @staticmethod
    def spawned(g):
        return varint(1) + g

    @staticmethod
    def unregistered(existed):
        return varint(2) + (b"\x01" if existed else b"\x00")

    @staticmethod
    def registry_error(kind, text=""):
        body = varint(4) + varint(REGISTRY_ERRORS.index(kind))
        return body if kind in TEXTLESS else body + string(text)

    @staticmethod
    def summaries(items):
        """items: (source_subnet, fold_kind, generation, [(name, count)])."""
        out = varint(0) + varint(len(items))
        for subnet, kind, generation, buckets in items:
            out += varint(subnet) + varint(kind) + varint(generation) + varint(len(buckets))
            out += b"".join(string(n) + varint(c) for n, c in buckets)
        return out

    @staticmethod
    def unknown_kind(kind):
        return varint(1) + varint(0) + varint(kind)

    @staticmethod
    def fold_decode_failed(text):
        return varint(1) + varint(1) + string(text)


def decode_registry_request(body):
    op, i = read_varint(body, 0)
    if op == 0:
        return ("list",)
    if op == 1:
        template, i = read_string(body, i)
        name, i = read_string(body, i)
        return ("spawn", template, name, body[i])
    if op == 2:
        return ("unregister", read_string(body, i)[0])
    return ("other", op)


def decode_fold_request(body):
    kind, i = read_varint(body, 0)
    return ("latest" if body[i] == 0 else "summarize_now", kind)


class Script:
    """The replies of one service, in order; the last one repeats once the script runs out.
    A reply may be bytes or an Event to wait for first (a stalled server), paired as (event, bytes)."""

    def __init__(self, decode):
        self._decode = decode
        self._replies = collections.deque()
        self._last = b""
        self.requests = []
        self._lock = threading.Lock()

    def push(self, *replies):
        with self._lock:
            self._replies.extend(replies)

    def __call__(self, request):
        with self._lock:
            self.requests.append(self._decode(request))
            reply = self._replies.popleft() if self._replies else self._last
            self._last = reply
        if isinstance(reply, tuple):
            event, reply = reply
            event.wait(10)
        return reply


class ScriptedAggregator:
    """Two connected, started loopback nodes: `caller` (a VyxMesh for the clients under test)
    and a server node serving both services from their scripts; `target` is its node id."""

    def __init__(self):
        self.server = vyx.VyxMesh("127.0.0.1:0", PSK)
        self.caller = vyx.VyxMesh("127.0.0.1:0", PSK)
        t = threading.Thread(target=lambda: self.server.accept(self.caller.node_id))
        t.start()
        self.caller.connect(self.server.local_addr, self.server.public_key, self.server.node_id)
        t.join(10)
        self.server.start()
        self.caller.start()
        self.target = self.server.node_id
        self.registry = Script(decode_registry_request)
        self.fold = Script(decode_fold_request)
        rpc = vyx.MeshRpc(self.server)
        self._handles = [rpc.serve("aggregator.registry", self.registry), rpc.serve("fold.query", self.fold)]

    def close(self):
        for h in self._handles:
            h.close()
        self.caller.shutdown()
        self.server.shutdown()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

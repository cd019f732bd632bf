"""One node of the soak (soak.py) in a process of its own: the application a user would run on
each of five machines. The controller drives its setup over stdin/stdout one JSON line at a time
({"op": name, ...} answered by {"value": ...} or {"error": "<type>: <message>"}); once told to
run, its own threads write a replicated log (on the leader), read it, call random peers (unary
and streaming, with deadlines), publish sized events to the channel's other members, and fetch
the other nodes' blobs. Everything they see goes to a journal in the node's directory, one JSON
line per write, so that what a process killed with SIGKILL saw up to its end is there for the
controller's checks.

    soak_node.py '{"index", "inc", "seed", "dir", "bind", "psk", "mesh": {...}}'
"""

import hashlib
import json
import os
import random
import sys
import threading
import time

import _vyx
import vyx
from node_peer import small_ref, varint  # a chunk's BLAKE3 reference, the manifest's lengths

LOG = "soak/log"
CHANNEL = "soak/events"
UNARY_DEADLINE_MS = 2000
STREAM_DEADLINE_MS = 3000
WAIT_MS = 3000
CHUNK = 4 << 20
EVENT_HEAD = 64
MAGIC = b"SKEV"


def blob_sizes(holder):
    """The blobs node `holder` stores: 1 MiB to 64 MiB, one of them 64 MiB on every other node."""
    big = 64 << 20 if holder % 2 == 0 else 24 << 20
    return [1 << 20, (3 + 5 * holder) << 20, big]


def blob_chunks(holder, j):
    """The 4 MiB chunks of blob j of node `holder`, made 1 MiB at a time: a single randbytes
    call holds the interpreter lock until it returns, and one of 64 MiB took about a second on
    a loaded two-processor machine, in which every other thread of the node (a caller about to
    return from its call among them) waited for it."""
    rng = random.Random(holder * 1000 + j)
    size = blob_sizes(holder)[j]
    step = 1 << 20
    return [b"".join(rng.randbytes(min(step, size - at)) for at in range(start, min(start + CHUNK, size), step))
            for start in range(0, size, CHUNK)]


def manifest(pieces):
    """The chunk references of the chunks `pieces` (BLAKE3 of each) and the Manifest naming them."""
    refs = [small_ref(p) for p in pieces]
    body = b"\x01\x01m\x00" + varint(len(pieces))
    for r, p in zip(refs, pieces):
        body += r.hash + varint(len(p))
    size = sum(len(p) for p in pieces)
    return pieces, refs, _vyx.BlobRef.from_encoded(b"\xb0\xb1\xb2\xb3\x02" + body + varint(size))


def event(pub, inc, k, size):
    body = random.Random(pub * 1_000_003 + inc * 10_007 + k).randbytes(size - EVENT_HEAD)
    head = b"%s|%d|%d|%d|%d|%s|" % (MAGIC, pub, inc, k, size, hashlib.blake2b(body, digest_size=16).hexdigest().encode())
    return head.ljust(EVENT_HEAD, b"."), body


class Node:
    def __init__(self, cfg):
        self.cfg = cfg
        self.index, self.inc = cfg["index"], cfg["inc"]
        os.makedirs(cfg["dir"], exist_ok=True)
        self.journal_fd = os.open(os.path.join(cfg["dir"], "journal.jsonl"), os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
        self.jlock = threading.Lock()
        self.mesh = vyx.VyxMesh(cfg["bind"], cfg["psk"], identity_seed=bytes.fromhex(cfg["seed"]), **cfg.get("mesh", {}))
        self.rpc = vyx.MeshRpc(self.mesh)
        self.accepts = []
        self.quiet = threading.Event()
        self.drained = threading.Event()  # the collector's end, a while after the publishers'
        self.threads = []
        self.collector = None
        self.serving = []
        self.peers = {}  # index -> node id
        self.rezaz = self.log = self.store = None
        self.member = False
        self.members = []
        self.k = 0
        self.klock = threading.Lock()

    def note(self, kind, **fields):
        line = json.dumps({"t": kind, "n": self.index, "inc": self.inc, "at": time.time(), **fields}) + "\n"
        with self.jlock:
            os.write(self.journal_fd, line.encode())

    def next_k(self):
        with self.klock:
            self.k += 1
            return self.k

    # -- setup ------------------------------------------------------------------------------

    def op_accept(self, ids):
        for peer in ids:
            t = threading.Thread(target=self._accept, args=(peer,), daemon=True)
            t.start()
            self.accepts.append(t)
        time.sleep(0.05)  # the accepts wait before the peers dial

    def _accept(self, peer):
        try:
            self.mesh.accept(peer)
        except Exception as e:  # the controller sees it in the journal
            self.note("accept_failed", peer=peer, why=f"{type(e).__name__}: {e}")

    def op_await(self):
        for t in self.accepts:
            t.join(20)
        left = sum(t.is_alive() for t in self.accepts)
        self.accepts = []
        return left

    def op_connect(self, addr, key, peer):
        t0 = time.monotonic()
        self.mesh.connect(addr, key, peer)
        return time.monotonic() - t0

    def op_start(self):
        self.mesh.start()

    def op_setup(self, peers, pinned, members):
        self.peers = {int(k): v for k, v in peers.items()}
        self.rezaz = _vyx.Rezaz(os.path.join(self.cfg["dir"], "log"))
        self.rezaz.enable_replication(self.mesh)
        self.log = self.rezaz.open_file(LOG, persistent=True, replication=True, replication_placement="pinned",
                                        replication_pinned_nodes=pinned, replication_heartbeat_ms=100)
        self.serving += [self.rpc.serve("echo", self._echo), self.rpc.serve_streaming("chunks", self._chunks)]
        self.store = _vyx.MeshBlobAdapter(_vyx.Rezaz(os.path.join(self.cfg["dir"], "blobs")), "soak", persistent=True)
        for j in range(len(blob_sizes(self.index))):
            pieces, refs, _ = manifest(blob_chunks(self.index, j))
            for r, p in zip(refs, pieces):
                self.store.store(r, p)
        _vyx.serve_blob_transfer(self.mesh, self.store)
        self.members = members
        self.member = self.index in members
        if self.member:
            self.mesh.register_channel(CHANNEL)

    def op_subscribe(self, publisher):
        """Subscribes to member `publisher`'s events, for up to 10 s of refusals."""
        end = time.monotonic() + 10
        while True:
            try:
                self.mesh.subscribe_channel(self.peers[publisher], CHANNEL)
                return
            except Exception:
                if time.monotonic() > end:
                    raise
                time.sleep(0.2)

    def op_state(self):
        return self.rezaz.replication_state(LOG) if self.rezaz else None

    def op_dump(self):
        n = len(self.log)
        out = []
        for start in range(0, n, 5000):
            out += [e.payload.decode(errors="replace") for e in self.log.read_range(start, min(n, start + 5000))]
        return {"log": out, "state": self.rezaz.replication_state(LOG)}

    def op_resources(self):
        return {"peer_count": self.mesh.peer_count()}

    def op_run(self):
        for target in (self.write_log, self.read_log, self.call_unary, self.call_streaming, self.fetch_blobs):
            self.threads.append(threading.Thread(target=self._guard, args=(target,), name=target.__name__, daemon=True))
        if self.member:
            self.threads.append(threading.Thread(target=self._guard, args=(self.publish,), name="publish", daemon=True))
            self.collector = threading.Thread(target=self._guard, args=(self.collect,), name="collect", daemon=True)
            self.collector.start()
        for t in self.threads:
            t.start()

    def op_quiet(self, within=60):
        """Stops the workloads; the number of threads still running after `within` s."""
        self.quiet.set()
        end = time.monotonic() + within
        for t in self.threads:
            t.join(max(0.0, end - time.monotonic()))
        return [t.name for t in self.threads if t.is_alive()]

    def op_drain(self, seconds):
        """Collects what is still on its way for `seconds`, then stops collecting."""
        time.sleep(seconds)
        self.drained.set()
        if self.collector:
            self.collector.join(10)
            return [self.collector.name] if self.collector.is_alive() else []
        return []

    def op_exit(self):
        t0 = time.monotonic()
        self.quiet.set()  # the workloads end with the node, not on its shut-down handle
        self.drained.set()
        if self.collector:
            self.collector.join(5)
        for h in self.serving:
            h.close()
        self.mesh.shutdown()
        return time.monotonic() - t0

    def _guard(self, target):
        try:
            target()
        except BaseException as e:
            self.note("thread_died", what=target.__name__, why=f"{type(e).__name__}: {e}")
            raise

    def _timed(self, kind, bound_s, fn, **fields):
        """Runs fn and journals its outcome and duration against its bound."""
        t0 = time.monotonic()
        try:
            out = fn()
            self.note(kind, ok=True, s=time.monotonic() - t0, bound=bound_s, **fields)
            return out
        except Exception as e:
            self.note(kind, ok=False, s=time.monotonic() - t0, bound=bound_s, why=f"{type(e).__name__}: {e}", **fields)
            return None

    def _others(self):
        return [i for i in self.peers if i != self.index]

    # -- workloads --------------------------------------------------------------------------

    def write_log(self):
        """Appends in batches of 8 when this node leads, each batch confirmed by one wait."""
        rng = random.Random()
        while not self.quiet.is_set():
            batch = []
            for _ in range(8):
                payload = "L%d.%d.%d" % (self.index, self.inc, self.next_k())
                try:
                    seq = self.log.append(payload.encode())
                except vyx.RezazError as e:
                    if "appends go to the leader" not in str(e):
                        self.note("append_failed", why=str(e))
                    break
                batch.append((seq, payload))
            if batch:
                self.note("appended", first=batch[0][0], last=batch[-1][0])
                t0 = time.monotonic()
                ok = self.rezaz.wait_replicated(LOG, batch[-1][0], WAIT_MS)
                self.note("wait", ok=ok, s=time.monotonic() - t0, bound=WAIT_MS / 1000)
                if ok:
                    self.note("ack", entries=batch)
            self.quiet.wait(rng.uniform(0.02, 0.08) if batch else 0.1)

    def read_log(self):
        """Reads the log as it grows: each read must go on from the last without a gap, and an
        entry once read must stay what it was (unless the log reports where it parts)."""
        seen = []
        while not self.quiet.wait(0.5):
            n = len(self.log)
            if n < len(seen):
                st = self.rezaz.replication_state(LOG)
                self.note("log_shrank", had=len(seen), now=n, diverged_at=st and st["diverged_at"])
                seen = seen[:n]
            got = [e for e in self.log.read_range(len(seen), min(n, len(seen) + 5000))]
            for want, e in enumerate(got, len(seen)):
                if e.seq != want:
                    self.note("read_gap", want=want, got=e.seq)
                    break
                seen.append(hashlib.blake2b(e.payload, digest_size=8).digest())
            if seen and random.random() < 0.2:  # an earlier entry read again is what it was
                i = random.randrange(len(seen))
                again = self.log.read_range(i, i + 1)
                if again and hashlib.blake2b(again[0].payload, digest_size=8).digest() != seen[i]:
                    st = self.rezaz.replication_state(LOG)
                    self.note("entry_changed", seq=i, diverged_at=st and st["diverged_at"])
                    seen = seen[:i]

    def _echo(self, req):
        self.note("ran", id=req[:40].decode(errors="replace"))
        return req

    def _chunks(self, req, sink):
        n = int(req.split(b":")[1])
        for i in range(n):
            sink.send(i.to_bytes(4, "big") + b"\x33" * 200)

    def call_unary(self):
        rng = random.Random()
        while not self.quiet.wait(rng.uniform(0.01, 0.05)):
            target = rng.choice(self._others())
            cid = "C%d.%d.%d" % (self.index, self.inc, self.next_k())
            body = cid.encode().ljust(40, b" ") + rng.randbytes(rng.choice((16, 1000, 30_000)))
            got = self._timed("call", UNARY_DEADLINE_MS / 1000,
                              lambda: self.rpc.call(self.peers[target], "echo", body, {"deadline_ms": UNARY_DEADLINE_MS}),
                              id=cid, to=target, size=len(body))
            if got is not None and got != body:
                self.note("call_wrong", id=cid, to=target)

    def call_streaming(self):
        rng = random.Random()
        while not self.quiet.wait(rng.uniform(0.05, 0.2)):
            target = rng.choice(self._others())
            n = rng.randrange(1, 200)
            cid = "S%d.%d.%d" % (self.index, self.inc, self.next_k())

            def run():
                got = []
                for item in self.rpc.call_streaming(self.peers[target], "chunks", b"%s:%d" % (cid.encode(), n),
                                                    {"deadline_ms": STREAM_DEADLINE_MS}):
                    got.append(int.from_bytes(item[:4], "big"))
                return got

            got = self._timed("stream", STREAM_DEADLINE_MS / 1000 * 2, run, id=cid, to=target, want=n)
            if got is not None and got != list(range(n)):
                self.note("stream_wrong", id=cid, to=target, got=len(got), in_order=got == sorted(got))

    def fetch_blobs(self):
        rng = random.Random()
        refs = {}
        while not self.quiet.wait(rng.uniform(0.5, 2.0)):
            holder = rng.choice(self._others())
            j = rng.randrange(len(blob_sizes(holder)))
            if (holder, j) not in refs:
                _, chunk_refs, ref = manifest(blob_chunks(holder, j))
                refs[(holder, j)] = ([r.hash for r in chunk_refs], ref)
            hashes, ref = refs[(holder, j)]
            data = self._timed("fetch", 60.0, lambda: _vyx.fetch_blob(self.mesh, self.peers[holder], ref),
                               holder=holder, j=j, size=blob_sizes(holder)[j])
            if data is not None:
                # The BLAKE3 of each chunk of what came against the manifest's.
                got = [small_ref(data[at:at + CHUNK]).hash for at in range(0, len(data), CHUNK)]
                if got != hashes or len(data) != blob_sizes(holder)[j]:
                    self.note("fetch_wrong", holder=holder, j=j, bytes=len(data))
            del data

    def publish(self):
        rng = random.Random()
        others = [m for m in self.members if m != self.index]
        while not self.quiet.wait(rng.uniform(0.1, 0.4)):
            size = int(2 ** rng.uniform(6.7, 21))  # 100 B to 2 MiB
            size = max(EVENT_HEAD + 36, min(size, 2 << 20))
            k = self.next_k()
            head, body = event(self.index, self.inc, k, size)
            t0 = time.monotonic()
            try:
                r = self.mesh.publish(CHANNEL, head + body, reliability="reliable")
            except Exception as e:
                self.note("pub", k=k, size=size, ok=False, s=time.monotonic() - t0, bound=30.0,
                          why=f"{type(e).__name__}: {e}")
                continue
            failed = {err["node_id"] for err in r["errors"]}
            self.note("pub", k=k, size=size, ok=True, s=time.monotonic() - t0, bound=30.0,
                      attempted=r["attempted"], delivered=r["delivered"],
                      to=[m for m in others if r["attempted"] == len(others) and self.peers[m] not in failed],
                      errors=sorted({err["message"][:120] for err in r["errors"]}))

    def collect(self):
        seen = set()
        while not self.drained.is_set():
            batch = self.mesh.poll(64)
            for e in batch:
                raw = e.raw_bytes
                if not raw.startswith(MAGIC):
                    continue
                _, pub, inc, k, size, digest, _ = raw[:EVENT_HEAD].split(b"|", 6)
                key = (int(pub), int(inc), int(k))
                body = raw[EVENT_HEAD:]
                whole = len(raw) == int(size) and hashlib.blake2b(body, digest_size=16).hexdigest().encode() == digest
                self.note("got", key=key, whole=whole, dup=key in seen)
                seen.add(key)
            if not batch:
                time.sleep(0.005)


def main():
    node = Node(json.loads(sys.argv[1]))
    out = sys.stdout
    out.write(json.dumps({"value": {"node_id": node.mesh.node_id, "key": node.mesh.public_key,
                                    "addr": node.mesh.local_addr, "pid": os.getpid()}}) + "\n")
    out.flush()
    for line in sys.stdin:
        cmd = json.loads(line)
        op = cmd.pop("op")
        try:
            answer = {"value": getattr(node, "op_" + op)(**cmd)}
        except Exception as e:
            answer = {"error": f"{type(e).__name__}: {e}"}
        out.write(json.dumps(answer) + "\n")
        out.flush()
        if op == "exit":
            break


if __name__ == "__main__":
    main()

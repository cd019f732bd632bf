"""One node of the lossy tier in a process of its own, driven over stdin/stdout one JSON line at a time.

    node_peer.py '{"bind": "ip:port", "psk": hex, ...mesh keywords}'

The first line out is {"value": {"node_id", "addr", "key"}}; then every command
{"op": name, ...arguments} gets {"value": ...} or {"error": "<type>: <message>"}. The commands
are the functions of OPS below; each does one side of one scenario and measures it."""

import asyncio
import ctypes
import hashlib
import json
import os
import random
import shutil
import signal
import sys
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import _vyx
import vyx


def pattern(size, seed):
    return random.Random(seed).randbytes(size)


TOOLS = ("sized", "digest", "echo", "paid")  # what op_tools_publish offers
ANNOUNCEMENT_LIMIT = 1024 * 1024  # the longest announcement a node sends


def hex_text(size, seed):
    """`size` hex digits of their own, for tool results (text)."""
    return pattern((size + 1) // 2, seed).hex()[:size]


def sized_event(mode, i, size):
    """Event i of a sized send: its index in 8 digits, then bytes of its own (hex digits for a
    push, whose payload is text)."""
    body = pattern((size - 8 + 1) // 2, i).hex().encode() if mode == "push" else pattern(size - 8, i)
    return f"{i:08d}".encode() + body[: size - 8]


def edge_payload(mode, i, size):
    """Payload i of a table of sizes: `size` bytes of its own (hex digits for a push, whose
    payload is text)."""
    if mode == "push":
        return hex_text(size, 1000 + i).encode()
    return pattern(size, 1000 + i)


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def percentile(values, q):
    if not values:
        return None
    values = sorted(values)
    return values[min(len(values) - 1, int(q * len(values)))]


class Echo:
    """A daemon whose state is every payload it saw, in order; "?" answers with the state."""

    def __init__(self):
        self.state = b""

    def process(self, event):
        if event.payload == b"?":
            return [self.state]
        self.state += event.payload
        return [event.payload]

    def snapshot(self):
        return self.state

    def restore(self, state):
        self.state = state


class SlowRestore(Echo):
    """Echo whose restore takes 1.5 s: a migration's target stays that long in its restore."""

    began = threading.Event()  # set when a restore of this kind began in this process

    def restore(self, state):
        SlowRestore.began.set()
        time.sleep(1.5)
        super().restore(state)


class StopsInRestore(Echo):
    """Echo that stops its whole process (SIGSTOP) once restored, as a node frozen right after it
    took a migrated snapshot; the driver sends SIGCONT."""

    def restore(self, state):
        super().restore(state)
        os.kill(os.getpid(), signal.SIGSTOP)


class Node:
    def __init__(self, config):
        kw = {k: v for k, v in config.items() if k not in ("bind", "psk", "identity_seed", "blob_dir")}
        if "identity_seed" in config:  # hex: the same identity in every process given it
            kw["identity_seed"] = bytes.fromhex(config["identity_seed"])
        # A directory of its own keeps the chunks on disk, where a test can damage them.
        self.blob_dir = config.get("blob_dir")
        self.mesh = vyx.VyxMesh(config["bind"], config["psk"], **kw)
        self.rpc = None
        self.serving = []
        self.store = None
        self.rezaz = None
        self.logs = {}
        self.runtime = None
        self._tmp = None

    def close(self):
        for h in [getattr(self, "tools", None), getattr(self, "paid", None)]:
            if h is not None:
                h.stop()
        for h in self.serving:
            h.close()
        if getattr(self, "sdk", None) is not None:
            self.deck.close()
            self.sdk.shutdown()
        if self.runtime:
            self.runtime.shutdown()
        self.mesh.shutdown()
        if self._tmp:
            shutil.rmtree(self._tmp, ignore_errors=True)

    @property
    def tmp(self):
        """A directory of this node's files, made on first use (a node killed by its scenario
        leaves none behind unless it made one)."""
        if self._tmp is None:
            self._tmp = tempfile.mkdtemp(prefix="vyx-lossy-")
        return self._tmp

    def get_rpc(self):
        if self.rpc is None:
            self.rpc = vyx.MeshRpc(self.mesh)
        return self.rpc

    # -- session ----------------------------------------------------------------------------

    def op_accept(self, peer):
        return self.mesh.accept(peer)

    def op_connect(self, addr, key, peer):
        started = time.monotonic()
        self.mesh.connect(addr, key, peer)
        return time.monotonic() - started

    def op_start(self):
        self.mesh.start()

    def op_reclassify(self):
        self.mesh.reclassify_nat()
        return {"nat": self.mesh.nat_type(), "reflex": self.mesh.reflex_addr()}

    def op_peer_nat(self, peer):
        return self.mesh.peer_nat_type(peer)

    def op_connect_direct(self, peer, key, coordinator):
        started = time.monotonic()
        self.mesh.connect_direct(peer, key, coordinator)
        return time.monotonic() - started

    def op_traversal_stats(self):
        return self.mesh.traversal_stats()

    def op_add_route(self, dest, hop):
        self.mesh.add_route(dest, hop)

    def op_peer_count(self):
        return self.mesh.peer_count()

    # -- reliable stream ----------------------------------------------------------------------

    def op_stream_send(self, peer, stream_id, count, size, batch=64, reliability="reliable", sizes=None, base=0):
        """`count` events of `size` bytes (or of the `sizes` in turn), each starting with its
        8-byte index (counted from `base`)."""
        s = self.mesh.open_stream(peer, stream_id, reliability)
        fillers = [b"\x5a" * (n - 8) for n in (sizes or [size])]
        started = time.monotonic()
        for first in range(0, count, batch):
            events = [(base + i).to_bytes(8, "big") + fillers[i % len(fillers)]
                      for i in range(first, min(count, first + batch))]
            self.mesh.send_blocking(s, events)
        return {"seconds": time.monotonic() - started}

    def op_push_send(self, addr, peer, count, size):
        """`count` pushes to `addr` on stream 0, opened reliable toward `peer` first, each one
        event of `size` characters starting with its index in 8 digits; one refused for
        back-pressure goes again after 1 ms."""
        self.mesh.open_stream(peer, 0, "reliable")
        filler = "x" * (size - 8)
        refused = 0
        started = time.monotonic()
        for i in range(count):
            while True:
                try:
                    self.mesh.push_to(addr, f"{i:08d}" + filler)
                    break
                except vyx.BackpressureError:
                    refused += 1
                    time.sleep(0.001)
        return {"seconds": time.monotonic() - started, "backpressure_retries": refused}

    def op_stream_recv(self, count, within, digits=False):
        """Polls until `count` distinct events came or `within` s passed, then a short while for
        late duplicates. An event starts with its index: 8 bytes big-endian, or 8 digits."""
        seen, duplicates, out_of_order, last = set(), 0, 0, -1
        started = time.monotonic()
        deadline = started + within
        done_at = first_at = None
        while time.monotonic() < deadline:
            got = self.mesh.poll(4096)
            if got and first_at is None:
                first_at = time.monotonic()
            for e in got:
                i = int(e.raw_bytes[:8]) if digits else int.from_bytes(e.raw_bytes[:8], "big")
                if i in seen:
                    duplicates += 1
                    continue
                seen.add(i)
                out_of_order += i < last
                last = max(last, i)
            if len(seen) >= count:
                if done_at is None:
                    done_at = time.monotonic()
                if time.monotonic() - done_at > 0.5:
                    break
            if not got:
                time.sleep(0.002)
        missing = [i for i in range(count) if i not in seen]
        return {"unique": len(seen), "duplicates": duplicates, "out_of_order": out_of_order,
                "missing_first": missing[:5], "seconds": (done_at or time.monotonic()) - started,
                "span_s": (done_at - first_at) if done_at and first_at else None}

    # -- events past one packet ----------------------------------------------------------------

    def op_sized_send(self, mode, sizes, count, peer=None, stream_id=None, addr=None, channel=None):
        """`count` events, event i of sizes[i % len(sizes)] bytes (sized_event), sent one at a
        time: on a reliable stream to `peer`, pushed to `addr` on stream 0 opened reliable toward
        `peer`, or published reliably on `channel`. A refusal for back-pressure goes again."""
        if mode == "stream":
            s = self.mesh.open_stream(peer, stream_id, "reliable")
        elif mode == "push":
            self.mesh.open_stream(peer, 0, "reliable")
        started, refused = time.monotonic(), 0
        for i in range(count):
            e = sized_event(mode, i, sizes[i % len(sizes)])
            while True:
                try:
                    if mode == "stream":
                        self.mesh.send_blocking(s, [e])
                    elif mode == "push":
                        self.mesh.push_to(addr, e.decode())
                    else:
                        r = self.mesh.publish(channel, e, reliability="reliable")
                        assert r["delivered"] == 1, r
                    break
                except (vyx.BackpressureError, vyx.ChannelError) as err:
                    if isinstance(err, vyx.ChannelError) and "backpressured" not in str(err):
                        raise
                    refused += 1
                    time.sleep(0.005)
        return {"seconds": time.monotonic() - started, "backpressure_retries": refused}

    def op_publish_at_once(self, channels, size):
        """One reliable publish of sized event i (`size` bytes) on each of `channels`[i], all at
        once, each from a thread of its own; the report of each, or its error."""
        def one(i):
            try:
                r = self.mesh.publish(channels[i], sized_event("publish", i, size), reliability="reliable")
                return {"delivered": r["delivered"], "errors": [str(e) for e in r["errors"]]}
            except vyx.ChannelError as e:
                return {"delivered": 0, "errors": [str(e)]}

        started = time.monotonic()
        with ThreadPoolExecutor(len(channels)) as pool:
            reports = list(pool.map(one, range(len(channels))))
        return {"seconds": time.monotonic() - started, "reports": reports}

    def op_sized_recv(self, mode, sizes, count, within):
        """Polls until `count` distinct events came (or `within` s passed), then a short while for
        late copies. Counts the events whose bytes are not what op_sized_send sent under their
        index, the copies, the missing and those that came after a later one."""
        seen, wrong, duplicates, out_of_order, last = set(), [], 0, 0, -1
        started = time.monotonic()
        done_at = None
        while time.monotonic() - started < within:
            batch = self.mesh.poll(64)
            for e in batch:
                i = int(e.raw_bytes[:8])
                if i in seen:
                    duplicates += 1
                    continue
                seen.add(i)
                if e.raw_bytes != sized_event(mode, i, sizes[i % len(sizes)]):
                    wrong.append(i)
                out_of_order += i < last
                last = max(last, i)
            if len(seen) >= count:
                done_at = done_at or time.monotonic()
                if time.monotonic() - done_at > 0.5:
                    break
            if not batch:
                time.sleep(0.002)
        return {"unique": len(seen), "wrong_first": wrong[:5], "duplicates": duplicates,
                "missing_first": [i for i in range(count) if i not in seen][:5], "out_of_order": out_of_order,
                "seconds": (done_at or time.monotonic()) - started}

    def op_stream_stats(self, peer, stream_id):
        st = self.mesh.stream_stats(peer, stream_id)
        if st is None:
            return None
        return {k: getattr(st, k) for k in dir(st) if not k.startswith("_") and
                isinstance(getattr(st, k), (int, float, bool))}

    def op_sample_streams(self, peer, stream_ids, seconds, interval=0.002):
        """The counters of the given streams (by id), sampled every `interval` s for `seconds`:
        one list of (time, stream id, counters) rows."""
        rows, end = [], time.monotonic() + seconds
        while time.monotonic() < end:
            now = time.monotonic()
            for sid in stream_ids:
                st = self.mesh.stream_stats(peer, sid)
                if st is not None:
                    rows.append((now, sid, st.tx_seq, st.tx_credit_remaining, st.tx_window,
                                 st.backpressure_events, st.credit_grants_received))
            time.sleep(interval)
        return rows

    # -- supervisor -----------------------------------------------------------------------------

    def op_deck_host(self, daemons, name_len, lines, line_len):
        """A supervisor hosting `daemons` daemons with names of `name_len` characters, `lines`
        log lines of `line_len` characters in its ring and one audited cordon, read by a
        console whose snapshot and summary are served as "deck.status", "deck.summary" and
        the stream "deck.snapshots". Returns what a reader should find."""
        self.sdk = vyx.ZiveVoDaemonSdk.start({"this_node": 7, "tick_interval_ms": 10})
        self.deck = vyx.DeckClient.from_zivevo(self.sdk, vyx.OperatorIdentity.generate(), {"snapshot_poll_interval_ms": 5})
        quiet = type("Quiet", (), {"process": lambda self, e: None})
        self.hosted = []
        for i in range(daemons):
            d = quiet()
            d.name = f"{i:05d}-" + hex_text(name_len - 6, i)
            self.hosted.append(self.sdk.register_daemon(d, vyx.Identity.generate()))
        for i in range(lines):
            while True:
                try:
                    self.hosted[i % daemons].publish_log("info", f"{i:06d}-" + hex_text(line_len - 7, i))
                    break
                except vyx.ZiveVoSdkError as e:  # a full inbox drops the line: it is given again
                    if e.kind != "queue_full":
                        raise
                    time.sleep(0.001)
        self.deck.admin.cordon(7)
        deadline = time.monotonic() + 10
        while True:
            snap = json.loads(self.deck.status())
            if len(snap["daemons"]) == daemons and len(snap["log_ring"]) == min(lines, 2048) and snap["admin_audit"]:
                break
            assert time.monotonic() < deadline, "the supervisor did not take in the daemons and lines"
            time.sleep(0.01)
        rpc = self.get_rpc()

        def snapshots(req, sink):
            for text in self.deck.snapshots():
                sink.send(text.encode())

        self.serving += [rpc.serve("deck.status", lambda req: self.deck.status().encode()),
                         rpc.serve("deck.summary", lambda req: json.dumps(self.deck.status_summary()).encode()),
                         rpc.serve_streaming("deck.snapshots", snapshots)]
        return {"bytes": len(self.deck.status()), "names": sorted(d["name"] for d in snap["daemons"].values()),
                "lines": [r["message"] for r in snap["log_ring"]]}

    def op_deck_read(self, peer, deadline_ms, streamed=2):
        """The served snapshot read once by a unary call and `streamed` times from the stream,
        each with its size and the time it took; the summary once."""
        rpc = self.get_rpc()
        opts = {"deadline_ms": deadline_ms}

        def parts(text):
            snap = json.loads(text)
            return {"bytes": len(text), "names": sorted(d["name"] for d in snap["daemons"].values()),
                    "lines": [r["message"] for r in snap["log_ring"]], "audit": len(snap["admin_audit"])}

        t0 = time.monotonic()
        out = {"unary": parts(rpc.call(peer, "deck.status", b"", opts).decode())}
        out["unary"]["seconds"] = time.monotonic() - t0
        out["summary"] = json.loads(rpc.call(peer, "deck.summary", b"", opts))
        out["streamed"] = []
        stream = rpc.call_streaming(peer, "deck.snapshots", b"", opts)
        t0 = time.monotonic()
        for text in stream:
            item = parts(text.decode())
            item["seconds"] = time.monotonic() - t0
            out["streamed"].append(item)
            if len(out["streamed"]) == streamed:
                break
            t0 = time.monotonic()
        stream.close()
        return out

    # -- calls --------------------------------------------------------------------------------

    def op_serve(self):
        rpc = self.get_rpc()
        big = pattern(1 << 20, 7)
        large = pattern(4_000_000, 8)  # near the codec's 4 MiB body limit

        def chunks(req, sink):
            n, _, size = req.decode().partition(":")  # "count" or "count:chunk size"
            filler = b"\x33" * (int(size or 64) - 4)
            for i in range(int(n)):
                sink.send(i.to_bytes(4, "big") + filler)

        def collect(stream):
            parts = list(stream)
            ok = all(int.from_bytes(p[:4], "big") == i for i, p in enumerate(parts))
            return f"{len(parts)}:{int(ok)}".encode()

        self.serving += [rpc.serve("echo", lambda req: req), rpc.serve("big", lambda req: big),
                         rpc.serve("large", lambda req: large), rpc.serve("length", lambda req: str(len(req)).encode()),
                         rpc.serve_streaming("chunks", chunks), rpc.serve_client_stream("collect", collect)]

    def op_unary(self, peer, count, threads, deadline_ms, size=64):
        rpc = self.get_rpc()
        latencies, every, errors = [], [], {}
        lock = threading.Lock()

        def one(i):
            body = i.to_bytes(8, "big") + b"\x11" * (size - 8)
            t0 = time.monotonic()
            try:
                ok = rpc.call(peer, "echo", body, {"deadline_ms": deadline_ms}) == body
                kind = None if ok else "wrong reply"
            except vyx.RpcError as e:
                kind = f"{type(e).__name__}: {e}"
            dt = time.monotonic() - t0
            with lock:
                every.append(dt)
                if kind is None:
                    latencies.append(dt)
                else:
                    errors[kind] = errors.get(kind, 0) + 1

        started = time.monotonic()
        with ThreadPoolExecutor(threads) as pool:
            list(pool.map(one, range(count)))
        return {"ok": len(latencies), "errors": errors, "seconds": time.monotonic() - started,
                "p50_ms": 1000 * percentile(latencies, 0.5) if latencies else None,
                "p99_ms": 1000 * percentile(latencies, 0.99) if latencies else None,
                # a failed call counts with the time it took (its deadline, for a time-out)
                "p99_all_ms": 1000 * percentile(every, 0.99)}

    def op_big_reply(self, peer, deadline_ms, service="big"):
        t0 = time.monotonic()
        reply = self.get_rpc().call(peer, service, b"x", {"deadline_ms": deadline_ms})
        expected = pattern(1 << 20, 7) if service == "big" else pattern(4_000_000, 8)
        return {"equal": reply == expected, "bytes": len(reply), "seconds": time.monotonic() - t0}

    def op_big_reply_after_give_ups(self, peer, gave_up_ms, deadline_ms, service="large"):
        """Calls of the large reply that time out (`gave_up_ms`, one after the other), then one
        with `deadline_ms`: how each ended and when."""
        rpc = self.get_rpc()
        expected = pattern(1 << 20, 7) if service == "big" else pattern(4_000_000, 8)
        given_up = []
        for ms in gave_up_ms:
            t0 = time.monotonic()
            try:
                rpc.call(peer, service, b"x", {"deadline_ms": ms})
                how = "answered"
            except vyx.RpcError as e:
                how = type(e).__name__
            given_up.append({"how": how, "seconds": round(time.monotonic() - t0, 2)})
        t0 = time.monotonic()
        reply = rpc.call(peer, service, b"x", {"deadline_ms": deadline_ms})
        return {"given_up": given_up, "equal": reply == expected, "seconds": time.monotonic() - t0}

    def op_big_request(self, peer, deadline_ms, size=4_000_000):
        t0 = time.monotonic()
        reply = self.get_rpc().call(peer, "length", pattern(size, 9), {"deadline_ms": deadline_ms})
        return {"equal": reply == str(size).encode(), "bytes": size, "seconds": time.monotonic() - t0}

    def op_server_stream(self, peer, chunks, deadline_ms, size=64):
        t0 = time.monotonic()
        got = list(self.get_rpc().call_streaming(peer, "chunks", f"{chunks}:{size}".encode(), {"deadline_ms": deadline_ms}))
        ok = all(int.from_bytes(p[:4], "big") == i for i, p in enumerate(got))
        return {"chunks": len(got), "in_order": ok, "seconds": time.monotonic() - t0}

    def op_client_stream(self, peer, chunks, deadline_ms):
        t0 = time.monotonic()
        call = self.get_rpc().call_client_stream(peer, "collect", {"deadline_ms": deadline_ms})
        for i in range(chunks):
            call.send(i.to_bytes(4, "big") + b"\x44" * 60)
        return {"answer": call.finish().decode(), "seconds": time.monotonic() - t0}

    # -- blobs and directories ----------------------------------------------------------------

    def blob_store(self):
        if self.store is None:
            if self.blob_dir:
                self.store = _vyx.MeshBlobAdapter(_vyx.Rezaz(self.blob_dir), "lossy", persistent=True)
            else:
                self.store = _vyx.MeshBlobAdapter(_vyx.Rezaz(), f"lossy-{os.getpid()}")
            _vyx.serve_blob_transfer(self.mesh, self.store)
        return self.store

    def op_blob_hold(self, size, seed, piece=4 << 20, lacking=()):
        """A blob of `size` bytes held as a Manifest of `piece`-byte chunks (a chunk travels whole
        in one reply, so a large blob is always chunked); the chunks at the indices `lacking` are
        left out of the store."""
        data = pattern(size, seed)
        store = self.blob_store()
        pieces = [data[at:at + piece] for at in range(0, size, piece)]
        body = b"\x01\x01m\x00" + varint(len(pieces))
        for i, p in enumerate(pieces):
            ref = small_ref(p)
            if i not in lacking:
                store.store(ref, p)
            body += ref.hash + varint(len(p))
        manifest = _vyx.BlobRef.from_encoded(b"\xb0\xb1\xb2\xb3\x02" + body + varint(size))
        return {"ref": manifest.encode().hex(), "sha256": hashlib.sha256(data).hexdigest(), "chunks": len(pieces)}

    def op_blob_fetch(self, holder, ref):
        self.blob_store()
        t0 = time.monotonic()
        data = _vyx.fetch_blob(self.mesh, holder, _vyx.BlobRef.from_encoded(bytes.fromhex(ref)))
        seconds = time.monotonic() - t0  # the fetch alone: the check's hashing is not the transfer's
        return {"sha256": hashlib.sha256(data).hexdigest(), "bytes": len(data), "seconds": seconds}

    def op_blob_serve(self):
        """Serves what the store holds already (a persistent one, opened again)."""
        self.blob_store()

    def op_blob_fetch_discovered(self, ref):
        """The blob from whichever connected peers hold its chunks."""
        self.blob_store()
        t0 = time.monotonic()
        data = _vyx.fetch_blob_discovered(self.mesh, _vyx.BlobRef.from_encoded(bytes.fromhex(ref)))
        seconds = time.monotonic() - t0
        return {"sha256": hashlib.sha256(data).hexdigest(), "bytes": len(data), "seconds": seconds}

    def op_dir_hold(self, files, size, seed):
        root = os.path.join(self.tmp, "src")
        for i in range(files):
            sub = os.path.join(root, f"d{i % 4}")
            os.makedirs(sub, exist_ok=True)
            with open(os.path.join(sub, f"f{i}.bin"), "wb") as f:
                f.write(pattern(size + i, seed + i))
        ref = _vyx.store_dir(self.mesh, self.blob_store(), root)
        return {"ref": ref.encode().hex(), "digest": tree_digest(root)}

    def op_dir_fetch(self, source, ref):
        self.blob_store()
        dest = os.path.join(self.tmp, "dest")
        t0 = time.monotonic()
        files, size = _vyx.fetch_dir(self.mesh, source, _vyx.BlobRef.from_encoded(bytes.fromhex(ref)), dest)
        seconds = time.monotonic() - t0
        return {"files": files, "bytes": size, "digest": tree_digest(dest), "seconds": seconds}

    # -- log replication ----------------------------------------------------------------------

    def op_log_open(self, name, pinned):
        if self.rezaz is None:
            self.rezaz = _vyx.Rezaz()
            self.rezaz.enable_replication(self.mesh)
        self.logs[name] = self.rezaz.open_file(name, replication=True, replication_placement="pinned",
                                               replication_pinned_nodes=pinned, replication_heartbeat_ms=100)

    def op_log_append(self, name, count, batch=500):
        """Appends `count` entries when this node leads the log (False when it does not)."""
        f = self.logs[name]
        try:
            f.append(b"entry-0")
        except _vyx.RezazError as e:
            if "appends go to the leader" in str(e):
                return False
            raise
        for first in range(1, count, batch):
            f.append_batch([f"entry-{i}".encode() for i in range(first, min(count, first + batch))])
        return True

    def op_log_append_sized(self, name, sizes):
        """Appends entries of `sizes` bytes (sized_event) when this node leads the log (False when
        it does not)."""
        f = self.logs[name]
        try:
            f.append(sized_event("log", 0, sizes[0]))
        except _vyx.RezazError as e:
            if "appends go to the leader" in str(e):
                return False
            raise
        for i, size in enumerate(sizes[1:], 1):
            f.append(sized_event("log", i, size))
        return True

    def op_log_metrics(self):
        """The replication counters that are not zero, for a failure to show."""
        return [l for l in self.rezaz.replication_prometheus_text().splitlines()
                if l and not l.startswith("#") and not l.endswith(" 0")]

    def op_log_digest(self, name, count, within):
        f = self.logs[name]
        t0 = time.monotonic()
        while len(f) < count and time.monotonic() - t0 < within:
            time.sleep(0.05)
        h = hashlib.sha256()
        n = len(f)
        for start in range(0, n, 2000):
            for e in f.read_range(start, min(n, start + 2000)):
                h.update(e.payload + b"\n")
        return {"entries": n, "sha256": h.hexdigest(), "seconds": time.monotonic() - t0}

    # -- daemon migration ---------------------------------------------------------------------

    def get_runtime(self, orchestrators=()):
        if self.runtime is None:
            self.runtime = _vyx.DaemonRuntime(self.mesh)
            self.runtime.register_factory("echo", Echo)
            self.runtime.register_factory("slow-restore", SlowRestore)
            self.runtime.register_factory("stops-in-restore", StopsInRestore)
            if orchestrators:
                self.runtime.allow_orchestrators(orchestrators)
            self.runtime.start()
        return self.runtime

    def op_daemon_allow(self, orchestrators):
        """Starts this node's runtime letting `orchestrators` order migrations of its daemons."""
        assert self.runtime is None, "the runtime already started"
        self.get_runtime(orchestrators)

    def op_daemon_spawn(self, seed, payloads):
        rt = self.get_runtime()
        ident = vyx.Identity.from_seed(bytes.fromhex(seed))
        rt.spawn("echo", ident)
        for i, p in enumerate(payloads):
            rt.deliver(ident.origin_hash, _vyx.CausalEvent(1, i + 1, p.encode()))
        return ident.origin_hash

    def op_daemon_expect(self, origin, source=None, kind="echo"):
        self.get_runtime().expect_migration(kind, origin, None, source)

    def op_daemon_phase(self, origin):
        """The phase of the migration of `origin` this node orders (None without one)."""
        return self.get_runtime().migration_phase(origin)

    def op_daemon_restoring(self):
        """Whether a slow-restore daemon began its restore in this process."""
        return SlowRestore.began.is_set()

    def op_daemon_count(self):
        return self.get_runtime().daemon_count()

    def op_daemon_orphans(self):
        return [m["origin_hash"] for m in self.get_runtime().orphaned_migrations()]

    def op_daemon_resolve(self, origin, how):
        self.get_runtime().resolve_orphaned(origin, how)

    def op_daemon_migrate(self, origin, target, timeout_ms, source=None):
        """Orders the migration of `origin` from `source` (this node when None) to `target`."""
        rt = self.get_runtime()
        t0 = time.monotonic()
        h = rt.start_migration(origin, source or self.mesh.node_id, target)
        h.wait_with_timeout(timeout_ms)
        return {"seconds": time.monotonic() - t0}

    def deliver_until_gone(self, origin, t0, within, size, stop=None):
        """One event every millisecond to `origin` from `t0` until the daemon is gone from here, or
        for `within` seconds: what was accepted (in order) and what refused, by reason."""
        rt = self.get_runtime()
        accepted, refused, i = [], {}, 0
        while time.monotonic() - t0 < within and not (stop and stop.is_set()):
            p = f"<{i:05d}".encode().ljust(size, b".")
            i += 1
            try:
                rt.deliver(origin, _vyx.CausalEvent(1, 10_000 + i, p))
                accepted.append(p)
            except _vyx.DaemonError as e:
                if "daemon not found" in str(e):
                    break
                why = "cutover" if "cutover" in str(e) else str(e)
                refused[why] = refused.get(why, 0) + 1
            time.sleep(0.001)
        return {"captured": len(accepted), "refused": refused, "accepted": b"".join(accepted).decode()}

    def op_daemon_migrate_delivering(self, origin, target, timeout_ms, size=200):
        """A migration while events keep arriving: one every millisecond from the start until the
        daemon is gone from here. Those accepted after the start are captured for the target (and
        handed over to it at the cutover); those refused during the cutover are counted by reason."""
        rt = self.get_runtime()
        t0 = time.monotonic()
        h = rt.start_migration(origin, self.mesh.node_id, target)
        got = self.deliver_until_gone(origin, t0, timeout_ms / 1000, size)
        left = max(1, int(timeout_ms - (time.monotonic() - t0) * 1000))
        h.wait_with_timeout(left)
        return {"seconds": time.monotonic() - t0, **got}

    def op_daemon_migrate_feeding(self, origin, target, timeout_ms, size=200):
        """A migration while events keep arriving, one every millisecond until its wait ends: how
        it ended ("done" or the error), when, and what the daemon here accepted meanwhile."""
        rt = self.get_runtime()
        t0 = time.monotonic()
        h = rt.start_migration(origin, self.mesh.node_id, target)
        ended = threading.Event()
        fed = {}

        def feed():
            fed.update(self.deliver_until_gone(origin, t0, timeout_ms / 1000 + 5, size, stop=ended))

        feeder = threading.Thread(target=feed)
        feeder.start()
        try:
            h.wait_with_timeout(timeout_ms)
            end = "done"
        except Exception as e:
            end = f"{type(e).__name__}: {e}"
        seconds = time.monotonic() - t0
        ended.set()
        feeder.join()
        return {"end": end, "seconds": seconds, **fed}

    def op_daemon_deliver_until_gone(self, origin, within, size=200):
        """Events for `origin` as above until a migration another node ordered took it."""
        t0 = time.monotonic()
        got = self.deliver_until_gone(origin, t0, within, size)
        return {"seconds": time.monotonic() - t0, **got}

    def op_daemon_state(self, origin):
        """How many daemons run here, and the state of `origin`'s (None when it does not run here)."""
        rt = self.get_runtime()
        try:
            state = rt.deliver(origin, _vyx.CausalEvent(1, 1000 + rt.daemon_count(), b"?"))[0].decode()
        except _vyx.DaemonError as e:
            if "daemon not found" not in str(e):
                raise
            state = None
        return {"count": rt.daemon_count(), "state": state}

    # -- channels -----------------------------------------------------------------------------

    def op_channel_register(self, name):
        self.mesh.register_channel(name)

    def op_channel_subscribe(self, publisher, name):
        self.mesh.subscribe_channel(publisher, name)

    def op_channel_unsubscribe(self, publisher, name):
        self.mesh.unsubscribe_channel(publisher, name)

    def op_channel_publish(self, name, count, size=100, retry_s=8.0):
        """`count` reliable publishes; one refused for back-pressure goes again after a 5-200 ms
        back-off, for up to `retry_s` (what a publisher that must not lose one does)."""
        filler = b"\x66" * (size - 8)
        attempted, delivered, errors, retries = [], 0, [], 0
        for i in range(count):
            give_up, backoff = time.monotonic() + retry_s, 0.005
            while True:
                try:
                    r = self.mesh.publish(name, i.to_bytes(8, "big") + filler, reliability="reliable")
                    break
                except vyx.ChannelError as e:
                    if "backpressured" not in str(e) or time.monotonic() > give_up:
                        raise
                    retries += 1
                    time.sleep(backoff)
                    backoff = min(0.2, backoff * 2)
            attempted.append(r["attempted"])
            delivered += r["delivered"]
            errors += [str(e) for e in r["errors"]]
        return {"attempted": sorted(set(attempted)), "delivered": delivered, "errors": errors[:5],
                "backpressure_retries": retries}

    def op_channel_fanout(self, name, sizes, count, first=0, gap_s=0.0, for_s=None, retry_s=8.0):
        """`count` reliable publishes on `name` of the sized events first, first + 1, ... (sizes in
        turn by index), `gap_s` apart, and none started after `for_s` s; a publish refused as a whole (every
        member short of credit, or some short and the rest silent or gone) goes again (5-200 ms
        back-off, up to `retry_s`). Returns, per member (node id as text), the indices
        whose report listed it and the first message it was listed with; the longest publish;
        and (index, attempted, seconds in) at each change of the number of members; `end`, the
        index after the last published."""
        failed, why, changes, retries, longest, attempted = {}, {}, [], 0, 0.0, None
        started = time.monotonic()
        end = first
        for i in range(first, first + count):
            if for_s is not None and time.monotonic() - started > for_s:
                break
            end = i + 1
            e = sized_event("publish", i, sizes[i % len(sizes)])
            give_up, backoff = time.monotonic() + retry_s, 0.005
            while True:
                t0 = time.monotonic()
                try:
                    r = self.mesh.publish(name, e, reliability="reliable")
                    break
                except vyx.ChannelError as err:
                    whole = "backpressured" in str(err) or "peers failed" in str(err)
                    if not whole or time.monotonic() > give_up:
                        raise
                    retries += 1
                    time.sleep(backoff)
                    backoff = min(0.2, backoff * 2)
                finally:
                    longest = max(longest, time.monotonic() - t0)
            for err in r["errors"]:
                failed.setdefault(str(err["node_id"]), []).append(i)
                why.setdefault(str(err["node_id"]), err["message"])
            if r["attempted"] != attempted:
                changes.append([i, r["attempted"], time.monotonic() - started])
                attempted = r["attempted"]
            if gap_s:
                time.sleep(gap_s)
        return {"seconds": time.monotonic() - started, "longest_publish_s": longest, "failed": failed, "why": why,
                "attempted": changes, "backpressure_retries": retries, "end": end}

    def op_collect_start(self, sizes):
        """Polls on a thread of its own from now on, keeping the index of every sized event that
        comes (sized_event; its size by index from `sizes`), until collect_end."""
        self.collected = {"seen": [], "wrong": [], "duplicates": 0, "last_at": None}
        self.collecting = threading.Event()
        seen = set()

        def run():
            while not self.collecting.is_set():
                batch = self.mesh.poll(64)
                for e in batch:
                    i = int(e.raw_bytes[:8])
                    if i in seen:
                        self.collected["duplicates"] += 1
                        continue
                    seen.add(i)
                    self.collected["seen"].append(i)
                    if e.raw_bytes != sized_event("publish", i, sizes[i % len(sizes)]):
                        self.collected["wrong"].append(i)
                    self.collected["last_at"] = time.monotonic()
                if not batch:
                    time.sleep(0.002)

        self.collector = threading.Thread(target=run, daemon=True)
        self.collector.start()

    def op_collect_end(self, want, within):
        """What collect_start kept, once every index of `want` came or `within` s passed, and a
        short while for late copies."""
        deadline = time.monotonic() + within
        while time.monotonic() < deadline and not set(want) <= set(self.collected["seen"]):
            time.sleep(0.01)
        time.sleep(0.3)
        self.collecting.set()
        self.collector.join()
        return {k: v for k, v in self.collected.items() if k != "last_at"}

    def op_background(self, what, **args):
        """Starts command `what` on a thread of its own, so that this node takes others meanwhile;
        background_result waits for its answer."""
        assert getattr(self, "running", None) is None, "a command already runs in the background"
        pool = ThreadPoolExecutor(1)
        self.running = (pool, pool.submit(getattr(self, "op_" + what), **args))

    def op_background_result(self, within):
        pool, future = self.running
        self.running = None
        try:
            return future.result(within)
        finally:
            pool.shutdown(wait=False)

    # -- discovery ----------------------------------------------------------------------------

    def op_announce(self, tags):
        self.mesh.announce_capabilities({"tags": tags})

    def op_announce_tools(self, count, description, metadata, tag="mark"):
        """Announces `tag` and `count` tools "t0000", ..., each described by `description`
        characters, beside a tag of `metadata` characters."""
        tools = [{"tool_id": f"t{i:04d}", "name": f"tool {i}", "version": "1.0", "description": "d" * description}
                 for i in range(count)]
        self.mesh.announce_capabilities({"tags": [tag, "meta:" + "m" * metadata], "tools": tools})

    def op_tools_found(self, provider, tag, count, within):
        """Seconds until `provider` is found by `tag` with its tools "t0000" to the last of
        `count` (each of them listed), or what is found when `within` has passed."""
        t0 = time.monotonic()
        last = [f"t{count - 1:04d}"]
        while True:
            whole = provider in self.mesh.find_nodes({"require_tags": [tag], "require_tools": last})
            listed = sum(1 for t in json.loads(self.mesh.list_tools()) if t["tool_id"].startswith("t"))
            if whole and listed == count:
                return {"seconds": time.monotonic() - t0, "listed": listed}
            if time.monotonic() - t0 > within:
                return {"seconds": None, "listed": listed,
                        "found": provider in self.mesh.find_nodes({"require_tags": [tag]})}
            time.sleep(0.05)

    def op_announce_at_limit(self, past, tag="mark"):
        """Announces `tag` beside one long tag, the announcement `past` bytes longer than the most
        it may take (its size read from the refusal of a longer one): "ok" or the refusal."""
        def announce(n):
            try:
                self.mesh.announce_capabilities({"tags": ["long:" + "x" * n, tag]})
                return "ok"
            except RuntimeError as e:
                return str(e)

        refused = announce(ANNOUNCEMENT_LIMIT + 10000)
        over = int(refused.split(" is ", 1)[1].split(" bytes", 1)[0]) - ANNOUNCEMENT_LIMIT
        return announce(ANNOUNCEMENT_LIMIT + 10000 - over + past)

    def op_find(self, tags, expect, within):
        t0 = time.monotonic()
        while True:
            found = self.mesh.find_nodes({"require_tags": tags})
            if len(found) >= expect or time.monotonic() - t0 > within:
                return {"found": found, "seconds": time.monotonic() - t0}
            time.sleep(0.05)

    # -- payloads at the edges of each size ----------------------------------------------------

    def op_edge_send(self, mode, sizes, peer=None, stream_id=None, addr=None, channel=None):
        """One send of edge_payload(i, sizes[i]) after another: on a stream to `peer` of that
        reliability ("reliable", "fire_and_forget"), pushed to `addr` on stream 0 opened reliable
        toward `peer` ("push"), or published reliably on `channel` ("publish"). A refusal for
        back-pressure goes again; any other refusal is the send's outcome ("<type>: <message>"),
        and the sends go on. The members a publish's report lists, by node id (as text): the
        indices and messages it listed them with."""
        if mode in ("reliable", "fire_and_forget"):
            s = self.mesh.open_stream(peer, stream_id, mode)
        elif mode == "push":
            self.mesh.open_stream(peer, 0, "reliable")
        outcomes, seconds, missed = [], [], {}
        for i, size in enumerate(sizes):
            p = edge_payload(mode, i, size)
            t0, give_up = time.monotonic(), time.monotonic() + 30
            while True:
                try:
                    if mode == "push":
                        self.mesh.push_to(addr, p.decode())
                        outcome = "ok"
                    elif mode == "publish":
                        r = self.mesh.publish(channel, p, reliability="reliable")
                        for err in r["errors"]:
                            missed.setdefault(str(err["node_id"]), []).append([i, err["message"]])
                        outcome = "ok"
                    else:
                        self.mesh.send_blocking(s, [p])
                        outcome = "ok"
                    break
                except (vyx.BackpressureError, vyx.ChannelError) as err:
                    if ("backpressured" not in str(err) and not isinstance(err, vyx.BackpressureError)) \
                            or time.monotonic() > give_up:
                        outcome = f"{type(err).__name__}: {err}"
                        break
                    time.sleep(0.005)
                except Exception as err:
                    outcome = f"{type(err).__name__}: {err}"
                    break
            outcomes.append(outcome)
            seconds.append(time.monotonic() - t0)
        return {"outcomes": outcomes, "seconds": seconds, "missed": missed}

    def op_edge_recv(self, mode, sizes, expect, within):
        """The indices of the edge payloads that arrive, in their order of arrival (-1 for bytes
        that are none of them), once every index of `expect` came or `within` s passed, and a
        short while for late copies."""
        known = {}
        for i, size in enumerate(sizes):
            known.setdefault(edge_payload(mode, i, size), i)
        got, started = [], time.monotonic()
        done_at = None
        while time.monotonic() - started < within:
            batch = self.mesh.poll(64)
            got += [known.get(e.raw_bytes, -1) for e in batch]
            if set(expect) <= set(got):
                done_at = done_at or time.monotonic()
                if time.monotonic() - done_at > 0.5:
                    break
            if not batch:
                time.sleep(0.002)
        return {"order": got, "seconds": (done_at or time.monotonic()) - started}

    def op_serve_edges(self):
        """"edge-echo" answers its request; "edge-sized" a reply of the size its request names;
        "edge-items" two items of that size; "edge-gather" the length and SHA-256 of each item it
        was sent; "edge-mirror" (duplex) each item it is sent, back as it comes."""
        rpc = self.get_rpc()

        def items(req, sink):
            n = int(req.decode())
            sink.send(edge_payload("rpc", 0, n))
            sink.send(edge_payload("rpc", 1, n))

        def gather(stream):
            return json.dumps([[len(c), hashlib.sha256(c).hexdigest()] for c in stream]).encode()

        def mirror(stream, sink):
            for c in stream:
                sink.send(c)

        self.serving += [rpc.serve("edge-echo", lambda req: req),
                         rpc.serve("edge-sized", lambda req: edge_payload("rpc", 0, int(req.decode()))),
                         rpc.serve_streaming("edge-items", items), rpc.serve_client_stream("edge-gather", gather),
                         rpc.serve_duplex("edge-mirror", mirror)]

    def op_rpc_edges(self, peer, shape, sizes, deadline_ms):
        """One call of `shape` per size, its payload of that size where the shape puts it: the
        request ("request"), the reply ("reply"), two server-streamed items ("items"), two
        client-streamed items ("chunks") or two items of a duplex call, each echoed back before
        the next is sent ("duplex"). Each outcome "ok", "wrong" or "<type>: <message>",
        with the seconds it took; then whether a small call still succeeds."""
        rpc = self.get_rpc()
        opts = {"deadline_ms": deadline_ms} if deadline_ms else {}
        outcomes, seconds = [], []
        for n in sizes:
            t0 = time.monotonic()
            try:
                if shape == "request":
                    p = edge_payload("rpc", 0, n)
                    ok = rpc.call(peer, "edge-echo", p, opts) == p
                elif shape == "reply":
                    ok = rpc.call(peer, "edge-sized", str(n).encode(), opts) == edge_payload("rpc", 0, n)
                elif shape == "items":
                    got = list(rpc.call_streaming(peer, "edge-items", str(n).encode(), opts))
                    ok = got == [edge_payload("rpc", 0, n), edge_payload("rpc", 1, n)]
                elif shape == "duplex":
                    want = [edge_payload("rpc", 0, n), edge_payload("rpc", 1, n)]
                    with rpc.call_duplex(peer, "edge-mirror", opts) as call:
                        got = []
                        for c in want:
                            call.send(c)
                            got.append(next(call))
                        call.finish_sending()
                        ok = got == want and list(call) == []
                else:
                    call = rpc.call_client_stream(peer, "edge-gather", opts)
                    want = [edge_payload("rpc", 0, n), edge_payload("rpc", 1, n)]
                    for c in want:
                        call.send(c)
                    ok = json.loads(call.finish()) == [[len(c), hashlib.sha256(c).hexdigest()] for c in want]
                outcome = "ok" if ok else "wrong"
            except Exception as e:
                outcome = f"{type(e).__name__}: {e}"
            outcomes.append(outcome)
            seconds.append(time.monotonic() - t0)
        after = rpc.call(peer, "edge-echo", b"after", opts) == b"after"
        return {"outcomes": outcomes, "seconds": seconds, "usable_after": after}

    # -- streams of large items, and calls whose ends go away --------------------------------

    def op_serve_streams(self, read_ms=0, handler_timeout_ms=None):
        """"st-items" streams the items its request asks for ({"count", "size"}); "st-gather"
        answers the length and SHA-256 of each item it was sent, taking one each `read_ms`
        (its handler bounded by `handler_timeout_ms`, the default when None);
        "st-mirror" (duplex) sends each item back as it comes; "st-hold-*" (one per shape) run
        until their call is cancelled, noting when in `served_log`."""
        rpc = self.get_rpc()
        self.served_log = []
        log = self.served_log

        def note(**what):
            log.append({"at": time.monotonic(), "rss": rss_bytes(), **what})

        def items(req, sink):
            ask = json.loads(req)

            def body():
                for i in range(ask["count"]):
                    sink.send(edge_payload("rpc", i, ask["size"]))
            held("items", body)

        def gather(stream):
            got = []

            def body():
                for c in stream:
                    got.append([len(c), hashlib.sha256(c).hexdigest()])
                    note(read=len(got))
                    time.sleep(read_ms / 1000)
            held("gather", body)
            return json.dumps(got).encode()

        def mirror(stream, sink):
            def body():
                for c in stream:
                    sink.send(c)
            held("mirror", body)

        def held(shape, body):
            note(began=shape)
            try:
                body()
                note(ended=shape, how="returned")
            except vyx.RpcError as e:
                note(ended=shape, how=type(e).__name__)
                raise

        def hold_items(req, sink):
            def body():
                while True:  # until the sink refuses: the call ended
                    sink.send(edge_payload("rpc", 0, 64 << 10))
                    time.sleep(0.05)
            held("server-streaming", body)

        def hold_gather(stream):
            held("client-streaming", lambda: [None for _ in stream])
            return b"done"

        def hold_mirror(stream, sink):
            held("duplex", lambda: [sink.send(c) for c in stream])

        def gather_first(stream):  # answers the first item alone, leaving the rest unread
            c = next(iter(stream))
            return json.dumps([[len(c), hashlib.sha256(c).hexdigest()]]).encode()

        def first_only(stream, sink):  # answers the first item and ends the call
            sink.send(next(iter(stream)))

        def tail(stream, sink):  # reads every item, then sends ten of 64 KiB
            n = sum(1 for _ in stream)
            for i in range(10):
                sink.send(edge_payload("rpc", n + i, 64 << 10))

        self.serving += [rpc.serve_duplex("st-first", first_only), rpc.serve_duplex("st-tail", tail),
                         rpc.serve_client_stream("st-gather-first", gather_first)]
        self.serving += [rpc.serve_streaming("st-items", items),
                         rpc.serve_client_stream("st-gather", gather, handler_timeout_ms=handler_timeout_ms),
                         rpc.serve_duplex("st-mirror", mirror),
                         rpc.serve_streaming("st-hold-server-streaming", hold_items, handler_timeout_ms=0),
                         rpc.serve_client_stream("st-hold-client-streaming", hold_gather, handler_timeout_ms=0),
                         rpc.serve_duplex("st-hold-duplex", hold_mirror, handler_timeout_ms=0)]

    def op_chunks_emitted(self, service):
        """How many response chunks `service` has published so far."""
        return sum(m.streaming_chunks_emitted_total for m in self.get_rpc().metrics_snapshot().services
                   if m.service == service)

    def op_served_log(self):
        return self.served_log

    def op_stream_items(self, peer, count, size, deadline_ms, window=None, read_ms=0):
        """A server-streamed call of `count` items of `size` (with a response window when set),
        read one each `read_ms`: whether every item came once, in order, equal, and how far this
        process grew meanwhile."""
        opts = {"deadline_ms": deadline_ms} if deadline_ms else {}
        if window is not None:
            opts["stream_window"] = window
        base, t0 = rss_bytes(), time.monotonic()
        peak, got, wrong = base, 0, []
        stream = self.get_rpc().call_streaming(peer, "st-items", json.dumps({"count": count, "size": size}).encode(), opts)
        for c in stream:
            if c != edge_payload("rpc", got, size):
                wrong.append(got)
            got += 1
            time.sleep(read_ms / 1000)
            peak = max(peak, rss_bytes())
        return {"items": got, "wrong": wrong, "seconds": time.monotonic() - t0, "grew": peak - base}

    def op_upload_items(self, peer, count, size, deadline_ms, window=None, service="st-gather"):
        """A client-streamed call of `count` items of `size` (with a request window when set):
        whether the server took each once, in order, equal; and when each send returned."""
        opts = {"deadline_ms": deadline_ms} if deadline_ms else {}
        if window is not None:
            opts["request_window"] = window
        want = [edge_payload("rpc", i, size) for i in range(count)]
        call = self.get_rpc().call_client_stream(peer, service, opts)
        t0, sent_at = time.monotonic(), []
        for c in want:
            call.send(c)
            sent_at.append(time.monotonic())
        answer = json.loads(call.finish())
        return {"equal": answer == [[len(c), hashlib.sha256(c).hexdigest()] for c in want],
                "taken": len(answer), "seconds": time.monotonic() - t0, "sent_at": sent_at}

    def op_duplex_items(self, peer, count, size, deadline_ms, window=None):
        """A duplex call sending `count` items of `size` from a thread while this one reads the
        echoes: whether each came back once, in order, equal."""
        opts = {"deadline_ms": deadline_ms} if deadline_ms else {}
        if window is not None:
            opts["request_window"] = window
        want = [edge_payload("rpc", i, size) for i in range(count)]
        t0 = time.monotonic()
        sink, stream = self.get_rpc().call_duplex(peer, "st-mirror", opts).into_split()
        failed = []

        def send_all():
            try:
                for c in want:
                    sink.send(c)
                sink.finish()
            except Exception as e:
                failed.append(f"{type(e).__name__}: {e}")

        sender = threading.Thread(target=send_all)
        sender.start()
        got = list(stream)
        sender.join()
        return {"equal": got == want, "items": len(got), "send_failed": failed,
                "seconds": time.monotonic() - t0}

    def op_duplex_one_way_ends(self, peer, case, deadline_ms=60000, count=20, size=64 << 10):
        """A duplex call one of whose directions ends early: "server-done" (the handler answers
        the first of `count` items of `size` and returns while they are still sent), "reader-closed"
        (the caller closes its receiving half and goes on sending 20, then finishes) or
        "sender-done" (one item, finish_sending, then ten items of 64 KiB read back). What each
        side saw, and how long it took."""
        opts = {"deadline_ms": deadline_ms}
        rpc = self.get_rpc()
        item = edge_payload("rpc", 0, 64 << 10)
        t0, out = time.monotonic(), {}
        if case == "server-done":
            item = edge_payload("rpc", 0, size)
            sink, stream = rpc.call_duplex(peer, "st-first", opts).into_split()
            sent, error = 0, None
            try:
                for _ in range(count):
                    sink.send(item)
                    sent += 1
                sink.finish()
            except Exception as e:
                error = f"{type(e).__name__}: {e}"
            got = list(stream)
            out = {"sent": sent, "send_error": error, "got": len(got), "first_equal": got[:1] == [item]}
        elif case == "reader-closed":
            sink, stream = rpc.call_duplex(peer, "st-tail", opts).into_split()
            stream.close()
            for _ in range(20):
                sink.send(item)
            sink.finish()
            out = {"sent": 20}
        else:
            call = rpc.call_duplex(peer, "st-tail", opts)
            call.send(item)
            call.finish_sending()
            got = list(call)
            out = {"got": len(got), "equal": got == [edge_payload("rpc", 1 + i, 64 << 10) for i in range(10)]}
        out["seconds"] = time.monotonic() - t0
        return out

    def op_hold_call(self, peer, shape, deadline_ms=0):
        """Opens a call to "st-hold-<shape>" and keeps it open (one item sent, one read) until
        this process ends; answers once the handler is known to run."""
        rpc = self.get_rpc()
        opts = {"deadline_ms": deadline_ms} if deadline_ms else {}
        service = "st-hold-" + shape
        if shape == "server-streaming":
            self.held = rpc.call_streaming(peer, service, b"", opts)
            next(self.held)
        elif shape == "client-streaming":
            self.held = rpc.call_client_stream(peer, service, opts)
            self.held.send(b"x")
        else:
            self.held = rpc.call_duplex(peer, service, opts)
            self.held.send(b"x")
            next(self.held)
        return True

    def op_async_cancelled(self, peer, shape, size, after_s, deadline_ms=0):
        """An awaited call of `shape` to "st-hold-<shape>" whose task is cancelled `after_s` in,
        while it waits on an item of `size` bytes (sending one, or for the next): when the
        cancellation took, and the error a second await on the same call gets."""
        rpc = vyx.AsyncMeshRpc(self.mesh)
        opts = {"deadline_ms": deadline_ms} if deadline_ms else {}
        item = edge_payload("rpc", 0, size)

        async def run():
            service = "st-hold-" + shape
            if shape == "server-streaming":
                stream = await rpc.call_streaming(peer, service, b"", opts)
                async for _ in stream:
                    pass
            elif shape == "client-streaming":
                call = await rpc.call_client_stream(peer, service, opts)
                while True:
                    await call.send(item)
            else:
                call = await rpc.call_duplex(peer, service, opts)
                while True:
                    await call.send(item)

        async def main():
            task = asyncio.ensure_future(run())
            await asyncio.sleep(after_s)
            if task.done():
                return {"done_early": repr(task.exception())}
            task.cancel()
            t0 = time.monotonic()
            try:
                await asyncio.wait_for(task, 10)
                how = "returned"
            except asyncio.CancelledError:
                how = "cancelled"
            except Exception as e:
                how = f"{type(e).__name__}: {e}"
            return {"how": how, "took": time.monotonic() - t0, "cancelled_at": t0}

        return asyncio.run(main())

    def op_async_probe(self, case, **args):
        """One asyncio case of async_probe.py, this node the caller."""
        import async_probe
        return async_probe.run(self, case, **args)

    def op_parallel_send(self, mode, size, count, peer, deadline_ms=60000):
        """`count` payloads of `size` bytes sent at once, each from a thread of its own: on a
        reliable stream of its own toward `peer` ("stream"; streams 40 on) or as the request of an
        echo call ("call"). Each outcome "ok" or "<type>: <message>", in payload order."""
        outcomes = [None] * count

        def one(i):
            p = edge_payload("par", i, size)
            try:
                if mode == "stream":
                    s = self.mesh.open_stream(peer, 40 + i, "reliable")
                    self.mesh.send_blocking(s, [p])
                    outcomes[i] = "ok"
                else:
                    got = self.get_rpc().call(peer, "edge-echo", p, {"deadline_ms": deadline_ms})
                    outcomes[i] = "ok" if got == p else "wrong"
            except Exception as e:
                outcomes[i] = f"{type(e).__name__}: {e}"

        t0 = time.monotonic()
        threads = [threading.Thread(target=one, args=(i,)) for i in range(count)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        return {"outcomes": outcomes, "seconds": time.monotonic() - t0}

    def op_log_append_edges(self, name, sizes):
        """Appends edge_payload(i, sizes[i]) one after another when this node leads the log (None
        when it does not): each outcome "ok" or "<type>: <message>"."""
        f = self.logs[name]
        outcomes = []
        for i, size in enumerate(sizes):
            try:
                f.append(edge_payload("log", i, size))
                outcomes.append("ok")
            except _vyx.RezazError as e:
                if "appends go to the leader" in str(e):
                    return None
                outcomes.append(f"{type(e).__name__}: {e}")
        return outcomes

    def op_log_entries(self, name, count, within):
        """The SHA-256 of each entry of the log once it holds `count` (or `within` s passed)."""
        f = self.logs[name]
        t0 = time.monotonic()
        while len(f) < count and time.monotonic() - t0 < within:
            time.sleep(0.02)
        return [hashlib.sha256(e.payload).hexdigest() for e in f.read_range(0, len(f))]

    def op_daemon_spawn_sized(self, seed, size):
        """An echo daemon whose state is edge_payload(0, size)."""
        rt = self.get_runtime()
        ident = vyx.Identity.from_seed(bytes.fromhex(seed))
        rt.spawn("echo", ident)
        if size:
            rt.deliver(ident.origin_hash, _vyx.CausalEvent(1, 1, edge_payload("daemon", 0, size)))
        return ident.origin_hash

    def op_daemon_state_digest(self, origin):
        """How many daemons run here, and the length and SHA-256 of `origin`'s state (None when it
        does not run here)."""
        rt = self.get_runtime()
        try:
            state = rt.deliver(origin, _vyx.CausalEvent(1, 1000 + rt.daemon_count(), b"?"))[0]
        except _vyx.DaemonError as e:
            if "daemon not found" not in str(e):
                raise
            return {"count": rt.daemon_count(), "state": None}
        return {"count": rt.daemon_count(), "state": [len(state), hashlib.sha256(state).hexdigest()]}

    def op_blob_hold_whole(self, size, seed):
        """A blob of `size` bytes held as one chunk, named by a Small reference."""
        data = pattern(size, seed)
        ref = small_ref(data)
        self.blob_store().store(ref, data)
        return {"ref": ref.encode().hex(), "sha256": hashlib.sha256(data).hexdigest()}

    def op_blob_fetch_outcome(self, holder, ref):
        """op_blob_fetch, its refusal as an outcome."""
        try:
            return self.op_blob_fetch(holder, ref)
        except Exception as e:
            return {"error": f"{type(e).__name__}: {e}"}

    # -- tools and the capability gateway -----------------------------------------------------

    def op_tools_publish(self):
        """Publishes "sized" ({"n", "seed"}: n hex digits of its own), "digest" ({"s"}: the
        SHA-256 and length of s), "echo" and the priced "paid" (an echo, or as "sized" given "n"); every call with a "key"
        counts as one run of it, and one with "sleep" waits that many seconds first."""
        self.tool_runs = {}

        async def tool(name, args_json):
            args = json.loads(args_json)
            if "key" in args:
                self.tool_runs[str(args["key"])] = self.tool_runs.get(str(args["key"]), 0) + 1
            if args.get("sleep"):
                await asyncio.sleep(args["sleep"])
            if name == "sized" or (name == "paid" and "n" in args):
                return hex_text(args["n"], args.get("seed", 0))
            if name == "digest":
                s = args["s"].encode()
                return f"{hashlib.sha256(s).hexdigest()}:{len(s)}"
            return args_json

        self.tools = self.mesh.publish_tools([(n, None, "{}") for n in ("sized", "digest", "echo")], tool,
                                             allow_any_caller=True)
        # A priced tool, paid on the mock network: its calls are sent once, never retried.
        self.payments = vyx.PaymentProvider(self.mesh, os.path.join(self.tmp, "engine.json"),
                                            unsafe_dev_mock_facilitator=True)
        price = {"scheme": "mock", "network": "mock:vyx", "amount": "1", "asset": "musd", "payTo": "provider",
                 "maxTimeoutSeconds": 60}
        self.paid = self.payments.publish_paid_tools([("paid", None, "{}")], tool,
                                                     {"paid": self.payments.pricing_terms("paid", json.dumps([price]))},
                                                     allow_any_caller=True)
        return self.tools.tools + self.paid.tools

    def op_tools_many(self, count, description):
        """Publishes `count` tools "t0000", ... answering their name, each described by
        `description` characters: an announcement of some `count` times that many bytes."""
        async def tool(name, args_json):
            return name

        self.tools = self.mesh.publish_tools([(f"t{i:04d}", "d" * description, "{}") for i in range(count)], tool,
                                             allow_any_caller=True)
        return len(self.tools.tools)

    def op_gateway_found(self, provider, count, within):
        """Seconds until a search of the gateway lists `count` tools of `provider`."""
        gateway = vyx.CapabilityGateway(self.mesh)
        t0 = time.monotonic()
        while True:
            rows = json.loads(gateway.search(""))["capabilities"]
            found = sum(1 for r in rows if r["cap_id"].startswith(f"{provider}/"))
            if found >= count:
                return time.monotonic() - t0
            if time.monotonic() - t0 > within:
                raise TimeoutError(f"{found} of {count} tools found within {within} s")
            time.sleep(0.05)

    def op_island_publish(self, island, size):
        """This node's island `island` with one capability of `size` characters; the peers sent it."""
        return self.mesh.publish_island_topology(island, [0], ["c" * size], 0.1, 0)

    def op_island_found(self, island, within):
        """Seconds until `island` matches here."""
        t0 = time.monotonic()
        while island not in self.mesh.match_islands([]):
            if time.monotonic() - t0 > within:
                raise TimeoutError(f"island {island} not matched within {within} s")
            time.sleep(0.05)
        return time.monotonic() - t0

    def op_tool_runs(self):
        return self.tool_runs

    def op_gateway_spent(self, provider):
        """What the paying gateway spent today on the mock network, in atomic units."""
        gateway = vyx.CapabilityGateway(self.mesh, self.gateway_for(provider),
                                        payment_policy_path=os.path.join(self.tmp, "policy.json"), payment_profile="dev_test")
        return int(json.loads(gateway.spent_today("mock:vyx", "musd"))["spent"])

    def gateway_for(self, provider):
        pins = os.path.join(self.tmp, "pins.json")
        for tool in TOOLS:
            vyx.PinStore(pins).approve(f"{provider}/{tool}")
        return pins

    def op_gateway_wait(self, provider, within):
        gateway = vyx.CapabilityGateway(self.mesh, self.gateway_for(provider))
        t0 = time.monotonic()
        while len(json.loads(gateway.search(""))["capabilities"]) < len(TOOLS):
            if time.monotonic() - t0 > within:
                raise TimeoutError(f"the provider's tools were not found within {within} s")
            time.sleep(0.05)
        return time.monotonic() - t0

    def op_gateway_invoke(self, provider, calls, concurrency=1):
        """calls: [[tool, arguments]]; answers each call's status, error, seconds and, for
        "sized", "digest" and "paid" given "n", whether the bytes came back equal."""
        pins = self.gateway_for(provider)

        def check(tool, args, answer):
            if answer.get("status") != "ok" or answer.get("is_error"):
                return None
            if tool == "sized" or (tool == "paid" and "n" in args):
                return answer["text"] == hex_text(args["n"], args.get("seed", 0))
            if tool == "digest":
                s = args["s"].encode()
                return answer["text"] == f"{hashlib.sha256(s).hexdigest()}:{len(s)}"
            return True

        async def run():
            gateway = vyx.AsyncCapabilityGateway(self.mesh, pins, payment_policy_path=os.path.join(self.tmp, "policy.json"),
                                                 payment_profile="dev_test")
            room = asyncio.Semaphore(concurrency)

            async def one(tool, args):
                async with room:
                    t0 = time.monotonic()
                    answer = json.loads(await gateway.invoke(f"{provider}/{tool}", json.dumps(args)))
                    return {"status": answer.get("status"), "error": answer.get("error"),
                            "is_error": answer.get("is_error"), "equal": check(tool, args, answer),
                            "seconds": time.monotonic() - t0}

            return await asyncio.gather(*[one(t, a) for t, a in calls])

        return asyncio.run(run())


class _Discard:
    def store(self, blob_ref, data):
        pass


def small_ref(data):
    """A Small reference naming `data` (its hash computed by the library)."""
    if not _vyx.blob_adapter_registered("lossy-ref"):
        _vyx.register_blob_adapter("lossy-ref", _Discard())
    return _vyx.BlobRef.from_encoded(_vyx.blob_publish("lossy-ref", "mesh://lossy", data))


def varint(n):
    out = b""
    while True:
        out += bytes([(n & 0x7F) | (0x80 if n > 0x7F else 0)])
        n >>= 7
        if not n:
            return out


def tree_digest(root):
    h = hashlib.sha256()
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames.sort()
        for name in sorted(filenames):
            path = os.path.join(dirpath, name)
            h.update(os.path.relpath(path, root).encode() + b"\0")
            with open(path, "rb") as f:
                h.update(hashlib.sha256(f.read()).digest())
    return h.hexdigest()


def main():
    # Ends with the driver even while a command is still running (the driver killed, say).
    ctypes.CDLL(None).prctl(1, 9)  # PR_SET_PDEATHSIG, SIGKILL
    node = Node(json.loads(sys.argv[1]))
    out = sys.stdout

    def answer(obj):
        out.write(json.dumps(obj) + "\n")
        out.flush()

    answer({"value": {"node_id": node.mesh.node_id, "addr": node.mesh.local_addr, "key": node.mesh.public_key}})
    try:
        for line in sys.stdin:
            cmd = json.loads(line)
            op = getattr(node, "op_" + cmd.pop("op"))
            try:
                answer({"value": op(**cmd)})
            except Exception as e:  # the driver reports it
                answer({"error": f"{type(e).__name__}: {e}"})
    finally:
        node.close()


if __name__ == "__main__":
    main()

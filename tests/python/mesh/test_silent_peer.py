"""Sends toward a peer whose process is stopped (SIGSTOP: its port stays open, so nothing comes back
to refuse them) with the default heartbeats: once no packet of it came for two heartbeat periods
(10 s), every kind of send says the peer is silent, not backpressure nor a credit stall, long
before the failure detector's verdict (some 90 s); a live peer that holds its credit back (its
program does not poll) keeps them refused as backpressured; once the process continues and
polls, the next send on each stream goes."""

import asyncio
import json
import os
import signal
import statistics
import subprocess
import sys
import threading
import time

import pytest

import vyx
from mesh_helpers import PSK, mesh

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import process_stop  # noqa: E402

SILENT_AFTER = 10.0  # two heartbeat periods of 5 s
BEAT = 5.0
SLACK = 3.0
SILENT_TEXT = "it may be stopped or unreachable"

# The receiver: a node of its own process that takes the test's node as its peer and polls
# only when told to.
RECEIVER = """
import json, sys, vyx
m = vyx.VyxMesh("127.0.0.1:0", sys.argv[1])
print(json.dumps({"addr": m.local_addr, "key": m.public_key, "id": m.node_id}), flush=True)
for line in sys.stdin:
    cmd, value = json.loads(line), None
    if cmd["op"] == "accept":
        value = m.accept(cmd["peer"])
    elif cmd["op"] == "start":
        m.start()
    elif cmd["op"] == "drain":  # takes every event queued; answers how many of them were b"after"
        value = 0
        while True:
            got = m.poll(10000)
            if not got:
                break
            value += sum(e.raw_bytes == b"after" for e in got)
    print(json.dumps({"value": value}), flush=True)
"""


class Receiver:
    def __init__(self):
        self.proc = subprocess.Popen([sys.executable, "-c", RECEIVER, PSK], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        info = json.loads(self.proc.stdout.readline())
        self.addr, self.key, self.node_id = info["addr"], info["key"], info["id"]

    def ask(self, op, **args):
        self.tell(op, **args)
        return self.answer()

    def tell(self, op, **args):
        self.proc.stdin.write(json.dumps({"op": op, **args}) + "\n")
        self.proc.stdin.flush()

    def answer(self):
        line = self.proc.stdout.readline()
        assert line, "the receiver ended"
        return json.loads(line)["value"]


@pytest.fixture
def pair():
    receiver, sender = Receiver(), mesh()
    try:
        receiver.tell("accept", peer=sender.node_id)
        sender.connect(receiver.addr, receiver.key, receiver.node_id)
        receiver.answer()
        receiver.ask("start")
        sender.start()
        yield receiver, sender
    finally:
        os.kill(receiver.proc.pid, signal.SIGCONT)
        receiver.proc.kill()
        receiver.proc.wait(10)
        sender.shutdown()


def outcome(e):
    if e is None:
        return "ok"
    if isinstance(e, vyx.BackpressureError):
        return "backpressure"
    if SILENT_TEXT in str(e):
        assert "no packet from peer" in str(e), e
        return "silent"
    if "through 3 resends and" in str(e):  # told once, by the next send after the give-up
        return "given up"
    return f"other: {type(e).__name__}: {e}"


def hold(sender, stream):
    """Sends until the receiver, which does not poll, holds the reliable stream's credit back
    (its queue for the stream's shard is full)."""
    for _ in range(10_000):
        try:
            sender.send_with_retry(stream, [b"h" * 100] * 50, 20)  # one packet: whole or refused
        except vyx.BackpressureError:
            return
    raise AssertionError("the stream was never refused")


class Waiter:
    """One send on a thread of its own, timed from `began`."""

    def __init__(self, name, run, began):
        self.name, self.result, self.took = name, None, None
        self.done = threading.Event()

        def body():
            e = None
            try:
                run()
            except Exception as x:  # noqa: BLE001 - the test looks at it
                e = x
            self.result, self.took = outcome(e), time.monotonic() - began
            self.done.set()

        threading.Thread(target=body, daemon=True).start()


class Prober:
    """Tries one send every 250 ms on a thread of its own, recording (seconds since `began`, outcome)."""

    def __init__(self, run, began):
        self.seen, self.stop = [], threading.Event()

        def body():
            while not self.stop.is_set():
                e = None
                try:
                    run()
                except Exception as x:  # noqa: BLE001
                    e = x
                self.seen.append((time.monotonic() - began, outcome(e)))
                self.stop.wait(0.25)

        self.thread = threading.Thread(target=body, daemon=True)
        self.thread.start()

    def end(self):
        self.stop.set()
        self.thread.join(10)
        return self.seen


def first(seen, what):
    return next((t for t, o in seen if o == what), None)


@pytest.mark.hang_seconds(240)
@pytest.mark.parametrize("stopped_s", [5, 40])
def test_sends_toward_a_stopped_peer_say_it_is_silent_within_their_bound_and_go_again_after(pair, stopped_s):
    receiver, sender = pair
    peer = receiver.node_id
    a = vyx.AsyncVyxMesh(sender)
    once = sender.open_stream(peer, 1, reliability="reliable")
    once_ff = sender.open_stream(peer, 2)
    parted = sender.open_stream(peer, 3, reliability="reliable")
    pieces = sender.open_stream(peer, 4, reliability="reliable")
    async_once = a.open_stream(peer, 5, reliability="reliable")
    async_parted = a.open_stream(peer, 6, reliability="reliable")
    hold(sender, once)

    if stopped_s > SILENT_AFTER:
        # Alive but not polling, for longer than the silence bound: its heartbeats keep the
        # refusals backpressure.
        began = time.monotonic()
        live = Prober(lambda: sender.send_on_stream(once, [b"x" * 1000]), began)
        time.sleep(SILENT_AFTER + BEAT)
        seen = live.end()
        assert {o for t, o in seen if t > 1} == {"backpressure"}, seen

    loop = asyncio.new_event_loop()
    threading.Thread(target=loop.run_forever, daemon=True).start()

    async def awaited(make):
        return await make()

    def on_loop(make):
        return lambda: asyncio.run_coroutine_threadsafe(awaited(make), loop).result()

    process_stop.stop(receiver.proc.pid)
    stopped = time.monotonic()
    # Sends that wait part-way for credit no stopped receiver gives back: a list past the
    # window, an event in pieces past it, and the list awaited.
    waiters = [
        Waiter("blocking list", lambda: sender.send_blocking(parted, [b"p" * 1000] * 200), stopped),
        Waiter("event in pieces", lambda: sender.send_on_stream(pieces, [b"e" * 300_000]), stopped),
        Waiter("awaited blocking list", on_loop(lambda: async_parted.send_blocking([b"q" * 1000] * 200)), stopped),
    ]
    probers = {
        "once": Prober(lambda: sender.send_on_stream(once, [b"x" * 1000]), stopped),
        "once fire-and-forget": Prober(lambda: sender.send_on_stream(once_ff, [b"y" * 1000] * 80), stopped),
        "awaited once": Prober(on_loop(lambda: async_once.send([b"z" * 1000] * 80)), stopped),
        "with retry": Prober(lambda: sender.send_with_retry(once, [b"r" * 1000], 8), stopped),
    }
    time.sleep(stopped_s)
    os.kill(receiver.proc.pid, signal.SIGCONT)
    seen = {name: p.end() for name, p in probers.items()}
    for w in waiters:
        assert w.done.wait(SILENT_AFTER + BEAT + SLACK), f"{w.name} still waits"

    # Never a credit stall, a declared failure or another error; nothing said silent before
    # the peer could have been.
    for name, s in seen.items():
        assert {o for _, o in s} <= {"ok", "backpressure", "silent", "given up"}, (name, s)
        assert (first(s, "silent") or BEAT) > BEAT - 1, (name, s)
    for w in waiters:
        assert w.result in ("ok", "silent"), (w.name, w.result)
    if stopped_s > SILENT_AFTER + BEAT + SLACK:
        # Silent within the bound counted from its last packet (at most a beat before the stop).
        told = []
        for name in ("once", "awaited once", "with retry"):
            t = first(seen[name], "silent")
            assert t is not None and t < SILENT_AFTER + SLACK, (name, seen[name])
            assert {o for u, o in seen[name] if u > t} <= {"silent", "given up"}, (name, seen[name])
            told.append(t)
        for w in waiters:
            assert w.result == "silent" and w.took < SILENT_AFTER + SLACK, (w.name, w.result, w.took)
            told.append(w.took)
        assert all(o in ("ok", "silent") for t, o in seen["once fire-and-forget"] if t > SILENT_AFTER + SLACK)
        print(f"silent said {min(told):.2f} / {statistics.median(told):.2f} / {max(told):.2f} s "
              "(min/median/max) after the stop")

    # Continued: once it polls, the next send of each stream goes (after telling, once, of the
    # packets the stopped peer let the stream give up, where it did).
    def goes(send):
        try:
            send()
        except RuntimeError as e:
            assert outcome(e) == "given up", e
            send()

    receiver.ask("drain")
    for s in (once, once_ff, parted, pieces):
        goes(lambda: sender.send_with_retry(s, [b"after"], 200))
    for s in (async_once, async_parted):
        goes(on_loop(lambda: s.send_with_retry([b"after"], 200)))
    deadline, afters = time.monotonic() + 10, 0
    while afters < 6 and time.monotonic() < deadline:
        afters += receiver.ask("drain")
        time.sleep(0.05)
    assert afters == 6
    loop.call_soon_threadsafe(loop.stop)

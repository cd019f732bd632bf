"""A sender whose own process is stopped (SIGSTOP, then SIGCONT) while its peer lives on: the
peer's heartbeats sit unread in the sender's socket meanwhile, and a send made at once after
the resume, before they are read, must not take the peer for silent. The peer here is the
test's node, which does not poll, so the sender's streams stay short of credit and every send
is refused as backpressure, never as a silent peer, before and after the stop."""

import json
import os
import signal
import subprocess
import sys
import threading
import time

import pytest

from mesh_helpers import PSK, mesh

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import process_stop  # noqa: E402

# The sender: a node of its own process that takes the test's node as its peer, fills a
# stream's credit and then tries one send after another on it (synchronous and awaited, each
# on a thread of its own), until told to say what each came to.
SENDER = """
import asyncio, json, sys, threading, time, vyx
m = vyx.VyxMesh("127.0.0.1:0", sys.argv[1])
print(json.dumps({"addr": m.local_addr, "key": m.public_key, "id": m.node_id}), flush=True)
peer = int(sys.stdin.readline())
m.connect(*json.loads(sys.stdin.readline()))
m.start()
sync_stream = m.open_stream(peer, 1, reliability="reliable")
def outcome(e):
    if e is None:
        return "ok"
    if isinstance(e, vyx.BackpressureError):
        return "backpressure"
    if "it may be stopped or unreachable" in str(e):
        return "silent"
    return f"other: {type(e).__name__}: {e}"

def fill(send):
    for _ in range(10_000):
        try:
            send()
        except vyx.BackpressureError:
            return
    raise AssertionError("never refused")

fill(lambda: m.send_with_retry(sync_stream, [b"h" * 100] * 50, 20))
# The same stream, awaited.
async_stream = vyx.AsyncVyxMesh(m).open_stream(peer, 1, reliability="reliable")
loop = asyncio.new_event_loop()
threading.Thread(target=loop.run_forever, daemon=True).start()
async def awaited():
    await async_stream.send([b"a" * 1000])

on_loop = lambda: asyncio.run_coroutine_threadsafe(awaited(), loop).result()
# Several senders of each kind: each one's first send after the resume races the intake's
# read of what waits in the socket.
sends = {f"sync {i}": lambda: m.send_on_stream(sync_stream, [b"x" * 1000]) for i in range(4)}
sends.update({f"asyncio {i}": on_loop for i in range(2)})
seen, done = {name: [] for name in sends}, threading.Event()

def probe(name, send):
    while not done.is_set():
        e = None
        try:
            send()
        except Exception as x:
            e = x
        seen[name].append((time.monotonic(), outcome(e)))
        time.sleep(0.002)

threads = [threading.Thread(target=probe, args=(name, send)) for name, send in sends.items()]
for t in threads:
    t.start()
print(json.dumps({"probing": True}), flush=True)
sys.stdin.readline()
done.set()
for t in threads:
    t.join()
print(json.dumps(seen), flush=True)
sys.stdin.readline()
"""


@pytest.mark.hang_seconds(150)
def test_a_sender_stopped_and_resumed_does_not_take_its_live_peer_for_silent():
    # Three stops of 12 s: the peer is unheard for longer than the 10 s bound at each resume.
    node = mesh()
    sender = subprocess.Popen([sys.executable, "-c", SENDER, PSK], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              text=True)
    try:
        info = json.loads(sender.stdout.readline())

        def say(line):
            sender.stdin.write(line + "\n")
            sender.stdin.flush()

        accepted = threading.Thread(target=lambda: node.accept(info["id"]))
        accepted.start()
        say(str(node.node_id))
        say(json.dumps([node.local_addr, node.public_key, node.node_id]))
        accepted.join(10)
        node.start()
        assert json.loads(sender.stdout.readline()) == {"probing": True}
        resumes = []
        for _ in range(3):
            time.sleep(1)
            process_stop.stop(sender.pid)
            time.sleep(12)
            os.kill(sender.pid, signal.SIGCONT)
            resumes.append(time.monotonic())
        time.sleep(3)
        say("report")
        seen = json.loads(sender.stdout.readline())
        for name, s in seen.items():
            # Refused while the peer holds its credit back (a grant now and then lets one go).
            assert {o for _, o in s} <= {"backpressure", "ok"}, (name, [x for x in s if x[1] not in ("backpressure", "ok")][:5])
            # It tried at once after each resume (the clock is the machine's), and went on trying.
            for resumed in resumes:
                after = [t for t, _ in s if t > resumed]
                assert len(after) > 10 and after[0] - resumed < 0.5, (name, len(after), after[:1])
        say("end")
    finally:
        os.kill(sender.pid, signal.SIGCONT)
        sender.kill()
        sender.wait(10)
        node.shutdown()

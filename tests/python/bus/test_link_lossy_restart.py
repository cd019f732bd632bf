"""The point-to-point back end between processes through vyx_impair_relay (3 % drops each way,
1 % duplicates, 20 ms +- 5 ms, datagrams past 1,252 bytes dropped as a 1,280-byte path drops
fragments), with events from 100 bytes to the largest one datagram of the link carries, and its
receiving process killed (SIGKILL) mid-stream and started again on the same port. Every flush
returns within its bounds, either confirming its events or saying they are lost; once the new
receiver is up the link comes back by itself, and every event of a confirmed flush sent after
the kill reaches it once."""

import json
import os
import signal
import subprocess
import sys
import threading
import time

import pytest

import vyx
from link_helpers import end_peer, free_udp_port, wait_until_bound

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lossy"))
import lossy_lab  # noqa: E402

# The largest event one datagram of the link carries (an 8,192-byte packet).
LINK_EVENT = 8104
SIZES = [100, 700, 1100, 1300, 4096, LINK_EVENT - 1, LINK_EVENT]
GROUP = 2 * len(SIZES)
HEARTBEAT_MS, SESSION_TIMEOUT_MS, FLUSH_TIMEOUT_MS = 200, 1500, 20000

RECEIVER = """
import json, sys, vyx
psk, bind, secret, public, hb, st = sys.argv[1:]
print("ready", flush=True)
bus = vyx.Vyx(num_shards=1, vyx_psk=psk, vyx_reliability="full", vyx_bind_addr=bind, vyx_peer_addr="127.0.0.1:0",
              vyx_role="responder", vyx_secret_key=secret, vyx_public_key=public,
              vyx_heartbeat_interval_ms=int(hb), vyx_session_timeout_ms=int(st), vyx_path_mtu=1280)
cursor = None
while True:
    page = bus.poll(1000, cursor=cursor)
    cursor = page.next_id or cursor
    if len(page):
        print(json.dumps([[json.loads(e.raw)["i"], len(e.raw)] for e in page.events]), flush=True)
"""


class Receiver:
    """A receiving process; a thread keeps every (index, length) it prints."""

    def __init__(self, psk, keys, port):
        self.proc = subprocess.Popen(
            [sys.executable, "-c", RECEIVER, psk, f"127.0.0.1:{port}", keys.secret_key, keys.public_key,
             str(HEARTBEAT_MS), str(SESSION_TIMEOUT_MS)], stdout=subprocess.PIPE, text=True, env=dict(os.environ))
        assert self.proc.stdout.readline().strip() == "ready"
        wait_until_bound(port)  # its bus is being built, waiting for a handshake
        self.got = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self.got.extend(tuple(e) for e in json.loads(line))

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()
        self.reader.join(5)

    def end(self):
        end_peer(self.proc)
        self.reader.join(5)


def event(i):
    n = SIZES[i % len(SIZES)]
    bare = len(json.dumps({"i": i, "p": ""}))
    return json.dumps({"i": i, "p": "x" * (n - bare)})


@pytest.mark.slow
def test_a_receiver_killed_mid_stream_on_a_lossy_narrow_path_is_streamed_to_again_once_restarted():
    keys = vyx.generate_vyx_keypair()
    psk = os.urandom(32).hex()
    port = free_udp_port()
    first = Receiver(psk, keys, port)
    second = bus = None
    relay = lossy_lab.Relay(f"127.0.0.1:{port}", **lossy_lab.RELAY_LINKS["fragdrop-1280-3%"])
    try:
        bus = vyx.Vyx(num_shards=1, vyx_psk=psk, vyx_reliability="full", vyx_bind_addr="127.0.0.1:0",
                      vyx_peer_addr=f"127.0.0.1:{relay.port}", vyx_role="initiator",
                      vyx_peer_public_key=keys.public_key, vyx_heartbeat_interval_ms=HEARTBEAT_MS,
                      vyx_session_timeout_ms=SESSION_TIMEOUT_MS, vyx_path_mtu=1280,
                      flush_timeout_ms=FLUSH_TIMEOUT_MS)
        flushes = []  # (first index, error or None, seconds the flush took, whether sent after the kill)
        sent = 0
        killed = False

        def send_group():
            nonlocal sent
            first_index = sent
            assert bus.ingest_raw_batch([event(i) for i in range(sent, sent + GROUP)]) == GROUP
            sent += GROUP
            started = time.monotonic()
            try:
                bus.flush()
                error = None
            except RuntimeError as e:
                error = str(e)
            flushes.append((first_index, error, time.monotonic() - started, killed))
            if error:
                time.sleep(0.2)  # the link is down: said at once, not hidden

        while len(first.got) < 5 * GROUP:
            send_group()
            assert len(flushes) < 100, flushes[-3:]
        # Killed with packets in flight: the next group goes at once.
        first.kill()
        killed = True
        send_group()
        time.sleep(0.5)
        second = Receiver(psk, keys, port)
        back = time.monotonic()
        while sum(1 for f in flushes if f[3] and f[1] is None) < 10:
            assert time.monotonic() - back < 30, "the link did not come back to the restarted receiver"
            send_group()

        for _, error, took, _ in flushes:
            assert took < FLUSH_TIMEOUT_MS / 1000 + 1.0
            assert error is None or " are lost (last cause: " in error or " are unconfirmed" in error, error
        assert all(error is None for _, error, _, after in flushes if not after), "a live receiver refused nothing"
        # What the new receiver got: every event of each confirmed flush after the kill, once
        # (a lossy path reorders them: the link delivers a packet as it comes).
        assert wait_for_events(second, flushes)
        confirmed = {i for start, error, _, after in flushes if after and error is None
                     for i in range(start, start + GROUP)}
        got = [i for i, _ in second.got]
        assert len(got) == len(set(got)), "an event came twice"
        assert confirmed <= set(got)
        # And a loss it reported is one: none of those events came after all.
        lost = {i for start, error, _, _ in flushes if error for i in range(start, start + GROUP)}
        assert not lost & set(got)
        assert all(n == len(event(i)) for i, n in second.got)
        # Nothing the first receiver got was lost or cut on the way either.
        assert all(n == len(event(i)) for i, n in first.got)
    finally:
        first.end()
        if second is not None:
            second.end()
        if bus is not None:
            bus.shutdown()
        relay.close()


def wait_for_events(receiver, flushes, limit=10.0):
    """Whether the receiver printed the last confirmed flush's events within `limit` seconds."""
    last = max(start for start, error, _, _ in flushes if error is None) + GROUP - 1
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if any(i == last for i, _ in receiver.got):
            return True
        time.sleep(0.05)
    return False

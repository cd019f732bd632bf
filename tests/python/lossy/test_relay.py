"""The impairing relay itself: it holds each datagram for its delay and no longer, and waiting for
the next one due costs it no processor time (it waits on its sockets, it does not spin)."""

import os
import socket
import threading
import time

import pytest

from lossy_lab import Relay

DELAY_MS, JITTER_MS = 20, 5


def processor_seconds(pid):
    """User and system time of process `pid` so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


@pytest.mark.short
def test_held_datagrams_leave_at_their_delay_without_the_relay_spinning():
    target = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    target.bind(("127.0.0.1", 0))
    relay = Relay(f"127.0.0.1:{target.getsockname()[1]}", delay_ms=DELAY_MS, jitter_ms=JITTER_MS, seed=3)
    client = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        count = 500
        sent, held = {}, []

        def receive():
            target.settimeout(2)
            for _ in range(count):
                data, _ = target.recvfrom(64)
                held.append((time.monotonic() - sent[int.from_bytes(data, "big")]) * 1000)

        reader = threading.Thread(target=receive)
        reader.start()
        before = processor_seconds(relay.proc.pid)
        started = time.monotonic()
        # One datagram every millisecond or so: the relay always holds a few, each due within a few ms.
        for i in range(count):
            sent[i] = time.monotonic()
            client.sendto(i.to_bytes(4, "big"), ("127.0.0.1", relay.port))
            time.sleep(0.001)
        reader.join()
        took = time.monotonic() - started
        used = processor_seconds(relay.proc.pid) - before
    finally:
        relay.close()
        client.close()
        target.close()
    assert len(held) == count, f"{len(held)} of {count} datagrams came through"
    assert min(held) >= DELAY_MS - JITTER_MS - 1, sorted(held)[:5]
    # Released at the due time, not at the next wake-up of its 200 ms wait: the median within a
    # loaded machine's scheduling delays of the longest hold.
    assert sorted(held)[count // 2] < DELAY_MS + JITTER_MS + 75, sorted(held)[count // 2]
    # Some 20 µs of work a datagram; a relay that spins through the last millisecond before each
    # due time used some 30 % of the run's time.
    assert used < 0.15 * took, f"the relay used {used:.2f} processor-seconds in {took:.2f} s"

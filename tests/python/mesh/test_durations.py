"""Every duration option of a node at its edges: zero, the longest count of milliseconds a duration
holds, one past it, and the largest the argument takes. None may wrap into a short or negative
duration: a connected pair stays as idle as with the defaults (a loop that wrapped spins on every
core it gets), and a subscriber stays subscribed."""
import resource
import time

import pytest

from mesh_helpers import connect_pair, mesh, poll_until

LONGEST_MS = 2**63 // 10**6  # 9,223,372,036,854 ms: the longest duration of nanoseconds
EDGES = (0, LONGEST_MS, LONGEST_MS + 1, 2**64 - 1)
OPTIONS = ("heartbeat_interval_ms", "session_timeout_ms", "capability_gc_interval_ms")
WINDOW_S = 2.0


def cpu_seconds():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def idle_share(**kw):
    """The share of one core the process spends over WINDOW_S with a connected, subscribed pair
    of nodes built with `kw`; then checks that a publish still reaches the subscriber."""
    a, b = mesh(**kw), mesh(**kw)
    try:
        connect_pair(a, b)
        a.start()
        b.start()
        a.register_channel("edge")
        b.subscribe_channel(a.node_id, "edge")
        time.sleep(0.3)  # the announcements and pingwaves of a new session
        c0, t0 = cpu_seconds(), time.monotonic()
        time.sleep(WINDOW_S)
        share = (cpu_seconds() - c0) / (time.monotonic() - t0)
        if kw.get("session_timeout_ms") != 0:  # a zero timeout fails the peer at its next check
            assert a.publish("edge", b"still here")["delivered"] == 1, kw
            assert [e.raw_bytes for e in poll_until(b, 1)] == [b"still here"], kw
        return share
    finally:
        a.shutdown()
        b.shutdown()


@pytest.fixture(scope="module")
def baseline():
    return max(idle_share(), idle_share())


@pytest.mark.parametrize("option", OPTIONS)
def test_a_duration_at_its_edges_neither_spins_nor_drops_a_peer(baseline, option):
    for ms in EDGES:
        # Within one percent of a core of the defaults' idle cost, measured in the same run; a
        # second window rules out a busy moment of the machine (a spinning loop fails both).
        shares = [idle_share(**{option: ms})]
        if shares[0] > baseline + 0.01:
            shares.append(idle_share(**{option: ms}))
        assert min(shares) <= baseline + 0.01, f"{option}={ms}: {shares} of a core against {baseline:.2%}"

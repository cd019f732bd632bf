"""A bus's point-to-point link over links narrower than its 8,192-byte datagrams (1,500 and
1,280 MTU, a jumbo link that drops every IP packet over 1,500 bytes and every fragment, with
the path MTU configured), and over a jumbo link that takes them: batches are cut to the path,
an event too large for one of its datagrams still crosses (in pieces that each fit one), and
the jumbo link keeps its full-size datagrams."""

import json
import os
import subprocess
import sys
import time

import pytest

import vyx

HERE = os.path.dirname(os.path.abspath(__file__))
PORT = 7611


def run_link(link, reliability, events):
    """Sends `events` (sizes) from a bus here to a responder in the namespace; what arrived."""
    keys = vyx.generate_vyx_keypair()
    psk = os.urandom(32).hex()
    far = subprocess.Popen(
        ["ip", "netns", "exec", link.ns, sys.executable, os.path.join(HERE, "bus_peer.py"), f"{link.far}:{PORT}",
         f"{link.near}:0", psk, keys.secret_key, keys.public_key, reliability, str(link.path_mtu), str(len(events))],
        stdout=subprocess.PIPE, text=True, env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))
    try:
        assert far.stdout.readline().strip() == "ready"
        # An initiator whose first handshake finds no socket there waits out its time-out.
        deadline = time.monotonic() + 10
        while f":{PORT} " not in subprocess.run(["ip", "netns", "exec", link.ns, "ss", "-Hlun"], capture_output=True,
                                                text=True).stdout:
            assert time.monotonic() < deadline, "the far end never bound its socket"
            time.sleep(0.01)
        bus = vyx.Vyx(num_shards=2, vyx_bind_addr=f"{link.near}:0", vyx_peer_addr=f"{link.far}:{PORT}", vyx_psk=psk,
                      vyx_role="initiator", vyx_peer_public_key=keys.public_key, vyx_reliability=reliability,
                      vyx_path_mtu=link.path_mtu or None)
        try:
            for i, size in enumerate(events):
                event = json.dumps({"i": i, "p": ""})
                bus.ingest_raw(json.dumps({"i": i, "p": "x" * (size - len(event))}))
            bus.flush()
        finally:
            bus.shutdown()
        line = far.stdout.readline()
        assert line, "the far end ended"
        return json.loads(line)
    finally:
        if far.poll() is None:
            far.kill()
        far.wait()


@pytest.mark.parametrize("reliability", ["full", "none"])
def test_batches_of_small_events_are_cut_to_the_path(bare_link, reliability):
    got = run_link(bare_link, reliability, [1024] * 3000 + [100] * 3000)
    assert got == {"count": 6000, "distinct": 6000}


def test_an_event_past_the_path_crosses(bare_link):
    got = run_link(bare_link, "full", [8000, 3000, 1500, 8104, 200] * 20)
    assert got == {"count": 100, "distinct": 100}


def test_datagrams_keep_their_full_size_where_the_path_takes_them(bare_link):
    """Runs after the traffic above (module order). Fragments are at most the link's MTU."""
    big = bare_link.big_packets()
    if bare_link.name == "jumbo":
        assert big > 0
    else:
        assert big == 0

"""Large things through the asyncio classes and the C interface between node processes, over
the 1,280-byte path that drops fragments at 1 % loss (fragdrop-1280-1%). From asyncio: a 4 MiB
request and reply, a server stream read with `async for`, a client stream, an 8 MiB stream send,
each at its limit and one byte past, and a server killed under an awaited call; the caller's
half runs in its node's process (async_probe.py). From C: the cases of tests/c/large_transfers.c
(an 8 MiB event each way, a chunk fetched and one past the chunk limit, a peer killed under a
fetch and a send), run through a relay of the program's own. The bytes come back equal, a size
past its limit is refused naming the limit, a killed peer's transfer ends soon naming the cause,
and the node takes the next one."""

import os
import signal
import subprocess
import time

import pytest

import lossy_lab
from conftest import needs_link
from lossy_lab import Pair, Peer

LINK = "fragdrop-1280-1%"
QUICK = {"heartbeat_interval_ms": 200, "session_timeout_ms": 1000}  # a silent peer declared failed in ~3 s
MiB = 1 << 20
AFTER_KILL_S = 8  # the detector's verdict (~3 s) and slack


def probe(caller, case, bound=60, **args):
    return caller("async_probe", bound, case=case, **args)


def unary_at_and_past_the_limit(pair):
    pair.server("serve_edges")
    got = probe(pair.client, "unary", peer=pair.server.node_id)
    assert got["reply"][0] == "ok", got
    how, s = got["request_past"]
    assert how.startswith("RpcCodecError") and "exceeds limit 4194304" in how and s < 1, got
    how, s = got["reply_past"]
    assert how.startswith("RpcServerError") and "4194305" in how and "4194304" in how, got
    assert got["after"], got
    return got


def unary_request_of_4_mib_echoed(pair):
    pair.server("serve_edges")
    how, s = probe(pair.client, "unary_then", peer=pair.server.node_id, size=4 * MiB)
    assert how == "ok", (how, s)
    return s


def server_stream_read_with_async_for(pair):
    pair.server("serve_streams")
    got = probe(pair.client, "server_stream", peer=pair.server.node_id, count=8, size=MiB)
    assert got["error"] is None and got["items"] == 8 and not got["wrong"], got
    return got


def client_stream_at_and_past_the_limit(pair):
    pair.server("serve_streams")
    got = probe(pair.client, "client_stream", peer=pair.server.node_id, count=4, size=MiB)
    assert got["equal"] and got["taken"] == 4, got
    how, s = got["chunk_past"]
    assert how.startswith("RpcCodecError") and "exceeds limit 4194304" in how and s < 1, got
    assert got["send_after_past"] == "RpcError: client-stream call already closed", got
    assert got["after"], got
    return got


def stream_send_of_8_mib_and_one_past(pair):
    sizes = [8 * MiB, 8 * MiB + 1, 1024]
    pair.server.send("edge_recv", mode="reliable", sizes=sizes, expect=[0, 2], within=50)
    got = probe(pair.client, "stream_send", 60, peer=pair.server.node_id, stream_id=23, sizes=sizes)
    assert got[0][0] == "ok" and got[2][0] == "ok", got
    assert got[1][0].startswith("ValueError") and "8388608" in got[1][0] and got[1][1] < 1, got
    # Each arrives whole and once, in either order: a reliable stream hands its events on as
    # their packets arrive, so the 8 MiB event comes when its last missing piece does. The send
    # returns once its last piece left, and the 1 KiB event leaves some 15 ms later, before a
    # piece lost near the end is resent (a round trip or more) or a late piece jittered past.
    order = pair.server.result(60, "edge_recv")["order"]
    assert sorted(order) == [0, 2], order
    return got, order


def killed(pair, after, case, **args):
    """`case` on the client, the server killed `after` s into it: what the case returned, and
    the seconds from the kill to its end."""
    pair.client.send("async_probe", case=case, **args)
    time.sleep(after)
    os.killpg(pair.server.proc.pid, signal.SIGKILL)
    pair.server.proc.wait()
    t0 = time.monotonic()
    got = pair.client.result(AFTER_KILL_S + 30, "async_probe")
    return got, time.monotonic() - t0


def partner(survivor, serve):
    p = Peer(None, "127.0.0.1:0", "partner", **QUICK)
    p.send("accept", peer=survivor.node_id)
    survivor("connect", addr=p.addr, key=p.key, peer=p.node_id)
    p.result(30, "accept")
    p("start")
    p(serve)
    return p


def unary_of_4_mib_server_killed(pair):
    pair.server("serve_edges")
    (how, _), s = killed(pair, 2, "unary_then", peer=pair.server.node_id, size=4 * MiB)
    assert how.startswith("RpcTransportError") and "declared failed" in how and s < AFTER_KILL_S, (how, s)
    p = partner(pair.client, "serve_edges")
    try:
        assert probe(pair.client, "unary_then", peer=p.node_id, size=MiB)[0] == "ok"
    finally:
        p.close()
    return how, s


def server_stream_of_64_mib_server_killed(pair):
    pair.server("serve_streams")
    got, s = killed(pair, 2, "server_stream", peer=pair.server.node_id, count=64, size=MiB)
    assert got["error"] and "server's node was declared failed" in got["error"] and not got["wrong"], got
    assert s < AFTER_KILL_S, (got, s)
    p = partner(pair.client, "serve_streams")
    try:
        again = probe(pair.client, "server_stream", peer=p.node_id, count=2, size=MiB)
        assert again["error"] is None and again["items"] == 2 and not again["wrong"], again
    finally:
        p.close()
    return got, s


def upload_of_64_mib_server_killed(pair):
    pair.server("serve_streams")
    got, s = killed(pair, 2, "upload", peer=pair.server.node_id, count=64, size=MiB)
    assert got["error"] and "stream lost: the server's node" in got["error"] and s < AFTER_KILL_S, (got, s)
    p = partner(pair.client, "serve_streams")
    try:
        again = probe(pair.client, "upload", peer=p.node_id, count=2, size=MiB)
        assert again == {"sent": 2, "error": None}, again
    finally:
        p.close()
    return got, s


CASES = [unary_request_of_4_mib_echoed, unary_at_and_past_the_limit, server_stream_read_with_async_for, client_stream_at_and_past_the_limit,
         stream_send_of_8_mib_and_one_past, unary_of_4_mib_server_killed, server_stream_of_64_mib_server_killed,
         upload_of_64_mib_server_killed]


@pytest.mark.parametrize("case", CASES, ids=lambda c: c.__name__)
def test_a_large_transfer_through_asyncio(case):
    needs_link(LINK)
    pair = Pair(LINK, **QUICK)
    t0 = time.monotonic()
    try:
        got = case(pair)
        print(case.__name__, f"{time.monotonic() - t0:.1f} s", got)
    except (lossy_lab.PeerFailed, lossy_lab.BoundExceeded, AssertionError) as e:
        raise AssertionError(f"{e}; {pair.impairment()}") from None
    finally:
        pair.close()


@pytest.mark.parametrize("case", ["event_sent", "event_received", "chunks", "peer_killed"])
def test_a_large_transfer_through_the_c_interface(case):
    needs_link(LINK)
    relay = lossy_lab.relay_program()
    program = os.path.join(os.path.dirname(os.path.dirname(relay)), "c_large_transfers")
    if not os.access(program, os.X_OK):
        pytest.skip(f"{program} not built")
    p = subprocess.run([program, "--relay", relay, case], capture_output=True, text=True, timeout=120)
    print(p.stdout)
    assert p.returncode == 0, p.stdout + p.stderr

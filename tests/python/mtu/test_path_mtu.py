"""Streams, calls and blob fetches between two nodes over links narrower than the transport's
8,192-byte datagrams (1,500 and 1,280 MTU, and a jumbo link that drops every IP packet over 1,500
bytes and every fragment, with path_mtu configured), and over a jumbo link that takes them."""

import os
import random
import struct
import sys
import threading

import pytest

import _vyx
import vyx

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "blob"))
from blob_helpers import small_ref  # noqa: E402


def numbered(n, size):
    pad = b"." * (size - 8)
    return [struct.pack("<Q", i) + pad for i in range(n)]


def send_all(node, stream, events, batch=500):
    for i in range(0, len(events), batch):
        node.send_blocking(stream, events[i : i + batch])


@pytest.mark.parametrize("count,size,stream_id", [
    (20_000, 1024, 5),  # several events a packet, cut to the path
    (2_000, 6_000, 6),  # one event past a narrow path's packet: in pieces
])
def test_a_reliable_stream_arrives_whole_once_in_order(narrow, count, size, stream_id):
    link, near, far = narrow
    stream = near.open_stream(far.node_id, stream_id, reliability="reliable")
    sender = threading.Thread(target=send_all, args=(near, stream, numbered(count, size)))
    errors = []
    sender.run = (lambda run: lambda: _catch(run, errors))(sender.run)
    sender.start()
    got = far.ask(op="count", stream=stream_id, n=count, quiet=10.0)
    sender.join(30)
    assert not errors, errors
    assert got == {"count": count, "in_order": True}


def _catch(run, errors):
    try:
        run()
    except Exception as e:  # noqa: BLE001 - the test reports it
        errors.append(e)


def test_calls_with_bodies_past_one_datagram(narrow):
    link, near, far = narrow
    client = vyx.MeshRpc(near)
    body = bytes(random.Random(7).randbytes(100 * 1024))
    assert client.call(far.node_id, "echo", body, {"deadline_ms": 20_000}) == body
    reply = client.call(far.node_id, "sized", str(1 << 20).encode(), {"deadline_ms": 20_000})
    assert reply == bytes(range(256)) * ((1 << 20) // 256)
    for n in (1000, 1400, 8000):  # around one narrow datagram, and one full-size packet
        assert client.call(far.node_id, "echo", b"x" * n, {"deadline_ms": 10_000}) == b"x" * n


def test_a_blob_of_some_mib_is_fetched_whole(narrow):
    link, near, far = narrow
    data = random.Random(11).randbytes(3 * 1024 * 1024 + 123)
    ref = small_ref(data, f"mesh://mtu-{link.name}")
    assert far.ask(op="store", ref=ref.encode().hex(), data=data.hex()) == {"ok": True}
    _vyx.serve_blob_transfer(near, _vyx.MeshBlobAdapter(_vyx.Rezaz(), "near"))
    assert _vyx.fetch_blob(near, far.node_id, ref) == data


def test_datagrams_fit_the_path_and_keep_their_size_where_it_takes_them(narrow):
    """Runs after the traffic above (module order): a jumbo link carried full-size datagrams;
    the capped link saw none, since both nodes were told its MTU."""
    link, _, _ = narrow
    big = link.big_packets()
    if link.name == "jumbo":
        assert big > 0
    else:
        assert big == 0

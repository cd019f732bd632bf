"""User payloads at the sizes where their form changes, between node processes through the
impairing relay: nothing, one byte, one packet's event less one, exactly and one more (on a
1,280-byte path and on loopback's 8 KiB datagrams), 64 KiB and 1 MiB either side, each
operation's limit and a byte past it. What fits arrives with its bytes equal, once, in order
where the operation promises order; what does not fit is refused in the call, with the limit
named, before anything is sent, and the session goes on. One table of cases per family of
operations; the full tier (VYX_LOSSY_TIER=full) adds the lossy links and the longest sizes."""

import hashlib
import random

import pytest

import lossy_lab
from conftest import FULL, needs_link
from lossy_lab import Fanout, Pair

KiB, MiB = 1024, 1024 * 1024
# The largest event one packet carries: on loopback, and on a 1,280-byte path (1,252 bytes of
# UDP payload less the packet's header, tag and the event's length).
LOOPBACK_EVENT, PATH_1280_EVENT = 8104, 1280 - 28 - 68 - 16 - 4
AROUND_PACKETS = [PATH_1280_EVENT - 1, PATH_1280_EVENT, PATH_1280_EVENT + 1,
                  LOOPBACK_EVENT - 1, LOOPBACK_EVENT, LOOPBACK_EVENT + 1]
AROUND_LARGE = [64 * KiB - 1, 64 * KiB, 64 * KiB + 1, MiB - 1, MiB, MiB + 1]

# relay-clean: loopback's datagrams through the relay; fragdrop-1280: a path that drops every
# datagram past 1,252 bytes. The full tier adds loss, delay and duplication.
SHORT_LINKS = ["relay-clean", "fragdrop-1280"]
LINKS = SHORT_LINKS + (["relay-1%", "fragdrop-1500-3%"] if FULL else [])


def links(names=None):
    return [pytest.param(n, marks=[pytest.mark.short], id=n) for n in (names or LINKS)]


def lossless(link):
    return "%" not in link


def table(limit, longest):
    """The sizes of a table: the edges of packets and of 64 KiB and 1 MiB, `longest` (sizes up
    to the limit the short form leaves out), the limit, a byte past it, 16 MiB, and a small
    payload after them (the session still usable)."""
    return sorted({0, 1, *AROUND_PACKETS, *AROUND_LARGE, *longest, limit, limit + 1, 16 * MiB}) + [5]


def check_outcomes(outcomes, sizes, limit, refusal):
    """Every size up to the limit sent ("ok"); every one past it refused with `refusal`."""
    wrong = [(n, o) for n, o in zip(sizes, outcomes) if (o == "ok") != (n <= limit)
             or (n > limit and refusal not in o)]
    assert not wrong, wrong
    return [i for i, n in enumerate(sizes) if n <= limit]


def check_arrivals(order, sent, link, ordered=True, all_arrive=True):
    """What arrived: only payloads that were sent, each once; all of them where the link loses
    nothing (or the mode recovers losses), in the order sent where `ordered` and lossless."""
    assert -1 not in order, f"bytes that were not sent arrived: {order}"
    assert len(order) == len(set(order)), f"copies: {order}"
    if all_arrive or lossless(link):
        assert sorted(order) == sent, f"missing {sorted(set(sent) - set(order))}"
    else:
        assert set(order) <= set(sent)
    if ordered and lossless(link):
        assert order == sorted(order), f"out of order: {order}"


@pytest.fixture
def pair(request):
    name = request.node.callspec.params["link"]
    needs_link(name)
    p = Pair(name)
    request.addfinalizer(p.close)
    return p


STREAM_LIMIT = 8 * MiB
STREAM_REFUSAL = "exceeds the 8388608-byte limit of a message in pieces"


@pytest.mark.parametrize("link", links())
@pytest.mark.parametrize("mode", ["reliable", "fire_and_forget", "push"])
def test_stream_payloads_at_each_edge(mode, link, pair):
    """Reliable and unreliable stream sends, and pushes on a reliable stream 0."""
    sizes = table(STREAM_LIMIT, [4 * MiB])
    sender, receiver = (pair.client, pair.server) if mode == "push" else (pair.server, pair.client)
    receiver.send("edge_recv", mode=mode, sizes=sizes, expect=[len(sizes) - 1], within=60)
    sent = sender("edge_send", 90, mode=mode, sizes=sizes, peer=receiver.node_id, stream_id=21, addr=pair.dial)
    got = receiver.result(70, "edge_recv")
    ok = check_outcomes(sent["outcomes"], sizes, STREAM_LIMIT, STREAM_REFUSAL)
    # On a lossy link an unreliable stream may lose any of them; the others arrive whole.
    check_arrivals(got["order"], ok, link, all_arrive=mode != "fire_and_forget")
    print(f"{link} {mode}: " + ", ".join(f"{n}: {s:.2f} s" for n, s in zip(sizes, sent["seconds"]) if s > 0.2))


@pytest.fixture
def fanout(request):
    name = request.node.callspec.params["link"]
    needs_link(name)
    f = Fanout(name, 3)
    request.addfinalizer(f.close)
    f.publisher("channel_register", name="edge/fan")
    for m in f.members:
        m("channel_subscribe", 20, publisher=f.publisher.node_id, name="edge/fan")
    return f


@pytest.mark.parametrize("link", links())
def test_publishes_to_three_members_at_each_edge(link, fanout):
    """Reliable publishes on a channel with three members: each member gets every one, whole and
    once; a publish past the limit is refused in the call and the channel goes on."""
    sizes = table(STREAM_LIMIT, [4 * MiB])
    for m in fanout.members:
        m.send("edge_recv", mode="publish", sizes=sizes, expect=[len(sizes) - 1], within=90)
    sent = fanout.publisher("edge_send", 120, mode="publish", sizes=sizes, channel="edge/fan")
    ok = check_outcomes(sent["outcomes"], sizes, STREAM_LIMIT, STREAM_REFUSAL)
    # A member short of credit as a publish starts is listed in its report as backpressured, and
    # does not get it; on a link that loses nothing none is.
    assert lossless(link) or all("backpressured" in why for m in sent["missed"].values() for _, why in m), sent["missed"]
    assert not lossless(link) or not sent["missed"], sent["missed"]
    for m in fanout.members:
        missed = {i for i, _ in sent["missed"].get(str(m.node_id), [])}
        check_arrivals(m.result(100, "edge_recv")["order"], [i for i in ok if i not in missed], link)

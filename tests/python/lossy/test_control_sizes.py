"""Payloads the user sizes only through what it describes, carried in control messages that
nothing acknowledges: a provider's announcement of its tools, an announcement at its limit and
a byte past it, an island's record. Past one packet they go in pieces, which a path of 1,280
bytes cuts small; through 3 % loss a copy of some hundred pieces hardly ever arrives whole.
What fits is found by the peer within seconds; what does not is refused in the call, naming
the limit, and what was announced before stays found."""

import pytest

import lossy_lab
from conftest import needs_link
from lossy_lab import Pair

ANNOUNCEMENT_LIMIT = 1024 * 1024
# Every copy of a message in pieces has gone 7 s after the first.
FOUND_WITHIN = 15


def tools_of_a_large_provider(pair):
    """500 tools with descriptions of 100 characters: an announcement of some 300 pieces."""
    assert pair.server("tools_many", 60, count=500, description=100) == 500
    return pair.client("gateway_found", FOUND_WITHIN + 10, provider=pair.server.node_id, count=500,
                       within=FOUND_WITHIN)


def announcement_at_its_limit_and_a_byte_past(pair):
    """1 MiB of tags (851 pieces) is found; a byte more is refused naming the limit, and the
    announcement before it is still the one found."""
    assert pair.server("announce_at_limit", 60, past=0) == "ok"
    took = pair.client("find", FOUND_WITHIN + 10, tags=["mark"], expect=1, within=FOUND_WITHIN)
    assert pair.server.node_id in took["found"], took
    refused = pair.server("announce_at_limit", 60, past=1)
    assert refused.endswith(f"the announcement is {ANNOUNCEMENT_LIMIT + 1} bytes; at most {ANNOUNCEMENT_LIMIT} "
                            "can be carried"), refused
    assert pair.server.node_id in pair.client("find", tags=["mark"], expect=1, within=0)["found"]
    return took["seconds"]


def island_record_of_64_kib(pair):
    """An island whose capability takes 64 KiB: a record of 57 pieces on this path."""
    pair.server("announce", tags=["site"])
    assert pair.server.node_id in pair.client("find", 30, tags=["site"], expect=1, within=20)["found"]
    assert pair.server("island_publish", 60, island=7, size=64 * 1024) == 1
    return pair.client("island_found", FOUND_WITHIN + 10, island=7, within=FOUND_WITHIN)


@pytest.mark.short
@pytest.mark.parametrize("link", ["fragdrop-1280", "fragdrop-1280-3%"])
@pytest.mark.parametrize("case", [tools_of_a_large_provider, announcement_at_its_limit_and_a_byte_past,
                                  island_record_of_64_kib], ids=lambda c: c.__name__)
def test_control_payloads_past_one_packet_are_found_within_seconds(case, link):
    """Before, over 3 % loss the 500 tools were not found within 90 s and the island within 60 s
    (not before the periodic re-announcement, 150 s later, itself as likely lost): each copy
    was cut under a number of its own and had to arrive whole by itself."""
    needs_link(link)
    pair = Pair(link)
    try:
        seconds = case(pair)
        print(f"{link} {case.__name__}: found after {seconds:.2f} s; {pair.impairment()}")
    except (lossy_lab.PeerFailed, lossy_lab.BoundExceeded) as e:
        raise AssertionError(f"{e}; {pair.impairment()}") from None
    finally:
        pair.close()


@pytest.mark.short
def test_a_large_announcement_relayed_along_a_line_of_five_arrives_whole_at_every_node():
    """A provider of 50 tools with long descriptions and a long tag, at the end of a line of five
    nodes whose links each lose 3 % and cut at 1,280 bytes: its announcement, some 35 pieces,
    crosses three relaying nodes, and every node finds the provider with all 50 tools. Before,
    a relaying node sent its copy on once: one lost piece lost it there and beyond, and the far
    node did not find the provider at all within 40 s (nor until the next announcement, 150 s
    on)."""
    link = "fragdrop-1280-3%"
    peers = [lossy_lab.Peer(None, "127.0.0.1:0", f"n{i}", path_mtu=lossy_lab.PATH_MTU[link]) for i in range(5)]
    relays = []
    try:
        for left, right in zip(peers, peers[1:]):
            relay = lossy_lab.Relay(left.addr, seed=len(relays) + 1, held=True, **lossy_lab.RELAY_LINKS[link])
            relays.append(relay)
            left.send("accept", peer=right.node_id)
            right("connect", addr=f"127.0.0.1:{relay.port}", key=left.key, peer=left.node_id)
            left.result(30, "accept")
        for p in peers:
            p("start")
        for relay in relays:
            relay.impair()
        provider = peers[0]
        provider("announce_tools", count=50, description=400, metadata=16000)
        for p in peers[1:]:
            got = p("tools_found", FOUND_WITHIN + 10, provider=provider.node_id, tag="mark", count=50,
                    within=FOUND_WITHIN)
            assert got["seconds"] is not None, f"{p.name}: {got}; {[r.counts_now() for r in relays]}"
            print(f"{p.name}: found whole after {got['seconds']:.2f} s")
    finally:
        for p in peers:
            p.close()
        for relay in relays:
            relay.close()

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

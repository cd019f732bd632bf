"""A supervisor's published snapshot read by an operator on another node over a path that cuts
datagrams to 1,280 bytes: 400 daemons with names of 200 characters and a full log ring of
lines of 300 characters make a snapshot of about a megabyte, some thousand pieces on this path.
Read whole by a call and from a served snapshot stream, it is the node's snapshot, nothing lost,
cut or reordered, within seconds also at 3 % loss."""

import pytest

import lossy_lab
from conftest import needs_link
from lossy_lab import Pair

DAEMONS, NAME, LINES, LINE = 400, 200, 2048, 300


@pytest.mark.short
@pytest.mark.parametrize("link", ["fragdrop-1280", "fragdrop-1280-3%"])
def test_a_snapshot_of_hundreds_of_daemons_arrives_whole(link):
    needs_link(link)
    pair = Pair(link)
    try:
        hosted = pair.server("deck_host", 120, daemons=DAEMONS, name_len=NAME, lines=LINES, line_len=LINE)
        assert hosted["bytes"] > 800_000, hosted["bytes"]
        read = pair.client("deck_read", 120, peer=pair.server.node_id, deadline_ms=60_000)
        for item in [read["unary"]] + read["streamed"]:
            assert item["names"] == hosted["names"]
            assert item["lines"] == hosted["lines"]
            assert item["audit"] == 1
            assert item["seconds"] < 20, item["seconds"]
        assert len(read["streamed"]) == 2
        assert read["summary"]["daemons"]["running"] == DAEMONS
        streamed = ", ".join(f"{s['seconds']:.2f}" for s in read["streamed"])
        print(f"{link}: {hosted['bytes']} bytes; call {read['unary']['seconds']:.2f} s, stream {streamed} s; "
              f"{pair.impairment()}")
    except (lossy_lab.PeerFailed, lossy_lab.BoundExceeded) as e:
        e.add_note(f"link {link}: {pair.impairment()}")
        raise
    finally:
        pair.close()

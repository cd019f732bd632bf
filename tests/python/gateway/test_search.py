"""A search over several providers gives the very bytes of its document: rows in tool id order
(bytewise), then provider order, each provider's copy of a shared tool id a row of its own, texts
escaped as the document writes them, and only the rows whose id, name or description holds the
query, letter case aside."""

import json
import time

import pytest

import vyx

from conftest import PSK, connect

# Per provider: (tool id, description). Ids stay as given (plain lower-case ASCII); the
# descriptions carry what a writer must escape, text past ASCII and no description at all.
CATALOGS = [
    [("shared", 'say "hi" \\ back\nslash\ttab\x01\x1f\x7f'), ("zeta", None), ("mid", "École d'été 漢字")],
    [("shared", "second copy"), ("alpha", "first of all"), ("b", "")],
    [("shared", None), ("zeta", "ÉTÉ upper"), ("a_b", "ünïcode ✓")],
]


@pytest.fixture(scope="module")
def three(tmp_path_factory):
    consumer = vyx.VyxMesh("127.0.0.1:0", PSK, permissive_channels=True)
    providers = [vyx.VyxMesh("127.0.0.1:0", PSK, permissive_channels=True) for _ in CATALOGS]
    published = []

    async def tool(name, args_json):
        return args_json

    try:
        for p in providers:
            connect(p, consumer)
            p.start()
        consumer.start()
        for p, tools in zip(providers, CATALOGS):
            published.append(p.publish_tools([(t, d, "{}") for t, d in tools], tool, allow_any_caller=True))
        pins = str(tmp_path_factory.mktemp("search") / "pins.json")
        approved = f"{providers[1].node_id}/shared"
        vyx.PinStore(pins).approve(approved)
        gateway = vyx.CapabilityGateway(consumer, pins)
        total = sum(len(c) for c in CATALOGS)
        deadline = time.monotonic() + 20
        while len(json.loads(gateway.search(""))["capabilities"]) < total:
            assert time.monotonic() < deadline, gateway.search("")
            time.sleep(0.05)
        yield gateway, [p.node_id for p in providers], approved, providers[0], tool, pins
    finally:
        for h in published:
            h.stop()
        consumer.shutdown()
        for p in providers:
            p.shutdown()


def document(nodes, approved, keep):
    """The document a search answers with, written from the catalogues; `approved` is the id
    approved in the pin store, or a set of them."""
    approved = {approved} if isinstance(approved, str) else approved
    rows = []
    for node, tools in zip(nodes, CATALOGS):
        for tool_id, description in tools:
            if keep(tool_id, description):
                rows.append((tool_id.encode(), node, tool_id, description))
    rows.sort()
    listed = [{"cap_id": f"{node}/{tool_id}", "compat_tier": "mcp_bridge", "credential_status": "none",
               "description": description, "name": tool_id, "providers": [node],
               "requires_approval": f"{node}/{tool_id}" not in approved}
              for _, node, tool_id, description in rows]
    return json.dumps({"capabilities": listed, "status": "ok"}, ensure_ascii=False, separators=(",", ":"))


def holds(query):
    def keep(tool_id, description):
        return any(query.lower() in text.lower() for text in (tool_id, description or ""))
    return keep


@pytest.mark.parametrize("query", ["", "ÉTÉ", "SHARED", "copy", "漢", "\\ back", "nothing is called this"])
def test_the_search_document_is_written_byte_for_byte(three, query):
    gateway, nodes, approved, _, _, _ = three
    assert gateway.search(query) == document(nodes, approved, holds(query))


def test_a_catalogue_that_changes_is_searched_as_it_now_is(three):
    gateway, nodes, approved, first, tool, _ = three

    def listed_once(tool_id):
        deadline = time.monotonic() + 20
        while True:
            found = gateway.search(tool_id)
            if f'"{nodes[0]}/{tool_id}"' in found or time.monotonic() > deadline:
                return found

    # Two tools in turn whose replies have the same length and different bytes, then none.
    for tool_id in ("extra1", "extra2"):
        added = first.publish_tools([(tool_id, "added later", "{}")], tool, allow_any_caller=True)
        try:
            CATALOGS[0].append((tool_id, "added later"))
            assert listed_once(tool_id) == document(nodes, approved, holds(tool_id))
            assert gateway.search("") == document(nodes, approved, holds(""))
        finally:
            added.withdraw()
            CATALOGS[0].pop()
    deadline = time.monotonic() + 20
    while gateway.search("") != document(nodes, approved, holds("")):
        assert time.monotonic() < deadline, ([r["cap_id"] for r in json.loads(gateway.search(""))["capabilities"]],
                                             [r["cap_id"] for r in json.loads(document(nodes, approved, holds("")))["capabilities"]])
        time.sleep(0.05)


def test_a_pin_approved_or_rejected_between_two_searches_shows_in_the_next(three):
    gateway, nodes, approved, _, _, pins = three
    other = f"{nodes[2]}/zeta"
    # From {other} to {approved} the document keeps its length and changes its bytes.
    for now_approved in ({approved}, {approved, other}, {other}, {approved}):
        for cap in (approved, other):
            if cap in now_approved:
                vyx.PinStore(pins).approve(cap)
            else:
                vyx.PinStore(pins).reject(cap)
        # The query before each change is the one after it: only the pins differ.
        for query in ("", "zeta", "zeta", ""):
            assert gateway.search(query) == document(nodes, now_approved, holds(query)), (query, now_approved)

"""Connection setup and NAT traversal from Python: the key and address checks in their order,
the reflex override, the locator, the counters and the traversal refusals, on loopback nodes."""

import re
import time

import pytest

import vyx
from mesh_helpers import PSK, Ticker, connect_pair, mesh

KEY = "00" * 32

KEY_CASES = [
    ("ab" * 31, "public key must be 32 bytes"),
    ("", "public key must be 32 bytes"),
    ("a" * 63, "invalid hex: Odd number of digits"),
    ("g" + "0" * 63, "invalid hex: Invalid character 'g' at position 0"),
]


@pytest.mark.parametrize("key, text", KEY_CASES)
def test_every_dialling_method_checks_the_key_first(key, text):
    node = mesh()
    node.shutdown()  # the key is checked before the handle
    for call in (
        lambda: node.connect("127.0.0.1:1", key, 1),
        lambda: node.connect_direct(1, key, 2),
        lambda: node.connect_direct_auto(1, key),
    ):
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == text


def test_upper_case_key_connects():
    with mesh() as a, mesh() as b:
        assert connect_pair(a, b, key=a.public_key.upper()) == b.local_addr


def test_argument_ranges():
    with mesh() as node:
        with pytest.raises(OverflowError, match="^argument 'peer_node_id': "):
            node.connect("127.0.0.1:1", KEY, -1)
        with pytest.raises(OverflowError):
            node.connect_direct(1, KEY, 2**64)
        # 2**64 - 1 is a node id like any other: it gets as far as the traversal.
        with pytest.raises(RuntimeError, match="^traversal: "):
            node.connect_direct_auto(2**64 - 1, KEY)
        with pytest.raises(TypeError):
            node.add_route(1)


def test_traversal_refusals_name_their_kind():
    with mesh() as node:
        node.start()
        with pytest.raises(RuntimeError) as e:
            node.connect_direct(0x3039, KEY, 0x303A)
        assert str(e.value) == "traversal: peer-not-reachable"
        with pytest.raises(RuntimeError) as e:
            node.probe_reflex(0x3039)
        assert str(e.value) == "traversal: peer-not-reachable"
        assert node.reclassify_nat() is None  # no peers: nothing to do, no error
        assert node.nat_type() == "unknown"


def test_probe_reflex_reports_the_address_the_peer_saw():
    with mesh() as a, mesh() as b:
        connect_pair(a, b)
        a.start()
        b.start()
        assert b.probe_reflex(a.node_id) == b.local_addr
        assert b.peer_nat_type(a.node_id) in ("unknown", "open", "cone", "symmetric")
        assert b.peer_nat_type(0x3039) == "unknown"


def test_reflex_override_lifecycle():
    with mesh() as node:
        assert (node.nat_type(), node.reflex_addr()) == ("unknown", None)
        node.set_reflex_override("198.51.100.4:40000")
        assert (node.nat_type(), node.reflex_addr()) == ("open", "198.51.100.4:40000")
        with pytest.raises(ValueError) as e:
            node.set_reflex_override("gateway.example:40000")
        assert str(e.value) == "invalid reflex override: invalid socket address syntax"
        assert node.reflex_addr() == "198.51.100.4:40000"  # the refused text changed nothing
        node.reclassify_nat()  # skipped under an override
        assert node.nat_type() == "open"
        node.set_reflex_override("[2001:db8::1]:7000")
        assert node.reflex_addr() == "[2001:db8::1]:7000"
        node.clear_reflex_override()
        assert (node.nat_type(), node.reflex_addr()) == ("unknown", None)
        assert node.clear_reflex_override() is None
        assert (node.nat_type(), node.reflex_addr()) == ("unknown", None)


def test_rendezvous_string_on_the_wildcard_address():
    with vyx.VyxMesh("0.0.0.0:0", PSK) as node:
        addr, key, node_id = node.rendezvous_string().split("|")
        assert re.fullmatch(r"0\.0\.0\.0:[1-9]\d*", addr) and addr == node.local_addr
        assert key == node.public_key and re.fullmatch("[0-9a-f]{64}", key)
        assert node_id == str(node.node_id)


def test_traversal_stats_of_a_fresh_node():
    with mesh() as node:
        stats = node.traversal_stats()
    assert list(stats) == [
        "punches_attempted", "punches_succeeded", "punches_failed", "relay_fallbacks", "punch_timeouts",
        "punch_rejections", "rendezvous_no_relay", "upgrades_attempted", "upgrades_succeeded",
        "upgrades_deferred_busy", "port_mapping_active", "port_mapping_external", "port_mapping_renewals",
    ]
    assert stats["port_mapping_active"] is False and stats["port_mapping_external"] is None
    assert all(v == 0 for k, v in stats.items() if not k.startswith("port_mapping_") or k.endswith("renewals"))


def test_add_route_checks_its_address_after_the_handle():
    with mesh() as node:
        assert node.add_route(7, "127.0.0.1:9000") is None
        node.add_route(7, "[::1]:9001")
        with pytest.raises(ValueError, match="^invalid address: invalid socket address syntax$"):
            node.add_route(7, "peer:1")
    with pytest.raises(RuntimeError, match="^MeshNode has been shut down$"):
        node.add_route(7, "peer:1")
    with pytest.raises(ValueError, match="^invalid address"):  # connect checks its address first
        node.connect("peer:1", KEY, 1)


def test_every_method_refuses_a_shut_down_handle():
    node = mesh()
    node.shutdown()
    for call in (
        lambda: node.connect_direct(1, KEY, 2),
        lambda: node.connect_direct_auto(1, KEY),
        lambda: node.probe_reflex(1),
        node.reclassify_nat,
        node.nat_type,
        lambda: node.peer_nat_type(1),
        node.reflex_addr,
        lambda: node.set_reflex_override("not an address"),
        node.clear_reflex_override,
        node.rendezvous_string,
        node.traversal_stats,
    ):
        with pytest.raises(RuntimeError, match="^MeshNode has been shut down$"):
            call()


def test_a_punch_without_a_coordinator_is_refused_and_counted():
    with mesh() as node:
        node._test_inject_synthetic_peer_with_tags(77, ["nat:symmetric"])  # as if 77 announced it
        assert node.peer_nat_type(77) == "symmetric"
        before = node.traversal_stats()["rendezvous_no_relay"]
        with pytest.raises(RuntimeError) as e:
            node.connect_direct_auto(77, KEY)
        assert str(e.value) == "traversal: rendezvous-no-relay"
        assert node.traversal_stats()["rendezvous_no_relay"] == before + 1
        with pytest.raises(RuntimeError) as e:
            node.connect_direct(77, KEY, 78)  # a coordinator without a path
        assert str(e.value) == "traversal: peer-not-reachable"


def test_a_peer_that_never_answers_fails_connect_after_its_retries():
    # Three handshake attempts of 5 s each; other threads run meanwhile.
    with mesh() as silent, mesh() as node, Ticker() as t:
        with pytest.raises(RuntimeError) as e:
            node.connect(silent.local_addr, silent.public_key, silent.node_id)
        assert str(e.value) == "connect: connection error: handshake timeout"
    assert t.ticks > 500


def test_an_override_lets_the_next_announcement_skip_the_pacing():
    def seen_at(node, tag, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if node.find_nodes({"require_tags": [tag]}):
                return True
            time.sleep(0.02)
        return False

    with mesh() as a, mesh() as b:
        connect_pair(a, b)
        a.start()
        b.start()
        a.announce_capabilities({"tags": ["first"]})
        assert seen_at(b, "first", 5)
        a.announce_capabilities({"tags": ["second"]})  # within the minimum interval: held back
        assert not seen_at(b, "second", 0.5)
        a.set_reflex_override("198.51.100.4:40000")
        a.announce_capabilities({"tags": ["third"]})
        assert seen_at(b, "third", 5)
        assert b.peer_nat_type(a.node_id) == "open"  # the announcement carries the class

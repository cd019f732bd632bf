"""Catalogues, results and arguments past one packet: a node publishing a hundred described tools
is found whole by a peer's search and describe, one tool whose own description and schema are
each past one packet reaches a node two hops away whole, a tool result of 50 KiB reaches the caller once,
and arguments up to the 4 MiB body limit reach the tool while those past it fail the invoke."""

import json
import time

import pytest

import vyx

from conftest import MOCK, PSK, connect

DESCRIPTION = "d" * 190


@pytest.fixture(scope="module")
def big():
    provider, consumer = started_pair()
    calls = []

    async def tool(name, args_json):
        calls.append(name)
        if name == "size":
            return str(len(args_json))
        if name == "huge":
            return "h" * (5 << 20)
        return "r" * (50 * 1024) if name == "large" else name

    tools = [(f"tool{i:03d}", f"{DESCRIPTION}{i:03d}", '{"type":"object"}') for i in range(100)]
    published = provider.publish_tools(tools + [("large", "answers 50 KiB", "{}"), ("huge", "answers 5 MiB", "{}"),
                                                ("size", "answers the length of its arguments", "{}")],
                                       tool, allow_any_caller=True)
    yield provider, consumer, calls
    published.stop()
    consumer.shutdown()
    provider.shutdown()


def test_a_catalogue_past_one_packet_is_found_whole(big):
    provider, consumer, _ = big
    gateway = vyx.CapabilityGateway(consumer)
    deadline = time.monotonic() + 20
    while True:
        rows = json.loads(gateway.search(""))["capabilities"]
        if len(rows) == 103 or time.monotonic() > deadline:
            break
        time.sleep(0.1)
    assert sorted(r["name"] for r in rows) == sorted([f"tool{i:03d}" for i in range(100)] + ["large", "huge", "size"])
    described = {r["name"]: r for r in rows}
    assert described["tool042"]["description"] == f"{DESCRIPTION}042"
    assert json.loads(gateway.describe(f"{provider.node_id}/tool099"))["description"] == f"{DESCRIPTION}099"


def test_a_tool_result_past_one_packet_arrives_once(big, tmp_path):
    provider, consumer, calls = big
    pins = str(tmp_path / "pins.json")
    cap = f"{provider.node_id}/large"
    vyx.PinStore(pins).approve(cap)
    gateway = vyx.CapabilityGateway(consumer, pins)
    deadline = time.monotonic() + 20
    while not any(r["name"] == "large" for r in json.loads(gateway.search("large"))["capabilities"]):
        assert time.monotonic() < deadline
        time.sleep(0.1)
    before = len(calls)
    started = time.monotonic()
    answer = json.loads(gateway.invoke(cap, "{}"))
    assert answer["status"] == "ok", answer
    assert answer["text"] == "r" * (50 * 1024)
    assert calls[before:] == ["large"]
    assert time.monotonic() - started < 10


def test_a_result_past_the_response_limit_is_a_failed_invoke(big, tmp_path):
    """A 5 MiB result cannot travel back (4 MiB responses): the invoke failed, and says so in
    the gateway's failure document, not as a tool's error result with status ok."""
    provider, consumer, calls = big
    pins = str(tmp_path / "pins.json")
    cap = f"{provider.node_id}/huge"
    vyx.PinStore(pins).approve(cap)
    gateway = vyx.CapabilityGateway(consumer, pins)
    deadline = time.monotonic() + 20
    while not any(r["name"] == "huge" for r in json.loads(gateway.search("huge"))["capabilities"]):
        assert time.monotonic() < deadline
        time.sleep(0.1)
    text = gateway.invoke(cap, "{}")
    answer = json.loads(text)
    assert list(answer) == ["error", "status"], text[:200]
    assert answer["status"] == "error"
    assert "exceeds limit 4194304" in answer["error"] and answer["error"].startswith("provider error 0x0006: "), answer


def test_arguments_up_to_the_body_limit_reach_the_tool_and_past_it_fail_the_invoke(big, tmp_path):
    provider, consumer, calls = big
    pins = str(tmp_path / "pins.json")
    cap = f"{provider.node_id}/size"
    vyx.PinStore(pins).approve(cap)
    gateway = vyx.CapabilityGateway(consumer, pins)
    deadline = time.monotonic() + 20
    while not any(r["name"] == "size" for r in json.loads(gateway.search("size"))["capabilities"]):
        assert time.monotonic() < deadline
        time.sleep(0.1)
    limit = 4 * 1024 * 1024
    for written in (1 << 20, limit):  # '{"s":"..."}' as the gateway writes it
        answer = json.loads(gateway.invoke(cap, json.dumps({"s": "x" * (written - 8)})))
        assert answer["status"] == "ok" and answer["text"] == str(written), answer
    before = len(calls)
    answer = json.loads(gateway.invoke(cap, json.dumps({"s": "x" * (limit - 7)})))
    # Not a provider out of reach (it was "all providers ... are unreachable" before): the
    # request never left.
    assert answer == {"status": "error",
                      "error": f"codec (Encode): length {limit + 1} exceeds limit {limit} for body"}, answer
    assert calls[before:] == []


def started_pair():
    """A provider and a consumer, connected and started."""
    provider = vyx.VyxMesh("127.0.0.1:0", PSK, permissive_channels=True)
    consumer = vyx.VyxMesh("127.0.0.1:0", PSK, permissive_channels=True)
    connect(provider, consumer)
    provider.start()
    consumer.start()
    return provider, consumer


async def echo_name(name, args_json):
    return name


def test_a_catalogue_past_the_body_limit_is_gathered_tool_by_tool():
    """Two tools with schemas of 2.5 MiB each: the whole catalogue cannot travel in one reply, and
    the node's tools were missing from every search (an empty, successful answer)."""
    provider, consumer = started_pair()

    schema = json.dumps({"type": "object", "description": "s" * (5 << 19)})
    published = provider.publish_tools([("small", None, "{}"), ("wide1", None, schema), ("wide2", None, schema)],
                                       echo_name, allow_any_caller=True)
    try:
        gateway = vyx.CapabilityGateway(consumer)
        deadline = time.monotonic() + 20
        while True:
            rows = json.loads(gateway.search(""))["capabilities"]
            if len(rows) == 3 or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        assert sorted(r["name"] for r in rows) == ["small", "wide1", "wide2"]
        described = json.loads(gateway.describe(f"{provider.node_id}/wide2"))
        assert described["input_schema"] == json.loads(schema)
    finally:
        published.stop()
        consumer.shutdown()
        provider.shutdown()


def test_a_tool_whose_describe_record_cannot_travel_is_not_published():
    """A describe reply of one tool is its record in {"tools":[...]}, at most 4 MiB: a record of
    4,194,292 bytes is published, described and found; one byte more refuses the whole call,
    naming the tool and the limit (publish_tools took it before, and no caller could ever
    describe or invoke it)."""
    provider, consumer = started_pair()

    def edge(padding):
        return ("edge", None, json.dumps({"type": "object", "description": "s" * padding}))

    limit = 4 * 1024 * 1024 - len('{"tools":[]}')
    try:
        # The record's length for a short schema, as a node's describe writes it (on a node of
        # its own: the provider's next announcements could wait out the announcing interval).
        scratch = vyx.VyxMesh("127.0.0.1:0", PSK, permissive_channels=True)
        scratch.start()
        probe = scratch.publish_tools([edge(10)], echo_name, allow_any_caller=True)
        reply = vyx.MeshRpc(scratch).call(scratch.node_id, "mcp.bridge.describe", b'{"tool_id":"edge"}')
        probe.stop()
        scratch.shutdown()
        at_limit = 10 + limit - (len(reply) - len('{"tools":[]}'))

        with pytest.raises(RuntimeError) as refused:
            provider.publish_tools([("other", None, "{}"), edge(at_limit + 1)], echo_name, allow_any_caller=True)
        assert str(refused.value) == (
            'publish_tools failed: tool "edge" (id "edge"): its describe record is 4194293 bytes, past the 4194292 a '
            'describe reply can carry (a reply body stops at 4194304 bytes); nothing was published')
        assert json.loads(provider.list_tools()) == []

        published = provider.publish_tools([("other", None, "{}"), edge(at_limit)], echo_name, allow_any_caller=True)
        try:
            gateway = vyx.CapabilityGateway(consumer)
            deadline = time.monotonic() + 20
            while True:
                rows = json.loads(gateway.search("edge"))["capabilities"]
                if rows or time.monotonic() > deadline:
                    break
                time.sleep(0.1)
            assert [r["name"] for r in rows] == ["edge"]
            described = json.loads(gateway.describe(f"{provider.node_id}/edge"))
            assert len(described["input_schema"]["description"]) == at_limit, described.get("error")
        finally:
            published.stop()
    finally:
        consumer.shutdown()
        provider.shutdown()


def test_a_paid_result_past_the_response_limit_is_not_charged(tmp_path):
    """A priced tool's result of 5 MiB cannot travel back: the provider gives the redemption
    back and the caller presents the same payment with its next call of the tool, so the call
    that could not be answered costs nothing. Before, each such call was paid for (the day's
    total and the billing log counted it) and the payment was gone."""
    provider, consumer = started_pair()
    ran = []

    async def tool(name, args_json):
        ran.append(args_json)
        return "h" * (5 << 20) if json.loads(args_json).get("big") else "small"

    state = tmp_path / "engine.json"
    payments = vyx.PaymentProvider(provider, str(state), billing_log_path=str(tmp_path / "billing.jsonl"),
                                   unsafe_dev_mock_facilitator=True)
    published = payments.publish_paid_tools([("bill", None, "{}")], tool,
                                            {"bill": payments.pricing_terms("bill", json.dumps([MOCK]))},
                                            allow_any_caller=True)
    try:
        cap = f"{provider.node_id}/bill"
        pins = str(tmp_path / "pins.json")
        vyx.PinStore(pins).approve(cap)
        gateway = vyx.CapabilityGateway(consumer, pins, payment_policy_path=str(tmp_path / "policy.json"),
                                        payment_profile="dev_test")
        deadline = time.monotonic() + 20
        while not json.loads(gateway.search("bill"))["capabilities"]:
            assert time.monotonic() < deadline
            time.sleep(0.1)

        def spent():
            return json.loads(gateway.spent_today("mock:vyx", "musd"))["spent"]

        def redeemed():
            return {q: r["redeemed"] for q, r in json.loads(state.read_text())["quotes"].items()}

        # The answer is what it was: the provider's reply is refused past the limit as before.
        for _ in range(2):
            answer = json.loads(gateway.invoke(cap, '{"big":true}'))
            assert answer == {"status": "error", "error": "provider error 0x0006: response length 5242935 exceeds "
                                                          "limit 4194304 for body"}, answer
        # One payment, ran twice, and not used up.
        assert spent() == "5" and len(payments.read_billing()) == 1
        assert list(redeemed().values()) == [False]
        # The next call is served on it.
        answer = json.loads(gateway.invoke(cap, "{}"))
        assert answer["status"] == "ok" and answer["text"] == "small", answer
        assert spent() == "5" and len(payments.read_billing()) == 1
        assert list(redeemed().values()) == [True]
        # And the one after that pays again.
        assert json.loads(gateway.invoke(cap, "{}"))["status"] == "ok"
        assert spent() == "10" and len(payments.read_billing()) == 2
        assert sorted(redeemed().values()) == [True, True]
        assert ran == ['{"big":true}', '{"big":true}', "{}", "{}"]
    finally:
        published.stop()
        del payments
        consumer.shutdown()
        provider.shutdown()


def test_one_tool_whose_description_and_schema_are_each_past_one_packet_reaches_two_hops_whole():
    provider, consumer, far = (vyx.VyxMesh("127.0.0.1:0", PSK, permissive_channels=True) for _ in range(3))
    connect(provider, consumer)
    connect(consumer, far)
    for n in (provider, consumer, far):
        n.start()
    description = "".join(chr(0x41 + i % 26) for i in range(6000)) + " é漢"
    schema = {"type": "object",
              "properties": {f"field_{i:03d}": {"type": "string", "description": "x" * 40} for i in range(200)}}
    published = provider.publish_tools([("wide", description, json.dumps(schema))], echo_name, allow_any_caller=True)
    provider.announce_capabilities({"tags": ["site"]})
    try:
        gateway = vyx.CapabilityGateway(consumer)
        deadline = time.monotonic() + 20
        while not (rows := json.loads(gateway.search("wide"))["capabilities"]):
            assert time.monotonic() < deadline
            time.sleep(0.05)
        assert rows[0]["description"] == description
        described = json.loads(gateway.describe(f"{provider.node_id}/wide"))
        assert described["description"] == description and described["input_schema"] == schema
        # The announcement travels in pieces, relayed on to a node two hops away: the tool with
        # its description and the host's tag beside it.
        while not (provider.node_id in far.find_nodes({"require_tags": ["site"]})
                   and any(t["tool_id"] == "wide" and t["description"] == description
                           for t in json.loads(far.list_tools()))):
            assert time.monotonic() < deadline, far.list_tools()[:200]
            time.sleep(0.05)
    finally:
        published.stop()
        far.shutdown()
        consumer.shutdown()
        provider.shutdown()

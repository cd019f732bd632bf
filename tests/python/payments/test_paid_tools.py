"""PaymentProvider after construction: read_billing's texts (checked with python3-cryptography),
pricing_terms against the mock and a facilitator's discovery, and publish_paid_tools' own
checks and its price book entries, quoted by a second node over loopback."""

import json
import os
import sys

import pytest
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

import vyx

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "support"))
from test_payment_provider import BASE, DASH, MOCK, Caller, canonical, exact_bytes, mock_payload, nodes  # noqa: E402,F401
from fifo_trap import plant_fifo, raised_at_once  # noqa: E402
from facilitator_process import facilitator_process  # noqa: E402

SCHEMA = '{"type":"object"}'
ORDER = ["object", "billing_event_id", "idempotency_key", "capability", "invocation_id", "quote_id", "transaction",
         "verification_ref", "payer", "payee", "network", "asset", "amount", "occurred_at_ns", "signature"]


async def tool(name, args):
    return "ran " + name


def test_read_billing_lists_each_event_in_the_fixed_order(nodes, tmp_path):
    provider_mesh, caller_mesh = nodes
    bare = vyx.PaymentProvider(provider_mesh, str(tmp_path / "s.json"), unsafe_dev_mock_facilitator=True)
    with pytest.raises(ValueError, match=f"^no billing log configured {DASH} construct PaymentProvider with "
                                         "billing_log_path$"):
        bare.read_billing()
    del bare
    log = tmp_path / "billing.jsonl"
    provider = vyx.PaymentProvider(provider_mesh, str(tmp_path / "state.json"), billing_log_path=str(log),
                                   unsafe_dev_mock_facilitator=True)
    assert provider.read_billing() == []  # no file yet
    caller = Caller(caller_mesh, provider_mesh, provider)
    provider.announce_terms("echo", provider.pricing_terms("echo", json.dumps([MOCK])))
    quote = caller.quote(exact_bytes(MOCK))
    assert caller.pay(quote, mock_payload(exact_bytes(MOCK)))["status"] == "served"

    (text,) = provider.read_billing()
    event = json.loads(text)
    assert json.dumps(event, separators=(",", ":"), ensure_ascii=False) == text  # compact, order kept
    assert list(event) == [k for k in ORDER if k in event]
    assert "invocation_id" not in event  # absent members are left out
    assert event["amount"] == "5" and event["payer"] == caller.id.hex()
    assert event["payee"] == provider.provider_entity_id.hex()
    signature = bytes.fromhex(event.pop("signature"))
    Ed25519PublicKey.from_public_bytes(provider.provider_entity_id).verify(signature, canonical(event))

    log.write_text(log.read_text() + "not json\n")
    with pytest.raises(RuntimeError, match=r"^read billing log: billing log at .* holds an invalid record \(line 2\): "):
        provider.read_billing()


def test_named_pipes_as_the_billing_log_or_a_store_lock_fail_at_once(nodes, tmp_path):
    provider_mesh, caller_mesh = nodes
    log = plant_fifo(str(tmp_path / "billing.jsonl"))
    provider = vyx.PaymentProvider(provider_mesh, str(tmp_path / "state.json"), billing_log_path=log,
                                   unsafe_dev_mock_facilitator=True)
    e = raised_at_once(provider.read_billing, log)
    assert str(e) == f"read billing log: billing log I/O error at {log}: not a regular file: {log}"
    caller = Caller(caller_mesh, provider_mesh, provider)
    provider.announce_terms("echo", provider.pricing_terms("echo", json.dumps([MOCK])))
    quote = caller.quote(exact_bytes(MOCK))
    lock = plant_fifo(str(tmp_path / "state.json.lock"))
    e = raised_at_once(lambda: caller.pay(quote, mock_payload(exact_bytes(MOCK))), lock)
    assert str(e).endswith(f"message=payment store I/O error at {lock}: not a regular file: {lock}"), str(e)


def test_pricing_terms_are_checked_against_what_the_backend_settles(nodes, tmp_path):
    mesh, _ = nodes
    mock = vyx.PaymentProvider(mesh, str(tmp_path / "m.json"), unsafe_dev_mock_facilitator=True)
    terms = json.loads(mock.pricing_terms(capability="echo", requirements_json=json.dumps([MOCK, BASE])))
    assert terms["asset_registry"]["version"] == "vyx-default-1" and len(terms["accepts"]) == 2
    with pytest.raises(TypeError, match="argument 'requirements_json'"):
        mock.pricing_terms("echo", [MOCK])
    del mock
    with facilitator_process() as (url, switch, _):
        switch(supported=[["exact", "eip155:84532", 2]])
        real = vyx.PaymentProvider(mesh, str(tmp_path / "r.json"), facilitator_url=url)
        # The production registry has no mock asset; the facilitator does not settle Base.
        with pytest.raises(ValueError, match="mock"):
            real.pricing_terms("echo", json.dumps([MOCK]))
        with pytest.raises(ValueError) as refused:
            real.pricing_terms("echo", json.dumps([BASE]))
        assert str(refused.value) == ("engine state inconsistent: the settlement backend does not settle "
                                      f"(exact, eip155:8453) {DASH} refusing to "
                                      "announce a price it cannot honour. It offers: [(exact, eip155:84532)]")
        switch(supported=[["exact", "eip155:8453", 2]])
        assert json.loads(real.pricing_terms("echo", json.dumps([BASE])))["asset_registry"]["version"] == \
            "vyx-production-1"
        del real


def test_publish_paid_tools_refuses_before_publishing(nodes, tmp_path):
    mesh, _ = nodes
    provider = vyx.PaymentProvider(mesh, str(tmp_path / "state.json"), unsafe_dev_mock_facilitator=True)
    terms = provider.pricing_terms("a", json.dumps([MOCK]))
    three = [("a", None, SCHEMA), ("b", "b tool", SCHEMA), ("c", None, SCHEMA)]
    cases = [
        ((three, tool, {}), ValueError, "^publish_paid_tools requires a non-empty pricing map"),
        ((three, tool, {"a": terms, "c": terms}), ValueError,
         f'^publish_paid_tools: \\["b"\\] have no pricing entry \\(would publish free\\) {DASH} every tool needs'),
        ((three, tool, {"a": terms}), ValueError, r'^publish_paid_tools: \["b", "c"\] have no pricing entry'),
        ((three, tool, [("a", terms)]), TypeError, "argument 'pricing'"),
        ((three, tool, {"a": 1}), TypeError, "argument 'pricing'"),
        (("abc", tool, {"a": terms}), TypeError, "argument 'tools'"),
        (([("a", None, SCHEMA)], tool, {"a": terms}, None), TypeError, "argument 'version'"),
        (([("a", None, SCHEMA)], tool, {"a": "{}"}), ValueError, "^publish_paid_tools: pricing terms of `a` are "),
        # Keys that match no tool pass these checks and are refused by the publication.
        (([("a", None, SCHEMA)], tool, {"a": terms, "zz": terms}), RuntimeError, "^publish_tools failed: "),
        (([], tool, {"a": terms}), RuntimeError, "^publish_tools failed: "),
    ]
    for args, error, text in cases:
        with pytest.raises(error, match=text):
            provider.publish_paid_tools(*args)
    other = vyx.build_pricing_terms(bytes(32), "a", json.dumps([MOCK]))
    with pytest.raises(ValueError, match="^publish_paid_tools: pricing terms of `a` name another provider$"):
        provider.publish_paid_tools([("a", None, SCHEMA)], tool, {"a": other})


def test_a_paid_tool_is_quoted_under_its_tool_id_while_published(nodes, tmp_path):
    provider_mesh, caller_mesh = nodes
    provider = vyx.PaymentProvider(provider_mesh, str(tmp_path / "state.json"), unsafe_dev_mock_facilitator=True)
    caller = Caller(caller_mesh, provider_mesh, provider)
    terms = provider.pricing_terms("Get Weather", json.dumps([MOCK]))
    template = exact_bytes(MOCK)
    for end in ("stop", "withdraw", "drop"):
        handle = provider.publish_paid_tools([("Get Weather", None, SCHEMA)], tool, {"Get Weather": terms},
                                             allow_any_caller=True)
        assert handle.tools == ["get_weather_13e290"]
        assert caller.quote(template, tool="get_weather_13e290")
        with pytest.raises(vyx.RpcError, match="announced for"):
            caller.quote(template, tool="Get Weather")  # the name is not the id quotes are bound to
        if end == "drop":
            del handle
        else:
            getattr(handle, end)()
        with pytest.raises(vyx.RpcError, match="announced for"):
            caller.quote(template, tool="get_weather_13e290")
    # A publication that fails gives back what the tool id was announced at before.
    six = dict(MOCK, amount="6")
    provider.announce_terms("get_weather_13e290", provider.pricing_terms("Get Weather", json.dumps([six])))
    with pytest.raises(ValueError, match="input_schema is not valid JSON"):
        provider.publish_paid_tools([("Get Weather", None, "not json")], tool, {"Get Weather": terms})
    assert caller.quote(exact_bytes(six), tool="get_weather_13e290")
    with pytest.raises(vyx.RpcError, match="announced for"):
        caller.quote(template, tool="get_weather_13e290")

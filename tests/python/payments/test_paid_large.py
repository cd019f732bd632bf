"""Paid tool calls whose arguments and result are each past one packet (1 MiB and more), over a
live mesh between two nodes, from the blocking and the asyncio gateway: each call is paid once,
billed once, runs once and gets its whole result back."""

import asyncio
import json
import os
import sys
import time

import pytest

import vyx

sys.path.insert(0, os.path.dirname(__file__))
from test_payment_provider import MOCK, PSK, connect  # noqa: E402

ARGS = 3 << 19  # 1.5 MiB of argument text
RESULT = 2 << 20  # 2 MiB of result text


@pytest.fixture
def paid(tmp_path):
    provider = vyx.VyxMesh("127.0.0.1:0", PSK, permissive_channels=True)
    consumer = vyx.VyxMesh("127.0.0.1:0", PSK, permissive_channels=True)
    connect(provider, consumer)
    provider.start()
    consumer.start()
    ran = []

    async def tool(name, args_json):
        s = json.loads(args_json)["s"]
        ran.append(len(s))
        return s[:1] * RESULT

    payments = vyx.PaymentProvider(provider, str(tmp_path / "engine.json"),
                                   billing_log_path=str(tmp_path / "billing.jsonl"), unsafe_dev_mock_facilitator=True)
    published = payments.publish_paid_tools([("big", None, "{}")], tool,
                                            {"big": payments.pricing_terms("big", json.dumps([MOCK]))},
                                            allow_any_caller=True)
    cap = f"{provider.node_id}/big"
    pins = str(tmp_path / "pins.json")
    vyx.PinStore(pins).approve(cap)
    kw = {"payment_policy_path": str(tmp_path / "policy.json"), "payment_profile": "dev_test"}
    gateway = vyx.CapabilityGateway(consumer, pins, **kw)
    deadline = time.monotonic() + 20
    while not json.loads(gateway.search("big"))["capabilities"]:
        assert time.monotonic() < deadline
        time.sleep(0.05)
    try:
        yield gateway, vyx.AsyncCapabilityGateway(consumer, pins, **kw), cap, payments, ran, tmp_path / "engine.json"
    finally:
        published.stop()
        del payments
        consumer.shutdown()
        provider.shutdown()


def test_paid_calls_past_one_packet_each_way_pay_once_and_return_whole(paid):
    gateway, agw, cap, payments, ran, state = paid

    def call(letter):
        return json.dumps({"s": letter * ARGS})

    answers = [json.loads(gateway.invoke(cap, call("a")))]

    async def asynchronous():
        first = await agw.invoke(cap, call("b"))
        return [first] + list(await asyncio.gather(agw.invoke(cap, call("c")), agw.invoke(cap, call("d"))))

    answers += [json.loads(t) for t in asyncio.run(asynchronous())]
    for letter, answer in zip("abcd", answers):
        assert answer["status"] == "ok", {k: str(v)[:200] for k, v in answer.items()}
        assert answer["text"] == letter * RESULT
    assert ran == [ARGS] * 4
    bills = [json.loads(b) for b in payments.read_billing()]
    assert len(bills) == 4 and len({b["quote_id"] for b in bills}) == 4
    quotes = json.loads(state.read_text())["quotes"]
    assert sorted(quotes) == sorted(b["quote_id"] for b in bills)
    assert all(q["redeemed"] for q in quotes.values())
    assert json.loads(gateway.spent_today("mock:vyx", "musd"))["spent"] == "20"

"""Paid tool calls to a provider in a process of its own, reached through the impairing relay.

A provider that publishes tools admits unconfigured channels, and it answers a caller whose
identity it has not pinned over the caller's reply channel. Those answers were sent fire and
forget: one lost on the path left the call waiting until its deadline (120 s for a tool call)
although the tool had run, and a lost answer to the payment left it settled with the call
never made. Here the path is cut while the answer leaves, then mended: the answer must be
resent and the call served; and a run of paid calls at 3 % loss must all be served, each paid
and billed once."""

import json
import os
import sys
import threading
import time

import pytest

import vyx
from conftest import PSK
from test_provider_killed import selling

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lossy"))
from lossy_lab import Relay, RELAY_LINKS  # noqa: E402


@pytest.fixture
def through_relay(tmp_path, request):
    """(provider, relay, gateway, cap, provider state directory), the consumer dialling the
    provider through a relay that carries everything until the test impairs or cuts it."""
    consumer = vyx.VyxMesh("127.0.0.1:0", PSK, permissive_channels=True)
    link = getattr(request, "param", {})
    relays = []

    def dial(addr, key, node):
        relay = Relay(addr, seed=3, held=True, **link)
        relays.append(relay)
        consumer.connect(f"127.0.0.1:{relay.port}", key, node)

    procs = []
    try:
        state, provider, gateway = selling(consumer, tmp_path, procs, dial=dial, mesh_kw={})
        yield provider, relays[0], gateway, lambda tool: f"{provider.id}/{tool}", state
    finally:
        for p in procs:
            p.close()
        for r in relays:
            r.close()
        consumer.shutdown()


def test_an_answer_sent_into_a_cut_path_is_resent_once_the_path_is_back(through_relay):
    provider, relay, gateway, cap, state = through_relay
    answer = []
    call = threading.Thread(target=lambda: answer.append(json.loads(gateway.invoke(cap("slow")))), daemon=True)
    started = time.monotonic()
    call.start()
    assert provider.line() == "called slow"
    relay.cut()
    (state / "release").touch()  # the tool answers while nothing passes
    # Mended as soon as the answer is dropped, before its resends are spent.
    deadline = time.monotonic() + 10
    while relay.counts_now()["to_client"]["cut"] == 0:
        assert time.monotonic() < deadline, relay.counts_now()
        time.sleep(0.001)
    relay.cut(False)
    call.join(15)
    assert answer, "the tool's answer was lost with the cut: the call still waits"
    (served,) = answer
    assert served["status"] == "ok" and served["text"] == "ran slow", served
    assert time.monotonic() - started < 15
    assert json.loads(gateway.spent_today("mock:vyx", "musd"))["spent"] == "5"


@pytest.mark.slow
@pytest.mark.parametrize("through_relay", [RELAY_LINKS["relay-3%"]], indirect=True, ids=["relay-3%"])
def test_paid_calls_at_3_percent_loss_are_each_paid_once_and_served(through_relay):
    provider, relay, gateway, cap, state = through_relay
    relay.impair()
    calls, slowest = 60, 0.0
    for i in range(calls):
        t = time.monotonic()
        served = json.loads(gateway.invoke(cap("quick"), json.dumps({"i": i})))
        slowest = max(slowest, time.monotonic() - t)
        assert served["status"] == "ok" and served["text"] == "ran quick", (i, served, relay.counts_now())
    # Before, one call in about fifty waited out a 30 s quote, a 120 s payment or a 120 s call.
    assert slowest < 20, slowest
    assert json.loads(gateway.spent_today("mock:vyx", "musd"))["spent"] == str(5 * calls)
    billed = [json.loads(line) for line in (state / "billing.jsonl").read_text().splitlines()]
    assert len(billed) == calls and len({e["quote_id"] for e in billed}) == calls
    engine = json.loads((state / "engine.json").read_text())
    assert all(r["served"] and r["redeemed"] for r in engine["quotes"].values())

"""Paid calls between node processes settled through a facilitator over HTTP (the project's
local facilitator, tests/support/facilitator_server.py, a process of its own), the caller
signing its EVM authorizations with the tests' independent signer. The facilitator cuts the
connection of a settle, before or after settling it (as when it is killed mid-request), or the
provider is killed while its settle is held: the call fails, the quote stays frozen at the
provider with its outcome unknown, and the next call presents its proof again, which the
provider resolves from the payload it kept: the caller pays once in all for the call served.
The payment itself presented again, rather than its proof, is resolved the same way."""

import base64
import contextlib
import json
import os
import sys
import threading
import time
import types

import pytest

import vyx
from conftest import BASE, PSK
from test_provider_killed import FAST, Provider

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "support"))
import evm_oracle  # noqa: E402
import hand_caller  # noqa: E402
from facilitator_process import facilitator_process  # noqa: E402

SECRET = 0xC0FFEE
PAYER = evm_oracle.address_of(SECRET)


def sign(typed_data):
    return evm_oracle.sign_digest(SECRET, evm_oracle.typed_data_digest(json.loads(typed_data)))


def paying_gateway(consumer, tmp_path, cap):
    """A gateway of `consumer` that pays on Base with the tests' signer, once it finds `cap`."""
    pins, policy = str(tmp_path / "pins.json"), tmp_path / "policy.json"
    vyx.PinStore(pins).approve(cap)
    policy.write_text(json.dumps({"defaults": {"allowed_networks": [BASE["network"]]}}))
    gateway = vyx.CapabilityGateway(consumer, pins, payment_policy_path=str(policy), payment_profile="production",
                                    payment_signer_address=PAYER, payment_signer=sign)
    deadline = time.monotonic() + 60
    while json.loads(gateway.search(""))["capabilities"] == []:
        assert time.monotonic() < deadline
        time.sleep(0.05)
    return gateway


@contextlib.contextmanager
def paid_provider(tmp_path):
    """A consumer node, the facilitator, and a provider process that settles through it on
    Base; yields them with the gateway that pays for the provider's "quick" tool. Providers
    the test starts again go into `procs` too."""
    consumer = vyx.VyxMesh("127.0.0.1:0", PSK, permissive_channels=True, **FAST)
    procs = []
    with facilitator_process(supported=[["exact", BASE["network"], 2]]) as (url, switch, served):
        try:
            state = tmp_path / "provider"
            state.mkdir()
            provider = Provider(consumer, str(state), facilitator_url=url)
            procs.append(provider)
            consumer.start()
            assert provider.line() == "ready"
            cap = f"{provider.id}/quick"
            yield types.SimpleNamespace(consumer=consumer, url=url, switch=switch, served=served, state=state, provider=provider,
                                        procs=procs, cap=cap, gateway=paying_gateway(consumer, tmp_path, cap))
        finally:
            for p in procs:
                p.close()
            consumer.shutdown()


def settles_and_bills(paid):
    """The facilitator's answers to settles, the provider's billing events and its quotes."""
    settles = [r["answer"] for r in paid.served() if r["path"].endswith("/settle")]
    billed = [json.loads(line) for line in (paid.state / "billing.jsonl").read_text().splitlines()]
    quotes = json.loads((paid.state / "engine.json").read_text())["quotes"]
    return settles, billed, quotes


def killed_mid_settle(paid, held):
    """Starts a call whose settle the facilitator holds (`held`) and kills the provider there;
    returns the thread making the call and the list its answer goes to."""
    paid.switch(settle=held)
    answer = []
    call = threading.Thread(target=lambda: answer.append(json.loads(paid.gateway.invoke(paid.cap))))
    call.start()
    settle_reached(paid)
    paid.provider.kill()
    return call, answer


def paid_once(paid, tmp_path, lost, transaction):
    """One settle lost (`lost`), the one the provider asked for to resolve it, one bill (with
    `transaction`) for the one quote there is, redeemed, and the caller's spend counted once."""
    settles, billed, quotes = settles_and_bills(paid)
    assert settles == [lost, "ok"]
    (bill,) = billed
    assert list(quotes) == [bill["quote_id"]] and quotes[bill["quote_id"]]["redeemed"]
    assert quotes[bill["quote_id"]]["frozen"] is None and "settling_since_ns" not in quotes[bill["quote_id"]]
    assert (bill["transaction"] != "") == transaction, bill
    spent = json.loads(paid.gateway.spent_today(BASE["network"], BASE["asset"]))["spent"]
    assert spent == BASE["amount"], spent
    assert json.loads((tmp_path / "policy.json.proofs").read_text()) == {"proofs": []}


@pytest.mark.slow
@pytest.mark.parametrize("lost", ["close", "settled_close"])
def test_a_settle_whose_answer_was_lost_is_resolved_when_its_proof_comes_again(tmp_path, lost):
    with paid_provider(tmp_path) as paid:
        gateway, cap = paid.gateway, paid.cap
        paid.switch(settle=lost)
        failed = json.loads(gateway.invoke(cap))
        assert failed["status"] == "transport_error", failed
        assert "payment flow unavailable" in failed["error"], failed
        assert "Empty reply from server" in failed["error"], failed
        (record,) = json.loads((paid.state / "engine.json").read_text())["quotes"].values()
        assert record["frozen"].startswith("settlement outcome unknown: facilitator ") and not record["in_flight"]

        # The facilitator cannot say yet: the provider cannot answer for the proof, which is
        # kept, and nothing is paid afresh.
        paid.switch(settle="ok", verify="status:503")
        pending = json.loads(gateway.invoke(cap))
        assert pending["status"] == "denied" and "payment engine unavailable" in pending["error"], pending
        (record,) = json.loads((paid.state / "engine.json").read_text())["quotes"].values()
        assert record["frozen"].startswith("settlement outcome unknown: facilitator Unavailable") and not record["in_flight"]

        # Before, the kept proof was refused as frozen and the call paid afresh: with
        # "settled_close", two payments for the one call served, one of them never billed.
        paid.switch(verify="ok")
        answer = json.loads(gateway.invoke(cap))
        assert answer["status"] == "ok" and answer["text"] == "ran quick", answer
        # Settled only when it was asked for again, its transaction is known; settled by the
        # settle whose answer was lost, it is not.
        paid_once(paid, tmp_path, lost, transaction=lost == "close")


def settle_reached(paid):
    """Waits (60 s at most) until the provider has asked the facilitator to settle."""
    deadline = time.monotonic() + 60
    while not any(r["path"].endswith("/settle") for r in paid.served()):
        assert time.monotonic() < deadline
        time.sleep(0.02)


def started_again(paid, provider):
    """The killed provider started again on its port, identity and files, ready."""
    port = int(provider.addr.rsplit(":", 1)[1])
    provider = Provider(paid.consumer, str(paid.state), port, facilitator_url=paid.url)
    paid.procs.append(provider)
    assert provider.line() == "ready"
    return provider


@pytest.mark.slow
@pytest.mark.parametrize("held", ["hang", "settled_hang"])
def test_a_provider_killed_while_its_settle_is_held_resolves_it_when_started_again(tmp_path, held):
    """The facilitator holds the provider's settle, before or after settling it, and the
    provider is killed (SIGKILL): the call fails once its repeats of the payment found no
    provider, and the provider is started again on its port, identity and files, its quote
    frozen mid-settle in the reopened engine state. The next call presents its proof, which the
    restarted provider resolves at once (before, it was refused as frozen and the call paid
    afresh)."""
    with paid_provider(tmp_path) as paid:
        gateway, cap, provider = paid.gateway, paid.cap, paid.provider
        call, answer = killed_mid_settle(paid, held)
        (record,) = json.loads((paid.state / "engine.json").read_text())["quotes"].values()
        assert record["frozen"] == "settlement outcome unknown" and record["in_flight"], record
        # Started again before the caller gives up, the provider would serve the payment it
        # repeats: the proof is presented only by a later call.
        call.join(60)
        (failed,) = answer
        assert failed["status"] == "transport_error" and "payment flow unavailable" in failed["error"], failed
        paid.switch(settle="ok")
        provider = started_again(paid, provider)

        served_now = json.loads(gateway.invoke(cap))
        assert served_now["status"] == "ok" and served_now["text"] == "ran quick", served_now
        paid_once(paid, tmp_path, held, transaction=held == "hang")


@pytest.mark.slow
@pytest.mark.parametrize("held", ["hang", "settled_hang"])
def test_a_payment_presented_again_to_a_provider_restarted_after_a_kill_mid_settle_is_answered_at_once(tmp_path, held):
    """The same payment presented to pay again (a caller repeating its payment rather than
    presenting its proof): while the provider's settle of it is held, the provider answers it
    as in progress and asks the facilitator nothing; once the provider was killed and started
    again on its files, it resolves the dead attempt's claim at once and serves the payment,
    billed once (before, the restarted provider refused it as in flight for five minutes)."""
    with paid_provider(tmp_path) as paid:
        provider = paid.provider
        caller = hand_caller.Caller(paid.consumer, provider.id, provider.entity)
        terms = json.loads(vyx.build_pricing_terms(provider.entity, "quick", json.dumps([BASE]), True))
        (template,) = [base64.b64decode(e) for e in terms["accepts"]]
        quote = caller.quote(template, tool="quick")
        payload = hand_caller.evm_payload(template, quote)
        paid.switch(settle=held)
        first = []

        def pay_first():
            try:
                first.append(caller.pay(quote, payload))
            except Exception as e:  # noqa: BLE001 - the provider is killed under it
                first.append(e)

        call = threading.Thread(target=pay_first)
        call.start()
        settle_reached(paid)
        assert caller.pay(quote, payload) == {"status": "in_progress"}
        asked = [r["path"].rsplit("/", 1)[1] for r in paid.served()]
        assert [p for p in asked if p != "supported"] == ["verify", "settle"], asked

        provider.kill()
        paid.switch(settle="ok")
        provider = started_again(paid, provider)
        call.join(60)
        assert not call.is_alive() and not isinstance(first[0], dict), first

        started = time.monotonic()
        served = caller.pay(quote, payload)
        assert served["status"] == "served", served
        assert time.monotonic() - started < 30
        settles, billed, quotes = settles_and_bills(paid)
        assert settles == [held, "ok"]
        (bill,) = billed
        assert json.loads(served["billing_event"])["billing_event_id"] == bill["billing_event_id"]
        # Settled only when it was asked for again, its transaction is known; settled by the
        # killed provider's settle, it is not.
        assert (served["transaction"] != "") == (held == "hang"), served
        record = quotes[bill["quote_id"]]
        assert record["frozen"] is None and not record["in_flight"] and "settling_since_ns" not in record
        assert caller.pay(quote, payload) == served


@pytest.mark.slow
@pytest.mark.parametrize("held", ["hang", "settled_hang"])
def test_a_quote_frozen_mid_settle_whose_caller_never_returns_is_resolved_by_the_restarted_provider(tmp_path, held):
    """The provider is killed while its settle is held, and started again; the caller never
    presents the payment or its proof again. The restarted provider resolves the quote on its
    own: billed once when the killed one's settle moved the payment (before, the quote stayed
    frozen and unbilled for good); left unsettled and unbilled when it had not, since settling
    it then would charge a caller who was never served."""
    with paid_provider(tmp_path) as paid:
        provider = paid.provider
        call, answer = killed_mid_settle(paid, held)
        call.join(60)
        assert answer and answer[0]["status"] == "transport_error", answer
        paid.switch(settle="ok")
        started_again(paid, provider)

        # The restarted provider's first pass asks the facilitator's verify once more.
        def looked():
            verified = [r for r in paid.served() if r["path"].endswith("/verify")]
            quotes = json.loads((paid.state / "engine.json").read_text())["quotes"]
            return len(verified) >= 2 and not any(q["in_flight"] for q in quotes.values())
        deadline = time.monotonic() + 30
        while not ((paid.state / "billing.jsonl").exists() or looked()) and time.monotonic() < deadline:
            time.sleep(0.05)
        time.sleep(0.2)
        settles, billed, quotes = settles_and_bills(paid) if (paid.state / "billing.jsonl").exists() else (
            [r["answer"] for r in paid.served() if r["path"].endswith("/settle")], [],
            json.loads((paid.state / "engine.json").read_text())["quotes"])
        # Used already, a payment is settled once more for its transaction; one not moved is not.
        assert settles == ([held] if held == "hang" else [held, "ok"]), settles
        if held == "hang":
            assert billed == [], billed
            (record,) = quotes.values()
            assert record["frozen"] and not record["in_flight"] and record.get("settling_since_ns"), record
            return
        (bill,) = billed
        record = quotes[bill["quote_id"]]
        assert record["frozen"] is None and not record["in_flight"] and "settling_since_ns" not in record
        assert not record["redeemed"]
        assert bill["transaction"] == "", bill

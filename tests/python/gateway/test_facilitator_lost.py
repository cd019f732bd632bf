"""Paid calls between node processes settled through a facilitator over HTTP (the project's
local facilitator, tests/support/facilitator_server.py, a process of its own), the caller
signing its EVM authorizations with the tests' independent signer. The facilitator cuts the
connection of a settle, before or after settling it (as when it is killed mid-request): the
call fails, the quote stays frozen at the provider with its outcome unknown, and the next call
pays afresh and is served."""

import contextlib
import json
import os
import subprocess
import sys
import threading
import time
import urllib.request

import pytest

import vyx
from conftest import BASE, PSK
from test_provider_killed import FAST, Provider

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "support"))
import evm_oracle  # noqa: E402

SECRET = 0xC0FFEE
PAYER = evm_oracle.address_of(SECRET)


def sign(typed_data):
    return evm_oracle.sign_digest(SECRET, evm_oracle.typed_data_digest(json.loads(typed_data)))


@contextlib.contextmanager
def facilitator_process():
    """(its URL, a function that sets its switches, one that lists the requests it served)."""
    script = os.path.join(os.path.dirname(__file__), "..", "..", "support", "facilitator_server.py")
    proc = subprocess.Popen([sys.executable, script], stdout=subprocess.PIPE, text=True)
    try:
        url = f"http://127.0.0.1:{json.loads(proc.stdout.readline())['port']}"

        def switch(**switches):
            request = urllib.request.Request(url + "/_control", data=json.dumps(switches).encode(), method="POST")
            urllib.request.urlopen(request, timeout=30).read()

        def served():
            return json.loads(urllib.request.urlopen(url + "/_requests", timeout=30).read())

        switch(supported=[["exact", BASE["network"], 2]])
        yield url + "/", switch, served
    finally:
        proc.kill()
        proc.wait()
        proc.stdout.close()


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


@pytest.mark.slow
@pytest.mark.parametrize("lost", ["close", "settled_close"])
def test_a_settle_whose_answer_was_lost_leaves_the_next_call_to_pay_afresh(tmp_path, lost):
    consumer = vyx.VyxMesh("127.0.0.1:0", PSK, permissive_channels=True, **FAST)
    procs = []
    with facilitator_process() as (url, switch, served):
        try:
            state = tmp_path / "provider"
            state.mkdir()
            provider = Provider(consumer, str(state), facilitator_url=url)
            procs.append(provider)
            consumer.start()
            assert provider.line() == "ready"
            cap = f"{provider.id}/quick"
            gateway = paying_gateway(consumer, tmp_path, cap)

            switch(settle=lost)
            failed = json.loads(gateway.invoke(cap))
            assert failed["status"] == "transport_error", failed
            assert "payment flow unavailable" in failed["error"], failed
            assert "Empty reply from server" in failed["error"], failed
            (record,) = json.loads((state / "engine.json").read_text())["quotes"].values()
            assert record["frozen"].startswith("settlement outcome unknown: facilitator ") and not record["in_flight"]

            # Before, this call presented the kept proof of the frozen quote and was "denied"
            # ("quote is frozen ... nothing serves against it"); only the call after it paid.
            switch(settle="ok")
            answer = json.loads(gateway.invoke(cap))
            assert answer["status"] == "ok" and answer["text"] == "ran quick", answer

            settles = [r["answer"] for r in served() if r["path"].endswith("/settle")]
            assert settles == [lost, "ok"]
            billed = [json.loads(line) for line in (state / "billing.jsonl").read_text().splitlines()]
            quotes = json.loads((state / "engine.json").read_text())["quotes"]
            assert len(billed) == 1 and quotes[billed[0]["quote_id"]]["redeemed"]
            (frozen,) = [r for q, r in quotes.items() if q != billed[0]["quote_id"]]
            assert frozen["frozen"].startswith("settlement outcome unknown: ")
            # The lost settle's spend stays counted: the caller cannot know whether it moved
            # (with "settled_close" it did: two payments, one of them never billed).
            spent = json.loads(gateway.spent_today(BASE["network"], BASE["asset"]))["spent"]
            assert spent == str(2 * int(BASE["amount"])), spent
            assert json.loads((tmp_path / "policy.json.proofs").read_text()) == {"proofs": []}
        finally:
            for p in procs:
                p.close()
            consumer.shutdown()


@pytest.mark.slow
def test_a_provider_killed_while_its_settle_is_held_leaves_the_next_call_to_pay_afresh(tmp_path):
    """The facilitator holds the provider's settle, and the provider is killed (SIGKILL) and
    started again on its port, identity and files: the call fails, its quote is frozen mid-
    settle in the reopened engine state, and the next call pays afresh and is served (it was
    "denied" before, the quote being frozen)."""
    consumer = vyx.VyxMesh("127.0.0.1:0", PSK, permissive_channels=True, **FAST)
    procs = []
    with facilitator_process() as (url, switch, served):
        try:
            state = tmp_path / "provider"
            state.mkdir()
            provider = Provider(consumer, str(state), facilitator_url=url)
            procs.append(provider)
            consumer.start()
            assert provider.line() == "ready"
            cap = f"{provider.id}/quick"
            gateway = paying_gateway(consumer, tmp_path, cap)

            switch(settle="hang")
            answer = []
            call = threading.Thread(target=lambda: answer.append(json.loads(gateway.invoke(cap))))
            call.start()
            deadline = time.monotonic() + 60
            while not any(r["path"].endswith("/settle") for r in served()):
                assert time.monotonic() < deadline
                time.sleep(0.02)
            provider.kill()
            (record,) = json.loads((state / "engine.json").read_text())["quotes"].values()
            assert record["frozen"] == "settlement outcome unknown" and record["in_flight"], record
            switch(settle="ok")
            port = int(provider.addr.rsplit(":", 1)[1])
            provider = Provider(consumer, str(state), port, facilitator_url=url)
            procs.append(provider)
            assert provider.line() == "ready"
            call.join(60)
            (failed,) = answer
            assert failed["status"] == "transport_error" and "payment flow unavailable" in failed["error"], failed

            served_now = json.loads(gateway.invoke(cap))
            assert served_now["status"] == "ok" and served_now["text"] == "ran quick", served_now
            settles = [r["answer"] for r in served() if r["path"].endswith("/settle")]
            assert settles == ["hang", "ok"]
            billed = [json.loads(line) for line in (state / "billing.jsonl").read_text().splitlines()]
            quotes = json.loads((state / "engine.json").read_text())["quotes"]
            assert len(billed) == 1 and quotes[billed[0]["quote_id"]]["redeemed"] and len(quotes) == 2
            assert json.loads((tmp_path / "policy.json.proofs").read_text()) == {"proofs": []}
        finally:
            for p in procs:
                p.close()
            consumer.shutdown()

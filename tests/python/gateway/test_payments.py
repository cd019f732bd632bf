"""Priced capabilities through the gateway: fail-closed without a payment flow, nothing paid for
a call an earlier gate stops, the payment approval cycle with the operator in another process,
daily spend, and the Python signers' intents and failures."""

import json

import pytest

import vyx
from conftest import MOCK, SEPOLIA, SOLANA, XRPL, in_other_process

OPERATOR = """
import json, sys, vyx
gateway = vyx.CapabilityGateway(vyx.VyxMesh("127.0.0.1:0", "cd" * 32), payment_policy_path=sys.argv[1])
pending = json.loads(gateway.pending_payments())["pending"]
print(json.dumps([pending, json.loads(gateway.approve_payment(pending[0]))]))
"""


def gateway(mesh, pins, policy, **kwargs):
    vyx.PinStore(pins).approve(mesh.cap(kwargs.pop("approve", "paid")))
    return vyx.CapabilityGateway(mesh.consumer, pins, payment_policy_path=policy, **kwargs)


def write_policy(path, doc):
    import os
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        json.dump(doc, f)


def test_a_priced_capability_is_never_invoked_unpaid(mesh, paths):
    pins, policy = paths
    vyx.PinStore(pins).approve(mesh.cap("paid"))
    calls = len(mesh.calls)
    denied = json.loads(vyx.CapabilityGateway(mesh.consumer, pins).invoke(mesh.cap("paid")))
    assert denied == {"status": "denied", "error": f"capability `{mesh.cap('paid')}` is paid but this caller has no "
                                                   "payment flow configured (fail-closed: paid capabilities never "
                                                   "serve unpaid)"}
    # An earlier gate ends the call before anything is paid: arguments, then consent.
    g = vyx.CapabilityGateway(mesh.consumer, pins, payment_policy_path=policy, payment_profile="dev_test")
    assert json.loads(g.invoke(mesh.cap("paid_city"))) == {
        "error": "invalid argument `city`: missing required field `city`", "status": "validation_error"}
    assert json.loads(g.invoke(mesh.cap("paid_city"), '{"city":"Oslo"}'))["status"] == "requires_approval"
    assert len(mesh.calls) == calls
    assert json.loads(g.spent_today("mock:vyx", "musd"))["spent"] == "0"
    assert json.loads(g.pending_payments())["pending"] == []


def test_arguments_past_the_body_limit_are_refused_before_paying(mesh, paths):
    pins, policy = paths
    g = gateway(mesh, pins, policy, payment_profile="dev_test")
    calls = len(mesh.calls)
    limit = 4 * 1024 * 1024
    answer = json.loads(g.invoke(mesh.cap("paid"), json.dumps({"s": "x" * (limit - 7)})))
    assert answer == {"status": "error",
                      "error": f"codec (Encode): length {limit + 1} exceeds limit {limit} for body"}, answer
    # Before, the quote was paid and the call then failed at its encoding.
    assert json.loads(g.spent_today("mock:vyx", "musd"))["spent"] == "0"
    assert len(mesh.calls) == calls


def test_the_payment_approval_cycle(mesh, paths):
    pins, policy = paths
    write_policy(policy, {"defaults": {"max_per_day": "4"}})  # one call of 5 is over the day's cap
    g = gateway(mesh, pins, policy, payment_profile="dev_test")
    calls = len(mesh.calls)
    held_text = g.invoke(mesh.cap("paid"), '{"k":1}')
    held = json.loads(held_text)
    assert list(held) == ["approve_hint", "cap_id", "policy_reason", "quote_id", "status"]
    assert held["status"] == "requires_payment_approval" and held["cap_id"] == mesh.cap("paid")
    assert held["approve_hint"] == f"approve quote {held['quote_id']} via the payments consent API (operator surface)"
    assert "max_per_day 4" in held["policy_reason"]
    assert len(mesh.calls) == calls
    # The proof saved beside the spend check is taken out again: nothing was sent.
    with open(policy + ".proofs") as f:
        assert json.load(f) == {"proofs": []}

    # The operator lists and approves it from a process of its own.
    pending, approved = json.loads(in_other_process(OPERATOR, policy))
    assert pending == [held["quote_id"]]
    assert approved == {"changed": True, "quote_id": held["quote_id"], "status": "ok"}
    assert json.loads(g.pending_payments()) == {"pending": [], "status": "ok"}

    # The next invoke pays the approved quote, over the cap, and the tool runs once.
    ok = json.loads(g.invoke(mesh.cap("paid"), '{"k":2}'))
    assert ok["status"] == "ok" and ok["text"] == 'paid {"k":2}'
    assert mesh.calls[calls:] == [("paid", '{"k":2}')]
    assert json.loads(g.spent_today("mock:vyx", "musd")) == {"asset": "musd", "network": "mock:vyx", "spent": "5",
                                                              "status": "ok"}
    with open(policy) as f:
        assert json.load(f)["approvals"] == {}
    # Held again (the day's total is now over the cap); rejected, it is gone.
    again = json.loads(g.invoke(mesh.cap("paid")))
    assert again["status"] == "requires_payment_approval" and again["quote_id"] != held["quote_id"]
    assert json.loads(g.reject_payment(again["quote_id"]))["changed"] is True
    assert json.loads(g.pending_payments())["pending"] == []


def test_the_profile_and_the_mock_flag_decide_on_the_mock_network(mesh, paths):
    pins, policy = paths
    # Production holds every mock payment for approval; the mock flag lets it through.
    held = json.loads(gateway(mesh, pins, policy).invoke(mesh.cap("paid")))
    assert held["status"] == "requires_payment_approval", held
    assert json.loads(gateway(mesh, pins, policy, payment_unsafe_mock_auto_allow=True).invoke(
        mesh.cap("paid")))["status"] == "ok"
    # A real network the policy does not name is refused, the flag notwithstanding.
    signer = {"payment_signer_address": "0x2222222222222222222222222222222222222222",
              "payment_signer": lambda text: "0x" + "ab" * 65}
    refused = json.loads(gateway(mesh, pins, policy, approve="evm", payment_unsafe_mock_auto_allow=True,
                                 **signer).invoke(mesh.cap("evm")))
    assert refused["status"] == "denied" and SEPOLIA["network"] in refused["error"], refused
    # Without a signer for its namespace no offer can be settled.
    unsigned = json.loads(gateway(mesh, pins, policy, approve="evm", payment_profile="dev_test").invoke(
        mesh.cap("evm")))
    assert unsigned["status"] == "denied" and "no settleable" in unsigned["error"], unsigned


# The async signer's coroutine is never awaited, as its failure says.
@pytest.mark.filterwarnings("ignore:coroutine .* was never awaited:RuntimeWarning")
def test_signers_receive_their_intents_and_their_failures_are_answers(mesh, paths):
    pins, policy = paths
    write_policy(policy, {"defaults": {"allowed_networks": [SEPOLIA["network"], SOLANA["network"], XRPL["network"]]}})
    seen = []

    def recorder(kind, answer):
        def sign(text):
            seen.append((kind, text))
            return answer
        return sign

    for tool in ("evm", "svm", "xrpl"):
        vyx.PinStore(pins).approve(mesh.cap(tool))
    g = vyx.CapabilityGateway(
        mesh.consumer, pins, payment_policy_path=policy,
        payment_signer_address="0x2222222222222222222222222222222222222222",
        payment_signer=recorder("evm", "0x" + "ab" * 65),
        payment_signer_svm_address="SvmPayer", payment_signer_svm=recorder("svm", "c2lnbmVk"),
        payment_signer_xrpl_address="rPayer", payment_signer_xrpl=recorder("xrpl", "ABCD"))
    for tool in ("evm", "svm", "xrpl"):
        g.invoke(mesh.cap(tool))  # what the mock facilitator makes of a real network is its own matter
    intents = dict(seen)
    assert set(intents) == {"evm", "svm", "xrpl"}
    evm = json.loads(intents["evm"])
    assert json.dumps(evm, separators=(",", ":"), sort_keys=True) == intents["evm"]
    assert evm["primaryType"] == "TransferWithAuthorization" and evm["domain"]["chainId"] == 84532
    assert evm["message"]["from"] == "0x2222222222222222222222222222222222222222"
    assert intents["svm"] == ('{"network":"solana:5eykt4UsFv8P8NJdTREpY1vzqKqZKvdp",'
                              '"mint":"EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v","pay_to":"PayTo111",'
                              '"amount":"1000","fee_payer":"FeePayer111","memo":null}')
    xrpl = json.loads(intents["xrpl"])
    assert list(xrpl) == ["network", "asset", "pay_to", "amount", "invoice_id", "destination_tag", "source_tag"]
    assert xrpl["destination_tag"] is None and xrpl["source_tag"] is None and xrpl["pay_to"] == "rPayTo"

    def raises(text):
        raise ValueError("no key")

    async def coroutine(text):
        return "never awaited"

    failures = [
        (raises, "payment signer raised: ValueError: no key"),
        (lambda text: b"0x", "payment signer must return the 0x-hex signature string: TypeError: "),
        (lambda text: None, "payment signer must return the 0x-hex signature string: TypeError: "),
        (coroutine, "payment signer must return the 0x-hex signature string: TypeError: "),
    ]
    calls = len(mesh.calls)
    for signer, text in failures:
        failing = vyx.CapabilityGateway(mesh.consumer, pins, payment_policy_path=policy,
                                        payment_signer_address="0x2222222222222222222222222222222222222222",
                                        payment_signer=signer)
        answer = json.loads(failing.invoke(mesh.cap("evm")))
        assert answer["status"] in ("denied", "transport_error") and text in answer["error"], answer
    assert len(mesh.calls) == calls


def test_the_policy_file_is_shared_and_checked(mesh, paths):
    pins, policy = paths
    g = gateway(mesh, pins, policy, payment_profile="dev_test")
    assert json.loads(g.spent_today("mock:vyx", "musd"))["spent"] == "0"
    assert json.loads(g.invoke(mesh.cap("paid")))["status"] == "ok"
    # A second gateway over the same file, as another program would have, sees the same day.
    other = vyx.CapabilityGateway(mesh.consumer, payment_policy_path=policy)
    assert json.loads(other.spent_today("mock:vyx", "musd"))["spent"] == MOCK["amount"]
    with open(policy, "w") as f:
        f.write("")
    broken = json.loads(g.invoke(mesh.cap("paid")))
    assert broken["status"] == "transport_error" and "is corrupt" in broken["error"], broken
    assert json.loads(other.pending_payments())["error"].startswith(f"payment store at {policy} is corrupt: ")

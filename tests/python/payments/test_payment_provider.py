"""PaymentProvider on a live mesh: construction with every backend and refusal, and quotes and
payments asked for by a second node over loopback, the caller's quote request signed here with
python3-cryptography, the provider's quote and billing event verified the same way, and EVM
payments settled by the project's local facilitator."""

import base64
import json
import os
import re
import sys
import threading

import pytest
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

import vyx

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "support"))
import hand_caller  # noqa: E402
from facilitator_server import Facilitator  # noqa: E402
from hand_caller import canonical, evm_payload  # noqa: E402
from small_disk import assert_only_the_owner_can_lock, filled, no_umask, open_directory, read_only, tmpfs  # noqa: E402

PSK = "ab" * 32
DASH = "\u2014"
MOCK = {"scheme": "mock", "network": "mock:vyx", "amount": "5", "asset": "musd", "payTo": "provider",
        "maxTimeoutSeconds": 30}
BASE = {"scheme": "exact", "network": "eip155:8453", "amount": "1000",
        "asset": "0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913", "payTo": "0x1111111111111111111111111111111111111111",
        "maxTimeoutSeconds": 60, "extra": {"name": "USDC", "version": "2"}}


def connect(a, b):
    t = threading.Thread(target=lambda: a.accept(b.node_id))
    t.start()
    b.connect(a.local_addr, a.public_key, a.node_id)
    t.join(10)


@pytest.fixture
def nodes():
    provider, caller = vyx.VyxMesh("127.0.0.1:0", PSK), vyx.VyxMesh("127.0.0.1:0", PSK)
    connect(provider, caller)
    provider.start()
    caller.start()
    yield provider, caller
    caller.shutdown()
    provider.shutdown()


class Caller(hand_caller.Caller):
    """A paying node's side, written out by hand: signed quote requests and pay bodies."""

    def __init__(self, mesh, provider_mesh, provider):
        super().__init__(mesh, provider_mesh.node_id, provider.provider_entity_id)


def exact_bytes(requirements):
    return json.dumps(requirements, separators=(",", ":")).encode()


def mock_payload(template, nonce="n1"):
    return (b'{"x402Version":2,"accepted":' + template + b',"payload":{"mock_authorization":"ok","nonce":"'
            + nonce.encode() + b'"}}')


def verify_envelope(text, signer):
    """The envelope's signature over its canonical form without "signature", checked here."""
    doc = json.loads(text)
    signature = bytes.fromhex(doc.pop("signature"))
    Ed25519PublicKey.from_public_bytes(signer).verify(signature, canonical(doc))
    return doc


def announce(provider, tool, *requirements):
    terms = vyx.build_pricing_terms(provider.provider_entity_id, tool, json.dumps(list(requirements)),
                                    provider.registry_version == "vyx-production-1")
    provider.announce_terms(tool, terms)
    return [base64.b64decode(e) for e in json.loads(terms)["accepts"]]


def test_backend_choice_and_its_refusals(nodes, tmp_path, capfd):
    mesh, _ = nodes
    state = str(tmp_path / "state.json")
    with pytest.raises(ValueError) as none:
        vyx.PaymentProvider(mesh, state)
    assert str(none.value).startswith("PaymentProvider: no settlement backend configured.")
    assert str(none.value).endswith("There is no default: a provider that publishes priced tools without a real "
                                    "facilitator serves for free.")
    with pytest.raises(ValueError, match="^PaymentProvider: pass either facilitator_url or unsafe_dev_mock_facilitator"
                                         f"=True, not both {DASH} the mock settles nothing"):
        vyx.PaymentProvider(mesh, state, facilitator_url="https://127.0.0.1:9", unsafe_dev_mock_facilitator=True)
    refusals = {
        "http://facilitator.example": "PaymentProvider facilitator: facilitator Protocol (retryable=false): facilitator ",
        "///": "PaymentProvider facilitator: facilitator Protocol (retryable=false): facilitator ",
        "https://169.254.1.1": "PaymentProvider facilitator: facilitator Protocol (retryable=false): facilitator "
                               "endpoint: ",
    }
    for url, prefix in refusals.items():
        with pytest.raises(ValueError) as e:
            vyx.PaymentProvider(mesh, state, facilitator_url=url)
        assert str(e.value).startswith(prefix), (url, str(e.value))
    with pytest.raises(TypeError, match="argument 'mesh'"):
        vyx.PaymentProvider(object(), state, unsafe_dev_mock_facilitator=True)
    with pytest.raises(TypeError, match="argument 'state_path'"):
        vyx.PaymentProvider(mesh, 7, unsafe_dev_mock_facilitator=True)
    capfd.readouterr()
    assert not os.path.exists(state)

    # The mock ignores a token, warns, and quotes under the default registry.
    mock = vyx.PaymentProvider(mesh, state, facilitator_auth_token="t", unsafe_dev_mock_facilitator=True)
    assert capfd.readouterr().err == ("WARNING: PaymentProvider is using the MOCK facilitator. Quotes are signed, billing "
                                      f"events are emitted, and tools are served {DASH} but NO VALUE MOVES. Development "
                                      "and conformance only.\n")
    assert mock.registry_version == "vyx-default-1"
    assert mock.provider_entity_id == mesh.entity_id and len(mock.provider_entity_id) == 32
    # One provider per node: the second is refused at the quote service.
    with pytest.raises(RuntimeError, match="^serve payments: already serving service `vyx.payments.quote.v1` on this node$"):
        vyx.PaymentProvider(mesh, state, unsafe_dev_mock_facilitator=True)
    del mock
    real = vyx.PaymentProvider(mesh, state, facilitator_url="http://127.0.0.1:9///")
    assert real.registry_version == "vyx-production-1"
    assert not os.path.exists(state)


def test_a_shut_down_mesh_is_refused_first(tmp_path):
    mesh = vyx.VyxMesh("127.0.0.1:0", PSK)
    mesh.shutdown()
    with pytest.raises(RuntimeError, match="^MeshNode has been shut down$"):
        vyx.PaymentProvider(mesh, str(tmp_path / "s.json"))


def test_a_mock_payment_between_two_nodes(nodes, tmp_path):
    provider_mesh, caller_mesh = nodes
    log = tmp_path / "billing.jsonl"
    provider = vyx.PaymentProvider(provider_mesh, str(tmp_path / "state.json"), billing_log_path=str(log),
                                   unsafe_dev_mock_facilitator=True)
    caller = Caller(caller_mesh, provider_mesh, provider)
    (template,) = announce(provider, "echo", MOCK)

    quote = caller.quote(template)
    doc = verify_envelope(quote, provider.provider_entity_id)
    assert doc["caller"] == caller.id.hex() and doc["provider"] == provider.provider_entity_id.hex()
    assert doc["capability"] == f"{provider_mesh.node_id}/echo"
    assert doc["expires_at_ns"] - doc["issued_at_ns"] == 60_000_000_000
    assert doc["asset_registry"]["version"] == "vyx-default-1"

    served = caller.pay(quote, mock_payload(template))
    assert list(served) == ["status", "billing_event", "transaction"] and served["status"] == "served"
    event = verify_envelope(served["billing_event"], provider.provider_entity_id)
    assert event["quote_id"] == doc["quote_id"] and event["payer"] == caller.id.hex()
    assert served["transaction"] == event["transaction"]
    assert [json.loads(line)["quote_id"] for line in log.read_text().splitlines()] == [doc["quote_id"]]
    assert caller.pay(quote, mock_payload(template, "other")) == {
        "status": "rejected", "reason": "quote already has a different payment attached"}
    # The background pass at construction found nothing to resolve, and looks again in a minute.
    assert provider.settlement_sweep == {"passes": 1, "moved": 0, "frozen": 0, "unknown": 0, "waiting": 0, "unmoved": 0,
                                         "last_error": None, "next_in_seconds": 60.0}

    # A signed request is good for one quote.
    request = caller.request(f"{provider_mesh.node_id}/echo", template)
    caller.quote(template, request=request)
    with pytest.raises(vyx.RpcError, match="quote request nonce was already used"):
        caller.quote(template, request=request)


def test_concurrent_presentations_of_one_payment_bill_it_once(nodes, tmp_path):
    provider_mesh, caller_mesh = nodes
    log = tmp_path / "billing.jsonl"
    provider = vyx.PaymentProvider(provider_mesh, str(tmp_path / "state.json"), billing_log_path=str(log),
                                   unsafe_dev_mock_facilitator=True)
    caller = Caller(caller_mesh, provider_mesh, provider)
    (template,) = announce(provider, "echo", MOCK)
    quote_ids = []
    for round_ in range(4):
        quote = caller.quote(template)
        quote_ids.append(json.loads(quote)["quote_id"])
        payload = mock_payload(template, f"n{round_}")
        start, answers = threading.Barrier(16), []

        def pay():
            start.wait()
            answers.append(caller.pay(quote, payload)["status"])

        threads = [threading.Thread(target=pay) for _ in range(16)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        assert set(answers) <= {"served", "in_progress"} and "served" in answers, answers
    # One line per billing event, whatever the concurrency; a sequential replay adds none.
    events = [json.loads(line) for line in log.read_text().splitlines()]
    assert [e["quote_id"] for e in events] == quote_ids
    assert len({e["billing_event_id"] for e in events}) == len(quote_ids)
    assert caller.pay(quote, payload)["status"] == "served"
    assert len(log.read_text().splitlines()) == len(quote_ids)


@pytest.mark.parametrize("before", [None, 0o644], ids=["made here", "0644"])
def test_no_other_account_can_open_the_engines_locks(nodes, before):
    # Whoever can open a lock file can hold it for good and stop every payment; in a directory
    # others may enter, and with no umask to narrow the modes.
    provider_mesh, caller_mesh = nodes
    with open_directory() as d, no_umask():
        state, log = d / "state.json", d / "billing.jsonl"
        if before is not None:  # left by an earlier build
            for lock in (f"{state}.lock", f"{log}.lock"):
                os.close(os.open(lock, os.O_WRONLY | os.O_CREAT, before))
        provider = vyx.PaymentProvider(provider_mesh, str(state), billing_log_path=str(log),
                                       unsafe_dev_mock_facilitator=True)
        caller = Caller(caller_mesh, provider_mesh, provider)
        (template,) = announce(provider, "echo", MOCK)
        assert caller.pay(caller.quote(template), mock_payload(template))["status"] == "served"
        for lock in (f"{state}.lock", f"{log}.lock"):
            assert_only_the_owner_can_lock(lock)
        assert stat_mode(state) == stat_mode(log) == 0o600
        del provider


def stat_mode(path):
    return os.stat(path).st_mode & 0o7777


def test_a_full_or_read_only_file_system_refuses_new_payments_and_keeps_the_state(nodes, tmp_path):
    provider_mesh, caller_mesh = nodes
    with tmpfs(tmp_path / "mnt") as mnt:
        state = mnt / "state.json"
        provider = vyx.PaymentProvider(provider_mesh, str(state), unsafe_dev_mock_facilitator=True)
        caller = Caller(caller_mesh, provider_mesh, provider)
        (template,) = announce(provider, "echo", MOCK)
        for i in range(8):  # some 20 KiB of state, more than the room left below
            assert caller.pay(caller.quote(template), mock_payload(template, f"n{i}"))["status"] == "served"
        kept = state.read_bytes()
        assert len(kept) > 8192
        refused = []
        for room, place, cause in [(0, "full", "No space left on device"), (4096, "full", "No space left on device"),
                                   (None, "read-only", "Read-only file system")]:
            quote = caller.quote(template)
            with (filled(mnt, room) if place == "full" else read_only(mnt)):
                shown = f"{mnt}/state.tmp.{os.getpid()}" if place == "full" else f"{state}.lock"
                with pytest.raises(vyx.RpcError, match=f"message=payment store I/O error at {re.escape(shown)}: {cause}$"):
                    caller.pay(quote, mock_payload(template, f"refused {room}"))
                assert state.read_bytes() == kept
                assert sorted(os.listdir(mnt)) == sorted(["state.json", "state.json.lock"] + (["filler"] if room is not None else []))
            refused.append(quote)
        # Nothing of the refused payments was kept: each is taken once there is room again.
        for quote, nonce in zip(refused, ["refused 0", "refused 4096", "refused None"]):
            assert caller.pay(quote, mock_payload(template, nonce))["status"] == "served"
        del provider


def test_a_full_billing_log_keeps_the_bill_for_the_next_presentation(nodes, tmp_path):
    provider_mesh, caller_mesh = nodes
    with tmpfs(tmp_path / "mnt", "64k") as mnt:
        log = mnt / "billing.jsonl"
        provider = vyx.PaymentProvider(provider_mesh, str(tmp_path / "state.json"), billing_log_path=str(log),
                                       unsafe_dev_mock_facilitator=True)
        caller = Caller(caller_mesh, provider_mesh, provider)
        (template,) = announce(provider, "echo", MOCK)
        with filled(mnt, 0):
            # Each payment settles (with the mock here; a real facilitator would move the money)
            # and is billed in the state; the first whose line the log has no room for is told
            # so, and nothing of it is lost.
            for n in range(64):
                quote, payload = caller.quote(template), mock_payload(template, f"n{n}")
                try:
                    assert caller.pay(quote, payload)["status"] == "served"
                except vyx.RpcError as e:
                    assert str(e).endswith(f"message=billing log I/O error at {log}: No space left on device"), e
                    break
            else:
                pytest.fail("the log never filled up")
            assert len(provider.read_billing()) == n
        served = caller.pay(quote, payload)
        assert served["status"] == "served"
        events = [json.loads(e) for e in provider.read_billing()]
        assert len(events) == n + 1 and events[-1]["quote_id"] == json.loads(quote)["quote_id"]
        assert json.loads(served["billing_event"])["billing_event_id"] == events[-1]["billing_event_id"]
        assert len(log.read_text().splitlines()) == n + 1  # the line cut short by the full disk is gone
        del provider


def test_only_announced_entries_are_quoted(nodes, tmp_path):
    provider_mesh, caller_mesh = nodes
    provider = vyx.PaymentProvider(provider_mesh, str(tmp_path / "state.json"), unsafe_dev_mock_facilitator=True)
    caller = Caller(caller_mesh, provider_mesh, provider)
    refusal = re.escape("quote request template is not among the accepts[] entries announced for "
                        f"`{provider_mesh.node_id}/echo`")
    # Nothing announced yet.
    with pytest.raises(vyx.RpcError, match=refusal):
        caller.quote(exact_bytes(MOCK))
    (template,) = announce(provider, "echo", MOCK)
    off_by_one = [
        exact_bytes(dict(MOCK, amount="1")),
        exact_bytes(dict(MOCK, payTo="attacker")),
        exact_bytes({"network": MOCK["network"], **{k: v for k, v in MOCK.items() if k != "network"}}),
        template.replace(b",", b", ", 1),
    ]
    for t in off_by_one:
        assert t != template
        with pytest.raises(vyx.RpcError, match=refusal):
            caller.quote(t)
    # The announced entry under another tool is not announced for it; withdrawn, it is gone.
    with pytest.raises(vyx.RpcError, match="announced for"):
        caller.quote(template, tool="other")
    assert caller.quote(template)
    provider.withdraw_terms("echo")
    with pytest.raises(vyx.RpcError, match=refusal):
        caller.quote(template)
    other = vyx.build_pricing_terms(caller.id, "echo", json.dumps([MOCK]))
    with pytest.raises(ValueError, match="^pricing terms name another provider$"):
        provider.announce_terms("echo", other)


def test_an_evm_payment_settles_once_through_the_local_facilitator(nodes, tmp_path):
    provider_mesh, caller_mesh = nodes
    with Facilitator() as facilitator:
        provider = vyx.PaymentProvider(provider_mesh, str(tmp_path / "state.json"),
                                       facilitator_url=facilitator.url("/"), facilitator_auth_token="secret-token")
        caller = Caller(caller_mesh, provider_mesh, provider)
        (template,) = announce(provider, "weather", BASE)
        quote = caller.quote(template, tool="weather")
        payload = evm_payload(template, quote)
        served = caller.pay(quote, payload)
        assert served["status"] == "served", served
        event = verify_envelope(served["billing_event"], provider.provider_entity_id)
        assert event["amount"] == "1000" and event["network"] == "eip155:8453"
        assert caller.pay(quote, payload)["status"] == "served"  # the record answers; nothing settles again
        paths = [r["path"] for r in facilitator.requests]
        assert paths.count("/settle") == 1 and paths.count("/verify") >= 1
        assert {r["authorization"] for r in facilitator.requests} == {"Bearer secret-token"}
        # The facilitator refusing a payment is the provider's rejection.
        second = caller.quote(template, tool="weather")
        facilitator.switches["verify"] = "invalid:insufficient_funds"
        rejected = caller.pay(second, evm_payload(template, second))
        assert rejected["status"] == "rejected" and rejected["reason"].startswith("facilitator verify rejected: ")
    # Without billing_log_path nothing but the state file (and its lock) is written.
    assert set(os.listdir(tmp_path)) <= {"state.json", "state.json.lock"}


@pytest.mark.parametrize("lost, moved", [("settled_close", True), ("settled_big500", True),
                                         ("settled_long_header", True), ("settled_many_headers", True),
                                         ("close", False), ("big500", False)])
def test_a_lost_settle_answer_is_resolved_by_the_next_presentation(nodes, tmp_path, lost, moved):
    """The facilitator cuts the connection, answers 500 with 5 MiB or with headers too large to
    read, after settling or before: the provider keeps the payment and settles it only if a
    verify finds it unspent; one the verify finds spent was moved by the settle whose answer
    was lost, and is billed once without its transaction."""
    provider_mesh, caller_mesh = nodes
    log = tmp_path / "billing.jsonl"
    with Facilitator() as facilitator:
        provider = vyx.PaymentProvider(provider_mesh, str(tmp_path / "state.json"), billing_log_path=str(log),
                                       facilitator_url=facilitator.url("/"))
        caller = Caller(caller_mesh, provider_mesh, provider)
        (template,) = announce(provider, "weather", BASE)
        quote = caller.quote(template, tool="weather")
        payload = evm_payload(template, quote)
        facilitator.switches["settle"] = lost
        first = caller.pay(quote, payload)
        assert first["status"] == "failure", first
        state = json.loads((tmp_path / "state.json").read_text())
        (record,) = state["quotes"].values()
        assert record["frozen"].startswith("settlement outcome unknown: facilitator ") and "settling_since_ns" in record
        assert len(facilitator.settled_nonces) == int(moved)

        facilitator.switches["settle"] = "ok"
        second = caller.pay(quote, payload)
        paths = [r["path"] for r in facilitator.requests]
        assert len(facilitator.settled_nonces) == 1
        # Still unspent, the lost settle did nothing and is asked for now, after the verify.
        # Spent, it is asked for once more only for its transaction, which this facilitator
        # does not give for a settled payment.
        assert second["status"] == "served", second
        assert paths.count("/settle") == 2 and paths[-2:] == ["/verify", "/settle"]
        assert (second["transaction"] == "") == moved, second
        (billed,) = log.read_text().splitlines()
        assert json.loads(billed)["billing_event_id"] == json.loads(second["billing_event"])["billing_event_id"]
        # The record answers from now on; nothing settles again.
        assert caller.pay(quote, payload) == second
        assert [r["path"] for r in facilitator.requests].count("/settle") == 2
